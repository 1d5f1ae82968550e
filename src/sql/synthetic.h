// Synthetic field names: the texts under which computed items (aliases,
// aggregates, scalar functions, CASE, JSON paths, geometry) are printed: as
// the field of a condition or a sort key on one (messages, EXPLAIN, the JSON
// form of steps), as the text of a select item, and as the result column of
// an item without AS.
//
//   "__AS__" alias U+0001 item             alias wrapper
//   "__AGG__" FUNC "__" field              aggregate (FUNC: COUNT COUNTD SUM AVG MIN MAX)
//   "__FUNC__" NAME { "__" argument }      scalar function (NOW(): "__FUNC__NOW__")
//   "__CASE__" json                        CASE expression (compact PlainCase JSON)
//   "__JP_OBJ__" base { "__" key }         JSON path value
//   "__JP_TEXT__" base { "__" key }        JSON path, last step ->> (value as text)
//   "__ST_Centroid__" field, "__ST_AsGeoJSON__" field
//   "__LIT__" json                         literal value (its compact JSON)
//   "_bm25_" field "_score"                column of an un-aliased BM25 projection
//   "__anon_hop" n                         variable of an unnamed MATCH hop
//
// Conditions, sort keys and items carry the typed item they read
// (plan/item.h), so no text is read back as a computed item except in steps
// read from their JSON form (plan/field_names.h). That reader splits the
// "__"-separated forms at every "__" from the left, so a text whose part
// contains "__", or whose part other than the last ends in "_", reads back
// as another item: such texts only print (a path key j->'x__y' prints like
// j->'x'->'y'), and a step list is written to JSON to be read back only
// when it reads back as the same list (exec/update_fast.h). Names that
// users write are checked by check_user_name, which refuses a control
// character and a name beginning with the hidden order column of MATCH; any
// other name, one that spells a synthetic text included, is the member of
// that name; path keys and literal arguments may hold anything. An alias is
// found for an ORDER BY key only when the key is written as a name, never
// by the text a JSON path key prints as (sql/bind_select.h), so an alias
// spelt like that text captures no path.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plan/field_names.h"
#include "plan/item.h"
#include "sql/sql_error.h"
#include "util/json.h"

namespace tolvane::inline sql {

// The prefixes of the texts and their separators: plan/field_names.h.
inline constexpr std::string_view kOrderKeyName = "__order_key__";
inline constexpr std::string_view kAnonHopPrefix = "__anon_hop";

// ---- encoders ----------------------------------------------------------------

// "__AS__" + alias + U+0001 + item.
std::string alias_item(std::string_view alias, std::string_view item);
// "__AGG__" + func + "__" + field (func upper case; field "*" for COUNT(*)).
std::string agg_item(std::string_view func, std::string_view field);
// "__FUNC__" + name, then "__" + each argument. An empty argument list writes
// one empty argument ("__FUNC__NOW__").
std::string func_item(std::string_view name, const std::vector<std::string>& args);
// "__CASE__" + the compact JSON of the CASE record.
std::string case_item(std::string_view case_json);
// "__JP_TEXT__" (as_text) or "__JP_OBJ__", then the parts (base field first)
// joined with "__". parts must not be empty.
std::string json_path_item(const std::vector<std::string>& parts, bool as_text);
std::string centroid_item(std::string_view field);
std::string geojson_item(std::string_view field);
// "__LIT__" + the value's compact JSON: the same value on every row.
std::string literal_item(const Json& value);
// "_bm25_" + field + "_score".
std::string bm25_alias(std::string_view field);
// "__anon_hop" + n in decimal.
std::string anon_hop_var(uint64_t n);

// ---- typed items -------------------------------------------------------------------

// The function name an aggregate's text carries (upper case): COUNT for
// COUNT(*) and COUNT(field), COUNTD for COUNT(DISTINCT field), SUM, AVG,
// MIN, MAX.
std::string_view agg_function_name(AggKind k);

// The text under which an item of a plain SELECT travels to the result
// layer: a member's name, or the synthetic text of a computed item, wrapped
// in its alias when it has one; a score its column.
std::string item_text(const Item& item);

// The same text without the alias wrapper: what the item computes, the same
// for two items exactly when they compute the same. A score its column.
std::string unaliased_item_text(const Item& item);

// The result column of an item: its alias; a member's name; the last key of
// a JSON path; the lower-case aggregate name ("count" for every COUNT);
// "case"; the member of ST_ASGEOJSON; "_bm25_" field "_score" for a BM25 score without alias; the
// item's text for a scalar function and ST_CENTROID.
std::string item_column(const Item& item);

// ---- checks on user-written names ---------------------------------------------------

// The reserved prefix that name begins with, if any: "__order_key__" (the
// hidden order column of MATCH), case-sensitive. Any other name may hold
// "__" anywhere and reads as the member of that name.
std::optional<std::string_view> reserved_prefix_of(std::string_view name);

// Refuses (InvalidValue) a name that contains a control character (Unicode
// category Cc, U+0001 included) or begins with a reserved prefix.
SqlStatus check_user_name(std::string_view name);

}  // namespace tolvane::sql
