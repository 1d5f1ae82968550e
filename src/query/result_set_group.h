// Grouped and aggregate rows: the paths of a plain SELECT that build computed
// rows (empty slug, id 0) instead of one row per node.
//
// Grouped: every selected document is grouped (OFFSET and LIMIT apply to the
// groups), each aggregate item keeps its own accumulator, HAVING filters the
// groups, ORDER BY sorts them, then OFFSET, LIMIT and DISTINCT. A GROUP BY
// name that is the alias of a select item groups by that item's value for
// each document (sql::group_item); any other name by the top-level member of
// that name. Group keys compare numbers by value (1 and 1.0 are one group).
// Aggregate without GROUP BY: exactly one row over every selected document
// (over none: COUNT 0, SUM 0, AVG, MIN and MAX null, whether or not an index
// answers); OFFSET and LIMIT then apply to that one row.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "query/result_set.h"

namespace tolvane::inline query {

HitList grouped_rows(const CoreDB& db, const StepList& steps, const CollectPlan& plan);

// One row, then paged by the list's Skip and Take.
HitList aggregate_rows(const CoreDB& db, const StepList& steps, const CollectPlan& plan);

}  // namespace tolvane::query
