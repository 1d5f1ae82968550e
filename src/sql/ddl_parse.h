// Table and index DDL: CREATE TABLE, CREATE INDEX and ALTER TABLE, with the
// column type and DEFAULT clauses they share.
//
//   CREATE TABLE table ( column type [PRIMARY KEY] [DEFAULT d] {, ...} )
//   CREATE INDEX [index] ON table USING method ( field {, field} )
//   ALTER TABLE table ADD [COLUMN] column type {PRIMARY KEY | NOT [NULL]} [DEFAULT d]
//   ALTER TABLE table DROP [COLUMN] [IF EXISTS] column
//   ALTER TABLE table RENAME COLUMN column TO column
//   ALTER TABLE table RENAME TO table
//   ALTER TABLE table ALTER [COLUMN] column TYPE type
//   d: UUIDV4() | UUIDV5(text, text)
//
// PRIMARY KEY is read in CREATE TABLE only after the column "_key". A column
// whose name ends in "_at" or "_time" is a timestamp column defaulting to now.
// CREATE TABLE refuses a column declared twice; it appends the columns
// "_created_unix" and "_updated_unix" (INTEGER, set by every write) unless
// the statement declares them, as INTEGER without DEFAULT, where it does
// (so schema_ddl's text makes the same table again).
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "schema/schema.h"
#include "sql/compiled_mutation.h"
#include "sql/parser.h"

namespace tolvane::inline sql {

inline constexpr const char* kIndexMethodsLower =
    "btree, hash, gin, gist, bm25, spatial, hnsw, or search";

// The DEFAULT clause of a column: (uuid4 flag, uuid5 namespace and name).
struct FieldDefault {
  bool uuid4 = false;
  std::optional<std::pair<std::string, std::string>> uuid5;
};

// Called after CREATE; requires TABLE next.
SqlResult<TableSchema> parse_create_table(Parser& p);
// Called after CREATE, with the current token INDEX.
SqlResult<CompiledMutation> parse_create_index(Parser& p);
// Called after ALTER; requires TABLE next.
SqlResult<CompiledMutation> parse_alter_table(Parser& p);
// TEXT, INTEGER, REAL, TIMESTAMPTZ, GEO, VECTOR or JSON in any case.
SqlResult<FieldType> parse_type(Parser& p);
// An optional DEFAULT clause. DEFAULT followed by anything other than
// UUIDV4() or UUIDV5(...) sets nothing and leaves that token in place.
SqlResult<FieldDefault> parse_field_default(Parser& p);

// An index method word in any case ("GIN"); an unknown word is reported in
// lower case.
SqlResult<IndexMethod> parse_index_method(Parser& p);
// ( name {, name} )
SqlResult<std::vector<std::string>> parse_name_list(Parser& p);

// The word in ASCII lower case.
std::string ascii_lower(std::string s);

// The column-name rule: a name ending in "_at", or in "_time", is a
// timestamp column defaulting to now.
bool is_timestamp_column_name(std::string_view name);

}  // namespace tolvane::sql
