// Trigram signature (GiST) index.
#include "text_index/gist.h"

#include <algorithm>

#include "text_index/substring_search.h"
#include "text_index/trigram.h"

namespace tolvane::inline text_index {

template <typename Pairs>
GiSTIndex GiSTIndex::build_from(const Pairs& docs, std::string field) {
  GiSTIndex g(std::move(field));
  for (const auto& [id, text] : docs) g.upsert(id, text);
  return g;
}

GiSTIndex GiSTIndex::build(std::span<const std::pair<uint64_t, std::string_view>> docs, std::string field) {
  return build_from(docs, std::move(field));
}

GiSTIndex GiSTIndex::build(std::span<const std::pair<uint64_t, std::string>> docs, std::string field) {
  return build_from(docs, std::move(field));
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
  auto [it, fresh] = slot_.try_emplace(id, uint32_t(ids_.size()));
  if (fresh) {
    ids_.push_back(id);
    sigs_.push_back(sig);
    folded_.push_back(case_fold(text));
  } else {
    sigs_[it->second] = sig;
    folded_[it->second] = case_fold(text);
  }
}

// Out of line and flattened: GCC drops the map's prefetch as free of
// effects when it is inlined late into a caller.
[[gnu::flatten]] void GiSTIndex::prefetch(uint64_t id) const { slot_.prefetch(id); }

void GiSTIndex::remove(uint64_t id) {
  auto it = slot_.find(id);
  if (it == slot_.end()) return;
  // The last slot moves into the freed one.
  const uint32_t at = it->second;
  const uint32_t last = uint32_t(ids_.size() - 1);
  slot_.erase(it);
  if (at != last) {
    ids_[at] = ids_[last];
    sigs_[at] = sigs_[last];
    folded_[at] = std::move(folded_[last]);
    slot_[ids_[at]] = at;
  }
  ids_.pop_back();
  sigs_.pop_back();
  folded_.pop_back();
}

std::optional<GistSignature> GiSTIndex::signature(uint64_t id) const {
  auto it = slot_.find(id);
  if (it == slot_.end()) return std::nullopt;
  return sigs_[it->second];
}

std::optional<std::vector<uint64_t>> GiSTIndex::ilike_candidates(std::string_view pattern) const {
  auto keys = pattern_trigram_keys(pattern);
  if (!keys) return std::nullopt;
  GistSignature q;
  for (uint32_t k : *keys) q.set_key(k);
  std::vector<uint64_t> out;
  for (size_t i = 0; i < sigs_.size(); ++i) {
    if (sigs_[i].covers(q)) out.push_back(ids_[i]);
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
    if (it != slot_.end() && fp.in(folded_[it->second])) out.push_back(id);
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
  for (size_t i = 0; i < sigs_.size(); ++i) {
    if (sigs_[i].covers(q) && fp.in(folded_[i])) out.push_back(ids_[i]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tolvane::text_index
