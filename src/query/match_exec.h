// The executor of SELECT ... FROM MATCH (the row route).
//
// One statement runs in this order: the start is resolved to node ids; a
// single forward hop anchored on its destination's _key is answered from
// that node's incoming edges, every other pattern is enumerated hop by hop;
// the conditions on the start and hop variables and the function filters
// narrow the raw paths; binding rows are built for what survives and the
// conditions on edge variables are tested on them; the RETURN items give one
// row object per path, one over all paths (an aggregate without GROUP BY,
// also over no paths) or one per GROUP BY group; ORDER BY a returned column
// or v.f (through a hidden column) sorts them; LIMIT cuts the finished rows.
// LIMIT stops the enumeration early only when nothing after it can drop,
// fold or reorder paths.
//
// Every walk, walked node and binding row is charged to one budget per
// query; past it the statement fails with the budget's message. The forms
// this route does not take (WITH stages, a pattern without hops, DISTINCT,
// ORDER BY a score function) are refused with a not-supported error.
#pragma once
#include <optional>
#include <string>

#include "core/core_db.h"
#include "query/match_budget.h"
#include "query/result_set_hit.h"
#include "sql/match_parse.h"
#include "sql/sql_error.h"

namespace tolvane::inline query {

// The feature of the statement this version cannot run (the start of a
// "... is not supported by this version" message); none when it runs.
std::optional<std::string> match_agg_unsupported(const MatchAggStmt& stmt);

// The finished rows of one statement (computed hits: empty slug, id 0, a
// row object keyed by the RETURN aliases), or the SQL error that refused it.
sql::SqlResult<HitList> execute_match_agg(const CoreDB& db, MatchAggStmt stmt);
// The same with the caller's budget (tests pass a small limit).
sql::SqlResult<HitList> execute_match_agg(const CoreDB& db, MatchAggStmt stmt,
                                          MatchBudget& budget);

}  // namespace tolvane::query
