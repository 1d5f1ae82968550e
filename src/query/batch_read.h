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
// the rest of each chunk is read with one read per run of neighbouring
// records, and shown inside the run's buffer.
template <class F>
void for_each_stored_record(const CoreDB& db, std::span<const uint64_t> ids, F&& f) {
  std::vector<std::optional<std::string_view>> views;
  std::vector<size_t> missing;  // positions in the chunk
  std::vector<PayloadLoc> missing_locs;
  std::vector<std::optional<std::string_view>> read_views;
  std::vector<std::string> buffers;
  std::vector<std::string> singles;  // records read alone when their run could not be read
  for (size_t at = 0; at < ids.size(); at += kBatchReadChunk) {
    auto chunk = ids.subspan(at, std::min(kBatchReadChunk, ids.size() - at));
    views.assign(chunk.size(), std::nullopt);
    missing.clear();
    missing_locs.clear();
    // The lookups of a chunk overlap: each asks the memory for a later one.
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < std::min(kAhead, chunk.size()); ++i) db.prefetch_node_data(chunk[i]);
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (i + kAhead < chunk.size()) db.prefetch_node_data(chunk[i + kAhead]);
      auto loc = db.payload_loc(chunk[i]);
      if (!loc) continue;
      views[i] = loc->len == 0 ? std::optional<std::string_view>(std::string_view())
                               : db.payload_store().view(loc->offset, loc->len);
      if (views[i]) continue;
      missing.push_back(i);
      missing_locs.push_back(*loc);
    }
    if (!missing.empty()) {
      read_views.resize(missing.size());
      db.read_payload_runs(missing_locs, buffers, read_views);
      singles.clear();
      singles.reserve(missing.size());  // views into them must stay put
      for (size_t k = 0; k < missing.size(); ++k) {
        if (read_views[k]) {
          views[missing[k]] = read_views[k];
        } else if (auto text = db.payload_store().get_raw(missing_locs[k].offset,
                                                          missing_locs[k].len)) {
          views[missing[k]] = std::string_view(singles.emplace_back(std::move(*text)));
        }
      }
    }
    for (size_t i = 0; i < chunk.size(); ++i) {
      f(chunk[i], views[i] ? &*views[i] : static_cast<const std::string_view*>(nullptr));
    }
  }
}

}  // namespace tolvane::query
