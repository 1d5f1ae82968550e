// Trigram inverted index over one text field: for each trigram key, a
// Roaring bitmap of the document positions whose text holds a trigram with
// that key. It proposes candidates for LIKE and ILIKE patterns; callers
// confirm every candidate with like_matches / ilike_matches (text_index/like.h)
// against the stored document, so hash collisions, stale positions and the
// case folding of the keys only ever add candidates.
//
// Documents whose text has no trigram (fewer than three characters after
// folding) are not indexed, so a pattern without trigrams is not answered
// (the caller scans). Positions are 32-bit: an index that has seen 2^32
// positions answers nothing either.
//
// The record format is in gin_format.h.
#pragma once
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

  // Appends the document at a new position when its text has trigrams; an
  // id indexed before keeps its old position too (candidates are confirmed,
  // and lists of ids come out deduplicated).
  void insert_doc(uint64_t id, std::string_view text);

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

  const std::string& name() const { return name_; }
  const std::vector<uint64_t>& doc_ids() const { return doc_ids_; }
  size_t key_count() const { return bitmaps_.size(); }
  // The bitmap of a key, or null.
  const RoaringBitmap* bitmap(uint32_t key) const;
  // Same name, ids in the same order and equal bitmaps.
  bool operator==(const GINIndex& other) const;

 private:
  template <typename Pairs>
  static GINIndex build_from(const Pairs& docs, std::string name);
  // Surviving positions of the intersection of the keys' bitmaps, ascending.
  std::optional<std::vector<uint32_t>> positions(std::string_view pattern) const;

  std::string name_;
  std::vector<uint64_t> doc_ids_;
  absl::flat_hash_map<uint32_t, RoaringBitmap> bitmaps_;
  bool ids_ascending_ = true;  // doc_ids_ strictly ascending
  bool full_ = false;          // 2^32 positions used: positions no longer fit
};

}  // namespace tolvane::text_index
