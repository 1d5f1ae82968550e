// NodeLayer: the nodes an opened image brought, held apart from the node
// map's hash tables. The image lists its nodes by ascending id, so they go
// into one array in that order, each entry at a place that never changes,
// and a lookup finds an id in the sorted ids through a directory of their
// leading bits (a few ids per directory slot, ids being hashes) instead of
// a hash table filled node by node. The sorted ids may be shared with the
// open that computed them (no copy of the array is made). An entry is made from the image (its
// Source) the first time it is read, so an open touches no entry's memory;
// an erased entry keeps its place, marked gone, and comes back there,
// empty, when its id is inserted again: an id of the layer never goes into
// the node map's tables.
//
// Reads may make entries: a read that finds an entry being made by another
// thread waits for it, so lookups stay safe to run side by side (writes,
// as for the tables, are not).
#pragma once
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/node_data.h"

namespace tolvane::inline core {

class NodeLayer {
 public:
  using value_type = std::pair<const uint64_t, NodeData>;
  static constexpr size_t kNone = ~size_t(0);

  // Fills the entry at a place from the image (its dense number included).
  // It must not throw.
  using Source = std::function<void(size_t place, NodeData&)>;
  // Ids by place, shared and never changed.
  using SharedIds = std::shared_ptr<const std::vector<uint64_t>>;

  NodeLayer() = default;
  // Entries for `ids` (strictly ascending), all live, each made by `source`
  // when first read (none: value-initialised).
  NodeLayer(std::span<const uint64_t> ids, Source source);
  // The same over an array held with others (none: empty).
  NodeLayer(SharedIds ids, Source source);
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
      if (ids_[mid] <= id) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    for (; lo < hi; ++lo) {
      if (ids_[lo] == id) return lo;
    }
    return kNone;
  }
  // The place of id when live; kNone otherwise.
  size_t find(uint64_t id) const {
    const size_t p = place_of(id);
    return p != kNone && !gone(p) ? p : kNone;
  }
  bool gone(size_t place) const { return (gone_[place / 64] >> (place % 64)) & 1; }
  // The id at `place`, live or gone, without making its entry.
  uint64_t id_at(size_t place) const { return ids_[place]; }
  // The entry at `place`, made first when it is not yet.
  value_type& at(size_t place) {
    make(place);
    return slots_[place];
  }
  const value_type& at(size_t place) const {
    make(place);
    return slots_[place];
  }
  // Whether the entry at `place` was made.
  bool made_at(size_t place) const { return state_[place].load(std::memory_order_acquire) == kMade; }
  // Marks the image's entry at `place` as one that holds spatial data, which
  // a visit of the spatial entries makes (NodeMap::for_each_spatial).
  void mark_spatial(size_t place) { spatial_[place / 64] |= uint64_t(1) << (place % 64); }
  bool image_spatial(size_t place) const { return (spatial_[place / 64] >> (place % 64)) & 1; }
  // Entries made so far (from the image, or by an erasure).
  size_t made() const { return made_.load(std::memory_order_relaxed); }
  void prefetch(uint64_t id) const {
    if (count_ != 0) __builtin_prefetch(&dir_[size_t(id >> shift_)]);
  }
  // Makes every entry not made yet.
  void make_all() const {
    for (size_t p = 0; p < count_; ++p) make(p);
  }

  // Marks the live entry at `place` gone; its data is dropped.
  void erase(size_t place);
  // Makes the gone entry at `place` live again, value-initialised.
  void revive(size_t place);

 private:
  // An entry's state: not made (the image's), being made, made.
  enum : uint8_t { kImage, kBusy, kMade };
  void make(size_t place) const {
    if (state_[place].load(std::memory_order_acquire) != kMade) make_slow(place);
  }
  void make_slow(size_t place) const;
  void note_made() const;

  void swap(NodeLayer& o) noexcept {
    std::swap(slots_, o.slots_);
    ids_owner_.swap(o.ids_owner_);
    std::swap(ids_, o.ids_);
    std::swap(state_, o.state_);
    std::swap(source_, o.source_);
    made_.store(o.made_.exchange(made_.load()));
    std::swap(count_, o.count_);
    std::swap(live_, o.live_);
    std::swap(shift_, o.shift_);
    dir_.swap(o.dir_);
    gone_.swap(o.gone_);
    spatial_.swap(o.spatial_);
  }

  value_type* slots_ = nullptr;  // an entry constructed once made
  SharedIds ids_owner_;
  const uint64_t* ids_ = nullptr;  // ids_owner_'s array
  std::unique_ptr<std::atomic<uint8_t>[]> state_;
  mutable Source source_;  // dropped once every entry is made
  mutable std::atomic<size_t> made_ = 0;
  size_t count_ = 0;
  size_t live_ = 0;
  // dir_[k]: the first place whose id's leading bits (id >> shift_) are at
  // least k; one slot past the last prefix.
  unsigned shift_ = 63;
  std::vector<uint32_t> dir_;
  std::vector<uint64_t> gone_;  // a bit per place
  std::vector<uint64_t> spatial_;  // a bit per place (mark_spatial)
};

}  // namespace tolvane::core
