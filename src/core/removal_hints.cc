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
    if (nd->spatial) {
      // The node's spatial data is a heap block of its own, which the
      // removal frees: the allocator reads the block's header, just before it.
      const char* block = reinterpret_cast<const char*>(&*nd->spatial);
      __builtin_prefetch(block - sizeof(size_t));
      __builtin_prefetch(block);
    }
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
