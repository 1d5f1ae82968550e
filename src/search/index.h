// The typo-tolerant search index of one collection: documents of several
// text fields, each under a document index (every bitmap holds those, never
// node ids). It holds
//   - per term, the bitmaps of the documents holding it in each field and at
//     each block (8 consecutive token positions of a document, counted across
//     the fields in field order); a term's documents are the union of its
//     field bitmaps. The terms are also kept in byte order (TermTable), so
//     that the typo-tolerant lookup walks them as it would walk a term
//     dictionary;
//   - per document, the token count of each field.
// Counts and blocks are 16-bit and saturate at 65535; field indexes are
// 8-bit, so an index covers at most kMaxFields fields.
//
// Built at once (documents numbered 0, 1, 2, ... in build order), then kept
// current document by document: add indexes a document under the next
// document index, in time proportional to the document; remove takes one out
// at once by marking its index taken out. The bitmaps keep the indexes taken
// out until the next purge (the lookups leave them out): once they are half
// of all indexes, the index is renumbered without them (amortised constant
// work per removal). renumber numbers the documents afresh in a given
// order, as a build in that order would.
//
// The saved record (search/disk.cc, layout in search/disk.h) holds the
// documents in document-index order, numbered densely, with the term
// dictionary (search/fst.h) mapping each term to the offset of its postings
// entry and the postings: per term, in increasing byte order, a u32 length
// and the portable Roaring bitmap of its documents. Both are made when the
// record is written; a read record's field and block entries are what the
// index answers from. Query-time code never fails.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "search/term_table.h"
#include "text_index/roaring_bitmap.h"
#include "util/result.h"
#include "util/stepped_id_map.h"

namespace tolvane::inline search {

// Most fields one index covers (field indexes are 8-bit).
constexpr size_t kMaxFields = 256;
// Longest field name or term a saved record can hold (16-bit lengths).
constexpr size_t kMaxNameBytes = 0xFFFF;
// Positions per block, and the largest block and token count.
constexpr uint64_t kBlockPositions = 8;
constexpr uint16_t kMaxBlock = 0xFFFF;
constexpr uint16_t kMaxTokenCount = 0xFFFF;
// Below this many indexes taken out the bitmaps are not purged of them.
constexpr uint32_t kMinPurge = 1024;

// Refuses a field list that an index cannot cover or its record cannot hold:
// "search index supports at most 256 fields", or "search index field name
// longer than 65535 bytes". Declarations are checked with it before they are
// logged.
Status check_search_fields(std::span<const std::string> fields);

// The documents of a typo-tolerant lookup and the dictionary terms it matched
// (in increasing byte order; only well-formed UTF-8 terms are listed).
struct FuzzyMatch {
  RoaringBitmap docs;
  std::vector<std::string> terms;
};

// Tokens of a text (the tokenizer of bm25/tokenizer.h), each kept at its
// first occurrence, in text order.
std::vector<std::string> deduplicate_tokens(std::string_view text);

class SearchIndex;

// A query prepared against one index: its tokens, and for each the exact
// documents and the typo-tolerant matches the ranking may need. Prepare once
// per evaluation and use it for every row; valid while the index lives (it
// points into it). score() uses scratch space inside it: one thread at a time.
class SearchQuery {
 public:
  struct Token {
    std::string text;
    RoaringBitmap exact;  // its documents (empty when it is not a term)
    // Within one edit (tokens of 5 bytes or more) and within two (9 or more).
    std::optional<FuzzyMatch> one_edit, two_edits;
    // The entries of [text], of one_edit->terms and of two_edits->terms (null
    // when the index holds none for a term), in the same order.
    std::vector<const TermEntries*> exact_entries, one_edit_entries, two_edit_entries;
  };
  const std::vector<Token>& tokens() const { return tokens_; }
  bool empty() const { return tokens_.empty(); }

 private:
  friend class SearchIndex;
  std::vector<Token> tokens_;
  // Per-row scratch of score(): block lists of two neighbouring tokens and
  // the term entries matched by each token.
  mutable std::vector<uint16_t> blocks_a_, blocks_b_;
  mutable std::vector<std::span<const TermEntries* const>> matched_;
};

class SearchIndex {
 public:
  // One document: its texts, one per field in field order, and its node id.
  struct Doc {
    std::vector<std::string_view> texts;
    uint64_t id = 0;
  };

  SearchIndex() = default;

  // Indexes every document in order; never fails. Only the first kMaxFields
  // fields are indexed (check_search_fields refuses longer declarations);
  // a missing text counts as empty.
  static SearchIndex build(std::vector<std::string> fields, std::span<const Doc> docs);

