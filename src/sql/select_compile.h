// The SELECT compiler: a parsed plain SELECT becomes the step list that the
// step interpreter runs and the result sets finish into rows. The order is
// always: seed, conditions (spatial ones first after a spatial seed), GroupBy,
// Having, Distinct, the sort steps, Skip, Take, ScoreProject, Select.
//
// Names are bound first (sql/bind_select.h): the GroupBy step carries the
// item each name groups by, the Having step the aggregates its conditions
// name, and an ORDER BY alias of a non-aggregate item without GROUP BY sorts
// by that item.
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

// With places, the places of the conditions' parameter slots in the steps
// are appended to it (sql/bind.h). With use, each parameter a copy the
// compile makes holds (an ORDER BY key naming a score item copies its
// expression) is noted as one more copy.
SqlResult<StepList> compile(SelectStmt stmt, std::vector<SlotPlace>* places = nullptr,
                            ParamUse* use = nullptr);

// Appends GroupBy (the names and the item each groups by), Having (with the
// aggregates its conditions name) and Distinct, each only when present.
SqlStatus push_group_having_distinct(StepList& steps, std::vector<std::string> group_by,
                                     std::vector<Item> group_items, Cond having, bool distinct,
                                     std::vector<SlotPlace>* places = nullptr);

// Appends the sort steps, Skip, Take, ScoreProject and Select (items and
// their texts by position; none when texts is empty).
void append_tail(StepList& steps, std::optional<OrderKey> order, std::optional<uint64_t> offset,
                 std::optional<uint64_t> limit, std::vector<Item> items,
                 std::vector<std::string> texts,
                 std::vector<std::pair<ScoreExpr, std::string>> scores);

}  // namespace tolvane::sql
