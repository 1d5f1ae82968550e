#include "core/removal_hints.h"

#include "core/core_db.h"

namespace tolvane::inline core {

void prefetch_removal(const CoreDB& db, uint64_t id) {
  const NodeData* nd = db.node_data(id);
  if (!nd) return;
  db.payload_store().prefetch(nd->payload_offset, nd->payload_len);
  if (nd->spatial) {
    // The node's spatial data is a heap block of its own, which the removal
    // frees: the allocator reads the block's header, just before it.
    const char* block = reinterpret_cast<const char*>(&*nd->spatial);
    __builtin_prefetch(block - sizeof(size_t));
    __builtin_prefetch(block);
  }
  db.indexes().prefetch_removal(id);
  if (nd->collection_hash == 0) return;
  if (const IdList* members = db.collection_members(nd->collection_hash)) {
    members->prefetch(id);
  }
}

}  // namespace tolvane::core
