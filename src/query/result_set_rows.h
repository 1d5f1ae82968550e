// Row-level helpers shared by every path that builds result rows: row sorts
// in the value order (util/value_order.h), canonical group keys, the DISTINCT stage,
// what aggregate items add up, and raw-record field extraction.
// Everything here is pure and never fails.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plan/item.h"
#include "query/result_set_hit.h"
#include "scalar/agg_accum.h"
#include "util/json.h"
#include "util/value_order.h"

namespace tolvane::inline query {

// Group values print in canonical form (canonical_number of
// util/value_order.h): 1 and 1.0 are one value and print as 1.

// Appends the group-key text of one member (missing counts as null): equal
// texts exactly for values equal in the value order.
void append_group_key(std::string& key, const Json* member);

// Stable sort of rows (of GROUP BY) by a Sort step's keys in the value
// order, each key (field, ascending) in turn: a key written as a name reads
// the top-level payload member of that name, a key written as a JSON path
// (its item not a member) reads that path over the payload; rows equal on
// every key keep their order.
void sort_rows(HitList& rows, const Step& sort);

// Keeps the first row of every distinct payload: two rows are one when they
// have the same members and each member's values are equal in the value
// order (1 and 1.0 are one value, 2^53 + 1 and 2^53 two; an absent payload
// reads as null); slug and id do not take part.
void distinct_rows(HitList& rows);

// The member an aggregate item adds up: "*" for COUNT(*).
std::string_view agg_member(const Item& agg);

// A fresh accumulator of an aggregate item.
AggAccum agg_accum(const Item& agg);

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
