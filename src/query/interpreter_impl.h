// Internals of the step interpreter shared by its source files: the frame of
// one call and the per-step operations.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "core/core_fwd.h"
#include "plan/select_plan.h"
#include "plan/step.h"
#include "query/btree_seed.h"
#include "query/interpreter.h"
#include "query/score.h"

namespace tolvane::inline query {
}

namespace tolvane::inline query::interp {

// Step positions of one list, one bit each: a list of up to 64 steps keeps
// them off the heap.
class PositionSet {
 public:
  void insert(size_t pos) {
    if (pos / 64 >= words_.size()) words_.resize(pos / 64 + 1, 0);
    words_[pos / 64] |= uint64_t{1} << (pos % 64);
  }
  bool contains(size_t pos) const {
    return pos / 64 < words_.size() && (words_[pos / 64] >> (pos % 64) & 1) != 0;
  }

 private:
  absl::InlinedVector<uint64_t, 1> words_;
};

struct Frame {
  const CoreDB& db;
  std::span<const Step> steps;
  const SelectPlan& plan;                    // one StepPlan per step
  std::vector<uint64_t> ws;                  // the working set
  PositionSet consumed;                      // positions answered by a seed
  std::optional<uint64_t> collection;        // the collection context
  ExecTrace* trace = nullptr;                // records index use when set
  // Whether some step (a seed, a filter, a consumed step) has already run in
  // this frame. Only a step that runs first, with any_step_ran false, draws
  // its ids from the whole database; after that an empty working set means
  // "no rows" and stays empty, with or without an index. execute() sets it
  // after each step; apply_step_alone sets it, its working set being given.
  bool any_step_ran = false;
  // The position of a Collection or All step that left its whole list
  // unread (the working set empty, WholeRead::Unread) while the step after
  // it has not read it.
  std::optional<size_t> unread_seed = std::nullopt;
  // The BM25 scores of this run: the caller's maps when it gave some, else
  // the frame's own (see bm25_maps).
  Bm25ScoreMaps* bm25_shared = nullptr;
  Bm25ScoreMaps bm25_own{};
  // Left by a SEARCH filter that read a whole Collection seed: for each id
  // of the working set it made, the id's document in `index`, so that a
  // SEARCH_SCORE sort right after it scores without looking ids up.
  struct SearchRows {
    size_t pos = 0;  // the filter's position
    const SearchIndex* index = nullptr;
    std::string_view text;  // the filter's query, prepared
    SearchQuery query;
    std::vector<uint32_t> docs;
    RoaringBitmap matched;  // the documents the query matched: docs are among them
    // The ids and docs are in document order, not yet in the member list's
    // order, and ids the list does not hold are not yet taken out (see
    // place_search_rows).
    bool unplaced = false;
  };
  std::optional<SearchRows> search_rows = std::nullopt;
};

inline Bm25ScoreMaps& bm25_maps(Frame& f) { return f.bm25_shared ? *f.bm25_shared : f.bm25_own; }

inline const StepPlan& plan_at(const Frame& f, size_t pos) { return f.plan.steps[pos]; }

// Whether the step before pos is a whole seed that left its list unread.
inline bool unread_before(const Frame& f, size_t pos) {
  return pos > 0 && f.unread_seed == pos - 1;
}

// Applies the step at position pos of f.steps.
void apply(Frame& f, size_t pos);
// Applies step s as if it stood at position pos (look-ahead reads f.steps).
void apply_step(Frame& f, const Step& s, size_t pos);

// Keeps the working-set ids for which keep(id) holds, in order.
template <class Pred>
void keep_if(std::vector<uint64_t>& ws, Pred&& keep) {
  size_t w = 0;
  for (size_t r = 0; r < ws.size(); ++r) {
    if (keep(ws[r])) ws[w++] = ws[r];
  }
  ws.resize(w);
}

// Runs the BTreeWalk seed of the Collection step at coll_pos
// (interpreter_walk.cc): the working set becomes the walk's ids and the
// steps it answered are consumed. False, with nothing changed, when the walk
// cannot answer (the whole index walked while members it does not hold would
// be reached).
bool walk_seed(Frame& f, size_t coll_pos, const Seed& seed);

// Filters (interpreter_filters.cc).
void where_eq_neq(Frame& f, const Step& s, size_t pos);
void where_range(Frame& f, const Step& s, size_t pos);
void where_in(Frame& f, const Step& s, size_t pos);
void array_contains(Frame& f, const Step& s);
void like(Frame& f, const Step& s, size_t pos);
// The candidates the text index of the LIKE step at pos (its route: GIN or
// GiST) gives: ascending ids, uncut, a superset of the matching nodes; none
// when the route names no index or the index cannot answer the pattern (the
// caller scans).
std::optional<std::vector<uint64_t>> like_candidates(const Frame& f, const Step& s, size_t pos);
// Keeps the working-set ids whose field the step's pattern matches (LIKE or
// ILIKE by its flag), in order. With a limit, the walk stops once that many
// ids are kept, so pass one only where the working-set order is the output
// order and the limit counts rows a later cut keeps.
void confirm_like(Frame& f, const Step& s, std::optional<uint64_t> limit);
void spatial(Frame& f, const Step& s, size_t pos);
void spatial_measure(Frame& f, const Step& s);
// The k nearest (cosine) of the working set, nearest first. On the Hnsw
// route it answers from the field's graph (approximate), else exactly: ties
// in distance by ascending id.
void vector_near(Frame& f, const Step& s, size_t pos);
// The rows the collection's search index matches. Right after a whole
// Collection seed left unread, only the matched documents are looked up, in
// the member list's order.
void search_filter(Frame& f, const Step& s, size_t pos);
// Whether the step after the SEARCH filter at pos takes the SearchTop route
// with a limit below the row count: the filter then leaves its rows
// unplaced for that ranking.
bool top_search_follows(const Frame& f, size_t pos);
// Puts the SEARCH filter's unplaced rows (f.ws and f.search_rows) in the
// member list's order, without the ids it does not hold.
void place_search_rows(Frame& f);
void bm25_filter(Frame& f, const Step& s);
// Keeps the ids for which the condition holds. Over 64 ids or more, or when
// `stored`, each record is tested on its stored text when the condition
// reads top-level members only.
void condition(Frame& f, const Step& s, bool stored = false);
// Runs the `run` filters from pos that the plan fused (StepRoute::Fused)
// together, as one condition: one pass over each record.
void fused_tests(Frame& f, size_t pos, size_t run);
// Runs the `run` filters from pos on the Columns route (interpreter_columns.cc):
// the members of the collection context tested on their typed columns.
void column_tests(Frame& f, size_t pos, size_t run);

// Graph steps and set operations (interpreter_graph.cc).
void expand_edges(Frame& f, const Step& s);
void hops(Frame& f, const Step& s);
void hops_typed(Frame& f, const Step& s);
void leaves_roots(Frame& f, const Step& s);
void set_op(Frame& f, const Step& s);

// Ordering and cutting (interpreter_sort.cc).
void sort(Frame& f, const Step& s, size_t pos);
void sort_by_vector(Frame& f, const Step& s);
// Orders by a score expression (NaN last). On the Bm25Top route it takes the
// best from the field's postings and fills with the seed's other ids (score
// 0), the seed before it having left its list unread.
void sort_by_expr(Frame& f, const Step& s, size_t pos);
void skip(Frame& f, const Step& s);
void take(Frame& f, const Step& s);

}  // namespace tolvane::query::interp
