// The condition compiler: one parsed condition becomes one query step,
// recursively for NOT and OR. A list of conditions (an AND) compiles member by
// member into a list of steps of the same length and order.
//
// Equality and inequality carry the compared JSON value unchanged; the order
// comparisons carry a 64-bit float, and refuse a value that is not a number
// (the parser refuses it first; the check here covers conditions built by
// other means).
#pragma once
#include <string>
#include <vector>

#include "plan/step.h"
#include "sql/cond.h"
#include "sql/sql_error.h"

namespace tolvane::inline sql {

SqlResult<Step> compile_cond(CondExpr cond);
SqlResult<StepList> compile_conds(std::vector<CondExpr> conds);
// The step of `field op value` (the Compare kind; also the conditions of
// MATCH ... INSERT).
SqlResult<Step> compile_compare(std::string field, CmpOp op, Json value);

}  // namespace tolvane::sql
