// The strategies of the MATCH executor and what they exchange.
//
// execute_match_agg_inner answers one SELECT ... FROM MATCH statement
// without its driver work (DISTINCT, ordering, LIMIT when the driver cuts),
// by the route its plan names (query/planner.h): the WITH-stage executor
// (with one stage's counts as its short-cut), or the pattern executor, which
// resolves the start, narrows the starts when the plan says so, and runs the
// plan's short-cut (the COUNT(*) path, streaming edge aggregation, the
// grouped count, the distinct count) or the general path (with its fast
// grouping). Each short-cut gives exactly the rows, in the order, the
// general path gives.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "plan/graph_stmt.h"
#include "query/match_budget.h"
#include "query/planner.h"
#include "query/result_set_hit.h"
#include "util/json.h"
#include "util/result.h"

namespace tolvane::inline query {

// What the caller asks of the executor's rows beyond the statement.
struct MatchExecOptions {
  // Fill MatchRows::row_nodes: per row, the node bound to row_node_var in
  // the row's first path (absent name: the last hop's destination; the start
  // node in a pattern without hops); 0 for an aggregate row over no path.
  bool want_row_nodes = false;
  std::optional<std::string> row_node_var;
};

struct MatchRows {
  std::vector<Json> rows;           // row objects keyed by output column
  std::vector<uint64_t> row_nodes;  // parallel to rows when asked for, else empty
  // Under MatchPlan::text_rows, a route may give its rows as
  // computed rows holding the compact text of each row object (Json::dump)
  // in place of rows.
  TextRows texts;
  bool text = false;  // the rows are in texts
  // No row repeats an earlier one (a route asked for distinct rows
  // (MatchPlan::distinct_rows) has left the repeats out).
  bool distinct = false;
};

// A short-cut's rows, or the error that ended the query.
using ShortcutRows = Result<std::vector<Json>>;

// Conditions on the start variable decide only which starts walk: tests
// them on the starts (keeping their order) and drops them from the
// statement, so that the short-cuts, which take no condition on the start,
// can answer it. Run when the plan says (MatchPlan::narrow_starts).
void narrow_starts(const CoreDB& db, MatchAggStmt& st, std::vector<uint64_t>& starts);

// Every short-cut gives an item of a constant kind (a literal, NOW()) its
// one value (constant_item_value) in each row. Each runs only on the
// statements the planner gives it (query/planner_match.cc states which).
//
// The COUNT(*) path: every item COUNT(*) or a constant. One row (none under
// LIMIT 0).
ShortcutRows count_star_path(const CoreDB& db, const MatchAggStmt& st,
                             std::span<const uint64_t> starts, MatchBudget& budget);
// The same row as its compact text (Json::dump), for a caller that takes
// rows as text.
Result<TextRows> count_star_texts(const CoreDB& db, const MatchAggStmt& st,
                                  std::span<const uint64_t> starts, MatchBudget& budget);
// One row of aggregates over the edges of a single hop whose every walk
// takes one edge, without enumerating paths.
ShortcutRows stream_edge_agg(const CoreDB& db, const MatchAggStmt& st,
                             std::span<const uint64_t> starts, MatchBudget& budget);
// GROUP BY counts in the plan's form (GroupedCountForm); anchor: the plan's
// reverse anchor (MatchPlan::anchor), whose paths stand for the walks.
ShortcutRows grouped_count(const CoreDB& db, const MatchAggStmt& st, GroupedCountForm form,
                           std::optional<size_t> anchor, std::span<const uint64_t> starts,
                           MatchBudget& budget);
// One row of COUNT(*), constants and COUNT(DISTINCT) of members of the last
// hop's node: over the distinct destinations that pass the conditions.
ShortcutRows distinct_count(const CoreDB& db, const MatchAggStmt& st,
                            std::span<const uint64_t> starts, MatchBudget& budget);

// One WITH stage carrying the first pattern's last node and its walk count
// (WITH b AS x, COUNT(*) AS k), walked from x and grouped by members of its
// last node with COUNT(*), NOW() and SUM, AVG, MIN or MAX of k: counted per
// carried node and destination without rows.
ShortcutRows with_count(const CoreDB& db, const MatchAggStmt& st, MatchBudget& budget);

// WITH stages, and every statement without hops.
Result<MatchRows> execute_match_agg_with_stages(const CoreDB& db, const MatchAggStmt& st,
                                                const MatchPlan& plan,
                                                const MatchExecOptions& opts, MatchBudget& budget);

// The executor the driver wraps (see above): `st` is the statement the plan
// was made for the executor (MatchFinish says which).
Result<MatchRows> execute_match_agg_inner(const CoreDB& db, const MatchAggStmt& st,
                                          const PlannedMatch& planned,
                                          const MatchExecOptions& opts, MatchBudget& budget);

}  // namespace tolvane::query
