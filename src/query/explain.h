// EXPLAIN text of a step list: one row per step with its position, operator
// name, parameters and, for index-capable filters, whether a b-tree serves it.
// The text is for people; nothing parses it back.
#pragma once
#include <string>

#include "query/result_set_hit.h"
#include "plan/step.h"
#include "util/json.h"

namespace tolvane {

class CoreDB;

// {"step": operator name, "detail": parameters} of one step.
Json describe_step(const Step& step, const CoreDB& db);
// One computed row per step, in step order: {"seq", "step", "detail"} plus
// "index": "btree" for WhereEq, the range filters and WhereIn when a b-tree
// index exists for (the list's first Collection step, the step's field).
HitList explain_steps(const CoreDB& db, const StepList& steps);

// A float as EXPLAIN prints it: shortest round-trip digits, never an
// exponent, no trailing ".0".
std::string explain_number(double d);

}  // namespace tolvane
