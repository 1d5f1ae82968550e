// BM25 full-text index of one text field (k1 = 1.2, b = 0.75).
//
// Two parts:
// - the sealed part, laid out at once by build (or by seal) and never
//   changed after but for deletions. Each of its documents has a position:
//   positions follow ascending node id, so every postings list, sorted by
//   id, is sorted by position too. Postings live in one byte string
//   (postings.h): for each term, in ascending bytewise order, its list at
//   the next 8-byte boundary. Beside it the index keeps the position of each
//   posting, list after list in the same order, so scoring needs no map from
//   id to position, and for every block of 64 postings of a list its last
//   position, its byte offset and the (tf, dl) pairs that bound its shares,
//   so that a search for the best few can jump over blocks that cannot hold
//   them;
// - the recent part: the documents put since, each in a slot of its own,
//   with a plain list of (slot, tf) per term. A put costs time in proportion
//   to its document. Once the recent part holds more than an eighth of the
//   sealed documents (or deletions have emptied half of the sealed part),
//   seal lays out both parts again as one sealed part: amortised constant
//   work per document.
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
// still indexed, in either part, and a document's share depends only on
// its own tf and dl: after any puts and deletions every score is, bit for
// bit, the one a fresh build over the indexed documents gives. For
// deletions the index keeps, by position (and by slot), the numbers of each
// document's distinct terms.
//
// Nothing here fails: a query without known tokens matches nothing.
// Positions and slots are 32-bit: an index holds fewer than 2^32 documents.
#pragma once
#include <cstdint>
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

namespace tolvane::inline bm25 {

struct Bm25Hit {
  uint64_t id = 0;
  double score = 0;
  bool operator==(const Bm25Hit&) const = default;
};

class Bm25Index {
 public:
  Bm25Index() = default;

  static Bm25Index build(std::string field, std::span<const std::pair<uint64_t, std::string_view>> docs);
  static Bm25Index build(std::string field, std::span<const std::pair<uint64_t, std::string>> docs);

  // Indexes `text` as the document of `id`, in place of the one it had.
  // Costs time in proportion to the text, and now and then a seal.
  void put(uint64_t id, std::string_view text);
  // Lays out every indexed document as one sealed part (what a build over
  // them gives).
  void seal();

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
  // seal. False, changing nothing, when the id is not indexed.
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
  const std::vector<uint32_t>& doc_lens() const { return doc_lens_; }
  const std::vector<uint64_t>& doc_ids() const { return ids_; }
  size_t term_count() const { return dict_.size(); }
  const std::string& postings() const { return postings_; }
  // Documents of the recent part, deleted ones included.
  size_t recent_slots() const { return r_ids_.size(); }

 private:
  struct Term {
    TermEntry entry;
    uint64_t first = 0;        // index of the list's first posting in posting_pos_
    uint64_t first_block = 0;  // index of the list's first block in blocks_
    uint64_t frontier_first = 0;  // the list's (tf, dl) frontier in frontier_
    uint32_t frontier_count = 0;
    uint32_t df = 0;  // postings in the list, deleted documents included
    uint32_t no = 0;  // index into live_df_
  };
  // kBlock consecutive postings of one list (the last block of a list may
  // be shorter). A share grows with tf and shrinks with dl, so the largest
  // share of the block's postings is that of one of its (tf, dl) pairs that
  // no other pair beats in both: those pairs are kept in frontier_.
  struct Block {
    uint32_t last_pos;        // position of the block's last posting
    uint32_t offset;          // of the block's first posting, from the list's start
    uint32_t frontier_first;  // index into frontier_
    uint32_t frontier_count;
  };
  static constexpr uint32_t kBlock = 64;
  // Below this many documents the recent part is never sealed.
  static constexpr size_t kMinRecent = 4096;
  class Cursor;
  // (slot, tf) of a term's recent documents, ascending slots.
  using RecentList = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Weighed {
    const Term* term;          // null when the sealed part lacks the term
    const RecentList* recent;  // null when the recent part has no list for it
    double idf;
  };
  // One term of one document: its term number and count.
  struct TermCount {
    uint32_t term;
    uint32_t tf;
  };
  struct Occurrence;

  template <typename Pairs>
  static Bm25Index build_from(std::string field, const Pairs& docs);
  // Lays out the sealed part from ids_, doc_lens_ (by position, ids
  // ascending), the text and df of each term number (every df above 0) and
  // the occurrences in position order.
  void lay_out(std::span<const std::string_view> texts, const std::vector<uint32_t>& df,
               const std::vector<Occurrence>& occ);
  // The term number of a token, made when `make` and the index lacks it;
  // UINT32_MAX when absent.
  uint32_t term_no(std::string_view token, bool make);
  void seal_if_due();
  // delete_doc without the seal check.
  bool take_out(uint64_t id);
  // The sealed position of an id, deleted or not.
  std::optional<size_t> position_of(uint64_t id) const;
  std::vector<Weighed> weigh(std::string_view query) const;
  // The sealed lists among the weighed terms, in order.
  static std::vector<Weighed> sealed_terms(const std::vector<Weighed>& terms);
  // Every match of the recent part with its score, by ascending id.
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
  uint64_t n_docs_ = 0;        // both parts
  uint64_t total_tokens_ = 0;  // both parts
  std::vector<uint32_t> live_df_;  // by term number: documents still indexed that hold it

  // ---- the sealed part
  std::vector<uint32_t> doc_lens_;
  std::vector<uint64_t> ids_;   // ascending
  std::vector<uint8_t> live_;   // 1 while the position's document is indexed
  size_t sealed_dead_ = 0;      // positions deleted
  // The distinct term numbers of the document at position p are
  // doc_terms_[doc_terms_first_[p] .. doc_terms_first_[p + 1]).
  std::vector<uint64_t> doc_terms_first_;
  std::vector<uint32_t> doc_terms_;
  absl::flat_hash_map<std::string, Term> dict_;
  std::string postings_;
  std::vector<uint32_t> posting_pos_;
  std::vector<Block> blocks_;
  std::vector<std::pair<uint32_t, uint32_t>> frontier_;  // (tf, dl)

  // ---- the recent part, by slot
  std::vector<uint64_t> r_ids_;
  std::vector<uint32_t> r_lens_;
  std::vector<uint8_t> r_live_;
  // The distinct terms of slot s are r_terms_[r_terms_first_[s] .. r_terms_first_[s + 1]).
  std::vector<uint64_t> r_terms_first_{0};
  std::vector<TermCount> r_terms_;
  absl::flat_hash_map<uint64_t, uint32_t> r_slot_;  // indexed id -> slot
  absl::flat_hash_map<uint32_t, RecentList> r_lists_;  // term number -> list
  // Terms the sealed part lacks, with their numbers.
  absl::flat_hash_map<std::string, uint32_t> r_new_terms_;
};

template <typename F>
void Bm25Index::walk(const Term& t, F&& f) const {
  const auto* base = reinterpret_cast<const uint8_t*>(postings_.data());
  const uint8_t* p = base + t.entry.offset + 4;
  const uint8_t* end = base + t.entry.offset + t.entry.len;
  const uint32_t* pos = posting_pos_.data() + t.first;
  for (uint32_t i = 0; i < t.df; ++i) {
    // The id delta is skipped: posting_pos_ gives the position.
    uint64_t tf;
    if (!skip_uv(p, end) || !take_uv(p, end, tf, 5)) return;
    if (live_[pos[i]]) f(pos[i], uint32_t(tf));
  }
}

}  // namespace tolvane::bm25
