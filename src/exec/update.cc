// UPDATE: the choice of path, and the slow path (read, merge, check every
// row, then write every row and vector with the bulk upsert, which checks
// each log entry before the first is written).
#include "exec/update.h"

#include <optional>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "exec/execute.h"
#include "exec/schema_check.h"
#include "exec/update_fast.h"
#include "query/index_requirements.h"
#include "query/key_seed.h"
#include "query/interpreter.h"
#include "sql/insert_parse.h"
#include "sql/sql_error.h"

namespace tolvane::inline exec {

namespace {

using Assignments = std::span<const std::pair<std::string, Json>>;

// The members every stored document carries, set by the write path.
bool is_reserved_member(std::string_view name) {
  return name == "_id" || name == "_key" || name == "_collection" || name == "_created_unix" ||
         name == "_updated_unix";
}

bool declares_geo(const TableSchema& schema, std::string_view column) {
  for (const FieldDef& f : schema.fields) {
    if (f.ty == FieldType::Geo && f.name == column) return true;
  }
  return false;
}

// The SET list with each string assigned to a Geo column (geo[i]) that
// spells a JSON object or array read as that structure, as INSERT reads it;
// `assignments` itself when there is none, else a copy kept in `out`.
Assignments geo_text_read(Assignments assignments, const std::vector<bool>& geo,
                          std::vector<std::pair<std::string, Json>>& out) {
  out.clear();
  for (size_t i = 0; i < assignments.size(); ++i) {
    if (!geo[i]) continue;
    std::optional<Json> structure = sql::json_text_structure(assignments[i].second);
    if (!structure) continue;
    if (out.empty()) out.assign(assignments.begin(), assignments.end());
    out[i].second = std::move(*structure);
  }
  return out.empty() ? assignments : Assignments(out);
}

// The schema of the table a `_collection` value names; none for a value
// that is not a string or a table without a schema.
const TableSchema* schema_named(const CoreDB& db, const Json* collection) {
  if (!collection || !collection->is_string()) return nullptr;
  return db.catalog().find(collection->str());
}

// The vector values of a SET list and their checks. A vector is checked
// once, when the first row stores it: against the field's store, and
// against the other vectors of the statement for the same field, since the
// first one stored fixes the dimension of a field that has no store yet.
class StatementVectors {
 public:
  StatementVectors(const CoreDB& db, Assignments assignments)
      : checks_(db), floats_(assignments.size()) {
    for (size_t i = 0; i < assignments.size(); ++i) {
      // A reserved member always goes into the document.
      if (is_reserved_member(assignments[i].first)) continue;
      floats_[i] = vector_value_floats(assignments[i].second);
    }
    checked_.assign(assignments.size(), false);
  }

  bool any() const {
    for (const auto& f : floats_) {
      if (f) return true;
    }
    return false;
  }
  const std::optional<std::vector<float>>& floats(size_t i) const { return floats_[i]; }

  // The i-th assignment's vector, checked once, when the first row stores it.
  Status check(size_t i, std::string_view field) {
    if (checked_[i]) return {};
    checked_[i] = true;
    return checks_.check(field, *floats_[i]);
  }

