/*
 * Answers schema questions from the database's in-memory maps without changing them. Each list
 * function walks one map, drops entries lacking members, a collection or a type name, removes
 * repeats, then sorts so callers get a stable order. schema_ddl formats one catalog entry as text.
 */
#include "core/describe.h"

#include <algorithm>
#include <tuple>

#include <absl/container/flat_hash_set.h>

#include "core/core_db.h"

namespace tolvane::inline core {

std::vector<std::string> collection_names(const CoreDB& db) {
  // A name stays in the map when its member list empties; only collections
  // with members are in use.
  std::vector<std::string> out;
  out.reserve(db.collection_name_map().size());
  for (const auto& [hash, name] : db.collection_name_map()) {
    const IdList* members = db.collection_members(hash);
    if (members && !members->empty()) out.push_back(name);
  }
  // Sorting and then std::unique keeps each name once, even when two hashes map to the same name.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<EdgePattern> edge_schema(const CoreDB& db) {
  // Keyed by the collections' hashes and the type id, so that counting
  // looks up no name; names are looked up once per distinct pattern.
  absl::flat_hash_set<std::tuple<uint64_t, uint64_t, uint64_t>> seen;
  std::vector<EdgePattern> out;
  const EdgeStore& edges = db.edge_store();
  for (const auto& [from_id, list] : edges.forward_map()) {
    const NodeData* src = db.node_data(from_id);
    // A collection hash of 0 marks a node in no collection; such sources, and such targets below,
    // are skipped.
    if (!src || src->collection_hash == 0) continue;
    for (const Edge& e : list) {
      const std::string* type = edges.type_name(e.type_id);
      if (!type) continue;
      const NodeData* dst = db.node_data(e.other);
      if (!dst || dst->collection_hash == 0) continue;
      // The second member of emplace's result is true only for the first edge with this (source,
      // type, target) triple; ten edges of one type between two collections yield one pattern.
      if (seen.emplace(src->collection_hash, e.type_id, dst->collection_hash).second) {
        out.push_back(EdgePattern{std::string(db.collection_of(*src)), *type,
                                  std::string(db.collection_of(*dst))});
      }
    }
  }
  // Orders by the defaulted <=>: source name, then edge type, then target name.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> edge_types_from_collection(const CoreDB& db,
                                                    std::string_view collection) {
  // The member list holds exactly the nodes of the collection.
  std::vector<std::string> out;
  // Members are found under node_id_of of the name; an unknown collection returns an empty list.
  const IdList* members = db.collection_members(node_id_of(collection));
  if (!members) return out;
  const EdgeStore& edges = db.edge_store();
  absl::flat_hash_set<uint64_t> seen;
  for (uint64_t id : *members) {
    for (const Edge& e : edges.forward(id)) {
      // Checking seen before the name lookup skips repeated type ids; ids without a name are never
      // inserted, so they are looked up again.
      if (seen.contains(e.type_id)) continue;
      const std::string* type = edges.type_name(e.type_id);
      if (!type) continue;
      seen.insert(e.type_id);
      out.push_back(*type);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Returns nullopt when no schema is stored under exactly this name; the text uses the schema's
// collection field.
std::optional<std::string> schema_ddl(const CoreDB& db, std::string_view table) {
  const auto& tables = db.catalog().tables();
  auto it = tables.find(asv(table));
  if (it == tables.end()) return std::nullopt;
  const TableSchema& s = it->second;
  std::string out = "CREATE TABLE " + s.collection + " (";
  for (size_t i = 0; i < s.fields.size(); ++i) {
    const FieldDef& f = s.fields[i];
    if (i) out += ", ";
    out += f.name;
    out += ' ';
    out += field_type_sql_word(f.ty);
    if (f.is_primary_key) out += " PRIMARY KEY";
  }
  out += ')';
  return out;
}

}  // namespace tolvane::core
