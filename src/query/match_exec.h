// The driver of SELECT ... FROM MATCH.
//
// The planner (plan_match, query/planner.h) chooses the route once per
// statement form, the executor (execute_match_agg_inner,
// query/match_strategy.h) answers the statement by it, and the driver does
// what the plan leaves to the finished rows as a whole:
// SELECT DISTINCT (the first row of each distinct row object, columns whose
// names begin with "__" left out of the comparison), ordering by a score
// function (the score of the node each row is bound to; NaN last both ways;
// stable) or by an ORDER BY key (a returned column, or v.f through the
// hidden column "__order_key__"; the one value order, stable, descending
// reversing it whole), LIMIT, and removing hidden columns. A statement that
// needs none of this keeps the executor's own LIMIT handling (which may stop
// the enumeration early).
//
// Every walk, walked node and binding row is charged to one budget per
// query; past it the statement fails with the budget's message.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "plan/graph_stmt.h"
#include "query/match_budget.h"
#include "query/match_strategy.h"
#include "query/result_set_hit.h"
#include "sql/sql_error.h"

namespace tolvane::inline query {

// The finished rows of one statement (computed hits: empty slug, id 0, a
// row object keyed by the RETURN aliases), or the SQL error that refused it.
sql::SqlResult<HitList> execute_match_agg(const CoreDB& db, const MatchAggStmt& stmt);
// The same with the caller's budget (tests pass a small limit).
sql::SqlResult<HitList> execute_match_agg(const CoreDB& db, const MatchAggStmt& stmt,
                                          MatchBudget& budget);
// The same with planner options (PlanOptions::general: every short-cut off).
sql::SqlResult<HitList> execute_match_agg(const CoreDB& db, const MatchAggStmt& stmt,
                                          MatchBudget& budget, PlanOptions opts);

// The rows of execute_match_agg as their payload texts (each row object's
// Json::dump), written straight from the values where the route allows,
// in one buffer.
sql::SqlResult<TextRows> execute_match_agg_text(const CoreDB& db, const MatchAggStmt& stmt);
// The same with the caller's budget.
sql::SqlResult<TextRows> execute_match_agg_text(const CoreDB& db, const MatchAggStmt& stmt,
                                                MatchBudget& budget);

// A UNION of selects: each arm through execute_match_agg, then the first
// row of every distinct row object (by its compact JSON), in arm order.
sql::SqlResult<HitList> execute_match_agg_union(const CoreDB& db,
                                                const std::vector<MatchAggStmt>& arms);

}  // namespace tolvane::query
