// Field expressions: evaluation of item names against one row.
//
// An item name is a plain field name or an encoded computed item (alias
// wrapper, aggregate, CASE, JSON path, geometry, scalar function). This module
// decodes those texts; the encoders and the output-column rule live with the
// SQL parser (sql/synthetic.h). Everything here is pure and never fails: an
// item that cannot be computed gives no value, which stays distinct from JSON
// null.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/json.h"

namespace tolvane::query {

// Evaluates a "__JP_OBJ__" or "__JP_TEXT__" name by walking its keys through
// nested objects; any other name is a plain top-level key lookup. A text path
// yields the value reached as a JSON string (strings unchanged, anything else
// as compact JSON). No value when a key is missing or a step is not an object.
std::optional<Json> json_path_get(std::string_view name, const Json& row);

// Like json_path_get for plain names and "__JP_OBJ__" paths, but returns a
// pointer into row (no copy); nullptr when nothing is found. A "__JP_TEXT__"
// name is walked the same way (the caller converts the value to text).
const Json* json_path_ref(std::string_view name, const Json& row);

// True when the name is a plain payload field: it contains none of "__",
// "->", "*", "(" and ")". The empty name is simple.
bool is_simple_field(std::string_view name);

// Evaluates one item name against one row. Aliases are stripped, aggregates
// give no value, CASE, JSON paths, geometry and scalar functions are computed,
// anything else is a copy of the row's member of that name.
std::optional<Json> eval_field_expr(std::string_view name, const Json& row);

// The value as whole seconds since 1970-01-01T00:00:00Z: integers as they are
// (saturating), floats truncated toward zero (saturating, NaN 0), texts read as
// RFC 3339, "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M:%S" (UTC) or
// a 10-byte Y-M-D date whose month and day roll over. Anything else: none.
std::optional<int64_t> field_as_epoch(const Json& value);

// field_as_epoch for the value of the member named field: the members
// "_created_unix" and "_updated_unix" hold milliseconds, so their numbers are
// divided by 1000 (rounding toward the earlier second); every other field
// reads as field_as_epoch does.
std::optional<int64_t> field_as_epoch_of(std::string_view field, const Json& value);

// True for the reserved timestamp members that hold milliseconds.
bool is_millis_field(std::string_view field);

}  // namespace tolvane::query
