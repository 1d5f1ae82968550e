// BM25 full-text index of one text field (k1 = 1.2, b = 0.75).
//
// Terms are numbered: a build (and a full seal) numbers them by ascending
// bytewise text; a term first seen later takes the next free number.
// Two parts:
// - the sealed part, laid out at once by build (or over a few writes by a
//   merge) and never changed after but for deletions. Each of its documents
//   has a position: positions follow ascending node id, so every postings
//   list, sorted by id, is sorted by position too. Postings live in one
//   byte string (postings.h): for each term, by ascending term number, its
//   list at the next 8-byte boundary. Beside it the index keeps the
//   position of each posting, list after list in the same order, so scoring
//   needs no map from id to position, and for every block of 64 postings
//   of a list its last position, its byte offset and the (tf, dl) pairs
//   that bound its shares, so that a search for the best few can jump over
//   blocks that cannot hold them;
// - the recent part: the documents put since, each in a slot of its own,
//   with a plain list of (slot, tf) per term. A put costs time in
//   proportion to its document.
// Once the recent part holds more than an eighth of the sealed documents
// (or deletions have emptied half of the sealed part), a merge lays out
// both parts again as one sealed part. It runs a bounded step at a time,
// a step every few writes, each write paying its share of the work
// (amortised constant work per document, and no write waits for the whole
// merge). While it runs the recent part it merges is frozen: queries read
// the old sealed part, the frozen recent part and the new recent part that
// takes the writes since; a deletion of a document the merge has already
// copied is also marked in its copy. When the last step ends the copy
// becomes the sealed part and the frozen recent part is dropped.
// A document is in at most one part; putting an id again deletes its
// earlier document first.
//
// Scoring a query: its distinct tokens that are terms of the index are
// weighed, in query order, with
//   idf = ln((N - df + 0.5) / (df + 0.5) + 1), 0 when negative,
// N the number of indexed documents and df the number of those that hold
// the term. A document still indexed gains,
// per weighed term it holds, added in the terms' order to a score that
// starts at 0:
//   (tf * 2.2 * idf) / ((dl * 0.75 / avgdl + 0.25) * 1.2 + tf)
// evaluated left to right in 64-bit floats, dl the document's token count
// and avgdl = total tokens / N (1.0 when N or the total is 0). A document
// whose terms all have idf 0 is still a match, with score 0.
//
// N, df and the total token count are exact integers over the documents
// still indexed, in any part, and a document's share depends only on its
// own tf and dl: after any puts and deletions, mid-merge or not, every
// score is, bit for bit, the one a fresh build over the indexed documents
// gives. For deletions the index keeps, by position (and by slot), each
// document's distinct terms with their counts.
//
// Nothing here fails: a query without known tokens matches nothing.
// Positions and slots are 32-bit: an index holds fewer than 2^32 documents.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "bm25/postings.h"
#include "util/coding.h"
#include "util/paced_release.h"

namespace tolvane::inline bm25 {

struct Bm25Hit {
  uint64_t id = 0;
  double score = 0;
  bool operator==(const Bm25Hit&) const = default;
};

class Bm25Index {
 public:
  // When merges start and how much each step does: a merge starts once the
  // recent part holds `min_recent` documents and an eighth of the sealed
  // ones (or `min_recent` deletions have emptied half of the sealed part),
  // and a step runs once the writes since the last one have earned
  // `step_units` units of work (a unit is about 10 ns of work or 16 bytes
  // of memory first touched).
  struct Pace {
    size_t min_recent = 4096;
    uint64_t step_units = 16384;
  };

  Bm25Index();
  Bm25Index(Bm25Index&&) noexcept;
  Bm25Index& operator=(Bm25Index&&) noexcept;
  ~Bm25Index();

  static Bm25Index build(std::string field, std::span<const std::pair<uint64_t, std::string_view>> docs);
  static Bm25Index build(std::string field, std::span<const std::pair<uint64_t, std::string>> docs);

  // Indexes `text` as the document of `id`, in place of the one it had.
  // Costs time in proportion to the text, and now and then a bounded step
  // of a merge.
  void put(uint64_t id, std::string_view text);
  // Lays out every indexed document as one sealed part, terms numbered
  // afresh (what a build over them gives), finishing a merge under way.
  void seal();
  void set_pace(Pace pace) { pace_ = pace; }
  // Whether a merge is under way.
  bool merging() const { return merge_ != nullptr; }

