#include "storage/vecstore.h"

#include <algorithm>
#include <atomic>

namespace tolvane::inline storage {

uint64_t next_view_epoch() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void MemoryVectorStore::put(uint64_t id, std::vector<float> v) {
  if (dim_ == 0 && !v.empty() && v.size() <= 65535) {
    dim_ = uint16_t(v.size());
    rows_.emplace(dim_);
  }
  if (dim_ != 0 && v.size() == dim_) {
    if (auto it = rows_of_.find(id); it != rows_of_.end()) {
      // Same length: the new values go into the old row, so spans handed out
      // before stay valid (they show the new values).
      std::copy(v.begin(), v.end(), it->second);
      return;
    }
    // The vector of another length it replaces dies.
    if (others_.erase(id) > 0) epoch_ = next_view_epoch();
    float* row = rows_->add();
    std::copy(v.begin(), v.end(), row);
    rows_of_.emplace(id, row);
    return;
  }
  if (auto it = others_.find(id); it != others_.end() && it->second.size() == v.size()) {
    std::copy(v.begin(), v.end(), it->second.begin());
    return;
  }
  if (drop(id)) epoch_ = next_view_epoch();
  others_.emplace(id, std::move(v));
}

bool MemoryVectorStore::drop(uint64_t id) {
  if (auto it = rows_of_.find(id); it != rows_of_.end()) {
    rows_->release(it->second);
    rows_of_.erase(it);
    return true;
  }
  return others_.erase(id) > 0;
}

void MemoryVectorStore::remove(uint64_t id) {
  if (drop(id)) epoch_ = next_view_epoch();
}

std::optional<std::span<const float>> MemoryVectorStore::get(uint64_t id) const {
  if (auto it = rows_of_.find(id); it != rows_of_.end())
    return std::span<const float>(it->second, dim_);
  if (others_.empty()) return std::nullopt;
  auto it = others_.find(id);
  if (it == others_.end()) return std::nullopt;
  return std::span<const float>(it->second);
}

void MemoryVectorStore::for_each(
    const std::function<void(uint64_t, std::span<const float>)>& f) const {
  for (const auto& [id, row] : rows_of_) f(id, std::span<const float>(row, dim_));
  for (const auto& [id, v] : others_) f(id, v);
}

}  // namespace tolvane::storage
