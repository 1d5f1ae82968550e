// HAVING-style filtering of computed rows. Field tests share the step
// interpreter's rules (field_test), so a condition means the same on a stored
// document and on a group row.
#include "scalar/row_filter.h"

#include "scalar/cond_program.h"

namespace tolvane::inline scalar {

bool eval_step_on_payload(const Step& step, const Json& row) {
  return CondProgram(step, true).eval([&] { return &row; }, [](const Step&) { return true; });
}

}  // namespace tolvane::scalar