  // The best `limit` matches: score descending, equal scores by ascending id.
  std::vector<Bm25Hit> search(std::string_view query, uint64_t limit) const;
  // The same among the matches whose id `keep` accepts. keep is asked at
  // most once per match, in ascending id order; a match that cannot be among
  // the best `limit` may go unasked (sealed lists are read block by block,
  // and a block whose documents cannot beat the current best `limit` is
  // skipped).
  std::vector<Bm25Hit> search_where(std::string_view query, uint64_t limit,
                                    absl::FunctionRef<bool(uint64_t)> keep) const;
  // Every match with its score, by ascending id.
  std::vector<Bm25Hit> scores(std::string_view query) const;
  // Orders hits best first (score descending, then id ascending) and keeps
  // the first `limit`.
  static void rank(std::vector<Bm25Hit>& hits, uint64_t limit);

  // Takes the document out: it matches nothing any more, N, the total token
  // count and the df of each of its terms drop by its share, so scores are
  // those of a build without it. Its postings stay, skipped, until the next
  // merge. False, changing nothing, when the id is not indexed.
  bool delete_doc(uint64_t id);

  // The term's entry in the sealed part, or null.
  const TermEntry* term(std::string_view token) const;
  // The decoded list of a sealed entry; empty when the entry does not lie
  // inside the postings blob or is shorter than the count.
  std::vector<Posting> get_postings(const TermEntry& entry) const;

  const std::string& field() const { return field_; }
  uint64_t n_docs() const { return n_docs_; }
  uint64_t total_tokens() const { return total_tokens_; }
  double avgdl() const;
  bool contains(uint64_t id) const;
  // The ids of the indexed documents, ascending.
  std::vector<uint64_t> ids() const;
  // The sealed part: token count and node id by position, deleted documents
  // included; its terms and postings.
  const std::vector<uint32_t>& doc_lens() const { return sealed_.doc_lens; }
  const std::vector<uint64_t>& doc_ids() const { return sealed_.ids; }
  size_t term_count() const { return sealed_.term_count; }
  const std::string& postings() const { return sealed_.postings; }
  // Documents of the recent part (the frozen one included while a merge
  // runs), deleted ones included.
  size_t recent_slots() const;

 private:
  struct Term {
    TermEntry entry;              // len 0: the sealed part lacks the term
    uint64_t first = 0;           // index of the list's first posting in posting_pos
    uint64_t first_block = 0;     // index of the list's first block in blocks
    uint64_t frontier_first = 0;  // the list's (tf, dl) frontier in frontier
    uint32_t frontier_count = 0;
    uint32_t df = 0;  // postings in the list, deleted documents included
  };
  // kBlock consecutive postings of one list (the last block of a list may
  // be shorter). A share grows with tf and shrinks with dl, so the largest
  // share of the block's postings is that of one of its (tf, dl) pairs that
  // no other pair beats in both: those pairs are kept in frontier.
  struct Block {
    uint32_t last_pos;        // position of the block's last posting
    uint32_t offset;          // of the block's first posting, from the list's start
    uint32_t frontier_first;  // index into frontier (below 2^32 pairs)
    uint32_t frontier_count;
  };
  static constexpr uint32_t kBlock = 64;
  class Cursor;
  class Layout;
  struct Merge;
  // One term of one document: its term number and count.
  struct TermCount {
    uint32_t term;
    uint32_t tf;
  };
  // (slot, tf) of a term's recent documents, ascending slots.
  using RecentList = std::vector<std::pair<uint32_t, uint32_t>>;

  struct Sealed {
    std::vector<uint32_t> doc_lens;
    std::vector<uint64_t> ids;  // ascending
    std::vector<uint8_t> live;  // 1 while the position's document is indexed
    size_t dead = 0;            // positions deleted
    // The distinct terms of the document at position p are
    // doc_terms[doc_terms_first[p] .. doc_terms_first[p + 1]).
    std::vector<uint64_t> doc_terms_first{0};
    std::vector<TermCount> doc_terms;
    std::vector<Term> terms;  // by term number; shorter when later terms lack lists
    size_t term_count = 0;    // terms with a list
    std::string postings;
    std::vector<uint32_t> posting_pos;
    std::vector<Block> blocks;
    std::vector<std::pair<uint32_t, uint32_t>> frontier;  // (tf, dl)

    const Term* find(uint32_t no) const {
      return no < terms.size() && terms[no].entry.len != 0 ? &terms[no] : nullptr;
    }
    // The position of an id, deleted or not.
    std::optional<size_t> position_of(uint64_t id) const;
  };

