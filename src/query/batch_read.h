// Batched payload reads in bounded chunks: the stored records of many ids,
// read a chunk at a time (neighbouring records coalesced by the payload
// store) so that memory stays bounded however large the working set is.
#pragma once
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "core/core_db.h"

namespace tolvane {

inline constexpr size_t kBatchReadChunk = 4096;

// Calls f(id, bytes) for every id in order; bytes is nullptr when the id has
// no readable record. The bytes are valid only during the call.
template <class F>
void for_each_stored_record(const CoreDB& db, std::span<const uint64_t> ids, F&& f) {
  for (size_t at = 0; at < ids.size(); at += kBatchReadChunk) {
    auto chunk = ids.subspan(at, std::min(kBatchReadChunk, ids.size() - at));
    auto raw = db.read_raw_payloads_batched(chunk);
    for (uint64_t id : chunk) {
      auto it = raw.find(id);
      f(id, it == raw.end() ? static_cast<const std::string*>(nullptr) : &it->second);
    }
  }
}

}  // namespace tolvane
