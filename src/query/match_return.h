// RETURN items of a graph MATCH query evaluated over groups of binding rows,
// the aggregate arithmetic (MathExpr) with its three leaf sources (a binding
// row, one edge's numbers, a raw path with a payload lookup), and the
// questions the executor asks of items before it picks a route.
//
// Values: counts, ages and NOW() are integers; averages and path aggregates
// are floats even when whole (3.0), and null when not finite. SUM, MIN and
// MAX of one field keep the numbers' stored form (NumberFold: a sum of
// integers that fits is an integer, a minimum or maximum is the number as
// stored) and skip the rows where the field holds no number, as AVG does;
// over arithmetic they take every row's value as a float. In the arithmetic
// a missing or non-number operand counts as 0.0 and a division by zero
// gives 0.0.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include "plan/graph_stmt.h"
#include "query/match_rows.h"
#include "query/match_var_index.h"
#include "scalar/number_fold.h"
#include "util/json.h"

namespace tolvane::inline query {

// The value of one RETURN item over a group of rows (possibly empty). now:
// whole seconds since the epoch, read once per query (NOW(), AGE_*). Over
// no rows an aggregate gives its empty value and any other item the value
// it has without a row (a literal its value, CASE its ELSE value, the rest
// null): the one rule of the aggregate row over no rows on every route.
//   Field        first row: v.f (field "*": the whole value of v); null when none
//   Node (v.*)   first row: the whole value of v; null when none
//   CountDistinct  distinct present non-null values of v.f (field "*": the
//                whole values bound to v) in the value order (append_
//                distinct_key: "1" and 1 are two values, 1 and 1.0 one);
//                integer
//   Sum          the sum of the rows' operands (agg_operand), 0 over none
//   CountStar    the row count
//   Count        the rows where v.f is present and not null
//   Avg/Min/Max  over the rows' operands; null over none; NaN values
//                skipped by Min and Max
//   PATH_*       over the numbers of the array at v.f of the first row
//   Case         first row; the ELSE value over an empty group
//   AGE_DAYS/AGE_HOURS  (now - v.f as epoch seconds) / unit, toward zero
//   NOW(), Literal  constant_item_value
//   JSON_ARRAY_LENGTH  first row: length of the array at v.f, else null
Json eval_group(const Item& item, const BindingRows& rows, RowIds group, int64_t now);

// The value of an item of a constant kind (is_constant_item) on every row
// and over no rows: the literal as written, NOW() as match_now_item(now).
Json constant_item_value(const Item& item, int64_t now);

// Whether the items are COUNT(*) (one at least) and constants alone, so that
// a count of rows answers them.
bool only_counts(std::span<const MatchReturnItem> items);
// The row of such items: each COUNT(*) holds count, each constant its value.
Json count_row(std::span<const MatchReturnItem> items, uint64_t count, int64_t now);

// The distinct-value text of COUNT(DISTINCT ...), shared by every route
// that counts distinct values: the key of the value order, so that values
// the order calls equal (1 and 1.0) count once. Null is never counted.
void append_distinct_key(std::string& out, const Json& v);

// The number an aggregate (SUM, AVG, MIN, MAX) takes from one row: for an
// expression that is one field, that member when it is a number, in its
// stored form (none otherwise: the row adds nothing); for arithmetic, its
// value as a double. leaf(e) gives a Field leaf's value (nullptr: none).
template <class Leaf>
std::optional<ExactNumber> agg_operand(const MathExpr& e, const Leaf& leaf);

// The value of a SUM, AVG, MIN or MAX item over the numbers folded.
Json fold_result(AggKind kind, const NumberFold& fold);

// fold_result over the numbers operand(r) gives for the rows r of a group
// (none: the row adds nothing).
template <class Operand>
Json fold_group(AggKind kind, RowIds group, const Operand& operand) {
  NumberFold fold;
  for (uint32_t r : group) {
    if (auto x = operand(r)) fold.add(*x);
  }
  return fold_result(kind, fold);
}

// The expression over one binding row.
double eval_math(const MathExpr& e, const BindingRows& rows, uint32_t row);

// The expression with every Field leaf of edge_var taking the first value
// whose name is its field (none: 0.0), and leaves of other variables 0.0.
double eval_edge_math(const MathExpr& e, std::string_view edge_var,
                      std::span<const std::pair<std::string, double>> values);

// Where a Field leaf finds its node on a raw path: the hop position of each
// destination variable, and the node payloads read for the query.
struct PathMathContext {
  const MatchVarIndex& hop_index;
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

template <class Leaf>
std::optional<ExactNumber> agg_operand(const MathExpr& e, const Leaf& leaf) {
  if (e.kind == MathKind::Field) {
    const Json* v = leaf(e);
    if (v && v->is_number()) return ExactNumber::of(*v);
    return std::nullopt;
  }
  return ExactNumber::of_double(eval_math_tree(e, [&](const MathExpr& l) {
    const Json* v = leaf(l);
    return v && v->is_number() ? v->number() : 0.0;
  }));
}

// agg_operand over one binding row, and over a raw path's hop nodes (the
// leaves read as eval_math reads them).
std::optional<ExactNumber> agg_operand(const MathExpr& e, const BindingRows& rows, uint32_t row);
std::optional<ExactNumber> agg_operand(const MathExpr& e, std::span<const uint64_t> nodes,
                                       const PathMathContext& ctx);

// Appends (var, field) of every Field leaf, depth first, left before right.
void collect_fields(const MathExpr& e, std::vector<std::pair<std::string, std::string>>& out);
bool references_var(const MathExpr& e, std::string_view name);
// Whether the item names the variable (SUM/AVG/MIN/MAX through their
// expression, CASE through its branch conditions; COUNT(*), NOW() and
// Literal never).
bool references_var(const Item& item, std::string_view name);
// Whether some leaf reads a field other than "_depth" and "_path_keys" of
// one of the edge variables.
bool math_refs_edge_field(const MathExpr& e, std::span<const std::string> edge_vars);
// Whether the item reads one of the edge variables beyond "_depth" and
// "_path_keys", so the walked edges' attributes must be loaded.
bool item_reads_edge_attrs(const Item& item, std::span<const std::string> edge_vars);

// The top-level members that the items and group entries read from the
// nodes and edges bound to their variables, sorted, each once; none when
// one of them reads a whole bound value (v, v.*, COUNT(DISTINCT v)), so
// that rows must bind whole payloads. Rows that bind objects of these
// members alone give every item and group key the value it would read
// from the whole payload.
std::optional<std::vector<std::string>> members_read(
    std::span<const MatchReturnItem> items,
    const std::optional<std::vector<std::pair<std::string, std::string>>>& group_by);

// The clock of a MATCH query: whole seconds since the epoch by the system
// clock (0 before it), read once per query (AGE_DAYS, AGE_HOURS, NOW()).
int64_t match_now_seconds();
// The value of NOW() as a RETURN item, on every path: the query's clock
// reading as RFC 3339 text ("2024-05-17T10:11:12+00:00"), as NOW() is in
// a SELECT list.
Json match_now_item(int64_t now);

// Whether the statement reads an edge variable of a variable-length hop
// (RETURN, WHERE, GROUP BY or ORDER BY), so the enumeration must record the
// nodes walked inside such hops.
bool stmt_needs_var_path(const MatchAggStmt& stmt);

}  // namespace tolvane::query
