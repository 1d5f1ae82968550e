// INSERT of rows: completion against the table schema, the checks, and the
// writes of one row (upsert, then vectors) or of many (bulk upsert, then
// vectors, with index upkeep deferred).
#include "exec/insert.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "exec/execute.h"
#include "exec/schema_check.h"
#include "scalar/uuid.h"
#include "sql/sql_error.h"
#include "storage/wal_entry.h"

namespace tolvane::inline exec {

namespace {

using sql::CompiledRow;
using sql::SqlError;

// An error of the write path as the statement reports it: a refused
// document or vector is an invalid value; I/O errors stay what they are.
Error write_error(Error e) {
  if (e.kind == ErrorKind::Json || e.kind == ErrorKind::Msg) {
    return SqlError::invalid_value(std::move(e.text)).to_error();
  }
  return e;
}

const TableSchema* schema_of(const CoreDB& db, std::string_view table) {
  auto it = db.table_schemas().find(asv(table));
  return it == db.table_schemas().end() ? nullptr : &it->second;
}

// Completes rows against one schema. The version-5 defaults depend only on
// the column, so each is computed once per statement.
class RowCompleter {
 public:
  RowCompleter(const TableSchema& schema, std::string_view table)
      : schema_(schema), table_(table), uuid5_(schema.fields.size()) {}

  // Completes the row in place and checks its column types. Returns whether
  // the document changed (its compiled text no longer matches), or the
  // statement's error.
  Result<bool> complete(CompiledRow& row) {
    bool changed = false;
    Json& doc = row.doc;
    if (!doc.is_object()) return false;
    // Number arrays of GEO columns are document members, not vectors.
    if (!schema_.fields.empty() && !row.vectors.empty()) {
      size_t kept = 0;
      for (size_t i = 0; i < row.vectors.size(); ++i) {
        auto& [column, floats] = row.vectors[i];
        if (declared_type(column) == FieldType::Geo) {
          JsonArray items;
          items.reserve(floats.size());
          for (float f : floats) {
            if (std::isfinite(f)) {
              items.emplace_back(static_cast<double>(f));
            } else {
              items.emplace_back(nullptr);
            }
          }
          doc.set(column, Json::array(std::move(items)));
          changed = true;
          continue;
        }
        if (kept != i) row.vectors[kept] = std::move(row.vectors[i]);
        ++kept;
      }
      row.vectors.resize(kept);
    }
    // A TEXT column keeps a string as it was written, also one that spells
    // a JSON array or object.
    for (auto& [column, text] : row.json_strings) {
      if (declared_type(column) != FieldType::Text) continue;
      doc.set(column, Json(std::move(text)));
      changed = true;
    }
    // UUID defaults of the columns the row leaves out, drawn per row.
    for (size_t i = 0; i < schema_.fields.size(); ++i) {
      const FieldDef& f = schema_.fields[i];
      if (!f.default_uuid4 && !f.default_uuid5) continue;
      if (doc.get(f.name)) continue;
      if (f.default_uuid4) {
        doc.set(f.name, Json(scalar::uuid_v4()));
      } else {
        if (!uuid5_[i]) uuid5_[i] = scalar::uuid_v5(f.default_uuid5->first, f.default_uuid5->second);
        doc.set(f.name, Json(*uuid5_[i]));
      }
      changed = true;
    }
    // The key: given by the statement, else a string `_key` (a default serves).
    if (row.slug.empty()) {
      const Json* key = doc.get("_key");
      if (!key || !key->is_string()) return SqlError::missing_field("_key").to_error();
      row.slug.reserve(table_.size() + 1 + key->str().size());
      row.slug.append(table_).push_back('/');
      row.slug += key->str();
      doc.set("_id", Json(row.slug));
      changed = true;
    }
    if (auto e = validate_payload_against_schema(schema_.fields, doc)) return e->to_error();
    return changed;
  }

 private:
  // The type of the first column of that name; none when undeclared.
  std::optional<FieldType> declared_type(std::string_view name) const {
    for (const FieldDef& f : schema_.fields) {
      if (f.name == name) return f.ty;
    }
    return std::nullopt;
  }

