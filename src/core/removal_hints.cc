#include "core/removal_hints.h"

#include "core/core_db.h"

namespace tolvane::inline core {

namespace {

const IdList* members_of(const CoreDB& db, const NodeData& nd) {
  return nd.collection_hash == 0 ? nullptr : db.collection_members(nd.collection_hash);
}

}  // namespace

void prefetch_removals(const CoreDB& db, std::span<const uint64_t> ids) {
  for (uint64_t id : ids) {
    const NodeData* nd = db.node_data(id);
    if (!nd) continue;
    db.payload_store().prefetch(nd->payload_offset, nd->payload_len);
    db.indexes().prefetch_removal(id);
    if (const IdList* members = members_of(db, *nd)) members->prefetch(id);
  }
  // The mark's place is read from the position map's slot asked for above.
  for (uint64_t id : ids) {
    const NodeData* nd = db.node_data(id);
    if (!nd) continue;
    if (const IdList* members = members_of(db, *nd)) members->prefetch_erase(id);
  }
}

}  // namespace tolvane::core
