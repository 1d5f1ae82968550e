// HAVING-style filtering of computed rows. Field tests share the step
// interpreter's rules (field_test), so a condition means the same on a stored
// document and on a group row.
#include "scalar/row_filter.h"

#include <optional>

#include "scalar/compare.h"

namespace tolvane::query {

bool eval_step_on_payload(const Step& step, const Json& row) {
  switch (step.kind) {
    case StepKind::WhereEq:
    case StepKind::WhereNeq:
    case StepKind::WhereGt:
    case StepKind::WhereLt:
    case StepKind::WhereGte:
    case StepKind::WhereLte:
    case StepKind::WhereBetween:
    case StepKind::WhereIn:
    case StepKind::ArrayContains:
    case StepKind::Like: {
      std::optional<Json> v = resolve_field(step.field, row);
      return field_test(step, v ? &*v : nullptr);
    }
    case StepKind::WhereIsNull: {
      std::optional<Json> v = resolve_field(step.field, row);
      const bool null_like = !v || v->is_null();
      return step.flag ? !null_like : null_like;
    }
    case StepKind::WhereNot:
      return step.steps.empty() || !eval_step_on_payload(step.inner(), row);
    case StepKind::WhereOr:
      for (const StepList& group : step.groups) {
        bool all = true;
        for (const Step& s : group) {
          if (!eval_step_on_payload(s, row)) {
            all = false;
            break;
          }
        }
        if (all) return true;
      }
      return false;
    default:
      return true;
  }
}

}  // namespace tolvane::query
