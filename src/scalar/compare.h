// Value comparison and per-node field tests on parsed values:
//  - cmp_apply (CmpOp::apply): strict comparison by kind (MATCH conditions);
//  - eval_cmp: the looser comparison of CASE branches and path predicates;
//  - cmp_values: the one sort order of optional JSON values;
//  - field_test / spatial_payload_test: one filter step against a value.
//
// cmp_values is a strict weak order over every input: kinds rank
// absent < null < bool < number < string < array < object (the order of the
// b-tree field keys); numbers compare as doubles with NaN after every other
// number; strings bytewise; false before true; arrays with arrays and objects
// with objects compare equal.
//
// Null and missing: in an equality or inequality with null, a missing member
// counts as null (the b-tree files missing members under its null key), so the
// scan path and the index path agree.
#pragma once
#include <optional>
#include <string_view>

#include "plan/step.h"
#include "util/json.h"

namespace tolvane {

// -1, 0 or 1 as a is before, equal to, or after b.
int cmp_values(const Json* a, const Json* b);
inline int cmp_values(const std::optional<Json>& a, const std::optional<Json>& b) {
  return cmp_values(a ? &*a : nullptr, b ? &*b : nullptr);
}
// The kind rank used by cmp_values (absent 0, null 1, ... object 6).
int value_rank(const Json* v);

// CmpOp::apply: the tested value on the left, the constant on the right;
// for ILike the left is the text and the right the pattern.
bool cmp_apply(CmpOp op, const Json& left, const Json& right);
bool eval_cmp(const Json& left, CmpOp op, const Json& right);

// Equality of WhereEq / WhereNeq / WhereIn: numbers equal as doubles at the
// top level; otherwise JSON equality (inside arrays and objects an integer
// never equals a float).
bool where_value_equal(const Json& field_value, const Json& step_value);

// The value of a step's field in a payload: "__FUNC__" names are computed,
// every other name goes through json_path_get.
std::optional<Json> resolve_field(std::string_view name, const Json& payload);

// The per-node outcome of one field test (WhereEq .. Like) given the field's
// value (nullptr when missing). WhereEq/WhereNeq with null treat missing as null.
bool field_test(const Step& step, const Json* value);

// Per-node spatial tests on a parsed payload (StDWithin by the payload's
// centroid; StDistance/StLength/StArea on the named top-level member).
bool spatial_payload_test(const Step& step, const Json& payload);

}  // namespace tolvane
