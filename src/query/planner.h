// The planner of plain selections: decides, once and before anything runs,
// how a step list is answered (plan/select_plan.h): each Collection step's
// seed (key lookup, b-tree filter or range, several b-tree filters by member
// place, b-tree order or walk, the member list read whole, by prefix, through
// a LIKE's text index or left for the next step's index), which steps an
// index answers and which index (b-tree, GIN, GiST, spatial grid, HNSW,
// search, BM25), which filters no index serves are tested together, the
// route of each sort (b-tree order, top k, full sort), and how the rows are
// built from the selected ids (whole stored texts, an index-only GROUP BY,
// grouped rows, a count, aggregates from the b-trees or from the documents,
// the members of a plain projection, or the general route). It reads the
// steps, the indexes present and the sizes of the lists a seed would walk,
// never a document. The interpreter and the result sets (query/result_set.h)
// run the plan and EXPLAIN prints it.
//
// The promise of every route: it gives the rows of the plain route (a
// default SelectPlan, where each Collection step reads its member list and
// each step runs its own operator through no index), in the same order,
// except that rows whose sort keys are equal may come in another order on an
// index route (the b-tree order of a Sort, a b-tree walk, a BM25 top), and
// that the nearest vectors from an HNSW graph are approximate. Each collect
// route gives the rows of its plainer route: whole stored texts and the fast
// projection those of the general route, an index-only GROUP BY those of the
// grouped rows (with or without reading stored texts), a count and
// aggregates from the b-trees those of the aggregates over the documents.
//
// Nested step lists (set operations), the index-dependent steps inside a NOT
// or OR, and the list without its Skip and Take that grouped and aggregate
// rows select from are planned as fresh lists when they run (interpreter.h,
// query/result_set_group.h).
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "core/core_fwd.h"
#include "plan/select_plan.h"
#include "plan/step.h"

namespace tolvane::inline query {

// The plan of a step list run from no rows, and of the rows of its result.
SelectPlan plan_select(const CoreDB& db, const StepList& steps);

// The plan of one step run alone on rows it is given, in the collection
// context `collection`: no seed, and no look-ahead beyond the step.
SelectPlan plan_step_alone(const CoreDB& db, const Step& step,
                           std::optional<uint64_t> collection);

}  // namespace tolvane::query
