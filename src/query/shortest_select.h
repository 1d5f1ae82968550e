// SELECT ... FROM MATCH SHORTEST: one shortest path between two given nodes
// (CoreDB::bfs_shortest_path: fewest edges, in their own direction),
// answered as at most one row. The search follows only edges of the
// bracket's type when one is written, stays within its depth range, and
// enters only nodes that satisfy every ALL predicate and no NONE predicate
// over the path variable: the answer is the shortest path that satisfies
// them. ANY and SINGLE predicates are tested on that one path afterwards
// (a longer path that would satisfy them is not looked for).
//
// The path's binding row binds the start variable to the start node's
// document, the end variable to the end node's (replacing the start's under
// an equal name) and the path variable to the path object
//   {"_path_keys": [slugs], "edges": [{"attrs", "from", "to", "type"}],
//    "length": edge count, "nodes": [slugs]}
// where an edge's "attrs" (its metadata members and typed attributes) is
// present only when the edge has any, and "from"/"to"/"type" are null when
// the store has no slug or type name for them.
//
// An endpoint that is not a node gives no row and one line on standard error
// naming it (the start endpoint is examined first; control characters of the
// echoed key are written as \xHH). Endpoints joined by no path give no row
// and no message.
//
// ORDER BY of these selects and of the multi-source FROM: a returned column,
// else the value the row's bindings give the key (v.f: v's member f; v: v's
// whole value); a key that names neither is refused.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "core/core_db.h"
#include "plan/graph_stmt.h"
#include "plan/plan_options.h"
#include "query/match_rows.h"
#include "query/result_set_hit.h"
#include "sql/sql_error.h"
#include "util/json.h"
#include "util/result.h"

namespace tolvane::inline query {

// The binding row of the statement's shortest path: a set of one row. None
// when an endpoint is missing (after writing its message) or no path joins
// them. The path variable is bound only when the statement names one.
std::optional<BindingRows> build_shortest_path_row(const CoreDB& db,
                                                   const ShortestSelectStmt& st);

// The select's rows, as text (compact JSON with sorted keys): none when
// build_shortest_path_row finds no path, when a path predicate fails (tested
// in order on the path variable's "_path_keys", an unbound variable giving
// an empty list) or under LIMIT 0; else one row of the RETURN items over the
// binding row. The binding row binds an end's document only when an item or
// the ORDER BY key reads its variable; a row of the path variable alone is
// written straight from the path found. Fails only on an ORDER BY key it
// cannot resolve (before anything is read or written).
sql::SqlResult<std::vector<TextHit>> execute_shortest_select(const CoreDB& db,
                                                             const ShortestSelectStmt& st,
                                                             PlanOptions opts = {});

// "v" or "v.f", as written after ORDER BY.
struct BindingOrder {
  bool ascending = true;
  // A RETURN column (an alias, or a member a v.* item may spread) ...
  std::optional<std::string> column;
  // ... or else the binding of var: its member field, or the whole value
  // when field is empty.
  std::string var, field;
};

// Resolves ORDER BY key: when it is written as one name (var_field false),
// the alias of a non-v.* item equal to the whole key; else a key whose
// variable (the text before the first dot, or the whole key) is in bound;
// else, when some item is a v.*, the key as a column; otherwise an error
// naming the key. A key written as v.f reads no alias that prints like it.
Result<BindingOrder> plan_binding_order(std::span<const MatchReturnItem> items,
                                        const std::pair<std::string, bool>& key, bool var_field,
                                        const absl::flat_hash_set<std::string>& bound);

// The sort value of a binding order on row `row` of rows (nullptr: none).
const Json* binding_order_value(const BindingOrder& order, const BindingRows& rows,
                                uint32_t row);

// Sorts rows (stably, by the value order; descending reverses it whole) by
// the column, or by keys[i] for rows[i] when the order is by binding, then
// keeps the first limit rows (when given) and wraps each as a computed Hit.
HitList finish_binding_rows(std::vector<Json> rows, std::vector<std::optional<Json>> keys,
                            const std::optional<BindingOrder>& order,
                            std::optional<uint64_t> limit);

// Writes text with bytes below 0x20 and 0x7f as \xHH (lower-case hex).
std::string escape_control_chars(std::string_view text);

}  // namespace tolvane::query
