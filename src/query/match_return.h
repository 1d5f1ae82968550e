// RETURN items of a graph MATCH query evaluated over groups of binding rows,
// the aggregate arithmetic (MathExpr) with its three leaf sources (a binding
// row, one edge's numbers, a raw path with a payload lookup), and the
// questions the executor asks of items before it picks a route.
//
// Values: counts, ages and NOW() are integers; sums, averages, minima,
// maxima and path aggregates are floats even when whole (3.0), and null when
// not finite. In the arithmetic a missing or non-number operand counts as
// 0.0 and a division by zero gives 0.0.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include "query/match_rows.h"
#include "sql/match_clauses.h"
#include "sql/match_parse.h"
#include "util/json.h"

namespace tolvane::inline query {

// The value of one RETURN item over a group of rows (possibly empty). now:
// whole seconds since the epoch, read once per query (NOW(), AGE_*).
//   Field        first row: v.f (field "*": the whole value of v); null when none
//   Node (v.*)   first row: the whole value of v; null when none
//   CountDistinct  distinct present values of v.f (field "*": the whole
//                values bound to v) by their compact JSON text (append_
//                distinct_key: "1", 1 and 1.0 are three values, null one);
//                integer
//   Sum          sum of the expression over the rows, 0.0 over none
//   CountStar    the row count
//   Avg/Min/Max  null over none; NaN values skipped by Min and Max
//   Path*        over the numbers of the array at v.f of the first row
//   Case         first row; the ELSE value over an empty group
//   AgeDays/AgeHours  (now - v.f as epoch seconds) / unit, toward zero
//   Now          now
//   JsonArrayLength  first row: length of the array at v.f, else null
Json eval_group(const MatchAggReturn& item, const BindingRows& rows, RowIds group, int64_t now);

// The distinct-value text of COUNT(DISTINCT ...), shared by every route
// that counts distinct values.
void append_distinct_key(std::string& out, const Json& v);

// The expression over one binding row.
double eval_math(const MathExpr& e, const BindingRows& rows, uint32_t row);

// The expression with every Field leaf of edge_var taking the first value
// whose name is its field (none: 0.0), and leaves of other variables 0.0.
double eval_edge_math(const MathExpr& e, std::string_view edge_var,
                      std::span<const std::pair<std::string, double>> values);

// Where a Field leaf finds its node on a raw path: the hop position of each
// destination variable, and the node payloads read for the query.
struct PathMathContext {
  const absl::flat_hash_map<std::string, size_t>& hop_index;
  absl::FunctionRef<const Json*(uint64_t)> payload;  // nullptr: not read
};

// The expression over a raw path's hop nodes: a leaf v.f reads the member f
// of the payload of the node at v's hop position; a variable that is no hop
// destination, a missing payload or member, or a non-number gives 0.0.
double eval_math(const MathExpr& e, std::span<const uint64_t> nodes, const PathMathContext& ctx);

// The expression with each Field leaf valued by leaf(e); a division by
// zero gives 0.0.
template <class Leaf>
double eval_math_tree(const MathExpr& e, const Leaf& leaf) {
  switch (e.kind) {
    case MathKind::Field: return leaf(e);
    case MathKind::Num: return e.num;
    case MathKind::Mul: return eval_math_tree(e.args[0], leaf) * eval_math_tree(e.args[1], leaf);
    case MathKind::Add: return eval_math_tree(e.args[0], leaf) + eval_math_tree(e.args[1], leaf);
    case MathKind::Sub: return eval_math_tree(e.args[0], leaf) - eval_math_tree(e.args[1], leaf);
    case MathKind::Div: {
      const double r = eval_math_tree(e.args[1], leaf);
      if (r == 0.0) return 0.0;
      return eval_math_tree(e.args[0], leaf) / r;
    }
  }
  return 0.0;
}

// Appends (var, field) of every Field leaf, depth first, left before right.
void collect_fields(const MathExpr& e, std::vector<std::pair<std::string, std::string>>& out);
bool references_var(const MathExpr& e, std::string_view name);
// Whether the item names the variable (Sum/Avg/Min/Max through their
// expression, Case through its branch conditions; CountStar and Now never).
bool references_var(const MatchAggReturn& item, std::string_view name);
// Whether some leaf reads a field other than "_depth" and "_path_keys" of
// one of the edge variables.
bool math_refs_edge_field(const MathExpr& e, std::span<const std::string> edge_vars);
// Whether the item reads one of the edge variables beyond "_depth" and
// "_path_keys", so the walked edges' attributes must be loaded.
bool item_reads_edge_attrs(const MatchAggReturn& item, std::span<const std::string> edge_vars);

// The top-level members that the items and group entries read from the
// nodes and edges bound to their variables, sorted, each once; none when
// one of them reads a whole bound value (v, v.*, COUNT(DISTINCT v)), so
// that rows must bind whole payloads. Rows that bind objects of these
// members alone give every item and group key the value it would read
// from the whole payload.
std::optional<std::vector<std::string>> members_read(
    std::span<const MatchReturnItem> items,
    const std::optional<std::vector<std::pair<std::string, std::string>>>& group_by);

// The value of NOW() in a MATCH RETURN: whole seconds since the epoch by
// the system clock (0 before it).
int64_t match_now_seconds();

// Whether the statement reads an edge variable of a variable-length hop
// (RETURN, WHERE, GROUP BY or ORDER BY), so the enumeration must record the
// nodes walked inside such hops.
bool stmt_needs_var_path(const MatchAggStmt& stmt);

}  // namespace tolvane::query
