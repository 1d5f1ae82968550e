// SHOW statements.
#include "exec/show.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/core_db.h"
#include "core/describe.h"
#include "sql/show_parse.h"

namespace tolvane::inline exec {

namespace {

// Members the database writes itself; inference leaves them out (`_key` is
// the user's and stays).
bool reserved_for_inference(std::string_view key) {
  return key == "_id" || key == "_created_unix" || key == "_updated_unix" ||
         key == "_collection";
}

// The type SHOW reports for a stored value; null has none.
const char* inferred_type(const Json& v) {
  // Signed and unsigned integers both report INTEGER, so a member holding 1 in one document and
  // 1.5 in a later one reports the type of whichever comes first.
  switch (v.kind()) {
    case JsonKind::Null: return nullptr;
    case JsonKind::Bool: return "BOOLEAN";
    case JsonKind::UInt:
    case JsonKind::Int: return "INTEGER";
    case JsonKind::Double: return "REAL";
    case JsonKind::String: return "TEXT";
    // An array reports VECTOR only when every element is a number, so an empty array reports
    // VECTOR and [1,"a"] reports JSON.
    case JsonKind::Array:
      for (const Json& x : v.arr()) {
        if (!x.is_number()) return "JSON";
      }
      return "VECTOR";
    case JsonKind::Object: return "JSON";
  }
  return nullptr;
}

Json str(std::string_view s) { return Json(s); }

// A collection's size is the sum of payload_len over its member ids; a member without node data
// still counts as a row but adds no bytes.
HitList show_tables(const CoreDB& db) {
  struct Row {
    std::string_view name;
    uint64_t count = 0, bytes = 0;
  };
  std::vector<Row> rows;
  const auto& names = db.collection_name_map();
  // Room for both sources, since declared tables without documents are appended after the named
  // collections.
  rows.reserve(names.size() + db.catalog().tables().size());
  // Names already emitted, so a declared table that also has documents appears once, with its
  // counts from the name map.
  absl::flat_hash_set<std::string_view> listed;
  for (const auto& [hash, name] : names) {
    Row r{name};
    if (const IdList* members = db.collection_members(hash)) {
      r.count = members->size();
      for (uint64_t id : *members) {
        if (const NodeData* nd = db.node_data(id)) r.bytes += nd->payload_len;
      }
    }
    listed.insert(name);
    rows.push_back(r);
  }
  // A declared table without documents is listed with zeros.
  for (const auto& [table, schema] : db.catalog().tables()) {
    // Row{table} leaves count and bytes at zero.
    if (!listed.contains(table)) rows.push_back(Row{table});
  }
  // Rows are sorted by name bytewise, so the output does not depend on the hash map's iteration
  // order.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
  HitList out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    Json row = Json::object();
    row.set("count", Json(r.count));
    row.set("name", str(r.name));
    row.set("size_bytes", Json(r.bytes));
    out.push_back(Hit::computed(std::move(row)));
  }
  return out;
}

HitList show_collection(const CoreDB& db, const std::string& name) {
  HitList out;
  // A declared schema takes precedence even when the table holds documents; in that case the
  // documents are not read.
  if (const TableSchema* schema = db.catalog().find(name)) {
    for (const FieldDef& f : schema->fields) {
      Json row = Json::object();
      row.set("field", Json(f.name));
      row.set("primary_key", Json(f.is_primary_key));
      row.set("source", Json("declared"));
      row.set("type", str(field_type_sql_word(f.ty)));
      out.push_back(Hit::computed(std::move(row)));
    }
    return out;
  }
  // An undeclared name is looked up by node_id_of(name); a name with no members yields no rows.
  const IdList* members = db.collection_members(node_id_of(name));
  if (!members) return out;
  // Members in list order: the first one holding a value decides the type.
  absl::flat_hash_map<std::string, const char*> types;
  for (uint64_t id : *members) {
    std::optional<Json> doc = db.get_payload(id);
    // Missing payloads and non-object documents add nothing.
    if (!doc || !doc->is_object()) continue;
    for (auto& [key, value] : doc->obj()) {
      // A null value does not claim the member, so a later document can still decide its type:
      // null, then 3, then "x" gives INTEGER.
      if (reserved_for_inference(key) || types.contains(key)) continue;
      if (const char* t = inferred_type(value)) types.emplace(std::move(key), t);
    }
  }
  // The map is unordered, so copying it out and sorting gives the rows in field-name order; field
  // names are unique, so the type never breaks a tie.
  std::vector<std::pair<std::string, const char*>> fields(types.begin(), types.end());
  std::sort(fields.begin(), fields.end());
  out.reserve(fields.size());
  for (auto& [field, type] : fields) {
    Json row = Json::object();
    row.set("field", Json(std::move(field)));
    row.set("source", Json("inferred"));
    row.set("type", Json(type));
    out.push_back(Hit::computed(std::move(row)));
  }
  return out;
}

HitList show_create_table(const CoreDB& db, const std::string& name) {
  std::optional<std::string> ddl = schema_ddl(db, name);
  Json row = Json::object();
  // schema_ddl gives none for a table with no declared schema, and the row then carries an SQL
  // comment that names the table.
  row.set("ddl", Json(ddl ? std::move(*ddl) : "-- no CREATE TABLE declared for '" + name + "'"));
  HitList out;
  out.push_back(Hit::computed(std::move(row)));
  return out;
}

// One EDGES row; `to` is left out when none.
Hit edge_row(uint64_t count, std::string_view from, std::string_view type,
             std::optional<std::string_view> to) {
  Json row = Json::object();
  row.set("count", Json(count));
  row.set("from", str(from));
  // The FROM-only form passes no target, so its rows have no `to` key.
  if (to) row.set("to", str(*to));
  row.set("type", str(type));
  return Hit::computed(std::move(row));
}

// Counts keyed by (source collection, type id, target collection), the names
// viewing the node map; rows by from, type name, to.
using PatternKey = std::tuple<std::string_view, uint64_t, std::string_view>;
HitList pattern_rows(const CoreDB& db, const absl::flat_hash_map<PatternKey, uint64_t>& counts) {
  struct Row {
    std::string_view from, type, to;
    uint64_t count;
  };
  std::vector<Row> rows;
  rows.reserve(counts.size());
  for (const auto& [key, count] : counts) {
    const auto& [from, type_id, to] = key;
    // Only type ids whose name was present at counting time reach the map, because every caller
    // skips unnamed types before counting.
    rows.push_back(Row{from, *db.edge_store().type_name(type_id), to, count});
  }
  // Rows are ordered by the type's name, not its id, so the types under one source come out
  // alphabetically.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::tie(a.from, a.type, a.to) < std::tie(b.from, b.type, b.to);
  });
  HitList out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(edge_row(r.count, r.from, r.type, r.to));
  return out;
}

