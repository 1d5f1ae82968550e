// StoredDocs: what an index kind reads of the database to build and keep its
// indexes: the stored nodes (every id, a collection's members, a node's
// entry, its stored text and parsed document), the vectors of a field, the
// catalog of table schemas and index declarations, and the state of upkeep.
// The database implements it; a kind sees nothing else of it. Calls are per
// document or per index, never per term.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

#include "core/id_list.h"
#include "core/node_data.h"
#include "util/json.h"

namespace tolvane::inline storage {
class VectorStore;  // storage/vecstore.h
}  // namespace tolvane::storage

namespace tolvane::inline core {

class Catalog;

class StoredDocs {
 public:
  // Every stored node's id, in no particular order.
  virtual std::vector<uint64_t> all_hashes() const = 0;
  virtual size_t node_count() const = 0;
  // Calls f(id, entry) for every stored node, in no particular order.
  virtual void for_each_node(absl::FunctionRef<void(uint64_t, const NodeData&)> f) const = 0;
  // Calls f(id, entry) for every stored node that may hold spatial data
  // (NodeData::spatial), each once; the others may be passed over.
  virtual void for_each_spatial_node(absl::FunctionRef<void(uint64_t, const NodeData&)> f) const = 0;
  // The node's entry; nullptr when no node has the id.
  virtual const NodeData* node_data(uint64_t id) const = 0;
  // The name of the node's collection; empty when it has none.
  virtual std::string_view collection_of(const NodeData& nd) const = 0;
  // The collection's members in member-list order; nullptr without a list.
  virtual const IdList* collection_members(uint64_t collection_hash) const = 0;
  // The node's stored JSON text: a view into the store, or decoded into
  // `scratch`. Valid until the next write or the next use of scratch.
  virtual std::optional<std::string_view> stored_text(uint64_t id,
                                                      std::string& scratch) const = 0;
  // The node's stored document, parsed.
  virtual std::optional<Json> get_payload(uint64_t id) const = 0;
  // The field's vector store as it stands; nullptr when the field has none.
  virtual const VectorStore* vector_store(std::string_view field) const = 0;
  // The same with every put made visible to readers first (what a build
  // over every vector of the field reads).
  virtual const VectorStore* current_vectors(std::string_view field) const = 0;
  // The table schemas and their index declarations.
  virtual const Catalog& catalog() const = 0;
  // Whether the log is being replayed (an open in progress), and whether
  // upkeep is deferred by a batch.
  virtual bool replaying_log() const = 0;
  virtual bool index_upkeep_deferred() const = 0;

 protected:
  ~StoredDocs() = default;
};

}  // namespace tolvane::core
