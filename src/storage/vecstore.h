// VectorStore: the float32 vectors of one vector field for all nodes, keyed by
// node id. The in-memory form (a map) is here; the file form ("vectors_" +
// field + ".bin", read through a map) plugs in through the same interface.
// A store's dimension is fixed by the first non-empty vector put into it.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "util/result.h"

namespace tolvane::inline storage {

class VectorStore {
 public:
  virtual ~VectorStore() = default;
  // Stores the vector under the id, replacing any earlier one. A failed
  // write throws StorageFailure.
  virtual void put(uint64_t id, std::vector<float> v) = 0;
  // Makes every put visible to readers (a file map catches up; memory: nothing).
  virtual void remap() {}
  // The id's vector; valid until the next put, remap, remove or compact.
  virtual std::optional<std::span<const float>> get(uint64_t id) const = 0;
  // Calls f for every stored (id, vector), in no particular order.
  virtual void for_each(const std::function<void(uint64_t, std::span<const float>)>& f) const = 0;
  // Drops the id's vector for good.
  virtual void remove(uint64_t id) = 0;
  // Rewrites storage without superseded records (memory: nothing).
  virtual Status compact() { return {}; }
  virtual size_t size() const = 0;
  // 0 until the first non-empty vector fixes it.
  virtual uint16_t dimension() const = 0;
  virtual bool on_disk() const { return false; }
};

class MemoryVectorStore final : public VectorStore {
 public:
  void put(uint64_t id, std::vector<float> v) override;
  std::optional<std::span<const float>> get(uint64_t id) const override;
  void for_each(const std::function<void(uint64_t, std::span<const float>)>& f) const override;
  void remove(uint64_t id) override { vectors_.erase(id); }
  size_t size() const override { return vectors_.size(); }
  uint16_t dimension() const override { return dim_; }

 private:
  absl::flat_hash_map<uint64_t, std::vector<float>> vectors_;
  uint16_t dim_ = 0;
};

}  // namespace tolvane::storage
