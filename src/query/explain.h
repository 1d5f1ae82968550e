// EXPLAIN text of a step list: one row per step with its position, operator
// name, parameters and the index its plan answers it with. The text is for
// people; nothing parses it back.
#pragma once
#include <span>
#include <string>
#include <vector>

#include "core/core_fwd.h"
#include "plan/select_plan.h"
#include "plan/step.h"
#include "query/result_set_hit.h"
#include "util/json.h"

namespace tolvane::inline query {


// {"step": operator name, "detail": parameters} of one step. The "(index:
// ...)" flag of an equality says `indexed`; without it, whether collection
// hash 0 has a b-tree on the field (a step alone knows no collection).
Json describe_step(const Step& step, const CoreDB& db);
Json describe_step(const Step& step, const CoreDB& db, bool indexed);
// The text EXPLAIN prints for an index mark ("hash", "btree", "gin", "gist",
// "spatial", "hnsw", "search", "bm25"); nullptr for none.
const char* index_mark_text(IndexMark mark);
// One computed row per step of a plan (query/planner.h), in step order:
// {"seq", "step", "detail"} plus "index" where the plan marks one; an
// equality's detail flag says whether an index answers it. The marks name
// the index the step consults; over a few rows it may test them directly
// instead.
HitList explain_steps(const CoreDB& db, const StepList& steps, const SelectPlan& plan);
// The same rows for the plan plan_select makes now.
HitList explain_steps(const CoreDB& db, const StepList& steps);

// A float as EXPLAIN prints it: shortest round-trip digits, never an
// exponent, no trailing ".0".
std::string explain_number(double d);

}  // namespace tolvane::query
