#include "core/node_layer.h"

#include <algorithm>
#include <bit>
#include <new>
#include <thread>

#include "util/huge_array.h"

namespace tolvane::inline core {

NodeLayer::NodeLayer(std::span<const uint64_t> ids, Source source)
    : NodeLayer(std::make_shared<const std::vector<uint64_t>>(ids.begin(), ids.end()),
                std::move(source)) {}

NodeLayer::NodeLayer(SharedIds shared, Source source) {
  if (!shared || shared->empty()) return;
  const std::span<const uint64_t> ids(*shared);
  const size_t n = ids.size();
  ids_owner_ = std::move(shared);
  ids_ = ids_owner_->data();
  // Fresh small pages from the kernel: only the pages of entries made are
  // touched, a few KiB for an entry read alone (a huge page would clear
  // 2 MiB for it).
  slots_ = static_cast<value_type*>(page_map(n * sizeof(value_type)));
  state_ = std::make_unique<std::atomic<uint8_t>[]>(n);
  source_ = std::move(source);
  count_ = live_ = n;
  // About one id per directory slot: 2^bits slots with 2^bits <= n.
  const unsigned bits = std::max(1u, unsigned(std::bit_width(n)) - 1);
  shift_ = 64 - bits;
  const size_t slots = size_t(1) << bits;
  dir_.resize(slots + 1);
  size_t p = 0;
  for (size_t k = 0; k <= slots; ++k) {
    while (p < n && size_t(ids[p] >> shift_) < k) ++p;
    dir_[k] = uint32_t(p);
  }
  gone_.assign((n + 63) / 64, 0);
  spatial_.assign((n + 63) / 64, 0);
}

NodeLayer::~NodeLayer() {
  if (!slots_) return;
  for (size_t i = 0; i < count_; ++i) {
    if (state_[i].load(std::memory_order_relaxed) == kMade) slots_[i].~value_type();
  }
  page_map_free(slots_, count_ * sizeof(value_type));
}

void NodeLayer::make_slow(size_t place) const {
  uint8_t expected = kImage;
  if (state_[place].compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) {
    auto* entry = new (&slots_[place]) value_type(ids_[place], NodeData());
    if (source_) source_(place, entry->second);
    state_[place].store(kMade, std::memory_order_release);
    note_made();
    return;
  }
  while (state_[place].load(std::memory_order_acquire) != kMade) std::this_thread::yield();
}

void NodeLayer::note_made() const {
  // The last entry made lets go of the source, and with it of the image it
  // reads (whose files a compaction may have removed since). Each making
  // counts after its source call, so no call is running when the count is
  // full.
  if (made_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) source_ = nullptr;
}

void NodeLayer::erase(size_t place) {
  // An entry not made yet is made empty: its image goes with it.
  if (state_[place].load(std::memory_order_relaxed) == kMade) {
    slots_[place].second = NodeData();
  } else {
    new (&slots_[place]) value_type(ids_[place], NodeData());
    state_[place].store(kMade, std::memory_order_release);
    note_made();
  }
  gone_[place / 64] |= uint64_t(1) << (place % 64);
  --live_;
}

void NodeLayer::revive(size_t place) {
  gone_[place / 64] &= ~(uint64_t(1) << (place % 64));
  ++live_;
}

}  // namespace tolvane::core
