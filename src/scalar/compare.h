// Value comparison and per-node field tests on parsed values:
//  - cmp_apply (CmpOp::apply): strict comparison by kind (MATCH conditions);
//  - eval_cmp: the looser comparison of CASE branches and path predicates;
//  - cmp_values: the value order of util/value_order.h on optional values;
//  - field_test / spatial_payload_test: one filter step against a value.
//
// Every comparison here is that value order: numbers by exact value (1 equals
// 1.0, -0.0 equals 0.0, 2^53 + 1 is above 2^53, NaN above every other number
// and equal to NaN), strings bytewise, arrays and objects by compact text. So
// a condition, a sort, a group and a b-tree lookup always agree. A range test
// (>, <, >=, <=, BETWEEN) holds for numbers only.
//
// Null and missing: in an equality or inequality with null, a missing member
// counts as null (the b-tree files missing members under its null key), so the
// scan path and the index path agree.
#pragma once
#include <optional>
#include <string_view>

#include "plan/step.h"
#include "util/json.h"
#include "util/value_order.h"

namespace tolvane::inline scalar {

// Negative, zero or positive as a is before, equal to, or after b in the
// value order (nullptr or none: absent).
inline int cmp_values(const Json* a, const Json* b) { return compare_values(a, b); }
inline int cmp_values(const std::optional<Json>& a, const std::optional<Json>& b) {
  return compare_values(a ? &*a : nullptr, b ? &*b : nullptr);
}

// CmpOp::apply: the tested value on the left, the constant on the right;
// for ILike the left is the text and the right the pattern.
bool cmp_apply(CmpOp op, const Json& left, const Json& right);
bool eval_cmp(const Json& left, CmpOp op, const Json& right);

// Equality of WhereEq / WhereNeq / WhereIn: equality in the value order
// (numbers by exact value; inside arrays and objects an integer never equals
// a float, as they print apart).
bool where_value_equal(const Json& field_value, const Json& step_value);

// The value of a step's field in a payload: "__FUNC__" names are computed,
// every other name goes through json_path_get. A loop over many rows
// compiles the name once instead (scalar::FieldExpr::filter).
std::optional<Json> resolve_field(std::string_view name, const Json& payload);

// The per-node outcome of one field test (WhereEq .. Like) given the field's
// value (nullptr when missing). WhereEq/WhereNeq with null treat missing as null.
bool field_test(const Step& step, const Json* value);

// Per-node spatial tests on a parsed payload (StDWithin by the payload's
// centroid; StDistance/StLength/StArea on the named top-level member).
bool spatial_payload_test(const Step& step, const Json& payload);

}  // namespace tolvane::scalar
