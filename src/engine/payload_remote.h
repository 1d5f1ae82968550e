// RemotePayloads: the payload backend of a database opened from object
// storage. It is read-only; every read goes through the image's BlockCache,
// behind a mutex held for the whole read, remote fetches included.
//
// A read the cache cannot serve (network, HTTP error, wrong length) throws
// StorageFailure "tolvane: remote read failed — fetching payloads.bin: ...":
// a record never silently reads as missing because the network failed. The
// database stays usable and a later read tries the block again. A range
// outside the object reads as none, as for the other backends. Appends throw
// "tolvane: cannot write to remote payload store (read-only)".
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/block_cache.h"
#include "storage/payload.h"

namespace tolvane::inline engine {

inline constexpr std::string_view kRemoteReadOnly =
    "tolvane: cannot write to remote payload store (read-only)";

class RemotePayloads final : public storage::PayloadBackend {
 public:
  explicit RemotePayloads(std::unique_ptr<BlockCache> cache) : cache_(std::move(cache)) {}

  std::optional<std::string> read(uint64_t offset, uint32_t len) const override;
  uint64_t append(std::string_view record) override;
  uint64_t append_batch(std::string_view records) override;
  // The object's size: nothing is ever appended.
  uint64_t end() const override { return cache_->object_size(); }

  // The cache's counters, read under the mutex.
  BlockCacheStats stats() const;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<BlockCache> cache_;  // guarded by mu_
};

}  // namespace tolvane::engine
