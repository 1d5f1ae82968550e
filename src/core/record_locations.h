// RecordLocations: where the stored record of each member of a collection
// lies, laid out by the member's place in the collection's member list, so
// that a scan over the members in list order reaches each record by an
// array read instead of a lookup of its id in the node map.
//
// A column is built on first use (one lookup per member) and kept; it is
// current while the member list keeps its stamp, no record was written
// since (the database counts record writes) and the payload store keeps its
// backend (compaction and reclaiming move records), and is built again
// otherwise.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/id_list.h"
#include "storage/payload.h"

namespace tolvane::inline core {

struct RecordLocationColumn {
  uint64_t members_stamp = 0;
  uint64_t records_written = 0;
  uint64_t backend_changes = 0;
  bool built = false;
  std::vector<PayloadLoc> locs;  // by place; a dead place's entry is never read

  bool current(const IdList& members, uint64_t records, uint64_t backends) const {
    return built && members_stamp == members.stamp() && records_written == records &&
           backend_changes == backends && locs.size() == members.place_count();
  }
};

class RecordLocations {
 public:
  // The column kept for a collection (empty until first filled).
  RecordLocationColumn& column(uint64_t collection) {
    auto& slot = columns_[collection];
    if (!slot) slot = std::make_unique<RecordLocationColumn>();
    return *slot;
  }

 private:
  absl::flat_hash_map<uint64_t, std::unique_ptr<RecordLocationColumn>> columns_;
};

}  // namespace tolvane::core
