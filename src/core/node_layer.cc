#include "core/node_layer.h"

#include <algorithm>
#include <bit>
#include <new>

#include "util/huge_page_allocator.h"

namespace tolvane::inline core {

NodeLayer::NodeLayer(std::span<const uint64_t> ids) {
  const size_t n = ids.size();
  if (n == 0) return;
  // Fresh pages from the kernel, already zeroed: each entry is written once.
  slots_ = static_cast<value_type*>(huge_page_alloc(n * sizeof(value_type)));
  for (size_t i = 0; i < n; ++i) new (&slots_[i]) value_type(ids[i], NodeData());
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
}

NodeLayer::~NodeLayer() {
  if (!slots_) return;
  for (size_t i = 0; i < count_; ++i) slots_[i].~value_type();
  huge_page_free(slots_, count_ * sizeof(value_type));
}

void NodeLayer::erase(size_t place) {
  slots_[place].second = NodeData();
  gone_[place / 64] |= uint64_t(1) << (place % 64);
  --live_;
}

void NodeLayer::revive(size_t place) {
  gone_[place / 64] &= ~(uint64_t(1) << (place % 64));
  ++live_;
}

}  // namespace tolvane::core
