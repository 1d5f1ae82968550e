// CASE expressions: the evaluation of a PlainCase (plan/case_record.h, the
// record and its JSON form) against one row.
#pragma once

#include "plan/case_record.h"
#include "util/json.h"

namespace tolvane::inline scalar {

// The THEN value of the first branch whose condition holds for row (the
// left operand is row's member `field`, JSON null when row is no object or
// lacks it; `var` is not consulted), else the ELSE value.
Json eval_plain_case(const PlainCase& c, const Json& row);

}  // namespace tolvane::scalar
