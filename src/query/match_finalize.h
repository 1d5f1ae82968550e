// The row objects of graph MATCH queries: building one from the RETURN items
// over a group of binding rows, GROUP BY groups, and ordering and cutting
// the finished rows.
//
// Ordering is the one value order (util/value_order.h) on the value under
// the order column: absent < null < bool < number < string < array <
// object, numbers by exact value with NaN after every other number, strings
// bytewise. Descending reverses it whole. Sorts are stable.
//
// GROUP BY keys group by value order too (1 and 1.0 are one group, a
// missing member groups with null); a key value a row object shows is
// printed in canonical form (1.0 as 1). The key text is the one of plain
// SELECT grouping (append_group_key of query/result_set_rows.h).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plan/graph_stmt.h"
#include "query/match_rows.h"
#include "query/result_set_hit.h"
#include "util/json.h"
#include "util/result.h"

namespace tolvane::inline query {

// The GROUP BY entries of a statement with one group's key values (canonical,
// null for missing), by entry position.
struct GroupKeyView {
  std::span<const std::pair<std::string, std::string>> by;  // (var, field)
  std::span<const Json> values;
};

// Puts one RETURN item's value over the group into out (an object): v.*
// copies the members of the object the first row binds to v (nothing when
// the group is empty or the value is no object); any other item is stored
// under alias, replacing what is there. With a key, a Field item equal to a
// GROUP BY entry takes that entry's key value.
void spread_or_insert(Json& out, const Item& item, std::string_view alias,
                      const BindingRows& rows, RowIds group, int64_t now,
                      const GroupKeyView* key = nullptr);

// The row object of the items, in order, over the group.
Json build_return_row(std::span<const MatchReturnItem> items, const BindingRows& rows,
                      RowIds group, int64_t now, const GroupKeyView* key = nullptr);

// The rows of group from the first one for which holds(row) is true; none
// when no row passes.
template <class Holds>
RowIds from_first(RowIds group, const Holds& holds) {
  for (size_t i = 0; i < group.size(); ++i) {
    if (holds(group[i])) return group.subspan(i);
  }
  return {};
}

// The one row of an aggregate without GROUP BY over the group (possibly
// empty; eval_group then gives each item its value over no rows): as
// build_return_row, except that a field item (v.f, v) shows its value on
// the first row that holds it, as a plain SELECT shows a member beside
// aggregates.
Json aggregate_row(std::span<const MatchReturnItem> items, const BindingRows& rows, RowIds group,
                   int64_t now);

// Rows grouped by their GROUP BY values (row[var][field], missing as null),
// groups in order of first appearance, members in row order.
struct RowGroups {
  std::vector<std::vector<uint32_t>> members;
  std::vector<std::vector<Json>> key_values;  // canonical
};
RowGroups group_rows(const BindingRows& rows, RowIds ids,
                     std::span<const std::pair<std::string, std::string>> group_by);

// Negative, zero or positive as row a sorts before, with, or after row b
// by their values under the top-level key `column` (exactly; no path).
int compare_rows(const Json& a, const Json& b, std::string_view column, bool ascending);

// Sorts stably by the column.
void sort_row_objects(std::vector<Json>& rows, std::string_view column, bool ascending);

// Sorts by order (when given), keeps the first limit rows (when given), and
// wraps each as a computed Hit.
HitList finalize_rows(std::vector<Json> rows,
                      const std::optional<std::pair<std::string, bool>>& order,
                      std::optional<uint64_t> limit);

// ORDER BY of a MATCH select: the column the rows sort by.
struct OrderColumn {
  std::string column;
  bool ascending = true;
  bool hidden = false;  // "__order_key__", added to the RETURN items
};

inline constexpr std::string_view kOrderKeyColumn = "__order_key__";

// Resolves ORDER BY key against the RETURN items. A key written as one name
// (var_field false) that is the alias of an item (not a v.*) sorts by that
// column, whatever the name holds. Else "v.f" (split at the first dot; a
// key written as v.f always) sorts by the alias of a Field item (v, f) when
// there is one, else by the hidden column "__order_key__" appended to
// items. A name without a dot must be an alias of items, or items must hold
// a v.* whose members may supply it; otherwise an SQL error.
Result<OrderColumn> plan_order_column(std::vector<MatchReturnItem>& items,
                                      const std::pair<std::string, bool>& key, bool var_field);

// Sorts rows by the column, keeps the first limit (when given), and removes
// the hidden column.
void order_rows(std::vector<Json>& rows, const OrderColumn& order, std::optional<uint64_t> limit);

}  // namespace tolvane::query