  // ---- upkeep ----
  // Indexes a document, its texts one per field of fields() (a missing one
  // empty), under the next document index, which it returns. An id indexed
  // already keeps its earlier document too (as in a build), until removed.
  uint32_t add(uint64_t id, std::span<const std::string_view> texts);
  // Takes out the document of `id`. False, changing nothing, when the id is
  // not indexed.
  bool remove(uint64_t id);
  // Asks for the memory remove(id) reads first. Reads only.
  void prefetch_removal(uint64_t id) const { id_to_index_.prefetch(id); }
  // Numbers the documents 0, 1, 2, ... in the order of `order` (document
  // indexes, each held document once; held ones it lacks follow in
  // document-index order), with every bitmap laid out as a build lays it
  // out: the index is then what a build over its documents in that order
  // gives.
  void renumber(std::span<const uint32_t> order);
  // Whether add or remove changed the index since it was built, read or
  // renumbered (its record is then written from a renumbered copy).
  bool changed() const { return changed_; }

  // ---- queries ----
  // The documents of a term; nothing when the dictionary fails its check,
  // the term is absent or its postings entry is out of range or invalid.
  std::optional<RoaringBitmap> get_bitmap(std::string_view term) const;
  // The documents of every dictionary term within `max_edits` character
  // edits of `token`. With 0 edits, more than LevenshteinMatcher::kMaxEdits,
  // a token of more than LevenshteinMatcher::kMaxWordChars characters or one
  // that is not UTF-8, the token is looked up exactly (terms [token] when the
  // dictionary holds it).
  FuzzyMatch search_fuzzy_with_terms(std::string_view token, uint32_t max_edits) const;
  SearchQuery prepare(std::string_view query) const;
  // Documents holding every query token, a token without documents of its
  // own matched within the edits its byte length allows (none below 5
  // bytes, one below 9, else two). No token: the empty set.
  RoaringBitmap search(const SearchQuery& q) const;
  RoaringBitmap search(std::string_view query) const { return search(prepare(query)); }
  // The rank of document `doc` for the query: share of tokens found (x1e12),
  // fewness of typos (x1e9), closeness of neighbouring tokens (x1e6), the
  // earliest field holding a match (x1e3), and how nearly a field's token
  // count equals the query's (below 1). 0.0 when nothing matches.
  double score(const SearchQuery& q, uint32_t doc) const;
  double score(std::string_view query, uint32_t doc) const { return score(prepare(query), doc); }
  // The places in `docs` of the k best scores for the query, best first and
  // equal scores in place order: what sorting every place by score(q,
  // docs[i]) descending, ties by place, and keeping the first k gives. A row
  // whose score cannot beat the k-th best so far (its bound, with closeness,
  // the best field and exactness at their most, falls short) is not scored
  // in full. `within`, when given, holds every document of `docs` (the SEARCH
  // matches of q, say): a token that matches all of it the same way is then
  // not looked up row by row.
  std::vector<size_t> best_rows(const SearchQuery& q, std::span<const uint32_t> docs, size_t k,
                                const RoaringBitmap* within = nullptr) const;
  // A row of `docs` and its score.
  struct ScoredRow {
    double score;
    size_t row;
  };
  // For rows in no useful order (the k best are then picked by score and
  // some order of the caller's): every row of `docs` whose score is at least
  // the k-th best score, with its score, in row order. Rows that cannot
  // reach it are not scored in full. `within` as for best_rows.
  std::vector<ScoredRow> rows_reaching_top(const SearchQuery& q, std::span<const uint32_t> docs, size_t k,
                                           const RoaringBitmap* within = nullptr) const;
  // The closeness criterion of score(): `matched` holds, per query token in
  // order, the entries of the terms it matched (empty when unmatched).
  double cascade_proximity(std::span<const std::span<const TermEntries* const>> matched, uint32_t doc,
                           std::vector<uint16_t>& scratch_a, std::vector<uint16_t>& scratch_b) const;

  // ---- contents ----
  using Terms = TermTable;
  const std::vector<std::string>& fields() const { return fields_; }
  // Node id by document index (an index taken out keeps its id).
  const std::vector<uint64_t>& doc_ids() const { return doc_ids_; }
  // The number of documents held.
  uint32_t num_docs() const { return uint32_t(doc_ids_.size() - removed_count_); }
  // The document indexes held, ascending.
  std::vector<uint32_t> documents() const;
  // The document indexes taken out and not purged yet.
  const RoaringBitmap& removed() const { return removed_; }
  // The document index of a node id (the last one when the id repeats).
  std::optional<uint32_t> index_of(uint64_t id) const;
  // False when no node id was ever given to two documents held at once
  // since the index was built, read or renumbered: index_of(doc_ids()[d])
  // is then d for every document d held.
  bool ids_repeat() const { return ids_repeat_; }
  // Whether the map from node id to document index is moving to a larger
  // table, a few slots with each add or remove.
  bool ids_growing() const { return id_to_index_.growing(); }
  // The token counts of a document, one per field (empty past the end).
  std::span<const uint16_t> token_counts(uint32_t doc) const;
  // The term dictionary and the postings of the saved record (made afresh
  // by each call).
  std::string dictionary() const;
  std::string postings() const;
  // The entries of a term, or null. Their bitmaps may still hold indexes
  // taken out (removed()), as may those of terms() and of the two lookups
  // below; every other lookup leaves them out.
  const TermEntries* term_entries(std::string_view term) const;
  // Every term with its entries (terms().order(): in byte order).
  const Terms& terms() const { return terms_; }
  const RoaringBitmap* field_bitmap(std::string_view term, uint8_t field) const;
  const RoaringBitmap* block_bitmap(std::string_view term, uint16_t block) const;
  size_t field_entry_count() const { return field_entries_; }
  size_t block_entry_count() const { return block_entries_; }
  // Equal fields, documents (ids and counts, by document index) and term
  // entries.
  bool operator==(const SearchIndex& other) const;

