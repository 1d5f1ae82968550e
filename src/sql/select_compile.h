// The SELECT compiler: a parsed plain SELECT becomes the step list that the
// step interpreter runs and the result sets finish into rows. The order is
// always: seed, conditions (spatial ones first after a spatial seed), GroupBy,
// Having, Distinct, the sort steps, Skip, Take, ScoreProject, Select.
//
// ORDER BY sorts by one step, except where keys name score items: then the
// keys sort in runs (a Sort of field keys, a SortByExpr per score), least
// significant first, so that the last step applied decides.
//
// The seed of FROM a table is its Collection step, after which the
// interpreter seeds from a `_key` / `_id` condition or a b-tree; only when
// the conditions hold a spatial one and no such key condition or SEARCH
// filter (which reads the table's search index) is it the spatial seed.
// A list of score items alone ends with an empty Select: the rows hold
// those columns only.
// Compilation fails only when a condition cannot become a step (the
// refusals of append_where_steps, sql/cond.h).
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plan/step.h"
#include "sql/select_parse.h"

namespace tolvane::inline sql {

SqlResult<StepList> compile(SelectStmt stmt);

// Appends GroupBy, Having and Distinct (each only when present).
SqlStatus push_group_having_distinct(StepList& steps, std::vector<std::string> group_by,
                                     Cond having, bool distinct);

// Appends the sort steps, Skip, Take, ScoreProject and Select.
void append_tail(StepList& steps, std::optional<OrderKey> order, std::optional<uint64_t> offset,
                 std::optional<uint64_t> limit, std::vector<std::string> fields,
                 std::vector<std::pair<ScoreExpr, std::string>> scores);

}  // namespace tolvane::sql