  struct Recent {
    std::vector<uint64_t> ids;  // by slot
    std::vector<uint32_t> lens;
    std::vector<uint8_t> live;
    // The distinct terms of slot s are terms[terms_first[s] .. terms_first[s + 1]).
    std::vector<uint64_t> terms_first{0};
    std::vector<TermCount> terms;
    absl::flat_hash_map<uint64_t, uint32_t> slot;  // indexed id -> slot
    absl::flat_hash_map<uint32_t, RecentList> lists;  // term number -> list
  };

  struct Weighed {
    const Term* term;           // null when the sealed part lacks the term
    const RecentList* recent;   // null when the recent part has no list for it
    const RecentList* frozen;   // the same in the recent part a merge freezes
    double idf;
  };

  template <typename Pairs>
  static Bm25Index build_from(std::string field, const Pairs& docs);
  // The term number of a token, made when `make` and the index lacks it;
  // UINT32_MAX when absent.
  uint32_t term_no(std::string_view token, bool make);
  uint32_t term_number(std::string_view token) const {
    auto it = numbers_.find(token);
    return it == numbers_.end() ? UINT32_MAX : it->second;
  }
  // Numbers the terms some document holds afresh by ascending text, the
  // others dropped: renumber[old] is the new number (UINT32_MAX: dropped).
  std::vector<uint32_t> number_by_text();
  // Starts a merge when one is due; runs a step when the writes have
  // earned one; `units` is the work this write earns.
  void upkeep(uint64_t units);
  // Reserves the recent part for the writes until the next merge.
  void expect_recent(size_t sealed_docs, size_t terms_per_doc, size_t lists);
  void start_merge();
  // Runs the merge for at most `budget` units; true when it ended.
  bool merge_step(uint64_t budget);
  // The merged part in place of the old one, which is handed to retired_
  // with the frozen recent part.
  void finish_merge();
  // delete_doc without the upkeep.
  bool take_out(uint64_t id);
  // The recent part a merge under way froze, if any.
  const Recent* frozen() const;
  std::vector<Weighed> weigh(std::string_view query) const;
  // The sealed lists among the weighed terms, in order.
  static std::vector<Weighed> sealed_terms(const std::vector<Weighed>& terms);
  // Every match of the recent parts with its score, by ascending id.
  std::vector<Bm25Hit> recent_scores(const std::vector<Weighed>& terms, double avgdl) const;
  // Calls f(id, score) for every match, by ascending id.
  template <typename F>
  void visit_scores(const std::vector<Weighed>& terms, F&& f) const;
  // visit_scores over the sealed part alone.
  template <typename F>
  void visit_sealed(const std::vector<Weighed>& terms, F&& f) const;
  // Calls f(position, tf) for every sealed posting of the term whose
  // document is still indexed, in position order.
  template <typename F>
  void walk(const Term& t, F&& f) const;

  std::string field_;
  uint64_t n_docs_ = 0;        // all parts
  uint64_t total_tokens_ = 0;  // all parts
  std::vector<uint32_t> live_df_;  // by term number: documents still indexed that hold it
  // Every numbered term's text by number (empty when the number is free;
  // a deque, so the views numbers_ keys by stay put) and its number.
  std::deque<std::string> texts_;
  absl::flat_hash_map<std::string_view, uint32_t> numbers_;
  std::vector<uint32_t> free_numbers_;

  Sealed sealed_;
  Recent recent_;
  std::unique_ptr<Merge> merge_;  // the merge under way, if any
  PacedRelease retired_;          // what the last merge replaced, being freed
  Pace pace_;
  uint64_t per_write_ = 0;  // units a write earns per unit of its own work
  uint64_t earned_ = 0;     // units the writes since the last step earned
};

template <typename F>
void Bm25Index::walk(const Term& t, F&& f) const {
  const auto* base = reinterpret_cast<const uint8_t*>(sealed_.postings.data());
  const uint8_t* p = base + t.entry.offset + 4;
  const uint8_t* end = base + t.entry.offset + t.entry.len;
  const uint32_t* pos = sealed_.posting_pos.data() + t.first;
  for (uint32_t i = 0; i < t.df; ++i) {
    // The id delta is skipped: posting_pos gives the position.
    uint64_t tf;
    if (!skip_uv(p, end) || !take_uv(p, end, tf, 5)) return;
    if (sealed_.live[pos[i]]) f(pos[i], uint32_t(tf));
  }
}

}  // namespace tolvane::bm25
