// Condition evaluation and value comparison of the query engine:
//  - eval_cond: one condition step (WhereIsNull, WhereNot, WhereOr and the
//    field tests nested in them) against one node's payload;
//  - cmp_apply (CmpOp::apply): strict comparison by kind (MATCH conditions);
//  - eval_cmp: the looser comparison of CASE branches and path predicates;
//  - cmp_values: the one sort order of optional JSON values.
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
#include <cstdint>
#include <optional>
#include <string_view>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "query/step.h"
#include "util/json.h"

namespace tolvane {

class CoreDB;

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

// Sets precomputed by the interpreter for the index-dependent steps nested in
// WhereNot / WhereOr (VectorNear, SearchFilter, Bm25Filter): the ids that step
// keeps when run alone on the working set at that point.
using CondSets = absl::flat_hash_map<const Step*, absl::flat_hash_set<uint64_t>>;

// Evaluates a condition step for one node. Field tests read and parse the
// node's payload; spatial steps are evaluated on the payload per node; the
// index-dependent steps test membership in `sets` (when a set is missing, the
// step is run alone on this one id). Seeds, expansions, set operations and
// ordering steps count as true.
bool eval_cond(const CoreDB& db, uint64_t id, const Step& step, const CondSets* sets = nullptr);

// Per-node spatial tests on a parsed payload (StDWithin by the payload's
// centroid; StDistance/StLength/StArea on the named top-level member).
bool spatial_payload_test(const Step& step, const Json& payload);

}  // namespace tolvane
