// The WITH-stage executor of SELECT ... FROM MATCH, which also answers every
// statement whose first pattern has no hop.
//
// It works on binding rows. The first pattern is walked with the shared
// enumeration (its conditions and function filters narrow the raw paths);
// then every stage projects the rows through its output items (grouping
// when an item is an aggregate), walks its own pattern once per projected
// row and keeps the walks on which the stage's conditions hold; the RETURN
// list is evaluated over what is left.
//
// A cell remembers the node its value was bound from, so a stage that starts
// at a WITH column starts at that node (WITH b, WITH b AS x, and the first
// row's value of a grouped plain item carry it). Stage patterns honour
// direction, depth range, labels and edge variables like the first pattern;
// conditions name the start variable, a hop variable or a column of the WITH
// row, and compare with a literal or a column of the WITH row. A stage whose
// pattern binds nothing (a fixed start without a variable, no hop) keeps its
// projected rows, tested only by its conditions on their columns.
//
// Values: arithmetic gives floats (null when not finite); a missing or
// non-number operand counts as 0.0, a division by zero gives 0.0. Group keys
// group numbers by exact value (1 and 1.0 are one group, printed 1).
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "core/core_db.h"
#include "plan/graph_stmt.h"
#include "query/match_budget.h"
#include "query/match_rows.h"
#include "query/match_strategy.h"
#include "util/json.h"
#include "util/result.h"

namespace tolvane::inline query {

// Binding rows of the WITH executor with what the bare values do not say.
struct WithRows {
  BindingRows rows;
  // Per cell (row-major, the layout's width per row): the node the value is
  // that node's payload of; 0 for a computed value or an empty cell.
  std::vector<uint64_t> nodes;
  // Per row: the node its first path bound to the row-node variable (see
  // MatchExecOptions::row_node_var); 0 when none.
  std::vector<uint64_t> origin;

  uint64_t node(uint32_t row, size_t slot) const {
    return nodes[size_t(row) * rows.layout().width() + slot];
  }
};

// WITH arithmetic over one row as a number: a leaf v.f is the member f of
// the object bound to v (none otherwise, no fall-back to the whole value), a
// bare name (field "*") the whole value of that column; a leaf that is no
// JSON number counts as 0.0; Div evaluates its right side first and gives
// 0.0 for a zero divisor.
double eval_with_number(const MathExpr& e, const BindingRows& rows, uint32_t row);

// One WITH output over a group of rows: a Field the first row's value (null
// over none), Math the first row's value as a float (null when not finite),
// COUNT(*) the row count; SUM, AVG, MIN and MAX fold the rows' numbers
// (NumberFold: a lone v.f or column keeps each number's stored form and
// skips rows without a number, arithmetic is a float per row).
Json eval_with_out_over_group(const Item& item, const BindingRows& rows, RowIds group);

// One RETURN item over a group of rows after WITH stages. v.f reads the
// member f of an object bound to v (null when it lacks f), the whole value
// when v is bound to something that is no object; SUM, AVG, MIN and MAX
// fold agg_operand over the leaves eval_math_on_with_row reads; everything
// else is eval_group.
Json eval_return_over_with_rows(const Item& item, const BindingRows& rows, RowIds group,
                                int64_t now);

// An aggregate's arithmetic over one row: a leaf v.f is the member f when v
// is bound to an object, the value of v when that is a number (a WITH
// column of numbers); v.* the value of v when a number; else 0.0.
double eval_math_on_with_row(const MathExpr& e, const BindingRows& rows, uint32_t row);

// The rows projected through a stage's outputs: one row per input row when
// every output is plain, else one row per group of equal plain values (in
// order of first appearance), aggregates over each group; only aggregates:
// one row, also over no input. Values are not copied where the input holds
// them; `in` must outlive the result. Each row is charged to the budget.
Result<WithRows> project_with_stage(const WithRows& in, std::span<const MatchReturnItem> outputs,
                                    MatchBudget& budget);

}  // namespace tolvane::query
