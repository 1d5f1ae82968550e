// The remote payload backend: reads through the block cache under its mutex.
#include "engine/payload_remote.h"

namespace tolvane::inline engine {

std::optional<std::string> RemotePayloads::read(uint64_t offset, uint32_t len) const {
  if (len == 0) return std::string();
  std::lock_guard<std::mutex> lock(mu_);
  if (offset >= cache_->object_size() || len > cache_->object_size() - offset) {
    return std::nullopt;  // outside the object, as for the other backends
  }
  auto bytes = cache_->get_raw_at(offset, len);
  if (!bytes.ok()) {
    throw StorageFailure("tolvane: remote read failed \xE2\x80\x94 fetching payloads.bin: " +
                         bytes.error().text);
  }
  if (bytes->size() != len) return std::nullopt;
  return std::move(*bytes);
}

uint64_t RemotePayloads::append(std::string_view) { throw StorageFailure(std::string(kRemoteReadOnly)); }

uint64_t RemotePayloads::append_batch(std::string_view) {
  throw StorageFailure(std::string(kRemoteReadOnly));
}

BlockCacheStats RemotePayloads::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cache_->stats();
}

}  // namespace tolvane::engine
