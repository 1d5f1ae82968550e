// Grouped and aggregate rows: the routes of a plain SELECT that build
// computed rows (empty slug, id 0) instead of one row per node. They run the
// steps without their Skip and Take, planned as a list of their own.
//
// Grouped: every selected document is grouped (OFFSET and LIMIT apply to the
// groups), each aggregate item keeps its own accumulator, HAVING filters the
// groups, ORDER BY sorts them, then OFFSET, LIMIT and DISTINCT. A GROUP BY
// name that is the alias of a select item groups by that item's value for
// each document (the GroupBy step's items, sql/bind_select.h); any other
// name by the top-level member of that name. Group keys compare numbers by
// value (1 and 1.0 are one group). HAVING reads a row of each group's
// aggregates (those of the list and those it names itself, the Having
// step's items) and group values under their names.
// Aggregate without GROUP BY: exactly one row over every selected document
// (over none: COUNT 0, SUM 0, AVG, MIN and MAX null, whether or not an index
// answers); OFFSET and LIMIT then apply to that one row.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "plan/select_plan.h"
#include "query/result_set.h"

namespace tolvane::inline query {

// Whether a grouped select may key and add a record from its stored text
// (query/group_stored.h): every group value a member or a JSON path.
bool grouped_reads_stored(const StepList& steps, const RowShape& shape);

// The grouped rows by the plan's route (Grouped, its stored_groups as
// grouped_reads_stored says, or GroupedColumns).
HitList grouped_rows(const CoreDB& db, const StepList& steps, const RowShape& shape,
                     const SelectPlan& plan);

// The route of one aggregate row (CollectRoute::CountOnly, AggregateIndex or
// Aggregate) from the items and the b-trees present.
CollectRoute aggregate_route(const CoreDB& db, const StepList& steps, const RowShape& shape);

// One row by the plan's route (one of those, or AggregateColumns or
// Aggregate), then paged by the list's Skip and Take.
HitList aggregate_rows(const CoreDB& db, const StepList& steps, const RowShape& shape,
                       const SelectPlan& plan);

}  // namespace tolvane::query
