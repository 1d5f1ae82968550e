#include "storage/vecstore.h"

namespace tolvane::inline storage {

void MemoryVectorStore::put(uint64_t id, std::vector<float> v) {
  if (dim_ == 0 && !v.empty() && v.size() <= 65535) dim_ = uint16_t(v.size());
  vectors_[id] = std::move(v);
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
