// Row INSERT:
//
//   INSERT INTO table ( column {, column} ) VALUES ( value {, value} ) {, ( ... )}
//
// Compiling turns each row into its finished document: `_collection`, `_id`
// when a `_key` column gives the slug, and the columns, a later column of the
// same name winning. A non-empty array of numbers is split off as a vector; a
// string that looks like a JSON array or object and parses is stored parsed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/compiled_mutation.h"
#include "sql/parser.h"

namespace tolvane::inline sql {

// Rows one INSERT may hold.
inline constexpr size_t kMaxInsertRows = 1000000;

// A value of a row that copies a parameter as it is: a slot (sql/bind.h).
struct InsertSlot {
  uint32_t row = 0;
  uint32_t column = 0;
  uint32_t param = 0;  // from 0 ($1 is 0)
};

struct InsertStmt {
  std::string table;
  std::vector<std::string> columns;     // at least one; repeats allowed
  std::vector<std::vector<Json>> rows;  // at least one row
  std::vector<InsertSlot> slots;        // in written order
};

// Whether a string value spells a JSON array or object, once trimmed: the
// compile then tries to parse it.
bool looks_like_json(std::string_view s);
// The structure a string value spells when it looks like JSON and parses:
// what INSERT stores for it in a column that is not TEXT (and UPDATE in a
// GEO column). None for any other value.
std::optional<Json> json_text_structure(const Json& v);

// Called with the current token INTO.
SqlResult<InsertStmt> parse_insert_node(Parser& p);
// InsertRow for one row, InsertRows for several; the first failing row fails
// the whole statement. Without rows_text, the rows are left without their
// `payload` text (for a caller that prints the documents itself).
SqlResult<CompiledMutation> compile_insert(InsertStmt stmt, bool rows_text = true);
// One row; its values are taken over. Its `payload` text is printed only
// when with_text is set.
SqlResult<CompiledRow> compile_insert_row(const std::string& table,
                                          const std::vector<std::string>& columns,
                                          std::vector<Json> row, bool with_text = true);

}  // namespace tolvane::sql
