// The strategies of the MATCH executor and what they exchange.
//
// execute_match_agg_inner answers one SELECT ... FROM MATCH statement
// without its driver work (DISTINCT, ordering, LIMIT when the driver cuts).
// It hands a statement with WITH stages or without hops to the WITH-stage
// executor; otherwise it resolves the start and tries, in order, the
// COUNT(*) path, streaming edge aggregation, the grouped count and the
// distinct count strategies, each of which answers only when its entry test passes and then
// gives exactly the rows, in the order, the general path gives; the general
// path (with its fast grouping) answers everything else.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "plan/graph_stmt.h"
#include "query/match_budget.h"
#include "query/result_set_hit.h"
#include "util/json.h"
#include "util/result.h"

namespace tolvane::inline query {

struct MatchExecOptions {
  // Every short-cut off (COUNT(*) path, streaming, grouped counts, fast
  // grouping): the general path answers. Reachable from C++ only, for the
  // differential tests.
  bool force_general = false;
  // Fill MatchRows::row_nodes: per row, the node bound to row_node_var in
  // the row's first path (absent name: the last hop's destination; the start
  // node in a pattern without hops); 0 for an aggregate row over no path.
  bool want_row_nodes = false;
  std::optional<std::string> row_node_var;
  // The caller keeps only the first of equal rows: the executor may leave
  // out rows that repeat an earlier one.
  bool distinct_rows = false;
  // The caller takes the rows as their compact text: a route that can write
  // a row's text straight from its values does so (MatchRows::texts).
  bool text_rows = false;
};

struct MatchRows {
  std::vector<Json> rows;           // row objects keyed by output column
  std::vector<uint64_t> row_nodes;  // parallel to rows when asked for, else empty
  // Under MatchExecOptions::text_rows, a route may give its rows as
  // computed rows holding the compact text of each row object (Json::dump)
  // in place of rows.
  std::vector<TextHit> texts;
  bool text = false;  // the rows are in texts
};

// A short-cut's answer: none when its entry test fails (the next strategy
// runs), else the rows or the error that ended the query.
using MatchShortcut = std::optional<Result<std::vector<Json>>>;

// Conditions on the start variable decide only which starts walk: tests
// them on the starts (keeping their order) and drops them from the
// statement, so that the short-cuts, which take no condition on the start,
// can answer it. The executor does this before it tries the short-cuts.
// Nothing changes when one of them is not a literal, or a hop rebinds the
// start's name.
void narrow_starts(const CoreDB& db, MatchAggStmt& st, std::vector<uint64_t>& starts);

// Every short-cut gives an item of a constant kind (a literal, NOW()) its
// one value (constant_item_value) in each row.
//
// The COUNT(*) path: no GROUP BY, every item COUNT(*) or a constant, no
// function filters, no edge metadata read. One row (none under LIMIT 0).
MatchShortcut try_count_star_path(const CoreDB& db, const MatchAggStmt& st,
                                  std::span<const uint64_t> starts, MatchBudget& budget);
// One row of aggregates over the edges of a single hop whose every walk
// takes one edge (no range from 0), without enumerating paths.
MatchShortcut try_stream_edge_agg(const CoreDB& db, const MatchAggStmt& st,
                                  std::span<const uint64_t> starts, MatchBudget& budget);
// GROUP BY counts: start grouping, destination-only form, node-tuple form
// (per tuple of the grouped members' values where columns give them).
MatchShortcut try_grouped_count(const CoreDB& db, const MatchAggStmt& st,
                                std::span<const uint64_t> starts, MatchBudget& budget);

// One row of COUNT(*), constants and COUNT(DISTINCT) of members of the last hop's
// node, without GROUP BY, conditions only on that node (literals): over the
// distinct destinations that pass them.
MatchShortcut try_distinct_count(const CoreDB& db, const MatchAggStmt& st,
                                 std::span<const uint64_t> starts, MatchBudget& budget);

// One WITH stage carrying the first pattern's last node and its walk count
// (WITH b AS x, COUNT(*) AS k), walked from x and grouped by members of its
// last node with COUNT(*), NOW() and SUM, AVG, MIN or MAX of k: counted per
// carried node and destination without rows. No conditions, edge
// variables, ORDER BY or DISTINCT.
MatchShortcut try_with_count(const CoreDB& db, const MatchAggStmt& st, MatchBudget& budget);

// WITH stages, and every statement without hops.
Result<MatchRows> execute_match_agg_with_stages(const CoreDB& db, const MatchAggStmt& st,
                                                const MatchExecOptions& opts, MatchBudget& budget);

// The executor the driver wraps (see above).
Result<MatchRows> execute_match_agg_inner(const CoreDB& db, const MatchAggStmt& st,
                                          const MatchExecOptions& opts, MatchBudget& budget);

}  // namespace tolvane::query