  const TableSchema& schema_;
  std::string_view table_;
  std::vector<std::optional<std::string>> uuid5_;
};

// An INSERT of a key the table already holds replaces that row, whatever
// slug it is stored under (a row keeps the slug it was written with, also
// after its table is renamed): the row's slug becomes the stored row's, and
// an `_id` the statement gave as the key's own slug follows it. Returns
// whether the document changed. Refused when the key's own slug holds
// another row of the table (one whose stored `_key` is not this key), which
// the write would otherwise replace.
Result<bool> place_keyed_row(const CoreDB& db, std::string_view table, CompiledRow& row) {
  const Json* key = row.doc.get("_key");
  if (!key || !key->is_string()) return false;
  const std::string_view k = key->str();
  if (row.slug.size() != table.size() + 1 + k.size() || !row.slug.starts_with(table) ||
      !row.slug.ends_with(k)) {
    return false;  // a slug the statement did not derive from this key
  }
  const uint64_t own = node_id_of(row.slug);
  const std::vector<uint64_t> found =
      db.keyed_members(node_id_of(table), KeyMember::Key, std::span<const std::string_view>(&k, 1));
  if (found.empty()) {
    const NodeData* nd = db.node_data(own);
    if (nd && nd->slug == row.slug && nd->collection == table) {
      return SqlError::invalid_value("cannot insert _key '" + std::string(k) + "' into '" +
                                     std::string(table) + "': its slug '" + row.slug +
                                     "' holds another row of the table")
          .to_error();
    }
    return false;
  }
  if (std::find(found.begin(), found.end(), own) != found.end()) return false;
  const NodeData* stored = db.node_data(found.front());
  std::string own_slug = std::exchange(row.slug, stored->slug);
  const Json* id = row.doc.get("_id");
  if (!id || !id->is_string() || id->str() != own_slug) return false;
  row.doc.set("_id", Json(row.slug));
  return true;
}

// A vector of a multi-row INSERT, stored after the rows.
struct PendingVector {
  std::string slug;
  std::string field;
  std::vector<float> floats;
};

// The writes of a multi-row INSERT whose rows are prepared: runs inside the
// statement's frame.
Result<uint64_t> write_rows(CoreDB& db, std::vector<std::pair<std::string, Json>> rows,
                            std::vector<PendingVector> vectors) {
  auto n = db.put_value_bulk(std::move(rows));
  if (!n.ok()) return write_error(std::move(n.error()));
  for (PendingVector& p : vectors) {
    WalEntry entry = wal::PutVector{std::move(p.slug), std::move(p.field), std::move(p.floats)};
    CoreDB::log_or_fail(db.wal_write(entry));
    auto& logged = std::get<wal::PutVector>(entry);
    // While upkeep is deferred, the registry records the field's vector
    // indexes for one rebuild at the statement's end.
    db.put_vector_raw(logged.slug, logged.field, std::move(logged.data));
  }
  return *n;
}

}  // namespace

Result<uint64_t> execute_insert_row(CoreDB& db, sql::CompiledMutation::InsertRow& ins) {
  CompiledRow& row = ins.row;
  std::string completed;
  bool changed = false;
  if (const TableSchema* schema = schema_of(db, ins.table)) {
    RowCompleter completer(*schema, ins.table);
    auto c = completer.complete(row);
    if (!c.ok()) return std::move(c.error());
    changed = *c;
  } else if (row.slug.empty()) {
    return SqlError::missing_field("_key").to_error();
  }
  {
    auto placed = place_keyed_row(db, ins.table, row);
    if (!placed.ok()) return std::move(placed.error());
    changed = changed || *placed;
  }
  VectorChecks checks(db);
  for (const auto& [column, floats] : row.vectors) TV_TRY(checks.check(column, floats));
  if (changed) row.doc.dump_to(completed);
  const std::string_view text = changed ? std::string_view(completed) : row.payload;

  if (row.vectors.empty()) {
    if (auto st = db.put_parsed(row.slug, text, row.doc); !st.ok()) {
      return write_error(std::move(st.error()));
    }
    return uint64_t{1};
  }
  // The row and its vectors reach the log with one sync.
  BatchFrame frame(db, /*defer_upkeep=*/false);
  Status st = db.put_parsed(row.slug, text, row.doc);
  for (auto& [column, floats] : row.vectors) {
    if (!st.ok()) break;
    st = db.put_vector(row.slug, column, std::move(floats));
  }
  frame.close();
  if (!st.ok()) return write_error(std::move(st.error()));
  return uint64_t{1};
}

Result<uint64_t> execute_insert_rows(CoreDB& db, sql::CompiledMutation::InsertRows& ins) {
  const TableSchema* schema = schema_of(db, ins.table);
  std::optional<RowCompleter> completer;
  if (schema) completer.emplace(*schema, ins.table);

  // Every row is prepared and checked before anything is written.
  VectorChecks checks(db);
  std::vector<std::pair<std::string, Json>> rows;
  rows.reserve(ins.rows.size());
  std::vector<PendingVector> vectors;
  for (CompiledRow& row : ins.rows) {
    if (completer) {
      auto c = completer->complete(row);
      if (!c.ok()) return std::move(c.error());
    } else if (row.slug.empty()) {
      return SqlError::missing_field("_key").to_error();
    }
    TV_TRY(place_keyed_row(db, ins.table, row));
    for (auto& [column, floats] : row.vectors) {
      TV_TRY(checks.check(column, floats));
      vectors.push_back(PendingVector{row.slug, std::move(column), std::move(floats)});
    }
    rows.emplace_back(std::move(row.slug), std::move(row.doc));
  }

  BatchFrame frame(db, /*defer_upkeep=*/true);
  auto n = write_rows(db, std::move(rows), std::move(vectors));
  frame.close();
  return n;
}

}  // namespace tolvane::exec
