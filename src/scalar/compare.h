// The one comparison of a value with a constant, compare(mode, op, v, rhs),
// and the per-node field tests built on it.
//
// Every comparison follows the value order of util/value_order.h: numbers
// by exact value (1 equals 1.0, -0.0 equals 0.0, 2^53 + 1 is above 2^53,
// NaN above every other number and equal to NaN), strings bytewise, arrays
// and objects by compact text, so that a condition, a sort, a group and a
// b-tree lookup agree. A missing member counts as null. Where the dialect's
// rules differ by the place a condition is written, the mode says which
// rule holds; the table in compare.cc is the one place they differ:
//
//   mode     = and !=                           <, >, <=, >=         ILIKE
//   Where    the value order (values of two     two numbers          two strings
//            kinds differ, so != holds)
//   Pattern  two booleans, numbers or strings;  two numbers, or two  two strings
//            null = null and null != a value;   strings bytewise
//            any other pair holds neither
//   Case     the value order                    two numbers, or two  two strings
//                                               strings bytewise
//   Score    as doubles, != the negation of =;  as doubles           never
//            a missing score is 0
//
// Fast paths decide the same answers without this function and are tested
// against it: RawTest (scalar/raw_test.h) on stored text in Where mode, the
// integer columns of node conditions and the b-tree answers of graph
// conditions in Pattern mode, the b-tree seeds and filters in Where mode.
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

// Whether `v op rhs` holds under mode's rule: v is the tested value
// (nullptr: missing), rhs the constant (for ILIKE the pattern; in Score mode
// a number).
bool compare(CmpMode mode, CmpOp op, const Json* v, const Json& rhs);

// compare in Case mode (CASE branches, path predicates) of a present value.
bool eval_cmp(const Json& left, CmpOp op, const Json& right);

// The per-node outcome of one field test (WhereEq .. Like) given the field's
// value (nullptr when missing): compare in Where mode, with the exact range
// thresholds of the step; IN is any =, @> an = for each listed value
// against some element, LIKE and ILIKE match strings only.
bool field_test(const Step& step, const Json* value);

// Per-node spatial tests on a parsed payload (StDWithin by the payload's
// centroid; StDistance/StLength/StArea on the named top-level member).
bool spatial_payload_test(const Step& step, const Json& payload);

}  // namespace tolvane::scalar
