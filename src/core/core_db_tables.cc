// Whole-table changes: `drop_table_raw` and `alter_table_raw` (with its
// checks, `check_alter_table`). Neither logs: the statement that runs them
// logs its DropTable or AlterTable entry first, and replay runs them again.
//
// A table is a schema (by name in the catalog) over the collection of the same
// name, whose rows are that collection's members. Index changes go to the
// index registry as events: one record rewrite per rewritten row, then one
// schema change for the operation.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/upsert_checks.h"
#include "geo/geometry.h"
#include "storage/topology_format.h"
#include "util/json_scan.h"
#include "util/overload.h"

namespace tolvane::inline core {

namespace {

Error invalid_value(std::string text) { return Error::sql("invalid value: " + std::move(text)); }

Error no_table(std::string_view table) {
  return invalid_value("table '" + std::string(table) + "' does not exist");
}

Error table_exists(std::string_view table) {
  return invalid_value("table '" + std::string(table) + "' already exists");
}

Error column_exists(std::string_view column, std::string_view table) {
  return invalid_value("column '" + std::string(column) + "' already exists in '" +
                       std::string(table) + "'");
}

Error no_column(std::string_view column, std::string_view table) {
  return invalid_value("column '" + std::string(column) + "' does not exist in '" +
                       std::string(table) + "'");
}

// The first declared column of that name, or nullptr.
template <typename Schema>
auto* find_column(Schema& schema, std::string_view name) {
  auto it = std::find_if(schema.fields.begin(), schema.fields.end(),
                         [&](const FieldDef& f) { return f.name == name; });
  return it == schema.fields.end() ? nullptr : &*it;
}

bool declares(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The declaration lists that name single columns: every list but `search`.
std::array<std::vector<std::string>*, 7> column_lists(IndexHint& h) {
  return {&h.hash, &h.range, &h.fulltext, &h.gist, &h.bm25, &h.spatial, &h.vector};
}

}  // namespace

uint64_t CoreDB::drop_table_raw(std::string_view table) {
  const uint64_t h = node_id_of(table);
  // The slugs first: every removal changes the member list.
  std::vector<std::string> slugs;
  if (const IdList* members = collection_members(h)) {
    slugs.reserve(members->size());
    for (uint64_t id : *members) {
      if (const NodeData* nd = node_data(id)) slugs.push_back(nd->slug);
    }
  }
  // The table's own indexes go first, so that the removals below need not
  // keep them current (nor read the rows' texts for them).
  const std::string name(table);
  catalog_.tables().erase(asv(name));
  schema_changed(SchemaChanged{SchemaChangeKind::TableDropped, name, {}, {}});

  const bool deferred_before = defer_index_upkeep;
  defer_index_upkeep = true;
  for (const std::string& slug : slugs) remove_raw(slug);
  // The emptied member list goes with the table.
  auto m = collection_member_ids.find(h);
  if (m != collection_member_ids.end() && m->second.empty()) collection_member_ids.erase(m);
  if (!deferred_before) flush_deferred_indexes();
  return slugs.size();
}

Status CoreDB::check_alter_table(std::string_view table, const AlterTableOp& op) const {
  auto it = catalog_.tables().find(asv(table));
  const TableSchema* schema = it == catalog_.tables().end() ? nullptr : &it->second;
  return std::visit(
      Overload{
          [&](const AlterTableOp::AddColumn& o) -> Status {
            if (!schema) return no_table(table);
            if (find_column(*schema, o.def.name)) return column_exists(o.def.name, table);
            return {};
          },
          [&](const AlterTableOp::DropColumn& o) -> Status {
            if (!schema) return no_table(table);
            if (!o.if_exists && !find_column(*schema, o.name)) return no_column(o.name, table);
            return {};
          },
          [&](const AlterTableOp::RenameColumn& o) -> Status {
            if (!schema) return no_table(table);
            const FieldDef* col = find_column(*schema, o.old_name);
            if (!col) return no_column(o.old_name, table);
            if (find_column(*schema, o.new_name)) return column_exists(o.new_name, table);
            // A vector column keeps its vectors and graph under its name:
            // renaming it would leave them where no query on the new name
            // finds them.
            bool vector =
                col->ty == FieldType::Vector || declares(schema->indexes.vector, o.old_name);
            if (!vector) {
              const VectorStore* store = vector_store(o.old_name);
              const IdList* members = collection_members(node_id_of(table));
              if (store && members) {
                for (uint64_t id : *members) {
                  if (store->get(id)) {
                    vector = true;
                    break;
                  }
                }
              }
            }
            if (vector) {
              return invalid_value("cannot rename vector column '" + o.old_name + "'");
            }
            return {};
          },
          [&](const AlterTableOp::RenameTable& o) -> Status {
            if (catalog_.tables().contains(asv(o.new_name))) return table_exists(o.new_name);
            if (const IdList* m = collection_members(node_id_of(o.new_name)); m && !m->empty()) {
              return table_exists(o.new_name);
            }
            if (!schema) return no_table(table);
            TV_TRY(check_dictionary_name(o.new_name, "collection name"));
            return {};
          },
          [&](const AlterTableOp::AlterColumnType& o) -> Status {
            if (!schema) return no_table(table);
            if (!find_column(*schema, o.name)) return no_column(o.name, table);
            return {};
          }},
      op.op);
}

Result<uint64_t> CoreDB::alter_table_raw(std::string_view table, const AlterTableOp& op) {
  TV_TRY(check_alter_table(table, op));
  const std::string name(table);
  const uint64_t h = node_id_of(table);

  // ---- the rewritten rows, staged: `edit` changes a member's document and
  // says whether to store it; `filter` (when given) names a member a row
  // must hold to be read at all. Nothing changes until store_rewrites.
  std::vector<uint64_t> ids;
  std::vector<std::string> texts;
  std::vector<std::optional<SpatialMeta>> spatial;
  auto stage = [&](std::string_view filter, auto&& edit) {
    const IdList* members = collection_members(h);
    if (!members) return;
    std::string scratch;
    for (uint64_t id : *members) {
      auto text = stored_text(id, scratch);
      if (!text) continue;
      if (!filter.empty() && !json_find_top_member(*text, filter)) continue;
      auto doc = Json::parse(*text, parse_scratch_);
      if (!doc.ok() || !doc->is_object()) continue;
      if (!edit(*doc)) continue;
      std::string out = doc->dump();
      if (out.size() > kMaxRecord) continue;
      ids.push_back(id);
      spatial.push_back(extract_spatial_meta(*doc));
      texts.push_back(std::move(out));
    }
  };
  // `keys_later`: the operation notes the rows' keys itself afterwards.
  auto store = [&](bool keys_later = false) {
    std::vector<StagedRewrite> rows;
    rows.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      rows.push_back({ids[i], texts[i], spatial[i], keys_later});
    }
    store_rewrites(rows);
    return uint64_t(rows.size());
  };
  TableSchema& schema = catalog_.tables().find(asv(name))->second;