 private:
  VectorChecks checks_;
  std::vector<std::optional<std::vector<float>>> floats_;
  std::vector<bool> checked_;
};

}  // namespace

bool update_needs_slow_path(const CoreDB& db, Assignments assignments) {
  for (const auto& [column, value] : assignments) {
    if (is_reserved_member(column) || vector_value_floats(value)) return true;
  }
  for (const auto& [table, schema] : db.catalog().tables()) {
    for (const auto& a : assignments) {
      if (declares_geo(schema, a.first)) return true;
    }
  }
  return false;
}

Result<uint64_t> execute_update(CoreDB& db, const StepList& steps, Assignments assignments) {
  // Rows named by key: their lookups' misses overlap the checks and planning.
  query::prefetch_key_seed(db, steps, /*removal=*/false);
  TV_TRY(query::prepare_selection(db, steps));
  if (update_needs_slow_path(db, assignments)) {
    return update_slow_path(db, steps, assignments);
  }
  return update_fast_path(db, steps, assignments, db.write_time_ms());
}

Result<uint64_t> update_slow_path(CoreDB& db, const StepList& steps, Assignments assignments) {
  std::vector<uint64_t> ids = query::execute(db, steps);

  StatementVectors vectors(db, assignments);
  // The last assignment of `_collection`: the table every row moves to.
  const Json* new_collection = nullptr;
  for (const auto& [column, value] : assignments) {
    if (column == "_collection") new_collection = &value;
  }

  // ---- read, merge and check every row; nothing is written in this section
  std::vector<std::pair<std::string, Json>> rows;
  rows.reserve(ids.size());
  std::vector<VectorWrite> row_vectors;
  absl::flat_hash_set<uint64_t> seen;
  seen.reserve(ids.size());
  // The last schema the SET list was checked against, its Geo columns
  // among the assigned names, and the SET list as that schema reads it
  // (rows of one table share all three): in a Geo column a string that
  // spells JSON is that structure, as INSERT reads it.
  const TableSchema* checked_schema = nullptr;
  bool checked_any = false;
  std::vector<bool> geo(assignments.size(), false);
  std::vector<std::pair<std::string, Json>> geo_read;
  Assignments values = assignments;
  for (uint64_t id : ids) {
    if (!seen.insert(id).second) continue;
    // The slug is the node's own; the node id is the SeaHash of it.
    const NodeData* nd = db.node_data(id);
    if (!nd) continue;
    std::optional<Json> found = db.get_payload(id);
    if (!found) continue;
    Json& doc = *found;

    // The row's table is the one it ends in: its own, or the assigned one.
    const Json* old_collection = doc.is_object() ? doc.get("_collection") : nullptr;
    const bool moves = new_collection && !(old_collection && *old_collection == *new_collection);
    const TableSchema* schema =
        schema_named(db, new_collection ? new_collection : old_collection);
    if (!checked_any || schema != checked_schema) {
      for (size_t i = 0; i < assignments.size(); ++i) {
        geo[i] = schema && declares_geo(*schema, assignments[i].first);
      }
      values = geo_text_read(assignments, geo, geo_read);
      if (schema) {
        if (auto e = validate_updates_against_schema(schema->fields, values)) {
          return e->to_error();
        }
      }
      checked_schema = schema;
      checked_any = true;
    }

    for (size_t i = 0; i < values.size(); ++i) {
      const auto& [column, value] = values[i];
      if (vectors.floats(i) && !geo[i]) {
        TV_TRY(vectors.check(i, column));
        row_vectors.push_back(VectorWrite{nd->slug, column, *vectors.floats(i)});
        continue;
      }
      if (doc.is_object()) doc.set(column, value);
    }
    // A row moved into another table must fit that table's columns whole.
    if (moves && schema) {
      if (auto e = validate_payload_against_schema(schema->fields, doc)) return e->to_error();
    }
    if (auto st = db.check_upsert_value(nd->slug, doc); !st.ok()) {
      return sql::SqlError::invalid_value(st.error().text).to_error();
    }
    rows.emplace_back(nd->slug, std::move(doc));
  }
  if (rows.empty()) return uint64_t{0};

  // ---- write: every row's Put, then the vectors; the bulk upsert refuses
  // (a document it cannot store, a log entry too large) before anything is
  // written
  const uint64_t n = rows.size();
  WriteGroup group(db, WriteGroup::Kind::Statement, /*defer_upkeep=*/true);
  auto written = db.apply(change::PutRows{std::move(rows), row_vectors}, &group);
  group.close();
  if (!written.ok()) return write_error(std::move(written.error()));
  return n;
}

}  // namespace tolvane::exec