  // ---- the saved record (search/disk.cc) ----
  // Appends the record, the documents held numbered densely in
  // document-index order. Fails with nothing appended, when a term or field
  // name is longer than kMaxNameBytes ("search index term longer than 65535
  // bytes", "search index field name longer than 65535 bytes").
  Status write_binary(std::string& out) const;
  // Reads one record at the front of `in` and advances `in` past it; `in` is
  // unchanged on failure. Entries with an empty bitmap are dropped. Errors: "unexpected end of file", "bad search index
  // magic", "search index version mismatch", "search index supports at most
  // 256 fields", "search index dictionary damaged" (the dictionary fails its
  // full check, checksum included), the UTF-8 decoder's message for a bad
  // name or term, or the Roaring checker's message for a bad bitmap.
  static Result<SearchIndex> read_binary(std::string_view& in);

 private:
  // How a query token matches a document: by its own documents, within one
  // edit, within two, or not at all; Unknown before it is looked up.
  enum class TokenMatch : uint8_t { Unknown, Exact, OneEdit, TwoEdits, None };
  // Fills q.matched_ for document `doc` (tokens whose match `known` gives,
  // when not Unknown, are not looked up) and returns the number of tokens
  // matched and their typo cost.
  std::pair<uint32_t, uint32_t> match_tokens(const SearchQuery& q, uint32_t doc,
                                             std::span<const TokenMatch> known) const;
  // What match_tokens gives every row when each token's match is known
  // beforehand (q.matched_ then stays filled for every row).
  struct RowShared {
    bool all_known = false;
    std::pair<uint32_t, uint32_t> match{0, 0};
  };
  RowShared row_shared(const SearchQuery& q, std::span<const TokenMatch> known) const;
  // How each token of q matches the whole of `within`, Unknown where its
  // documents differ (all Unknown without `within`).
  static std::vector<TokenMatch> known_matches(const SearchQuery& q, const RoaringBitmap* within);
  // The best-field criterion of score() (from q's matches as match_tokens
  // left them) and the exactness criterion for a query of n tokens.
  double attribute_of(const SearchQuery& q, uint32_t doc) const;
  double exactness_of(size_t n, uint32_t doc) const;
  // score() of a document whose tokens match_tokens has matched.
  double score_matched(const SearchQuery& q, uint32_t doc, uint32_t m, uint32_t cost) const;

  // The term dictionary and postings over the terms in byte order.
  void write_dictionary(std::string& dictionary, std::string& postings) const;
  // search_fuzzy_with_terms(token, 1) and (token, 2) from one walk of the
  // terms.
  std::pair<FuzzyMatch, FuzzyMatch> search_fuzzy_one_and_two(std::string_view token) const;
  // The entries of each term of `terms`, in order.
  std::vector<const TermEntries*> entries_of(std::span<const std::string> terms) const;
  // The documents of a term's entries that are still held; none when no
  // document holding it is.
  std::optional<RoaringBitmap> held_docs(const TermEntries& e) const;
  // Maps a node id to document d (noting an id mapped already).
  void map_id(uint64_t id, uint32_t d) {
    if (!id_to_index_.insert_or_assign(id, d)) ids_repeat_ = true;
  }

  std::vector<std::string> fields_;
  std::vector<uint64_t> doc_ids_;
  // Every write looks an id up at random in it; it grows a few slots per
  // add or remove, so that no add waits for all of it to move.
  SteppedIdMap<uint32_t> id_to_index_;
  // Document d's counts are [d * fields, (d + 1) * fields).
  std::vector<uint16_t> token_counts_;
  RoaringBitmap removed_;  // document indexes taken out, still in the bitmaps
  uint32_t removed_count_ = 0;
  Terms terms_;
  size_t field_entries_ = 0;
  size_t block_entries_ = 0;
  bool changed_ = false;
  bool ids_repeat_ = false;
};

}  // namespace tolvane::search
