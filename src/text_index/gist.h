// Signature index over one text field path: per document, a 96-bit set
// (two 64-bit words) with bit (key mod 96) set for the key of each of its
// trigrams, and its case-folded text. It lives in memory only.
//
// A removal only marks its slot empty, in a bitmap small enough to stay in
// the caches; the slots are swept, survivors keeping their order, once the
// empty ones outnumber half the live ones. The folded texts lie end to
// end in one arena: a replaced or removed text stays there until the sweep,
// which also runs when the texts replaced in place make up half the arena.
//
// ilike_candidates gives every indexed id whose signature holds the
// pattern's bits; verify narrows a list of ids by the folded pieces of the
// pattern. Both only prefilter: the folding of trigram.h makes them widen
// both LIKE and ILIKE, and callers confirm every id they keep with
// like_matches / ilike_matches (text_index/like.h), by the query's case
// flag, on the document's own field.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace tolvane::inline text_index {

struct GistSignature {
  uint64_t lo = 0;  // bits 0 to 63
  uint64_t hi = 0;  // bits 64 to 95

  void set_key(uint32_t key) {
    uint32_t bit = key % 96;
    if (bit < 64)
      lo |= uint64_t(1) << bit;
    else
      hi |= uint64_t(1) << (bit - 64);
  }
  // Every bit of q is set here.
  bool covers(const GistSignature& q) const { return (q.lo & ~lo) == 0 && (q.hi & ~hi) == 0; }
  bool operator==(const GistSignature&) const = default;
};

class GiSTIndex {
 public:
  GiSTIndex() = default;
  explicit GiSTIndex(std::string field) : field_(std::move(field)) {}

  // From (node id, text) pairs; a repeated id ends with its last text.
  static GiSTIndex build(std::span<const std::pair<uint64_t, std::string_view>> docs, std::string field);
  static GiSTIndex build(std::span<const std::pair<uint64_t, std::string>> docs, std::string field);

  // Indexes the id's current text, replacing what it held; a text without
  // trigrams leaves the id out.
  void upsert(uint64_t id, std::string_view text);
  void remove(uint64_t id);
  // Asks the memory early for the id's entry in the slot map, which a
  // removal reads first; reads only.
  void prefetch(uint64_t id) const;

  // Ids whose signature holds every bit of the pattern's trigrams, in
  // ascending order (no cap); none when the pattern has no trigram and the
  // index cannot answer it.
  std::optional<std::vector<uint64_t>> ilike_candidates(std::string_view pattern) const;
  // The ids of the list (in list order) whose folded text holds the folded
  // pieces of the pattern in order without overlapping. Ids the index does
  // not hold are dropped, unless the pattern has no trigram: then a matching
  // text may be too short to be indexed, and the list is returned as given.
  // A prefilter only: a kept id may still fail the matcher.
  std::vector<uint64_t> verify(std::span<const uint64_t> ids, std::string_view pattern) const;
  // ilike_candidates narrowed by verify: ascending ids for the caller to
  // confirm; none when the index cannot answer the pattern.
  std::optional<std::vector<uint64_t>> candidates(std::string_view pattern, bool case_insensitive) const;

  const std::string& field() const { return field_; }
  size_t size() const { return slot_.size(); }
  bool contains(uint64_t id) const { return slot_.contains(id); }
  std::optional<GistSignature> signature(uint64_t id) const;

 private:
  template <typename Pairs>
  static GiSTIndex build_from(const Pairs& docs, std::string field);

  // A slot: the document and its signature.
  struct Entry {
    uint64_t id = 0;
    GistSignature sig;
  };
  // Where a slot's case-folded text lies in the arena.
  struct TextSpan {
    uint64_t at = 0;
    uint64_t size = 0;
  };

  bool empty_slot(size_t slot) const { return (empty_[slot >> 6] >> (slot & 63)) & 1; }
  std::string_view folded(uint32_t slot) const {
    return std::string_view(arena_).substr(texts_[slot].at, texts_[slot].size);
  }
  // Folds the text and appends it to the arena as the slot's text.
  void set_text(uint32_t slot, std::string_view text);
  // Drops the empty slots and the arena bytes no slot refers to.
  void sweep();
  void sweep_if_wasteful();

  std::string field_;
  // Two parallel arrays of slots: the candidate walk reads the entries
  // contiguously and a text only for an entry that passes.
  std::vector<Entry> entries_;
  std::vector<TextSpan> texts_;
  std::vector<uint64_t> empty_;  // a bit per slot, set once it is removed
  std::string arena_;
  absl::flat_hash_map<uint64_t, uint32_t> slot_;  // live documents only
  size_t empty_slots_ = 0;
  size_t replaced_bytes_ = 0;  // arena bytes of texts replaced in place
};

}  // namespace tolvane::text_index
