// VectorSource: where a proximity graph reads the vectors of its nodes. The
// graph holds ids and links only; every distance is computed from vectors
// borrowed from a source at the moment they are needed.
//
// Spans handed out stay valid until the source changes. A source bumps its
// view epoch whenever spans it handed out earlier may have moved or died for
// ids other than one the caller just wrote or removed; a graph that caches
// pointers into the source refreshes them all when the epoch moved and only the
// written id's otherwise.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace tolvane::inline vector {

class VectorSource {
 public:
  virtual ~VectorSource() = default;
  virtual std::optional<std::span<const float>> get(uint64_t id) const = 0;
  // Every stored (id, vector), in no particular order.
  virtual void for_each(const std::function<void(uint64_t, std::span<const float>)>& f) const = 0;
  virtual uint64_t view_epoch() const { return 0; }
};

// An in-memory map from node id to vector (a graph rebuilt from copies).
class MapVectorSource final : public VectorSource {
 public:
  MapVectorSource() = default;
  explicit MapVectorSource(absl::flat_hash_map<uint64_t, std::vector<float>> m)
      : map_(std::move(m)) {}
  std::optional<std::span<const float>> get(uint64_t id) const override {
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return std::span<const float>(it->second);
  }
  void for_each(const std::function<void(uint64_t, std::span<const float>)>& f) const override {
    for (const auto& [id, v] : map_) f(id, v);
  }
  absl::flat_hash_map<uint64_t, std::vector<float>>& map() { return map_; }

 private:
  absl::flat_hash_map<uint64_t, std::vector<float>> map_;
};

}  // namespace tolvane::vector
