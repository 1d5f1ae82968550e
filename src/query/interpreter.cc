// The step interpreter's frame: the left-to-right walk, seeds and dispatch.
#include "query/interpreter.h"

#include <algorithm>
#include <utility>

#include "core/core_db.h"
#include "query/btree_seed.h"
#include "query/interpreter_impl.h"
#include "query/key_seed.h"
#include "query/place_seed.h"

namespace tolvane::inline query {

namespace interp {

namespace {

void consume(Frame& f, size_t pos) {
  f.consumed.insert(pos);
  if (f.trace) f.trace->seeded.push_back(pos);
}

// A LIKE step right after the Collection step, served by a trigram index:
// the candidates that are members of the collection, in the member list's
// order (the scan's order, so rows and any LIMIT cut are the scan's),
// confirmed, then cut by the look-ahead. Touches the candidates, not every
// member. False (nothing done) when no index serves the step or the
// candidates outnumber the members (walking the members costs less).
bool seed_like(Frame& f, uint64_t collection, size_t like_pos) {
  const Step& s = f.steps[like_pos];
  const IdList* members = f.db.collection_members(collection);
  if (!members || members->empty()) return false;
  auto cand = like_candidates(f, s);
  if (!cand || cand->size() > members->size()) return false;
  std::vector<std::pair<size_t, uint64_t>> placed;
  for (uint64_t id : *cand) {
    if (auto at = members->place(id)) placed.emplace_back(*at, id);
  }
  std::sort(placed.begin(), placed.end());
  f.ws.clear();
  f.ws.reserve(placed.size());
  for (const auto& [at, id] : placed) f.ws.push_back(id);
  confirm_like(f, s, limit_lookahead(f.steps, like_pos));
  f.consumed.insert(like_pos);  // not a b-tree seed: the trace does not list it
  return true;
}

// The number of leading ids that the Skip and Take steps at the start of
// `rest` can keep, when rest starts with them; none otherwise.
std::optional<uint64_t> seed_prefix(std::span<const Step> rest) {
  uint64_t skip = 0;
  size_t i = 0;
  if (i < rest.size() && rest[i].kind == StepKind::Skip) skip = rest[i++].id;
  if (i >= rest.size() || rest[i].kind != StepKind::Take) return std::nullopt;
  const uint64_t take = rest[i].id;
  return skip > UINT64_MAX - take ? UINT64_MAX : skip + take;
}

// Whether the step after a whole seed at pos is a VectorNear over a field
// with a graph: the seed then leaves its list unread (see whole_seed_unread).
bool graph_may_follow(Frame& f, size_t pos) {
  if (pos + 1 >= f.steps.size()) return false;
  const Step& next = f.steps[pos + 1];
  if (next.kind != StepKind::VectorNear || !f.db.indexes().hnsw_size(next.field)) return false;
  f.ws.clear();
  f.whole_seed_unread = true;
  return true;
}

// Whether the step after a whole seed at pos ranks by a BM25 term from the
// field's postings: the seed then leaves its list unread too.
bool bm25_top_may_follow(Frame& f, size_t pos) {
  if (pos + 1 >= f.steps.size() || !bm25_top_applies(f, f.steps[pos + 1], pos + 1)) return false;
  f.ws.clear();
  f.whole_seed_unread = true;
  return true;
}

// Whether the step after a whole Collection seed at pos is a SEARCH filter,
// which finds its rows from the matched documents: the seed then leaves its
// list unread.
bool search_may_follow(Frame& f, size_t pos) {
  if (pos + 1 >= f.steps.size() || f.steps[pos + 1].kind != StepKind::SearchFilter) return false;
  f.ws.clear();
  f.whole_seed_unread = true;
  return true;
}

void seed_collection(Frame& f, const Step& s, size_t pos) {
  f.collection = s.id;
  std::span<const Step> rest = f.steps.subspan(pos + 1);
  if (auto plan = plan_key_seed(rest)) {
    run_key_seed(f.db, s.id, rest, *plan, f.ws);
    consume(f, pos + 1 + plan->pos);
    return;
  }
  if (auto plan = plan_btree_seed(f.db, s.id, rest)) {
    if (plan->kind == SeedPlan::Kind::Filter) {
      if (auto place = plan_place_seed(f.db, s.id, rest, plan->pos)) {
        // It answers the filter seed's steps and the indexed filters after
        // them at once; the trace names each as the filter seed would.
        f.ws = run_place_seed(f.db, s.id, rest, *place);
        for (size_t p : place->positions) {
          if (p == plan->pos || p == plan->pos2) {
            consume(f, pos + 1 + p);
          } else {
            f.consumed.insert(pos + 1 + p);
            if (f.trace) f.trace->index_filters.push_back(pos + 1 + p);
          }
        }
        return;
      }
    }
    if (plan->kind == SeedPlan::Kind::Walk) {
      if (walk_seed(f, pos, *plan)) return;
      // The whole index could not answer: its sorted seed does.
      if (plan->pos == plan->sort_pos) plan->kind = SeedPlan::Kind::Sorted;
    }
    if (auto ids = run_btree_seed(f.db, s.id, rest, *plan)) {
      f.ws = std::move(*ids);
      consume(f, pos + 1 + plan->pos);
      if (plan->pos2) consume(f, pos + 1 + *plan->pos2);
      return;
    }
  }
  if (!rest.empty() && rest[0].kind == StepKind::Like && seed_like(f, s.id, pos + 1)) return;
  f.whole_seed_pos = pos;
  if (graph_may_follow(f, pos) || bm25_top_may_follow(f, pos) || search_may_follow(f, pos)) return;
  const IdList* members = f.db.collection_members(s.id);
  if (!members) {
    f.ws.clear();
    return;
  }
  // OFFSET / LIMIT right after the seed keep a prefix of the member list:
  // read only that prefix.
  if (auto n = seed_prefix(rest); n && *n < members->size()) {
    f.ws.clear();
    f.ws.reserve(size_t(*n));
    for (uint64_t id : *members) {
      if (f.ws.size() == *n) break;
      f.ws.push_back(id);
    }
    return;
  }
  f.ws = members->to_vector();
}

}  // namespace

void apply_step(Frame& f, const Step& s, size_t pos) {
  switch (s.kind) {
    case StepKind::One:
      f.ws.clear();
      if (f.db.node_data(s.id)) f.ws.push_back(s.id);
      break;
    case StepKind::Many:
      f.ws.clear();
      for (uint64_t id : s.ids) {
        if (f.db.node_data(id)) f.ws.push_back(id);
      }
      break;
    case StepKind::Collection: seed_collection(f, s, pos); break;
    case StepKind::All:
      f.whole_seed_pos = pos;
      if (!graph_may_follow(f, pos) && !bm25_top_may_follow(f, pos)) f.ws = f.db.all_hashes();
      break;
    case StepKind::Forward:
    case StepKind::Backward: expand_edges(f, s); break;
    case StepKind::Hops: hops(f, s); break;
    case StepKind::HopsTyped: hops_typed(f, s); break;
    case StepKind::Leaves:
    case StepKind::Roots: leaves_roots(f, s); break;
    case StepKind::WhereEq:
    case StepKind::WhereNeq: where_eq_neq(f, s, pos); break;
    case StepKind::WhereGt:
    case StepKind::WhereLt:
    case StepKind::WhereGte:
    case StepKind::WhereLte:
    case StepKind::WhereBetween: where_range(f, s, pos); break;
    case StepKind::WhereIn: where_in(f, s, pos); break;
    case StepKind::ArrayContains: array_contains(f, s); break;
    case StepKind::Like: like(f, s, pos); break;
    case StepKind::StDWithin:
    case StepKind::StContainsPoint:
    case StepKind::StWithin:
    case StepKind::StContains:
    case StepKind::StIntersects: spatial(f, s); break;
    case StepKind::StDistance:
    case StepKind::StLength:
    case StepKind::StArea: spatial_measure(f, s); break;
    case StepKind::VectorNear: vector_near(f, s, pos); break;
    case StepKind::SearchFilter: search_filter(f, s, pos); break;
    case StepKind::Bm25Filter: bm25_filter(f, s); break;
    case StepKind::WhereIsNull:
    case StepKind::WhereNot:
    case StepKind::WhereOr: condition(f, s); break;
    case StepKind::Intersect:
    case StepKind::Union:
    case StepKind::Subtract: set_op(f, s); break;
    case StepKind::Sort: sort(f, s, pos); break;
    case StepKind::SortByVector: sort_by_vector(f, s); break;
    case StepKind::SortByExpr: sort_by_expr(f, s, pos); break;
    case StepKind::Skip: skip(f, s); break;
    case StepKind::Take: take(f, s); break;
    case StepKind::ScoreProject:
    case StepKind::GroupBy:
    case StepKind::Having:
    case StepKind::Distinct:
    case StepKind::Select:
      break;  // row-level: the result sets apply them
  }
}

void apply(Frame& f, size_t pos) { apply_step(f, f.steps[pos], pos); }

}  // namespace interp

namespace {

// Runs the steps over a frame whose working set starts as `ws` (emptied).
std::vector<uint64_t> run_steps(const CoreDB& db, const StepList& steps, ExecTrace* trace,
                                Bm25ScoreMaps* bm25, std::vector<uint64_t> ws) {
  ws.clear();
  interp::Frame f{db, std::span<const Step>(steps), std::move(ws), {}, std::nullopt, trace};
  f.bm25_shared = bm25;
  for (size_t p = 0; p < steps.size(); ++p) {
    if (f.consumed.contains(p)) continue;
    if (size_t run = interp::field_test_run(f, p)) {
      p += run - 1;
      continue;
    }
    interp::apply(f, p);
    f.any_step_ran = true;
  }
  return std::move(f.ws);
}

}  // namespace

std::vector<uint64_t> execute(const CoreDB& db, const StepList& steps, ExecTrace* trace,
                              Bm25ScoreMaps* bm25) {
  return run_steps(db, steps, trace, bm25, {});
}

void execute_into(const CoreDB& db, const StepList& steps, std::vector<uint64_t>& ids) {
  ids = run_steps(db, steps, nullptr, nullptr, std::move(ids));
}

uint64_t count(const CoreDB& db, const StepList& steps) {
  // A Collection step whose filters one pass over the member places answers
  // (the route its seed takes), with only a select list after them: counted
  // without building the ids.
  if (!steps.empty() && steps[0].kind == StepKind::Collection) {
    const uint64_t collection = steps[0].id;
    std::span<const Step> rest = std::span<const Step>(steps).subspan(1);
    auto plan = plan_key_seed(rest) ? std::nullopt : plan_btree_seed(db, collection, rest);
    auto place = plan && plan->kind == SeedPlan::Kind::Filter
                     ? plan_place_seed(db, collection, rest, plan->pos)
                     : std::nullopt;
    bool whole = place.has_value();
    for (size_t i = 0; whole && i < rest.size(); ++i) {
      whole = rest[i].kind == StepKind::Select ||
              std::find(place->positions.begin(), place->positions.end(), i) != place->positions.end();
    }
    if (whole) return count_place_seed(db, collection, rest, *place);
  }
  return execute(db, steps).size();
}

std::vector<uint64_t> apply_step_alone(const CoreDB& db, const Step& step,
                                       std::vector<uint64_t> working_set,
                                       std::optional<uint64_t> collection) {
  std::span<const Step> one(&step, 1);
  interp::Frame f{db, one, std::move(working_set), {}, collection, nullptr};
  f.any_step_ran = true;  // the working set is the caller's
  interp::apply_step(f, step, 0);
  return std::move(f.ws);
}

}  // namespace tolvane::query
