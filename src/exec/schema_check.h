// The checks of written values against a table's declared column types,
// shared by INSERT and both UPDATE paths, and the reading of vector values.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/core_db.h"
#include "schema/schema.h"
#include "sql/sql_error.h"
#include "util/json.h"

namespace tolvane::inline exec {

// Whether a value may be stored under a column of type t: null always;
// Text a string; Integer and Real a number; Timestamptz a number or a
// string; Geo a GeoJSON geometry (geo::is_geometry: no bare number pair,
// number or text); Vector an array; Json anything.
bool value_fits_type(const Json& value, FieldType t);

// Each declared column that the document holds (bytewise name match), in
// declaration order; the first value that does not fit its type is the
// error "invalid value: field '{}': expected {}, got {}". A document that is
// not an object passes.
std::optional<sql::SqlError> validate_payload_against_schema(std::span<const FieldDef> fields,
                                                             const Json& payload);

// The same for a SET list, in statement order: each assignment is checked
// against the first column of its name.
std::optional<sql::SqlError> validate_updates_against_schema(
    std::span<const FieldDef> fields, std::span<const std::pair<std::string, Json>> assignments);

// The floats of a vector value: a non-empty array of numbers only, each
// narrowed to a 32-bit float. None for anything else (an empty array, an
// array holding a non-number, any other value).
std::optional<std::vector<float>> vector_value_floats(const Json& value);

// The vector checks of one statement, made before its first write: each
// vector as CoreDB::check_vector sees it and, in a field that has no
// dimension yet, against the first vector of that field earlier in the
// statement (which will have fixed the dimension by the time this one is
// stored). Refusals are "invalid value: ..." errors.
class VectorChecks {
 public:
  explicit VectorChecks(const CoreDB& db) : db_(db) {}
  Status check(std::string_view field, std::span<const float> v);

 private:
  const CoreDB& db_;
  // The first length seen per field without a dimension (few fields: a list).
  std::vector<std::pair<std::string, size_t>> dims_;
};

}  // namespace tolvane::exec
