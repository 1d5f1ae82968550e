// The scalar function library: string, date-time, identifier and array-length
// functions of a SELECT list. Never fails: an unknown name, a missing argument
// or an argument of the wrong kind gives JSON null (the calendar functions give
// 0 for a text that is no RFC 3339 date-time).
//
// Arguments arrive by role: the item's evaluator (scalar/field_expr.h) has
// already replaced field positions by the row's value (null when missing) and
// passes literal positions as texts or numbers; nothing here looks anything
// up.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "scalar/dates.h"
#include "util/json.h"

namespace tolvane::inline scalar {

// Applies the function name (Unicode upper-cased first, so len and LEN are one
// function) to the arguments. millis_arg, when not negative, is the position of
// an argument that came from a member holding milliseconds since the epoch:
// date functions read a number there as milliseconds rather than seconds.
Json eval_scalar_func(std::string_view name, std::span<const Json> args, int millis_arg = -1);
// The same over borrowed arguments (none may be null).
Json eval_scalar_func_refs(std::string_view name, std::span<const Json* const> args,
                           int millis_arg = -1);
// The same for a name already upper-cased (str_upper), as a compiled item
// keeps it.
Json eval_scalar_func_upper(std::string_view upper_name, std::span<const Json* const> args,
                            int millis_arg = -1);

// A text argument equal to a key of row yields that key's value; anything else
// yields a copy of itself.
Json resolve_arg(const Json& arg, const Json& row);

// Calendar fields of an RFC 3339 date-time text in UTC; none when the text
// does not parse.
std::optional<int64_t> day(std::string_view text);
std::optional<int64_t> dow(std::string_view text);
std::optional<int64_t> month(std::string_view text);
std::optional<int64_t> year(std::string_view text);
std::optional<int64_t> hour(std::string_view text);
std::optional<int64_t> minute(std::string_view text);
std::optional<int64_t> second(std::string_view text);
std::optional<int64_t> quarter(std::string_view text);

// The truncated instant as RFC 3339 text in UTC.
std::string date_trunc(std::string_view unit, const Instant& t);

// Unicode text operations (ICU); positions and lengths count code points.
std::string str_upper(std::string_view s);
std::string str_lower(std::string_view s);
std::string str_trim(std::string_view s);
std::string str_ltrim(std::string_view s);
std::string str_rtrim(std::string_view s);
uint64_t str_len(std::string_view s);
// Every non-overlapping occurrence of from, left to right, replaced by to; an
// empty from inserts to before every character and at the end.
std::string str_replace(std::string_view s, std::string_view from, std::string_view to);
// Code points from the 1-based position start (0 counts as 1), at most len.
std::string str_substring(std::string_view s, uint64_t start, uint64_t len);

}  // namespace tolvane::scalar
