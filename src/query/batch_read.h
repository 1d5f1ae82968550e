// Batched payload reads in bounded chunks: the stored records of many ids,
// read a chunk at a time (neighbouring records coalesced by the payload
// store) so that memory stays bounded however large the working set is.
#pragma once
#include <algorithm>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_db.h"

namespace tolvane::inline query {

inline constexpr size_t kBatchReadChunk = 4096;

// Calls f(id, bytes) for every id in order; bytes is nullptr when the id has
// no readable record. The bytes are valid only during the call. Records the
// store can show in place (memory, or inside the file's map) are not copied;
// the rest of each chunk is read in one batch of coalesced reads.
template <class F>
void for_each_stored_record(const CoreDB& db, std::span<const uint64_t> ids, F&& f) {
  std::vector<std::optional<std::string_view>> views;
  std::vector<uint64_t> missing;
  for (size_t at = 0; at < ids.size(); at += kBatchReadChunk) {
    auto chunk = ids.subspan(at, std::min(kBatchReadChunk, ids.size() - at));
    views.assign(chunk.size(), std::nullopt);
    missing.clear();
    for (size_t i = 0; i < chunk.size(); ++i) {
      auto loc = db.payload_loc(chunk[i]);
      if (!loc) continue;
      views[i] = loc->len == 0 ? std::optional<std::string_view>(std::string_view())
                               : db.payload_store().view(loc->offset, loc->len);
      if (!views[i]) missing.push_back(chunk[i]);
    }
    absl::flat_hash_map<uint64_t, std::string> raw;
    if (!missing.empty()) raw = db.read_raw_payloads_batched(missing);
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (views[i]) {
        f(chunk[i], &*views[i]);
        continue;
      }
      auto it = raw.find(chunk[i]);
      if (it == raw.end()) {
        f(chunk[i], static_cast<const std::string_view*>(nullptr));
      } else {
        std::string_view v = it->second;
        f(chunk[i], &v);
      }
    }
  }
}

}  // namespace tolvane::query
