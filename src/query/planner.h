// The planner of plain selections: decides, once and before anything runs,
// how a step list is answered (plan/select_plan.h): each Collection step's
// seed (key lookup, b-tree filter or range, several b-tree filters by member
// place, b-tree order or walk, the member list read whole, by prefix, through
// a LIKE's text index or left for the next step's index), which steps an
// index answers and which index (b-tree, GIN, GiST, spatial grid, HNSW,
// search, BM25), which filters no index serves are tested together, the
// route of each sort (b-tree order, top k, full sort), and how the rows are
// built from the selected ids (whole stored texts, an index-only GROUP BY,
// grouped rows from the documents or from typed columns, a count, aggregates
// from the b-trees, from typed columns or from the documents, the members of
// a plain projection, or the general route). It reads the steps, the indexes
// present and the sizes of the lists a seed would walk, never a document.
// The interpreter and the result sets (query/result_set.h) run the plan and
// EXPLAIN prints it.
//
// The promise of every route: it gives the rows of the plain route (a
// default SelectPlan, where each Collection step reads its member list and
// each step runs its own operator through no index), in the same order,
// except that rows whose sort keys are equal may come in another order on an
// index route (the b-tree order of a Sort, a b-tree walk, a BM25 top), and
// that the nearest vectors from an HNSW graph are approximate. Each collect
// route gives the rows of its plainer route: whole stored texts and the fast
// projection those of the general route, an index-only GROUP BY those of the
// grouped rows (with or without reading stored texts), grouped rows from
// typed columns those of the grouped rows, a count and aggregates from the
// b-trees or from typed columns those of the aggregates over the documents.
// PlanOptions::general plans the plain route with the plainest collect
// route (SelectPlan::general), for the list and for every list planned
// while it runs; the differential suites compare each selection (SELECT,
// and the rows an UPDATE or DELETE selects) with it, ties of an index order
// as sets of rows.
//
// The planner of SELECT ... FROM MATCH decides, once per statement form and
// from its shape alone (plan/match_plan.h): what the driver does with the
// executor's rows (nothing, DISTINCT alone, or DISTINCT, ordering and LIMIT
// over the rows of the statement without them), which executor answers (the
// WITH-stage executor or the pattern executor), whether the conditions on
// the start are tested on the starts first, the short-cut (one WITH stage's
// counts, the COUNT(*) path, streaming edge aggregates, grouped counts, the
// distinct count) or the general path, and how the general path walks
// (conditions tested during the walks, hops merged, a single step walked
// alone, LIMIT stopping the walks) and makes its rows (a count, fast
// grouping, rows of plain members from the walks, binding rows).
//
// A shortest-path statement's plan says which path predicates the search
// itself keeps (ALL and NONE, which every node of a path that keeps them
// keeps), whether the row is the path alone, written from the walk, and
// which endpoint documents its row binds; several FROM, whether a LIMIT
// stops the join. Each source's rows are narrowed by the conditions on
// names that source alone binds before the join (the rows the join keeps
// are the same, in the same order).
//
// The promise of every MATCH route: the statement's rows (after the
// driver's DISTINCT, ordering and LIMIT) are those of the general route
// (PlanOptions::general: no short-cut and no narrowing of the starts; the
// walks make every path, conditions on nodes tested on the paths made, no
// hop merged, no single step walked alone, no LIMIT stopping them; the rows
// made from the paths, no fast grouping; a DISTINCT made by the driver over
// the rows of the statement without it), in the same order. The one
// difference on the way: an executor asked for distinct rows may leave out
// rows that repeat an earlier one (merged hops), which the driver's
// DISTINCT drops anyway. The walk from a destination named by `_key` (the
// reverse anchor) gives the paths the enumeration gives, in another order,
// and is taken on both routes. A shortest path's general route writes its
// row from the binding row of both endpoints; several FROM, on the general
// route, tests every condition on the joined rows and forms every row of
// the join. Both routes of a shortest path keep the ALL and NONE predicates
// in the search, which asks for the shortest path of nodes that keep them.
// The route's work counts against the same budget: the general route,
// doing more work, may be refused where another route answers. The
// differential suites run each statement both ways.
//
// Nested step lists (set operations), the index-dependent steps inside a NOT
// or OR, and the list without its Skip and Take that grouped and aggregate
// rows select from are planned as fresh lists when they run (interpreter.h,
// query/result_set_group.h).
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include <string_view>

#include "core/core_fwd.h"
#include "plan/graph_stmt.h"
#include "plan/match_plan.h"
#include "plan/plan_options.h"
#include "plan/select_plan.h"
#include "plan/step.h"
#include "util/result.h"
#include "query/match_filters.h"
#include "query/match_finalize.h"
#include "query/match_project.h"

namespace tolvane::inline query {

// The plan of a step list run from no rows, and of the rows of its result;
// under PlanOptions::general the plain route (SelectPlan::general).
SelectPlan plan_select(const CoreDB& db, const StepList& steps, PlanOptions opts = {});

// The plan of one step run alone on rows it is given, in the collection
// context `collection`: no seed, and no look-ahead beyond the step.
SelectPlan plan_step_alone(const CoreDB& db, const Step& step,
                           std::optional<uint64_t> collection, PlanOptions opts = {});

// A MATCH plan with what the general path reads of the places of the
// statement it was made for: its variables' positions and the plan of rows
// of plain members.
struct PlannedMatch {
  MatchPlan plan;
  MatchVarIndex var_index;
  std::optional<MemberRowPlan> member_rows;
};

// The plan of a statement as written; text_rows: the caller takes the rows
// as their compact text. Made once per statement form, options and value
// of what it reads of the statement's parameters (whether the LIMIT is 0,
// the depth classes of hops whose depths parameters give), and kept with
// the statement (MatchAggStmt::exec_memo).
const PlannedMatch& plan_match(const MatchAggStmt& st, PlanOptions opts, bool text_rows);

// The plan of the executor alone running `st` as it stands, nothing asked
// of its rows (MatchFinish::Plain, no text); made afresh.
PlannedMatch plan_match_executor(const MatchAggStmt& st, PlanOptions opts);

// The statement the executor runs under MatchFinish::Reorder, into `out`:
// the statement without its DISTINCT, ORDER BY, score order and LIMIT,
// with the hidden order column added where the ORDER BY key needs one; and
// the column the rows are then ordered by (none without ORDER BY), or the
// error that refuses the key.
Result<std::optional<OrderColumn>> reorder_run(const MatchAggStmt& stmt, MatchAggStmt& out);

// The reverse anchor of a pattern and its conditions: the first condition
// `v._key = 'text'` on the destination v of a pattern of one forward hop of
// at most one edge into a labelled collection (a hop without a label is
// enumerated: a stored `_key` of any collection may meet it).
std::optional<size_t> reverse_anchor(std::span<const HopSpec> hops, std::span<const Cond> conds);

// The plans of the other graph forms, from their shape.
ShortestPlan plan_shortest(const ShortestSelectStmt& st, PlanOptions opts = {});
MultiFromPlan plan_multi_from(const MultiFromStmt& st, PlanOptions opts = {});

// Columns whose names begin with "__" are hidden: DISTINCT leaves them out
// of the comparison, and a statement that returns one never takes its rows
// as text.
bool is_hidden_column(std::string_view name);
bool has_hidden_alias(const MatchAggStmt& st);

}  // namespace tolvane::query
