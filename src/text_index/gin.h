// Trigram inverted index over one text field: for each trigram key, a
// Roaring bitmap of the document positions whose text holds a trigram with
// that key. It proposes candidates for LIKE and ILIKE patterns; callers
// confirm every candidate with like_matches / ilike_matches (text_index/like.h)
// against the stored document, so hash collisions, stale positions and the
// case folding of the keys only ever add candidates.
//
// An insert does not reach the bitmaps at once: the document's keys wait in
// a small buffer of recent documents, and once the buffer holds
// kMergeEntries keys they go into the bitmaps together, grouped by key, so
// that each bitmap is reached once per merge instead of once per document
// (in a large index every bitmap an insert reaches is cold memory). A full
// buffer becomes the merging batch, sorted by key once, and a new buffer
// starts; the batch then goes into the bitmaps kMergeStep entries at a
// time, a step each time the new buffer has gained kMergeStep / 2 keys, so
// that no insert pays for the whole merge and the batch is merged before
// the new buffer fills. Lookups consult the batch and the buffer too (the
// bitmaps answer for the merged positions only), and the record is written
// as if both were merged, so answers and bytes do not depend on when a
// merge or a step happens.
//
// Documents whose text has no trigram (fewer than three characters after
// folding) are not indexed, so a pattern without trigrams is not answered
// (the caller scans). Positions are 32-bit: an index that has seen 2^32
// positions answers nothing either.
//
// The record format is in gin_format.h.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "text_index/gin_format.h"
#include "text_index/roaring_bitmap.h"
#include "util/paced_release.h"
#include "util/result.h"

namespace tolvane::inline text_index {

class GINIndex {
 public:
  GINIndex() = default;
  explicit GINIndex(std::string name) : name_(std::move(name)) {}

  // From (node id, text) pairs in order; a repeated id keeps its first
  // position and gains the trigrams of every text given for it.
  static GINIndex build(std::span<const std::pair<uint64_t, std::string_view>> docs, std::string name);
  static GINIndex build(std::span<const std::pair<uint64_t, std::string>> docs, std::string name);

  // Buffered keys at which the buffer becomes the merging batch.
  static constexpr size_t kMergeEntries = 65536;
  // Entries of the merging batch one step puts into the bitmaps.
  static constexpr size_t kMergeStep = 2048;

  // Appends the document at a new position when its text has trigrams; an
  // id indexed before keeps its old position too (candidates are confirmed,
  // and lists of ids come out deduplicated).
  void insert_doc(uint64_t id, std::string_view text);
  // Moves the merging batch and the buffered documents into the bitmaps.
  void merge_pending();
  // Documents not wholly in the bitmaps yet (the batch and the buffer).
  size_t pending_docs() const { return merging_.docs() + buffer_.docs(); }
  // Documents of the merging batch (0 when no merge is under way).
  size_t merging_docs() const { return merging_.docs(); }

  // Candidate ids for the pattern in position order, each once, cut after
  // `limit` ids; none when the index cannot answer the pattern. The limit
  // counts unconfirmed candidates: use it only where every candidate
  // confirms (tests, diagnostics), never to cut a query's rows.
  std::optional<std::vector<uint64_t>> ilike(std::string_view pattern,
                                             std::optional<size_t> limit = std::nullopt) const;
  // Candidate ids for a LIKE (case_insensitive false) or ILIKE pattern, in
  // ascending order, each once; none when the index cannot answer it. Every
  // id whose indexed text matches the pattern is among them.
  std::optional<std::vector<uint64_t>> candidates(std::string_view pattern, bool case_insensitive) const;

  // Appends the record. Fails (nothing appended) when the name is longer
  // than 65,535 bytes.
  Status write_binary(std::string& out, uint32_t version = gin_format::kGinVersion) const;
  // Reads one record at the front of `in` and advances `in` past it. Fails
  // with an I/O error: "failed to fill whole buffer" when the bytes end
  // before the record does (or a count promises more than they hold), the
  // UTF-8 decoder's message for a bad name, "gin.bin version {read} !=
  // expected {expected}", or the bitmap checker's message.
  static Result<std::pair<std::string, GINIndex>> read_binary(std::string_view& in, uint32_t expected_version);

  // Hands the index's large parts to `release` to be freed step by step;
  // the index is left empty.
  void retire(PacedRelease& release);

  const std::string& name() const { return name_; }
  const std::vector<uint64_t>& doc_ids() const { return doc_ids_; }
  // Keys with a bitmap, and the bitmap of a key or null: merged documents
  // only (and the entries of the merging batch merged so far).
  size_t key_count() const { return bitmaps_.size(); }
  const RoaringBitmap* bitmap(uint32_t key) const;
  // Same name, ids in the same order and equal bitmaps once both are merged.
  bool operator==(const GINIndex& other) const;

 private:
  template <typename Pairs>
  static GINIndex build_from(const Pairs& docs, std::string name);
  // The keys of each unmerged document in text order, repeats included,
  // back to back; where each document's keys end; and per document a
  // 512-bit filter with one bit set per key, which lets a lookup pass over
  // most documents without reading their keys.
  using KeyFilter = std::array<uint64_t, 8>;
  struct Buffer {
    std::vector<uint32_t> keys;
    std::vector<uint32_t> ends;
    std::vector<KeyFilter> filters;
    size_t docs() const { return ends.size(); }
    // Whether document i holds every key.
    bool holds(size_t i, std::span<const uint32_t> wanted) const;
    // The entries (key << 32 | position) of the documents, the first at
    // position `first`, ascending, repeats included.
    std::vector<uint64_t> entries(uint32_t first) const;
  };

  // Surviving positions of the intersection of the keys' bitmaps, ascending.
  std::optional<std::vector<uint32_t>> positions(std::string_view pattern) const;
  // The unmerged entries of the batch and the buffer, ascending.
  std::vector<uint64_t> pending_entries() const;
  // Adds ascending entries to the bitmaps.
  void merge_entries(std::span<const uint64_t> entries);
  // Merges up to `n` more entries of the batch; the batch is dropped once
  // all are in.
  void merge_step(size_t n);
  // Finishes the batch under way, then makes the buffer the batch.
  void start_merge();
  uint32_t first_pending_position() const { return uint32_t(doc_ids_.size() - buffer_.docs()); }
  uint32_t first_merging_position() const { return first_pending_position() - uint32_t(merging_.docs()); }

  std::string name_;
  std::vector<uint64_t> doc_ids_;
  absl::flat_hash_map<uint32_t, RoaringBitmap> bitmaps_;
  bool ids_ascending_ = true;  // doc_ids_ strictly ascending
  bool full_ = false;          // 2^32 positions used: positions no longer fit
  // The merging batch holds the positions just before the buffer's, the
  // buffer the last ones. merging_entries_ are the batch's entries sorted,
  // those before merged_ in the bitmaps already.
  Buffer merging_;
  std::vector<uint64_t> merging_entries_;
  size_t merged_ = 0;
  Buffer buffer_;
  size_t step_credit_ = 0;  // keys buffered since the last step
  std::vector<uint32_t> key_scratch_;  // an insert's keys, kept for the next
};

}  // namespace tolvane::text_index
