// Trigram signature (GiST) index.
#include "text_index/gist.h"

#include <algorithm>

#include "text_index/substring_search.h"
#include "text_index/trigram.h"

namespace tolvane::inline text_index {

template <typename Pairs>
GiSTIndex GiSTIndex::build_from(const Pairs& docs, std::string field) {
  GiSTIndex g(std::move(field));
  g.slot_.reserve(docs.size());
  for (const auto& [id, text] : docs) g.upsert(id, text);
  return g;
}

GiSTIndex GiSTIndex::build(std::span<const std::pair<uint64_t, std::string_view>> docs, std::string field) {
  return build_from(docs, std::move(field));
}

GiSTIndex GiSTIndex::build(std::span<const std::pair<uint64_t, std::string>> docs, std::string field) {
  return build_from(docs, std::move(field));
}

namespace {

// Empty slots are swept once they outnumber half the live ones and this
// many have gathered; replaced texts once they fill half the arena and
// this many bytes.
constexpr size_t kMinEmptySlotsForSweep = 1024;
constexpr size_t kMinReplacedBytesForSweep = size_t(1) << 16;

}  // namespace

void GiSTIndex::set_text(uint32_t slot, std::string_view text) {
  const std::string f = case_fold(text);
  texts_[slot] = {arena_.size(), f.size()};
  arena_.append(f);
}

void GiSTIndex::upsert(uint64_t id, std::string_view text) {
  std::vector<uint32_t> keys;
  text_trigram_keys(text, keys);
  if (keys.empty()) {
    remove(id);
    return;
  }
  GistSignature sig;
  for (uint32_t k : keys) sig.set_key(k);
  auto [it, fresh] = slot_.try_emplace(id, uint32_t(entries_.size()));
  if (fresh) {
    if (entries_.size() % 64 == 0) empty_.push_back(0);
    entries_.push_back({id, sig});
    texts_.emplace_back();
    set_text(it->second, text);
    return;
  }
  const uint32_t at = it->second;
  entries_[at].sig = sig;
  replaced_bytes_ += texts_[at].size;
  set_text(at, text);
  sweep_if_wasteful();
}

// Out of line and flattened: GCC drops the map's prefetch as free of
// effects when it is inlined late into a caller.
[[gnu::flatten]] void GiSTIndex::prefetch(uint64_t id) const { slot_.prefetch(id); }

void GiSTIndex::remove(uint64_t id) {
  auto it = slot_.find(id);
  if (it == slot_.end()) return;
  // One bit: the slot and its text stay until the sweep.
  const uint32_t at = it->second;
  empty_[at >> 6] |= uint64_t(1) << (at & 63);
  slot_.erase(it);
  ++empty_slots_;
  sweep_if_wasteful();
}

void GiSTIndex::sweep_if_wasteful() {
  const bool slots = empty_slots_ >= kMinEmptySlotsForSweep && 2 * empty_slots_ > slot_.size();
  const bool bytes =
      replaced_bytes_ >= kMinReplacedBytesForSweep && 2 * replaced_bytes_ > arena_.size();
  if (slots || bytes) sweep();
}

void GiSTIndex::sweep() {
  size_t live_bytes = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (!empty_slot(i)) live_bytes += texts_[i].size;
  }
  std::string arena;
  arena.reserve(live_bytes);
  // The survivors move down in order; new_slot maps an old slot to its new
  // place, for the slot map's walk below.
  std::vector<uint32_t> new_slot(entries_.size());
  uint32_t n = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (empty_slot(i)) continue;
    const TextSpan t = texts_[i];  // read before slot n, which may be slot i, is written
    new_slot[i] = n;
    entries_[n] = entries_[i];
    texts_[n] = {arena.size(), t.size};
    arena.append(arena_, t.at, t.size);
    ++n;
  }
  entries_.resize(n);
  texts_.resize(n);
  empty_.assign((n + 63) / 64, 0);
  arena_ = std::move(arena);
  for (auto& entry : slot_) entry.second = new_slot[entry.second];
  empty_slots_ = 0;
  replaced_bytes_ = 0;
}

std::optional<GistSignature> GiSTIndex::signature(uint64_t id) const {
  auto it = slot_.find(id);
  if (it == slot_.end()) return std::nullopt;
  return entries_[it->second].sig;
}

std::optional<std::vector<uint64_t>> GiSTIndex::ilike_candidates(std::string_view pattern) const {
  auto keys = pattern_trigram_keys(pattern);
  if (!keys) return std::nullopt;
  GistSignature q;
  for (uint32_t k : *keys) q.set_key(k);
  std::vector<uint64_t> out;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].sig.covers(q) && !empty_slot(i)) out.push_back(entries_[i].id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// The folded pieces of a pattern with their border tables, built once per
// lookup.
struct FoldedPieces {
  std::vector<std::string> pieces;
  std::vector<size_t> borders;  // the pieces' tables, one after the other
  std::vector<size_t> at;       // where each piece's table starts
  size_t total = 0;             // bytes of all pieces

  explicit FoldedPieces(std::string_view pattern) {
    for (std::string_view p : like_pieces(pattern)) {
      pieces.push_back(case_fold(p));
      total += pieces.back().size();
    }
    borders.resize(total);
    at.resize(pieces.size());
    for (size_t i = 0, off = 0; i < pieces.size(); off += pieces[i].size(), ++i) {
      at[i] = off;
      kmp_borders(pieces[i], borders.data() + off);
    }
  }

  // The pieces occur in the text in order without overlapping.
  bool in(std::string_view text) const {
    if (text.size() < total) return false;
    size_t pos = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      pos = kmp_find_end(text, pos, pieces[i], borders.data() + at[i]);
      if (pos == std::string_view::npos) return false;
    }
    return true;
  }
};

}  // namespace

std::vector<uint64_t> GiSTIndex::verify(std::span<const uint64_t> ids, std::string_view pattern) const {
  if (!pattern_trigram_keys(pattern)) return std::vector<uint64_t>(ids.begin(), ids.end());
  const FoldedPieces fp(pattern);
  std::vector<uint64_t> out;
  for (uint64_t id : ids) {
    auto it = slot_.find(id);
    if (it != slot_.end() && fp.in(folded(it->second))) out.push_back(id);
  }
  return out;
}

std::optional<std::vector<uint64_t>> GiSTIndex::candidates(std::string_view pattern, bool case_insensitive) const {
  // Signatures and folded texts serve both case flags alike.
  (void)case_insensitive;
  auto keys = pattern_trigram_keys(pattern);
  if (!keys) return std::nullopt;
  GistSignature q;
  for (uint32_t k : *keys) q.set_key(k);
  const FoldedPieces fp(pattern);
  // ilike_candidates and verify in one walk over the slots.
  std::vector<uint64_t> out;
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (e.sig.covers(q) && !empty_slot(i) && fp.in(folded(i))) out.push_back(e.id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tolvane::text_index