// The collection of a node, when it exists and has one.
std::optional<std::string_view> collection_of(const CoreDB& db, uint64_t id) {
  const NodeData* nd = db.node_data(id);
  // A collection_hash of 0 means the node has no collection; such nodes, like missing ones, are
  // left out of every count.
  if (!nd || nd->collection_hash == 0) return std::nullopt;
  return db.collection_of(*nd);
}

HitList show_edges(const CoreDB& db, const ShowEdgesStmt& s) {
  const EdgeStore& store = db.edge_store();
  // With neither FROM nor TO, every source in the forward map is scanned, and each edge is counted
  // under (source collection, type id, target collection).
  if (!s.from && !s.to) {
    absl::flat_hash_map<PatternKey, uint64_t> counts;
    for (const auto& [from_id, list] : store.forward_map()) {
      std::optional<std::string_view> from = collection_of(db, from_id);
      // A source with no collection is skipped together with all of its edges.
      if (!from) continue;
      for (const Edge& e : list) {
        if (!store.type_name(e.type_id)) continue;
        if (std::optional<std::string_view> to = collection_of(db, e.other)) {
          // For example, two "likes" edges from users nodes to posts nodes become one row with a
          // count of 2.
          ++counts[PatternKey(*from, e.type_id, *to)];
        }
      }
    }
    return pattern_rows(db, counts);
  }
  // With only TO, the reverse edges of d's members are walked, so the target in every key is d
  // itself.
  if (!s.from) {
    // Into the members of the TO collection, over their incoming edges.
    absl::flat_hash_map<PatternKey, uint64_t> counts;
    const std::string_view to = *s.to;
    if (const IdList* members = db.collection_members(node_id_of(to))) {
      for (uint64_t id : *members) {
        for (const Edge& e : store.reverse(id)) {
          if (!store.type_name(e.type_id)) continue;
          if (std::optional<std::string_view> from = collection_of(db, e.other)) {
            ++counts[PatternKey(*from, e.type_id, to)];
          }
        }
      }
    }
    return pattern_rows(db, counts);
  }
  // Out of the members of the FROM collection, by type.
  absl::flat_hash_map<uint64_t, uint64_t> counts;
  // With FROM, counts are kept per type id only; the from and to names in the rows come from the
  // statement.
  if (const IdList* members = db.collection_members(node_id_of(*s.from))) {
    for (uint64_t id : *members) {
      for (const Edge& e : store.forward(id)) {
        if (!store.type_name(e.type_id)) continue;
        // With TO given, an edge whose target has no collection compares nullopt against d and is
        // skipped.
        if (s.to && collection_of(db, e.other) != std::string_view(*s.to)) continue;
        ++counts[e.type_id];
      }
    }
  }
  std::vector<std::pair<std::string_view, uint64_t>> rows;
  rows.reserve(counts.size());
  for (const auto& [type_id, count] : counts) rows.emplace_back(*store.type_name(type_id), count);
  // The pairs sort by type name, then by count.
  std::sort(rows.begin(), rows.end());
  HitList out;
  out.reserve(rows.size());
  // view_of(s.to) passes no target when the statement has no TO, so `to` is left out.
  for (const auto& [type, count] : rows) out.push_back(edge_row(count, *s.from, type, view_of(s.to)));
  return out;
}

}  // namespace

sql::SqlResult<HitList> show(const CoreDB& db, std::string_view text,
                             std::optional<std::vector<Json>> params) {
  auto parsed = sql::parse_show(text, std::move(params));
  // A failed parse is the only error this function returns; the SHOW forms below only read and
  // always produce rows.
  if (!parsed.ok()) return std::move(parsed.error());
  return std::visit(
      [&](const auto& form) -> HitList {
        using T = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<T, ShowStmt::Tables>) {
          return show_tables(db);
        } else if constexpr (std::is_same_v<T, ShowStmt::Collection>) {
          return show_collection(db, form.name);
        } else if constexpr (std::is_same_v<T, ShowStmt::CreateTable>) {
          return show_create_table(db, form.name);
        } else {
          // The remaining alternative is the EDGES form, passed whole so that its optional from
          // and to can be read.
          return show_edges(db, form);
        }
      },
      parsed->form);
}

}  // namespace tolvane::exec
