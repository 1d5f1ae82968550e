// What a database holds, from the in-memory maps alone: the collection names,
// the edge patterns between collections, the edge types leaving one
// collection, and the CREATE TABLE text of a declared table. No payload is
// read. Every list is sorted bytewise and holds each entry once.
#include <algorithm>
#include <tuple>

#include <absl/container/flat_hash_set.h>

#include "core/core_db.h"

namespace tolvane::inline core {

std::vector<std::string> CoreDB::collection_names() const {
  // A name stays in the map when its member list empties; only collections
  // with members are in use.
  std::vector<std::string> out;
  out.reserve(collection_names_by_hash.size());
  for (const auto& [hash, name] : collection_names_by_hash) {
    const IdList* members = collection_members(hash);
    if (members && !members->empty()) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<CoreDB::EdgePattern> CoreDB::edge_schema() const {
  // Keyed by views into the node map and the type id, so that counting
  // copies no name; names are copied once per distinct pattern.
  absl::flat_hash_set<std::tuple<std::string_view, uint64_t, std::string_view>> seen;
  std::vector<EdgePattern> out;
  for (const auto& [from_id, list] : edges().forward_map()) {
    auto src = nodes.find(from_id);
    if (src == nodes.end() || src->second.collection.empty()) continue;
    const std::string_view from = src->second.collection;
    for (const Edge& e : list) {
      const std::string* type = edges().type_name(e.type_id);
      if (!type) continue;
      auto dst = nodes.find(e.other);
      if (dst == nodes.end() || dst->second.collection.empty()) continue;
      const std::string_view to = dst->second.collection;
      if (seen.emplace(from, e.type_id, to).second) {
        out.push_back(EdgePattern{std::string(from), *type, std::string(to)});
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> CoreDB::edge_types_from_collection(std::string_view collection) const {
  // The member list holds exactly the nodes of the collection.
  std::vector<std::string> out;
  const IdList* members = collection_members(node_id_of(collection));
  if (!members) return out;
  absl::flat_hash_set<uint64_t> seen;
  for (uint64_t id : *members) {
    for (const Edge& e : edges().forward(id)) {
      if (seen.contains(e.type_id)) continue;
      const std::string* type = edges().type_name(e.type_id);
      if (!type) continue;
      seen.insert(e.type_id);
      out.push_back(*type);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> CoreDB::schema_ddl(std::string_view table) const {
  auto it = catalog_.tables().find(asv(table));
  if (it == catalog_.tables().end()) return std::nullopt;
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
