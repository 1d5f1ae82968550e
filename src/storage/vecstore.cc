#include "storage/vecstore.h"

#include <algorithm>
#include <atomic>

namespace tolvane::inline storage {

uint64_t next_view_epoch() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void MemoryVectorStore::put(uint64_t id, std::vector<float> v) {
  if (dim_ == 0 && !v.empty() && v.size() <= 65535) dim_ = uint16_t(v.size());
  auto [it, added] = vectors_.try_emplace(id);
  if (!added && it->second.size() == v.size()) {
    // Same length: the new values go into the old buffer, so spans handed
    // out before stay valid (they show the new values).
    std::copy(v.begin(), v.end(), it->second.begin());
    return;
  }
  // The replaced vector's buffer dies with the assignment.
  if (!added) epoch_ = next_view_epoch();
  it->second = std::move(v);
}

void MemoryVectorStore::remove(uint64_t id) {
  if (vectors_.erase(id) > 0) epoch_ = next_view_epoch();
}

std::optional<std::span<const float>> MemoryVectorStore::get(uint64_t id) const {
  auto it = vectors_.find(id);
  if (it == vectors_.end()) return std::nullopt;
  return std::span<const float>(it->second);
}

void MemoryVectorStore::for_each(
    const std::function<void(uint64_t, std::span<const float>)>& f) const {
  for (const auto& [id, v] : vectors_) f(id, v);
}

}  // namespace tolvane::storage
