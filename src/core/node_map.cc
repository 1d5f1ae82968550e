#include "core/node_map.h"

#include <sys/mman.h>

#include <algorithm>
#include <functional>

namespace tolvane::inline core {

NodeMapPages::~NodeMapPages() { unmap_freed(~size_t(0)); }

void NodeMapPages::unmap_freed(size_t bytes) {
  while (bytes > 0 && !freed.empty()) {
    Range& r = freed.back();
    // Whole huge pages from the end; a mapping may be unmapped in parts.
    const size_t n = std::min(r.bytes, std::max(bytes / kHugePage, size_t(1)) * kHugePage);
    munmap(r.data + r.bytes - n, n);
    r.bytes -= n;
    bytes = bytes > n ? bytes - n : 0;
    if (r.bytes == 0) freed.pop_back();
  }
}

bool NodeMap::adopt_layer(std::span<const uint64_t> ids, NodeLayer::Source source) {
  if (!empty() || layer_.count() != 0) return false;
  if (std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) != ids.end()) return false;
  layer_ = NodeLayer(ids, std::move(source));
  return true;
}

bool NodeMap::adopt_layer(NodeLayer::SharedIds ids, NodeLayer::Source source) {
  if (!empty() || layer_.count() != 0 || !ids) return false;
  if (std::adjacent_find(ids->begin(), ids->end(), std::greater_equal<>()) != ids->end()) return false;
  layer_ = NodeLayer(std::move(ids), std::move(source));
  return true;
}

std::pair<NodeMap::iterator, bool> NodeMap::try_emplace(uint64_t id) {
  if (layer_.count() != 0) {
    if (const size_t p = layer_.place_of(id); p != NodeLayer::kNone) {
      const bool made = layer_.gone(p);
      if (made) layer_.revive(p);
      return {iterator::in_layer(this, p), made};
    }
  }
  if (unmapping()) pages_->unmap_freed(kUnmapPerInsert);
  if (growing()) {
    drain(kMovesPerInsert);
  } else if (main_full()) {
    start_growing(main_.size() + 1);
    drain(kMovesPerInsert);
  }
  if (growing()) {
    if (auto it = old_.find(id); it != old_.end()) return {iterator::in_table(this, false, move_out(it)), false};
    // Draining keeps ahead of the inserts (see start_growing); should an
    // insert still find the new table at its limit, the rest moves now.
    if (main_full()) drain_all();
  }
  auto [it, made] = main_.try_emplace(id);
  return {iterator::in_table(this, false, it), made};
}

void NodeMap::erase(iterator it) {
  if (it.seg_ == iterator::Seg::kLayer) {
    layer_.erase(it.place_);
    return;
  }
  if (it.seg_ == iterator::Seg::kMain) {
    main_.erase(it.it_);
    ++erased_;
    return;
  }
  if (it.it_ == cursor_) ++cursor_;
  old_.erase(it.it_);
  if (old_.empty()) end_growth();
}

size_t NodeMap::erase(uint64_t id) {
  auto it = find(id);
  if (it == end()) return 0;
  erase(it);
  return 1;
}

void NodeMap::reserve(size_t total) {
  // The layer's entries take no room in the tables.
  total = total > layer_.live() ? total - layer_.live() : 0;
  if (growing()) {
    if (total + erased_ <= limit_of(main_.capacity())) return;
    drain_all();
  }
  if (total + erased_ <= limit_of(main_.capacity())) return;
  // A growth out of all proportion to the inserts asked for drains among
  // them; one of their order is made at once.
  if (main_.size() >= kIncrementalFrom && total - main_.size() < main_.size() / 2) {
    start_growing(total);
  } else {
    Table fresh = table();
    make_room(fresh, total);
    for (auto& [id, nd] : main_) fresh.try_emplace(id, std::move(nd));
    main_ = std::move(fresh);
    erased_ = 0;
  }
}

void NodeMap::start_growing(size_t total) {
  old_ = std::move(main_);
  main_ = table();
  erased_ = 0;
  // Twice the capacity: the drain, kMovesPerInsert entries per insert, ends
  // long before the inserts meanwhile could fill the new table.
  const size_t twice = 2 * old_.capacity() + 1;
  NodeMapPages none;
  NodeMapPages& pages = pages_ ? *pages_ : none;  // none: a map moved from
  pages.advise = false;
  pages.last = {};
  if (limit_of(twice) >= total) {
    main_.reserve(twice - twice / 8);  // the flat map's own limit at that capacity
  } else {
    make_room(main_, total);
  }
  pages.advise = true;
  filling_ = pages.last;
  cursor_ = old_.begin();
}

void NodeMap::end_growth() {
  if (pages_) pages_->defer_free = true;
  old_ = table();
  if (pages_) pages_->defer_free = false;
  if (filling_.data) advise_huge_pages(filling_.data, filling_.bytes);
  filling_ = {};
}

NodeMap::Table::iterator NodeMap::move_out(Table::iterator it) {
  if (it == cursor_) ++cursor_;
  auto [to, made] = main_.try_emplace(it->first, std::move(it->second));
  (void)made;
  old_.erase(it);
  if (old_.empty()) end_growth();
  return to;
}

void NodeMap::drain(size_t n) {
  for (; n > 0 && growing(); --n) {
    auto it = cursor_++;
    main_.try_emplace(it->first, std::move(it->second));
    old_.erase(it);
  }
  if (!growing() && old_.capacity() != 0) end_growth();
}

}  // namespace tolvane::core
