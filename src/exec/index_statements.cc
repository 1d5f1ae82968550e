#include "exec/index_statements.h"

#include <string>
#include <vector>

#include "sql/sql_error.h"
#include "storage/wal_entry.h"

namespace tolvane::inline exec {

namespace {

// The kind's check of a declaration. A search field list its index cannot
// cover is an invalid value of the statement.
Status check_declaration(const CoreDB& db, const std::string& table, IndexMethod method,
                         const std::vector<std::string>& fields) {
  Status st = db.indexes().check_declaration(db, method, table, fields);
  if (!st.ok() && method == IndexMethod::Search && st.error().kind == ErrorKind::Msg) {
    return sql::SqlError::invalid_value(st.error().text).to_error();
  }
  return st;
}

// Checked, logged, then declared and built.
Result<uint64_t> declare(CoreDB& db, const std::string& table, IndexMethod method,
                         const std::vector<std::string>& fields) {
  TV_TRY(check_declaration(db, table, method, fields));
  TV_TRY(db.wal_write(
      wal::CreateIndex{table, std::string(index_method_text(method)), fields}));
  db.apply_index(table, method, fields);
  return uint64_t{1};
}

}  // namespace

Result<uint64_t> execute_create_index(CoreDB& db, const sql::CompiledMutation::CreateIndex& c) {
  return declare(db, c.table, c.method, c.fields);
}

Result<uint64_t> execute_drop_index(CoreDB& db, const sql::CompiledMutation::DropIndex& d) {
  if (!db.catalog().index_field_declared(d.table, d.method, d.field)) {
    if (d.if_exists) return uint64_t{0};
    return sql::SqlError::invalid_value("index on '" + d.field + "' does not exist for table '" +
                                        d.table + "'")
        .to_error();
  }
  TV_TRY(db.wal_write(wal::DropIndex{d.table, std::string(index_method_text(d.method)), d.field}));
  db.drop_index_raw(d.table, d.method, d.field);
  return uint64_t{1};
}

Result<uint64_t> execute_reindex(CoreDB& db, const sql::CompiledMutation::Reindex& r) {
  if (!db.catalog().index_declared(r.table, r.method, r.fields)) {
    return declare(db, r.table, r.method, r.fields);
  }
  TV_TRY(check_declaration(db, r.table, r.method, r.fields));
  db.apply_index(r.table, r.method, r.fields);
  return uint64_t{1};
}

}  // namespace tolvane::exec
