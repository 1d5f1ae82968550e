// CASE evaluation against one row.
#include "scalar/case_expr.h"

#include "scalar/compare.h"

namespace tolvane::inline scalar {

Json eval_plain_case(const PlainCase& c, const Json& row) {
  static const Json kNull;
  // The first branch that holds wins; a missing field compares as null, so an order test on it
  // fails.
  for (const auto& [cond, then] : c.branches) {
    const Json* left = row.get(cond.field);
    if (eval_cmp(left != nullptr ? *left : kNull, cond.op, cond.val)) return then;
  }
  return c.else_val;
}

}  // namespace tolvane::scalar
