// The CASE record (PlainCase) and its compact JSON form, written by the SQL
// parser behind "__CASE__" and read back wherever the item is evaluated (the
// evaluation is scalar/case_expr.h).
//
// JSON form, keys in record order (not sorted), no white space:
//   {"branches":[[{"var":V,"field":F,"op":O,"val":X},R],...],"else_val":E}
// The reader also accepts members in any order, unknown members (skipped),
// positional arrays ([branches, else_val], [var, field, op, val]) and an
// operator written as {"Name":null}; anything else is refused.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plan/cmp_op.h"
#include "util/json.h"
#include "util/result.h"

namespace tolvane::inline plan {

// One WHEN condition: the row's member `field` (of variable `var` in MATCH
// RETURN; empty in plain SELECT) compared by `op` with `val`.
struct CaseCond {
  std::string var;
  std::string field;
  CmpOp op = CmpOp::Eq;
  Json val;

  friend bool operator==(const CaseCond&, const CaseCond&) = default;
};

struct PlainCase {
  std::vector<std::pair<CaseCond, Json>> branches;  // (condition, THEN value)
  Json else_val;                                    // null without ELSE

  // Appends the compact JSON form to out.
  void serialize(std::string& out) const;
  std::string serialize() const;
  // Reads the JSON form; the whole text must be one value plus white space.
  static Result<PlainCase> deserialize(std::string_view text);

  friend bool operator==(const PlainCase&, const PlainCase&) = default;
};

}  // namespace tolvane::plan
