// EXPLAIN text of a step list: one row per step with its position, operator
// name, parameters and the b-tree use the interpreter makes of it. The text
// is for people; nothing parses it back.
#pragma once
#include <string>

#include "core/core_fwd.h"
#include "query/result_set_hit.h"
#include "plan/step.h"
#include "util/json.h"

namespace tolvane::inline query {


// {"step": operator name, "detail": parameters} of one step.
Json describe_step(const Step& step, const CoreDB& db);
// One computed row per step, in step order: {"seq", "step", "detail"} plus
// "index": "btree" on the steps a Collection step's b-tree seed answers (the
// filter or the Sort it starts from; plan_btree_seed) and "index":
// "btree filter" on the filters that run through a b-tree index in their
// collection context (filter_index): exactly where the interpreter uses one.
// Sorts that are not seeded are not marked.
HitList explain_steps(const CoreDB& db, const StepList& steps);

// A float as EXPLAIN prints it: shortest round-trip digits, never an
// exponent, no trailing ".0".
std::string explain_number(double d);

}  // namespace tolvane::query
