// BM25 full-text index of one text field (k1 = 1.2, b = 0.75).
//
// Built at once from (node id, text) pairs and replaced wholesale when the
// field's documents change; the only change after build is delete_doc. A
// repeated id indexes only its last text. Each document gets a position:
// positions follow ascending node id, so every postings list, sorted by id,
// is sorted by position too.
//
// Postings live in one byte string (postings.h): for each term, in
// ascending bytewise order, its list at the next 8-byte boundary. Beside it
// the index keeps the position of each posting, list after list in the same
// order, so scoring needs no map from id to position, and for every block of
// 64 postings of a list its last position, its byte offset and the (tf, dl)
// pairs that bound its shares, so that a search for the best few can jump
// over blocks that cannot hold them.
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
// N, df and the total token count cover only the documents still indexed,
// so after any deletions every score is, bit for
// bit, the one a fresh build over the remaining documents gives. For that a
// deletion needs the document's terms: the index keeps, by position, the
// numbers of each document's distinct terms.
//
// Nothing here fails: a query without known tokens matches nothing.
// Positions are 32-bit: an index holds fewer than 2^32 documents.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "bm25/postings.h"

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

  // The best `limit` matches: score descending, equal scores by ascending id.
  std::vector<Bm25Hit> search(std::string_view query, uint64_t limit) const;
  // The same among the matches whose id `keep` accepts. keep is asked at
  // most once per match, in ascending id order; a match that cannot be among
  // the best `limit` may go unasked (lists are read block by block, and a
  // block whose documents cannot beat the current best `limit` is skipped).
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
  // build. False, changing nothing, when the id is not indexed.
  bool delete_doc(uint64_t id);

  // The term's entry, or null.
  const TermEntry* term(std::string_view token) const;
  // The decoded list of an entry; empty when the entry does not lie inside
  // the postings blob or is shorter than the count.
  std::vector<Posting> get_postings(const TermEntry& entry) const;

  const std::string& field() const { return field_; }
  uint64_t n_docs() const { return n_docs_; }
  uint64_t total_tokens() const { return total_tokens_; }
  double avgdl() const;
  bool contains(uint64_t id) const;
  // Token count by position, deleted documents included.
  const std::vector<uint32_t>& doc_lens() const { return doc_lens_; }
  // Node id by position, deleted documents included.
  const std::vector<uint64_t>& doc_ids() const { return ids_; }
  size_t term_count() const { return dict_.size(); }
  const std::string& postings() const { return postings_; }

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
  class Cursor;
  struct Weighed {
    const Term* term;
    double idf;
  };

  template <typename Pairs>
  static Bm25Index build_from(std::string field, const Pairs& docs);
  std::vector<Weighed> weigh(std::string_view query) const;
  // Calls f(id, score) for every match, by ascending id.
  template <typename F>
  void visit_scores(const std::vector<Weighed>& terms, F&& f) const;
  // Calls f(position, tf) for every posting of the term whose document is
  // still indexed, in position order.
  template <typename F>
  void walk(const Term& t, F&& f) const;

  std::string field_;
  uint64_t n_docs_ = 0;
  uint64_t total_tokens_ = 0;
  std::vector<uint32_t> doc_lens_;
  std::vector<uint64_t> ids_;   // ascending
  std::vector<uint8_t> live_;   // 1 while the position's document is indexed
  std::vector<uint32_t> live_df_;  // by term number: documents still indexed that hold it
  // The distinct term numbers of the document at position p are
  // doc_terms_[doc_terms_first_[p] .. doc_terms_first_[p + 1]).
  std::vector<uint64_t> doc_terms_first_;
  std::vector<uint32_t> doc_terms_;
  absl::flat_hash_map<std::string, Term> dict_;
  std::string postings_;
  std::vector<uint32_t> posting_pos_;
  std::vector<Block> blocks_;
  std::vector<std::pair<uint32_t, uint32_t>> frontier_;  // (tf, dl)
};

}  // namespace tolvane::bm25
