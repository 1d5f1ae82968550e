#include "core/removal_hints.h"

#include "core/core_db.h"

namespace tolvane::inline core {

void prefetch_removal(const CoreDB& db, uint64_t id) {
  const NodeData* nd = db.node_data(id);
  if (!nd) return;
  db.payload_store().prefetch(nd->payload_offset, nd->payload_len);
  db.indexes().prefetch_removal(id);
  if (nd->collection_hash == 0) return;
  if (const IdList* members = db.collection_members(nd->collection_hash)) {
    members->prefetch(id);
  }
}

}  // namespace tolvane::core
