// The dense numbers of many node ids at once: the node-map lookups of a
// run overlap (each asks the memory for a later one), so that a walk from
// a whole collection does not wait on one cache miss per start.
#pragma once
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/core_db.h"

namespace tolvane::inline query {

// The dense numbers of the ids that are stored nodes, in the ids' order
// (an id listed twice is given twice; ids without a node are left out).
inline std::vector<uint32_t> stored_dense_numbers(const CoreDB& db,
                                                  std::span<const uint64_t> ids) {
  constexpr size_t kAhead = 16;
  std::vector<uint32_t> out;
  out.reserve(ids.size());
  for (size_t i = 0; i < std::min(kAhead, ids.size()); ++i) db.prefetch_node_data(ids[i]);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i + kAhead < ids.size()) db.prefetch_node_data(ids[i + kAhead]);
    if (const NodeData* nd = db.node_data(ids[i])) out.push_back(nd->dense);
  }
  return out;
}

}  // namespace tolvane::query
