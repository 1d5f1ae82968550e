// SELECT ... FROM source, source, ...: every source becomes a list of
// binding rows, the lists are joined as a cross product (the first source
// varying slowest), the WHERE conditions filter the joined rows and the
// RETURN items project each one; ORDER BY and LIMIT come last. When the
// items hold an aggregate, the joined rows left by WHERE are one group
// instead, as in a MATCH or plain SELECT without GROUP BY: one row (over no
// rows too, the items over an empty group, eval_group), then ORDER BY and
// LIMIT; such a join is never stopped early.
//
// Sources:
//  - a collection with its alias: one row {alias: document} per member
//    whose document can be read, in member order;
//  - a MATCH pattern: one row per path, as the MATCH select walks it (start
//    order, adjacency order, depth by depth, labels enforced); its property
//    maps filter its paths; an edge variable carries the walked edge's
//    attributes when the statement reads a field of it other than "_depth"
//    and "_path_keys";
//  - a MATCH SHORTEST pattern: its one binding row, or none.
// A name bound by two sources holds the later source's value.
//
// A condition on a name that one source alone binds is tested on that
// source's rows before the join. The join is never held whole: rows are
// formed one at a time in join order, each tested against the conditions
// left at once, and without ORDER BY the join stops when LIMIT rows are
// kept. Every source row, joined row and kept row is charged to the query's
// MatchBudget; past it the query fails: with the walk error while a MATCH
// source is walked, else with "FROM sources too large to join: more than
// {limit} rows formed; ...". Unless a LIMIT without ORDER BY may stop it, a
// join whose product (after the filtered sources) is past the budget is
// refused with that error before its first row is formed.
#pragma once
#include <vector>

#include "core/core_db.h"
#include "plan/graph_stmt.h"
#include "plan/plan_options.h"
#include "query/match_budget.h"
#include "query/match_rows.h"
#include "query/result_set_hit.h"
#include "sql/sql_error.h"

namespace tolvane::inline query {

sql::SqlResult<HitList> execute_multi_from(const CoreDB& db, MultiFromStmt st);
// The same with the caller's budget (tests pass a small limit) and planner
// options.
sql::SqlResult<HitList> execute_multi_from(const CoreDB& db, MultiFromStmt st,
                                           MatchBudget& budget, PlanOptions opts = {});

// The cross product of the row sets as one set (rows point into the
// inputs' values, so the inputs must outlive it): its layout binds every
// name of every input; a row takes, under each name, the value of the last
// input whose row binds it. Each row is charged to budget; past it, the
// join error above.
Result<BindingRows> cartesian_product(const std::vector<BindingRows>& sets, MatchBudget& budget);

}  // namespace tolvane::query
