// INSERT of rows: completion against the table schema, the checks, and the
// writes of one row (upsert, then vectors) or of many (bulk upsert, then
// vectors, with index upkeep deferred).
#include "exec/insert.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "exec/execute.h"
#include "exec/schema_check.h"
#include "scalar/uuid.h"
#include "sql/printed_rows.h"
#include "sql/sql_error.h"

namespace tolvane::inline exec {

namespace {

using sql::CompiledRow;
using sql::SqlError;

// Rows ahead of the one being placed whose node entries are fetched.
constexpr size_t kPlaceAhead = 8;

const TableSchema* schema_of(const CoreDB& db, std::string_view table) {
  return db.catalog().find(table);
}

// Completes rows against one schema. The version-5 defaults depend only on
// the column, so each is computed once per statement.
class RowCompleter {
 public:
  RowCompleter(const TableSchema& schema, std::string_view table)
      : schema_(schema), table_(table), uuid5_(schema.fields.size()) {}

  // Completes the row in place and checks its column types, or returns the
  // statement's error.
  Status complete(CompiledRow& row) {
    Json& doc = row.doc;
    if (!doc.is_object()) return {};
    // Number arrays of GEO columns are document members as written, not
    // vectors.
    if (!schema_.fields.empty() && !row.vectors.empty()) {
      size_t kept = 0;
      for (size_t i = 0; i < row.vectors.size(); ++i) {
        auto& [column, numbers] = row.vectors[i];
        if (declared_type(column) == FieldType::Geo) {
          doc.set(column, std::move(numbers));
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
    }
    // The key: given by the statement, else a string `_key` (a default serves).
    if (row.slug.empty()) {
      const Json* key = doc.get("_key");
      if (!key || !key->is_string()) return SqlError::missing_field("_key").to_error();
      row.slug.reserve(table_.size() + 1 + key->str().size());
      row.slug.append(table_).push_back('/');
      row.slug += key->str();
      doc.set("_id", Json(row.slug));
    }
    if (auto e = validate_payload_against_schema(schema_.fields, doc)) return e->to_error();
    return {};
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
// an `_id` the statement gave as the key's own slug follows it. Refused when
// the key's own slug holds another row of the table (one whose stored `_key`
// is not this key), which the write would otherwise replace.
Status place_keyed_row(const CoreDB& db, std::string_view table, CompiledRow& row) {
  const Json* key = row.doc.get("_key");
  if (!key || !key->is_string()) return {};
  const std::string_view k = key->str();
  if (row.slug.size() != table.size() + 1 + k.size() || !row.slug.starts_with(table) ||
      !row.slug.ends_with(k)) {
    return {};  // a slug the statement did not derive from this key
  }
  const uint64_t own = node_id_of(row.slug);
  const std::vector<uint64_t> found =
      db.keyed_members(node_id_of(table), KeyMember::Key, std::span<const std::string_view>(&k, 1));
  if (found.empty()) {
    const NodeData* nd = db.node_data(own);
    if (nd && nd->slug == row.slug && nd->collection_hash == node_id_of(table)) {
      return SqlError::invalid_value("cannot insert _key '" + std::string(k) + "' into '" +
                                     std::string(table) + "': its slug '" + row.slug +
                                     "' holds another row of the table")
          .to_error();
    }
    return {};
  }
  if (std::find(found.begin(), found.end(), own) != found.end()) return {};
  const NodeData* stored = db.node_data(found.front());
  std::string own_slug = std::exchange(row.slug, stored->slug);
  const Json* id = row.doc.get("_id");
  if (!id || !id->is_string() || id->str() != own_slug) return {};
  row.doc.set("_id", Json(row.slug));
  return {};
}

// The row's vectors as stored, each checked: its number arrays narrowed to
// float32 (the arrays are released as they are read).
using RowVectors = std::vector<std::pair<std::string, std::vector<float>>>;

Result<RowVectors> checked_vectors(CompiledRow& row, VectorChecks& checks) {
  RowVectors out;
  out.reserve(row.vectors.size());
  for (auto& [column, numbers] : row.vectors) {
    std::optional<std::vector<float>> floats = vector_value_floats(numbers);
    numbers = Json();
    if (!floats) continue;  // the compiler keeps number arrays only
    TV_TRY(checks.check(column, *floats));
    out.emplace_back(std::move(column), std::move(*floats));
  }
  row.vectors.clear();
  return out;
}

}  // namespace

Result<uint64_t> execute_insert_row(CoreDB& db, sql::CompiledMutation::InsertRow& ins) {
  CompiledRow& row = ins.row;
  if (const TableSchema* schema = schema_of(db, ins.table)) {
    RowCompleter completer(*schema, ins.table);
    TV_TRY(completer.complete(row));
  } else if (row.slug.empty()) {
    return SqlError::missing_field("_key").to_error();
  }
  TV_TRY(place_keyed_row(db, ins.table, row));
  VectorChecks checks(db);
  auto checked = checked_vectors(row, checks);
  if (!checked.ok()) return std::move(checked.error());
  RowVectors& vectors = checked.value();

  // The row and its vectors reach the log with one append. The stored text
  // is printed from the completed document with its reserved members, keys
  // sorted, as a multi-row INSERT stores each row.
  std::vector<VectorWrite> writes;
  writes.reserve(vectors.size());
  for (auto& [column, floats] : vectors) {
    writes.push_back(VectorWrite{row.slug, std::move(column), std::move(floats)});
  }
  change::Put put{row.slug, {}, &row.doc, writes};
  put.print_value = true;
  auto written = db.apply(put);
  if (!written.ok()) return write_error(std::move(written.error()));
  return written;
}

Result<uint64_t> execute_insert_rows(CoreDB& db, sql::CompiledMutation::InsertRows& ins) {
  const TableSchema* schema = schema_of(db, ins.table);
  std::optional<RowCompleter> completer;
  if (schema) completer.emplace(*schema, ins.table);

  // Every row is prepared and checked before anything is written: the rows
  // are completed first (up to the first that is refused), then placed by
  // their keys, each row's node entry fetched a few rows ahead (the lookups
  // land at random places in a large map). The first refusal in row order
  // is the statement's, as when each row is completed and placed in turn.
  std::span<CompiledRow> all(ins.rows);
  Status incomplete;
  size_t completed = 0;
  for (; completed < all.size(); ++completed) {
    CompiledRow& row = all[completed];
    if (completer) {
      incomplete = completer->complete(row);
    } else if (row.slug.empty()) {
      incomplete = SqlError::missing_field("_key").to_error();
    }
    if (!incomplete.ok()) break;
  }
  // While no stored node's keys differ from the ones its slug implies, a
  // row's key finds at most the node at its own slug, which it replaces in
  // place: no row moves and none is refused, and the lookups are skipped.
  const bool placed = completed == 0 || db.keys_implied_by_slugs(node_id_of(ins.table));
  VectorChecks checks(db);
  std::vector<std::pair<std::string, Json>> rows;
  rows.reserve(completed);
  std::vector<VectorWrite> vectors;
  for (size_t i = 0; i < completed; ++i) {
    CompiledRow& row = all[i];
    if (!placed) {
      if (i + kPlaceAhead < completed) {
        db.prefetch_node_data(node_id_of(all[i + kPlaceAhead].slug));
      }
      TV_TRY(place_keyed_row(db, ins.table, row));
    }
    if (!row.vectors.empty()) {
      auto checked = checked_vectors(row, checks);
      if (!checked.ok()) return std::move(checked.error());
      for (auto& [column, floats] : checked.value()) {
        vectors.push_back(VectorWrite{row.slug, std::move(column), std::move(floats)});
      }
    }
    rows.emplace_back(std::move(row.slug), std::move(row.doc));
  }
  if (!incomplete.ok()) return incomplete.error();

  // The rows and their vectors, each checked before the first entry is
  // written; while upkeep is deferred, the registry records the vector
  // fields' indexes for one rebuild at the statement's end.
  WriteGroup group(db, WriteGroup::Kind::Statement, /*defer_upkeep=*/true);
  auto n = db.apply(change::PutRows{std::move(rows), vectors}, &group);
  group.close();
  if (!n.ok()) return write_error(std::move(n.error()));
  return n;
}

bool joins_insert_run(const sql::CompiledMutation& m) {
  return m.is<sql::CompiledMutation::InsertRow>() &&
         m.as<sql::CompiledMutation::InsertRow>().row.vectors.empty();
}

Result<uint64_t> execute_insert_run(CoreDB& db, std::string_view table,
                                    std::span<sql::CompiledRow> run) {
  const TableSchema* schema = schema_of(db, table);
  std::optional<RowCompleter> completer;
  if (schema) completer.emplace(*schema, table);

  // Each row prepared as its own statement would be, up to the first one
  // refused. A row's preparation reads the rows stored before the run, not
  // the run's earlier rows: no row of a run moves another's key or slug
  // (each lands on its key's own slug, or on the one slug that holds its
  // key already), so the answers are the ones each statement in turn gets.
  std::vector<std::pair<std::string, Json>> rows;
  rows.reserve(run.size());
  // While no stored node's keys differ from the ones its slug implies, each
  // row lands on its own slug as placed: the key lookups are skipped. Asked
  // once, as every row is placed against the rows stored before the run.
  const bool placed = run.empty() || db.keys_implied_by_slugs(node_id_of(table));
  Status refused;
  for (CompiledRow& row : run) {
    if (completer) {
      refused = completer->complete(row);
    } else if (row.slug.empty()) {
      refused = SqlError::missing_field("_key").to_error();
    }
    if (refused.ok() && !placed) refused = place_keyed_row(db, table, row);
    if (!refused.ok()) break;
    rows.emplace_back(std::move(row.slug), std::move(row.doc));
  }

  // The prepared rows as one bulk upsert. A refusal of the bulk upsert comes
  // before it changed anything (the rows are handed back as they were): the
  // rows then go one by one, as their statements would, up to the one
  // refused.
  uint64_t written = 0;
  if (!rows.empty()) {
    Change bulk = change::PutRows{std::move(rows)};
    auto n = db.apply(std::span<Change>(&bulk, 1));
    if (n.ok()) {
      written = *n;
    } else {
      auto& back = std::get<change::PutRows>(bulk).rows;
      for (size_t i = 0; i < back.size(); ++i) {
        change::Put put{back[i].first, {}, &back[i].second};
        put.print_value = true;
        auto one = db.apply(put);
        if (!one.ok()) return write_error(std::move(one.error()));
        written += *one;
      }
    }
  }
  if (!refused.ok()) return std::move(refused.error());
  return written;
}

bool prints_rows_of(const CoreDB& db, std::string_view table) {
  return !schema_of(db, table) && db.keys_implied_by_slugs(node_id_of(table));
}

Result<uint64_t> execute_printed_insert(CoreDB& db, const sql::InsertForm& form,
                                        std::vector<Json>& params) {
  if (!prints_rows_of(db, sql::insert_table(form))) {
    sql::CompiledMutation m = sql::compile_printed(form, params);
    return execute_insert_rows(db, m.as<sql::CompiledMutation::InsertRows>());
  }
  sql::PrintedRows rows;
  rows.add(form, params);
  WriteGroup group(db, WriteGroup::Kind::Statement, /*defer_upkeep=*/true);
  change::PutRows bulk;
  bulk.printer = &rows;
  auto n = db.apply(bulk, &group);
  group.close();
  if (!n.ok()) return write_error(std::move(n.error()));
  return n;
}

Result<uint64_t> execute_printed_run(CoreDB& db, std::span<sql::PlannedInsert> run,
                                     std::span<const std::string_view> slugs) {
  if (run.empty()) return uint64_t(0);
  sql::PrintedRows rows;
  for (size_t i = 0; i < run.size(); ++i) rows.add(run[i], slugs[i]);
  Change bulk = change::PutRows{};
  std::get<change::PutRows>(bulk).printer = &rows;
  auto n = db.apply(std::span<Change>(&bulk, 1));
  if (n.ok()) return n;
  // Refused before it changed anything: the rows go one by one, as their
  // statements would, up to the one refused.
  uint64_t written = 0;
  for (sql::PlannedInsert& planned : run) {
    CompiledRow row = planned.take_row();
    change::Put put{row.slug, {}, &row.doc};
    put.print_value = true;
    auto one = db.apply(put);
    if (!one.ok()) return write_error(std::move(one.error()));
    written += *one;
  }
  return written;
}

}  // namespace tolvane::exec
