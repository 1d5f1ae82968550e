// Node removal: the logged `remove` and the unlogged `remove_raw`.
#include "core/core_db.h"

namespace tolvane {

void CoreDB::remove(std::string_view slug) {
  // Logged also when no node has this slug.
  log_or_fail(wal_write(wal::Remove{std::string(slug)}));
  remove_raw(slug);
  autocompact_after_write();
}

void CoreDB::remove_raw(std::string_view slug) {
  const uint64_t id = node_id_of(slug);
  auto it = nodes.find(id);
  if (it == nodes.end()) return;
  // A different slug with the same id names no stored node: nothing to remove.
  if (it->second.slug != slug) return;

  // Index keys come from the record, read before anything changes.
  std::vector<std::pair<BTreeIndex*, FieldKey>> leave;
  if (!it->second.collection.empty()) {
    auto idx = btree_indexes.find(node_id_of(it->second.collection));
    if (idx != btree_indexes.end()) {
      auto text = payloads.get_raw(it->second.payload_offset, it->second.payload_len);
      for (auto& [field, index] : idx->second) {
        if (auto k = member_key(view_of(text), field)) leave.emplace_back(&index, std::move(*k));
      }
    }
  }

  NodeData nd = std::move(it->second);
  nodes.erase(it);

  if (!nd.collection.empty()) {
    uint64_t h = node_id_of(nd.collection);
    if (auto m = collection_member_ids.find(h); m != collection_member_ids.end()) {
      m->second.erase(id);
      // The empty list stays; the name goes.
      if (m->second.empty()) collection_names_by_hash.erase(h);
    }
    for (auto& [index, key] : leave) index->erase(key, id);
  }

  edges.remove_node(id);
  // SPATIAL GRID: remove the id from the grid.
  for (auto& [field, store] : vector_stores) store->remove(id);
  // HNSW (unless replaying): remove the id from every graph.
  // BM25: forget the document in every index, also while replaying.
  // SEARCH and GIN (unless replaying): touch the collection's search index;
  // rebuild every GIN index, or mark it dirty while upkeep is deferred.
}

}  // namespace tolvane