  // Index kinds whose upkeep is a rebuild record what the rewritten rows
  // touch; the recorded rebuilds run once at the end (unless the caller
  // defers them), after the schema change.
  struct FlushAtEnd {
    CoreDB& db;
    bool flush;
    ~FlushAtEnd() {
      if (!flush) return;
      try {
        db.flush_deferred_indexes();
      } catch (...) {
        // Only reached while a store failure is on its way out.
      }
    }
  } flush_at_end{*this, !defer_index_upkeep};
  defer_index_upkeep = true;

  return std::visit(
      Overload{
          [&](const AlterTableOp::AddColumn& o) -> Result<uint64_t> {
            schema.fields.push_back(o.def);
            return uint64_t(0);
          },
          [&](const AlterTableOp::DropColumn& o) -> Result<uint64_t> {
            const FieldDef* col = find_column(schema, o.name);
            if (!col) return uint64_t(0);  // IF EXISTS
            stage(o.name, [&](Json& doc) { return doc.erase(o.name); });
            const uint64_t n = store();
            schema.fields.erase(schema.fields.begin() + (col - schema.fields.data()));
            for (auto* list : column_lists(schema.indexes)) std::erase(*list, o.name);
            // Removes the column's b-tree and narrows the indexes that other
            // tables may still declare on the same name.
            schema_changed(SchemaChanged{SchemaChangeKind::DeclarationRemoved, name, o.name, {}});
            return n;
          },
          [&](const AlterTableOp::RenameColumn& o) -> Result<uint64_t> {
            stage(o.old_name, [&](Json& doc) {
              Json* v = doc.get(o.old_name);
              if (!v) return false;
              Json moved = std::move(*v);
              doc.erase(o.old_name);
              doc.set(o.new_name, std::move(moved));
              return true;
            });
            const uint64_t n = store();
            find_column(schema, o.old_name)->name = o.new_name;
            for (auto* list : column_lists(schema.indexes)) {
              std::replace(list->begin(), list->end(), o.old_name, o.new_name);
            }
            for (auto& fields : schema.indexes.search) {
              std::replace(fields.begin(), fields.end(), o.old_name, o.new_name);
            }
            // Moves the column's b-tree, built again from the rewritten rows.
            schema_changed(
                SchemaChanged{SchemaChangeKind::ColumnRenamed, name, o.old_name, o.new_name});
            return n;
          },
          [&](const AlterTableOp::RenameTable& o) -> Result<uint64_t> {
            const Json collection(o.new_name);
            stage({}, [&](Json& doc) {
              doc.set("_collection", collection);
              return true;
            });
            store(/*keys_later=*/true);
            TableSchema moved = std::move(schema);
            catalog_.tables().erase(asv(name));
            moved.collection = o.new_name;
            catalog_.tables().insert_or_assign(o.new_name, std::move(moved));
            // The member list moves to the new name (an empty one when there
            // was none), and every member follows.
            const uint64_t nh = node_id_of(o.new_name);
            IdList members;
            if (auto m = collection_member_ids.find(h); m != collection_member_ids.end()) {
              members = std::move(m->second);
              collection_member_ids.erase(m);
            }
            // Each member's keys are noted again under its new collection
            // (its slug now names the old one): from its rewritten text,
            // which `ids` lists in member order, or from its stored one.
            key_exceptions_.moved(h, nh);
            collection_names_by_hash.insert_or_assign(nh, o.new_name);
            size_t next = 0;
            for (uint64_t id : members) {
              auto it = nodes.find(id);
              if (it == nodes.end()) continue;
              it->second.collection_hash = nh;
              graph_.note_node(id, it->second.dense);
              note_record(id, it->second.dense);
              if (next < ids.size() && ids[next] == id) {
                note_keys_of_text(id, it->second, texts[next++]);
              } else {
                std::string scratch;
                note_keys_of_text(id, it->second,
                                  stored_text(id, scratch).value_or(std::string_view()));
              }
            }
            const uint64_t n = members.size();
            collection_member_ids.insert_or_assign(nh, std::move(members));
            if (h != nh) collection_names_by_hash.erase(h);
            schema_changed(SchemaChanged{SchemaChangeKind::TableRenamed, name, {}, o.new_name});
            return n;
          },
          [&](const AlterTableOp::AlterColumnType& o) -> Result<uint64_t> {
            find_column(schema, o.name)->ty = o.ty;
            // A declared b-tree is built again under the column's new type.
            if (declares(schema.indexes.range, o.name)) indexes_.find<BTreeKind>()->create(*this, node_id_of(name), o.name);
            return uint64_t(0);
          }},
      op.op);
}

}  // namespace tolvane::core
