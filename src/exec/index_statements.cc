/*
 * Runs the index statements against the database. CREATE INDEX, and REINDEX of an index the table
 * does not declare, share one path that applies a logged CreateIndex change. DROP INDEX looks up
 * the catalog declaration before applying a DropIndex change. REINDEX of a declared index rechecks
 * the declaration through the index registry, then rebuilds with apply_index and applies no
 * change. Message errors of the Search method are reported as invalid values.
 */
#include "exec/index_statements.h"

#include <string>
#include <vector>

#include "sql/sql_error.h"

namespace tolvane::inline exec {

namespace {

// A search field list its index cannot cover is an invalid value of the
// statement.
Error declaration_error(IndexMethod method, Error e) {
  // Other methods, and non-message errors such as I/O failures, pass through unchanged.
  if (method == IndexMethod::Search && e.kind == ErrorKind::Msg) {
    return sql::SqlError::invalid_value(e.text).to_error();
  }
  return e;
}

// Checked, logged, then declared and built.
Result<uint64_t> declare(CoreDB& db, const std::string& table, IndexMethod method,
                         const std::vector<std::string>& fields) {
  auto declared = db.apply(change::CreateIndex{table, method, fields});
  if (!declared.ok()) return declaration_error(method, std::move(declared.error()));
  return declared;
}

}  // namespace

Result<uint64_t> execute_create_index(CoreDB& db, const sql::CompiledMutation::CreateIndex& c) {
  return declare(db, c.table, c.method, c.fields);
}

Result<uint64_t> execute_drop_index(CoreDB& db, const sql::CompiledMutation::DropIndex& d) {
  // Looked up by the single named field. When it is absent, no change is applied on either branch.
  if (!db.catalog().index_field_declared(d.table, d.method, d.field)) {
    if (d.if_exists) return uint64_t{0};
    return sql::SqlError::invalid_value("index on '" + d.field + "' does not exist for table '" +
                                        d.table + "'")
        .to_error();
  }
  return db.apply(change::DropIndex{d.table, d.method, d.field});
}

Result<uint64_t> execute_reindex(CoreDB& db, const sql::CompiledMutation::Reindex& r) {
  // The whole field list must match a declaration; a different list is declared as a new index.
  if (!db.catalog().index_declared(r.table, r.method, r.fields)) {
    return declare(db, r.table, r.method, r.fields);
  }
  // A declared index is built again; nothing is logged.
  if (auto st = db.indexes().check_declaration(db, r.method, r.table, r.fields); !st.ok()) {
    return declaration_error(r.method, std::move(st.error()));
  }
  // Summarized from the first arm only: with two hops, three returns and no GROUP BY the detail
  // reads "hops: 2, returns: 3, group_by: 0".
  db.apply_index(r.table, r.method, r.fields);
  // A successful rebuild always counts 1.
  return uint64_t{1};
}

}  // namespace tolvane::exec
