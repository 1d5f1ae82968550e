// MatchPlan: how a SELECT ... FROM MATCH statement is answered, chosen once
// from the statement's shape before anything runs. The planner
// (query/planner.h) makes it, the driver (query/match_exec.h) and the
// executors (query/match_strategy.h) run it. A plain record: positions index
// the condition list of the statement the executor runs (the statement as
// written, or without the driver's work, and without the conditions that
// narrowing the starts takes), and a default MatchPlan is the general path
// of the statement as written, with no short-cut.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::inline plan {

// What the driver does with the executor's rows.
enum class MatchFinish : uint8_t {
  // The executor's rows as they come, its own LIMIT included.
  Plain,
  // SELECT DISTINCT alone, over rows no aggregate or grouping makes: the
  // executor runs the statement as it stands, the driver keeps the first of
  // equal rows.
  DistinctOnly,
  // The executor runs the statement without its DISTINCT, ORDER BY, score
  // order and LIMIT; the driver keeps the first of equal rows, orders them
  // (by the score of each row's node, or by the ORDER BY key) and cuts.
  Reorder,
};

// Which executor answers the statement.
enum class MatchExecutor : uint8_t {
  // The WITH-stage executor: WITH stages, and every pattern without hops.
  Stages,
  // The pattern executor: a short-cut, or the general path.
  Pattern,
};

// The short-cut that answers the statement in place of the general path.
enum class MatchShortcut : uint8_t {
  None,
  // One WITH stage carrying the first pattern's last node and its walk
  // count, counted per carried node and destination without rows.
  WithCount,
  // No GROUP BY, every item COUNT(*) or a constant: the paths counted.
  CountStar,
  // One row of aggregates over the edges of one single-step hop.
  StreamEdgeAgg,
  // GROUP BY counts per start, per destination or per tuple of nodes.
  GroupedCount,
  // COUNT(DISTINCT) of members of the last hop's node, over the distinct
  // destinations.
  DistinctCount,
};

// How the grouped count counts its walks, by what GROUP BY names.
enum class GroupedCountForm : uint8_t {
  // Members of the last hop's node, every condition on it, no edge
  // variable: counts per destination.
  Destination,
  // Members of the start, no condition, every hop of one length: the walks
  // counted start by start without being made.
  StartFixedDepth,
  // Members of the start, no condition: walks counted per start.
  StartWalks,
  // Members of hop destinations, no condition: walks counted per tuple of
  // the grouped nodes (or of their members' value classes, where ready).
  TupleWalks,
  // With conditions: the paths they keep, counted per start or per tuple.
  StartPaths,
  TuplePaths,
};

// How the general path walks the pattern and makes its rows.
struct MatchPathPlan {
  // Walks record every node inside variable-length hops (a path function
  // reads them).
  bool needs_var_path = false;
  // Some item is an aggregate.
  bool has_aggregate = false;
  // Rows read edge metadata (an edge member other than the path fields).
  bool need_edge_meta = false;
  // Some item, condition or group entry names an edge variable: the walks
  // keep their keys.
  bool edge_used = false;
  // Positions in the condition list of those tested on binding rows (on
  // edge variables); the others are tested on the paths.
  std::vector<size_t> edge_conds;
  // The conditions on the start and hop variables are tested as the walks
  // are made (a walk that fails one goes no further), not on the paths made.
  bool walk_tests = false;
  // The start variable, when an item or a group entry reads it.
  std::optional<std::string> carried_start;
  // No GROUP BY and some aggregate: one row even over no path.
  bool keep_empty = false;
  // Nothing after the walks drops, folds or reorders paths: LIMIT stops the
  // walks.
  bool plain = false;
  // Only COUNT(*) and constants over all paths: counted, no rows made.
  bool only_count = false;
  // A bare count (only_count, no function filter, no row node): the walks
  // are counted, no path is made from them.
  bool count_walks = false;
  // Every item a plain member of a node (the rows of plain members).
  bool member_items = false;
  // How many leading hops keep one walk per node (0: none).
  size_t merge_hops = 0;
  // The RETURN items accumulated per group straight from the paths.
  bool fast_grouping = false;
  // Rows made from the walks without raw paths (no edge variable, function
  // filter, row node, count or fast grouping needs the paths).
  bool rows_from_walks = false;
  // One single-step hop walked without the walk table: the walks counted
  // as they are made (a bare count), or rows of plain members written as
  // text from them.
  bool one_step_count = false;
  bool one_step_text = false;
  // The members of the last hop's node the rows read are asked for as the
  // walks reach it.
  bool read_last = false;
  // A count's row given as text.
  bool count_as_text = false;
};

struct MatchPlan {
  MatchFinish finish = MatchFinish::Plain;
  // What the driver asks of the executor: rows as text where a route can
  // write them (text_rows), rows that repeat an earlier one may be left out
  // (distinct_rows), each row's node for the score order (row_nodes).
  bool text_rows = false;
  bool distinct_rows = false;
  bool row_nodes = false;
  MatchExecutor executor = MatchExecutor::Pattern;
  // The conditions on the start variable are tested on the starts and
  // dropped from the statement before a short-cut or the general path runs.
  bool narrow_starts = false;
  MatchShortcut shortcut = MatchShortcut::None;
  GroupedCountForm grouped = GroupedCountForm::Destination;  // under GroupedCount
  // The reverse anchor: the position of the condition that names the one
  // hop's destination by `_key`, whose paths are then walked back from the
  // members it names (the general path, and the grouped counts that make
  // paths). Taken on every route: its paths are those of the enumeration,
  // in another order.
  std::optional<size_t> anchor;
  // The general path, when the pattern executor takes no short-cut.
  MatchPathPlan path;
};

// How a shortest-path statement (or a shortest-path source of several
// FROM) is answered.
struct ShortestPlan {
  // Positions in the predicates of the ALL and NONE predicates over the
  // path variable: the search enters only nodes that keep them (on every
  // route: the path such a predicate asks for is the shortest of those).
  std::vector<size_t> pushed;
  // The row is the path variable alone and no predicate is left to test:
  // its text is written straight from the path found.
  bool path_alone = false;
  // The start and end variables are bound to their nodes' documents (an
  // item or the ORDER BY key reads them; both on the general route).
  bool start_doc = false;
  bool end_doc = false;
};

// How a SELECT over several FROM sources is answered.
struct MultiFromPlan {
  // Some item is an aggregate: the joined rows WHERE keeps are one group.
  bool aggregate = false;
  // Each condition on a name one source alone binds is tested on that
  // source's rows before the join, not on the joined rows (the join keeps
  // the same rows in the same order).
  bool push_down = false;
  // A LIMIT without ORDER BY or aggregate stops the join once it holds its
  // rows; any other join forms every row of the product, and is refused
  // before the first one when that is past the work budget.
  bool stops_early = false;
};

}  // namespace tolvane::plan
