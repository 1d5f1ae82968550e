// NodeLayer: the nodes an opened image brought, held apart from the node
// map's hash tables. The image lists its nodes by ascending id, so they go
// into one array in that order, each entry at a place that never changes,
// and a lookup finds an id through a directory of the ids' leading bits
// (a few entries per directory slot, ids being hashes) instead of a hash
// table filled node by node. An erased entry keeps its place, marked gone,
// and comes back there when its id is inserted again: an id of the layer
// never goes into the node map's tables.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/node_data.h"

namespace tolvane::inline core {

class NodeLayer {
 public:
  using value_type = std::pair<const uint64_t, NodeData>;
  static constexpr size_t kNone = ~size_t(0);

  NodeLayer() = default;
  // Entries for `ids` (strictly ascending), value-initialised, all live.
  explicit NodeLayer(std::span<const uint64_t> ids);
  NodeLayer(NodeLayer&& o) noexcept { swap(o); }
  NodeLayer& operator=(NodeLayer&& o) noexcept {
    NodeLayer(std::move(o)).swap(*this);
    return *this;
  }
  NodeLayer(const NodeLayer&) = delete;
  NodeLayer& operator=(const NodeLayer&) = delete;
  ~NodeLayer();

  // Places held, live or gone, and the live ones.
  size_t count() const { return count_; }
  size_t live() const { return live_; }

  // The place of id, live or gone; kNone when the layer never held it.
  size_t place_of(uint64_t id) const {
    if (count_ == 0) return kNone;
    const size_t k = size_t(id >> shift_);
    size_t lo = dir_[k], hi = dir_[k + 1];
    // Ids are hashes, so a directory slot holds one or two; a long run is
    // searched by halves.
    while (hi - lo > 8) {
      const size_t mid = lo + (hi - lo) / 2;
      if (slots_[mid].first <= id) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    for (; lo < hi; ++lo) {
      if (slots_[lo].first == id) return lo;
    }
    return kNone;
  }
  // The place of id when live; kNone otherwise.
  size_t find(uint64_t id) const {
    const size_t p = place_of(id);
    return p != kNone && !gone(p) ? p : kNone;
  }
  bool gone(size_t place) const { return (gone_[place / 64] >> (place % 64)) & 1; }
  value_type& at(size_t place) { return slots_[place]; }
  const value_type& at(size_t place) const { return slots_[place]; }
  void prefetch(uint64_t id) const {
    if (count_ != 0) __builtin_prefetch(&dir_[size_t(id >> shift_)]);
  }

  // Marks the live entry at `place` gone; its data is dropped.
  void erase(size_t place);
  // Makes the gone entry at `place` live again, value-initialised.
  void revive(size_t place);

 private:
  void swap(NodeLayer& o) noexcept {
    std::swap(slots_, o.slots_);
    std::swap(count_, o.count_);
    std::swap(live_, o.live_);
    std::swap(shift_, o.shift_);
    dir_.swap(o.dir_);
    gone_.swap(o.gone_);
  }

  value_type* slots_ = nullptr;
  size_t count_ = 0;
  size_t live_ = 0;
  // dir_[k]: the first place whose id's leading bits (id >> shift_) are at
  // least k; one slot past the last prefix.
  unsigned shift_ = 63;
  std::vector<uint32_t> dir_;
  std::vector<uint64_t> gone_;  // a bit per place
};

}  // namespace tolvane::core
