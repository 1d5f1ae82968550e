// HnswSlotMap: the dense slot of each id an HNSW graph has met. Slots are
// handed out 0, 1, 2, ... and kept for good, so the map only ever gains
// entries: open addressing with linear probing, no tombstones, at most about
// half full. An entry is the slot alone (4 bytes, not the 16 of an id beside
// it): the id it stands for is read from the graph's slot-to-id array, which
// every call that looks up or files is given.
//
// It grows in steps, so that no insertion waits for a whole rehash: once the
// table is half full, a table twice its size is made beside it and filled
// from the graph's slot-to-id array, kMoveStep slots per insertion in slot
// order, while lookups keep using the full table; when the new one holds
// every slot it takes over and the old one goes. The old table then holds
// about 4/7 of its size, and the new one is zero pages until written.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "util/huge_array.h"

namespace tolvane::inline vector {

class HnswSlotMap {
 public:
  // Slots filed into the growing table per insertion.
  static constexpr size_t kMoveStep = 8;

  size_t size() const { return count_; }
  // Whether a larger table is being filled beside the one in use.
  bool growing() const { return next_.size() > 0; }
  // The length of the table in use.
  size_t table_size() const { return table_.size(); }
  // The bytes its tables hold.
  size_t bytes() const { return (table_.capacity() + next_.capacity()) * sizeof(uint32_t); }

  // The id's slot; `ids` is the slot-to-id array.
  std::optional<uint32_t> find(uint64_t id, std::span<const uint64_t> ids) const {
    if (count_ == 0) return std::nullopt;
    const size_t mask = table_.size() - 1;
    for (size_t i = home(id, table_.size());; i = (i + 1) & mask) {
      const uint32_t slot_plus1 = table_[i];
      if (slot_plus1 == 0) return std::nullopt;
      if (ids[slot_plus1 - 1] == id) return slot_plus1 - 1;
    }
  }

  // Files an id absent from the map under the next slot, size(); `ids` is the
  // slot-to-id array with that id already at its end.
  void insert(uint64_t id, std::span<const uint64_t> ids) {
    if (table_.size() == 0) make(table_, kMinTable);
    const auto slot = uint32_t(count_);
    put(table_, id, slot);
    ++count_;
    if (!growing() && 2 * count_ > table_.size()) make(next_, 2 * table_.size());
    if (growing()) step(ids);
  }

  // Room for n slots without growing (a whole refile of what is held: for a
  // map about to be filled in bulk).
  void reserve(size_t n, std::span<const uint64_t> ids) {
    size_t want = std::bit_ceil(std::max(kMinTable, 2 * n + 1));
    if (want <= table_.size() && !growing()) return;
    want = std::max(want, table_.size());
    HugeArray<uint32_t> fresh;
    make(fresh, want);
    for (size_t s = 0; s < count_; ++s) put(fresh, ids[s], uint32_t(s));
    table_ = std::move(fresh);
    next_ = HugeArray<uint32_t>();
    moved_ = 0;
  }

 private:
  static constexpr size_t kMinTable = 16;

  static size_t home(uint64_t id, size_t table_size) {
    return size_t((id * 0x9E3779B97F4A7C15ull) >> (64 - std::countr_zero(table_size)));
  }
  static void make(HugeArray<uint32_t>& t, size_t n) {
    t = HugeArray<uint32_t>();
    t.grow_zeroed(n);
  }
  static void put(HugeArray<uint32_t>& t, uint64_t id, uint32_t slot) {
    const size_t mask = t.size() - 1;
    size_t i = home(id, t.size());
    while (t[i] != 0) i = (i + 1) & mask;
    t[i] = slot + 1;
  }
  // Files up to kMoveStep more slots into the growing table; it takes over
  // once it holds them all.
  void step(std::span<const uint64_t> ids) {
    for (size_t k = 0; k < kMoveStep && moved_ < count_; ++k, ++moved_)
      put(next_, ids[moved_], uint32_t(moved_));
    if (moved_ < count_) return;
    table_ = std::move(next_);
    next_ = HugeArray<uint32_t>();
    moved_ = 0;
  }

  // Slot + 1 per entry, 0 for an empty one.
  HugeArray<uint32_t> table_;  // every slot; a power of two long
  HugeArray<uint32_t> next_;   // while growing: slots below moved_
  size_t count_ = 0;
  size_t moved_ = 0;
};

}  // namespace tolvane::vector
