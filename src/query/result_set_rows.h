// Row-level helpers shared by every path that builds result rows: the order
// of JSON values used to sort rows, canonical group keys, the DISTINCT stage,
// aggregate items read from their item texts, and raw-record field
// extraction. Everything here is pure and never fails.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/result_set_hit.h"
#include "sql/synthetic.h"
#include "util/json.h"

namespace tolvane::query {

// Total order over optional JSON values, a strict weak order usable by any
// sort: absent < null < bool < number < string < array < object; numbers by
// value as 64-bit floats with NaN after every other number; false < true;
// strings bytewise; arrays and objects by their compact text. Negative, zero
// or positive.
int json_order(const Json* a, const Json* b);

// A number as it groups and prints in computed rows: an integral value within
// +-2^53 becomes an integer, any other number a double, so 1 and 1.0 are one
// value. Non-numbers are returned unchanged.
Json canonical_number(const Json& v);

// Appends the group-key text of one member (missing counts as null): compact
// JSON with numbers in canonical form.
void append_group_key(std::string& key, const Json* member);

// Stable sort of rows by top-level payload members, each key (field,
// ascending) in turn; rows equal on every key keep their order.
void sort_rows(HitList& rows, const std::vector<std::pair<std::string, bool>>& keys);

// Keeps the first row of every distinct payload text (an absent payload reads
// as "null"); slug and id do not take part.
void distinct_rows(HitList& rows);

// Drops the first `skip` rows, then keeps at most `take` (when given).
void page_rows(HitList& rows, std::optional<uint64_t> skip, std::optional<uint64_t> take);

// The named top-level members of a JSON object given as raw text, each value
// parsed on its own: a sorted object holding the names found. Nested members
// and text inside strings never match; a name whose value does not parse, or
// a text that is no object, yields nothing for that name.
Json extract_fields_by_search(std::string_view raw, const std::vector<std::string>& names);

// Milliseconds with exactly three decimals, rounded to nearest ("12.346").
std::string format_millis3(double ms);

}  // namespace tolvane::query
