// Row filters: one filter step tested against a computed row (a JSON object
// keyed by output column names, such as a group row tested by HAVING).
#pragma once
#include "plan/step.h"
#include "util/json.h"

namespace tolvane::inline scalar {

// True when row passes step. Evaluated: WhereEq, WhereNeq, WhereGt, WhereLt,
// WhereGte, WhereLte, WhereBetween, WhereIn, ArrayContains, Like, WhereIsNull,
// WhereNot and WhereOr, with the meanings the step interpreter gives them on
// stored documents (so an equality with null also holds for a missing member). A field test
// reads its item (Step::items): a computed item from the row, a JSON path
// or a top-level key. Step kinds that
// filter nothing on a row object (seeds, traversal, spatial, vector, search,
// ordering, projection) pass. A loop over many rows compiles the step once
// instead: CondProgram(step, true) with every other leaf passing.
bool eval_step_on_payload(const Step& step, const Json& row);

}  // namespace tolvane::scalar
