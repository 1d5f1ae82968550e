// EXPLAIN text of a step list: one row per step with its position, operator
// name, parameters and the index that answers it. The text is for people;
// nothing parses it back.
#pragma once
#include <span>
#include <string>
#include <vector>

#include "core/core_fwd.h"
#include "query/result_set_hit.h"
#include "plan/step.h"
#include "util/json.h"

namespace tolvane::inline query {


// {"step": operator name, "detail": parameters} of one step. The "(index:
// ...)" flag of an equality says `indexed`; without it, whether collection
// hash 0 has a b-tree on the field (a step alone knows no collection).
Json describe_step(const Step& step, const CoreDB& db);
Json describe_step(const Step& step, const CoreDB& db, bool indexed);
// Per step, the kind of index that answers it, or nullptr where the step
// scans (or only tests the rows it is given):
// - "hash" on a `_key` / `_id` filter a Collection step seeds from
//   (plan_key_seed);
// - "btree" or "hash" (the method that declared the b-tree) on the filter or
//   Sort a Collection step's b-tree seed answers (plan_btree_seed), and on
//   the filters and single-key sorts run through a b-tree in their
//   collection context (filter_index): exactly where the interpreter uses
//   one;
// - "gin" or "gist" on a LIKE whose pattern the field's index answers,
//   "spatial" on the five spatial predicates while the grid exists, "hnsw"
//   on a VectorNear that runs first or right after a whole Collection or All
//   seed over a field with a graph, "search" and "bm25" on the filters and
//   score steps whose scores come from such an index. These name the index
//   the step consults; over a few rows it may test them directly instead.
std::vector<const char*> index_marks(const CoreDB& db, std::span<const Step> steps);
// One computed row per step, in step order: {"seq", "step", "detail"} plus
// "index" where index_marks names one; an equality's detail flag says
// whether an index answers it.
HitList explain_steps(const CoreDB& db, const StepList& steps);

// A float as EXPLAIN prints it: shortest round-trip digits, never an
// exponent, no trailing ".0".
std::string explain_number(double d);

}  // namespace tolvane::query
