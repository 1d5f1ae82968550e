// The condition filter over rows of bindings: a row maps names (pattern
// variables, WITH columns) to values, and a condition v.f op value holds
// when v is bound to an object whose member f compares true with the value
// under the condition's mode (scalar::compare; Pattern for the conditions
// of a graph pattern), a missing member counting as null. A v bound to null
// (the edge variable of a hop walked at depth 0) has no members: every
// member is missing. An unbound v, or one bound to anything else than an
// object or null, fails every condition on it.
//
// The value is a literal, or a reference to a column of another row (the
// WITH row a stage starts from); a referenced column that row lacks fails the
// condition.
//
// Rows come in two shapes: a row object (a JSON object keyed by name), or
// any binding set reached through a lookup function.
#pragma once
#include <span>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

#include "plan/graph_stmt.h"
#include "util/json.h"

namespace tolvane::inline query {

// name -> the value the row binds to it; nullptr when it binds none.
using RowLookup = absl::FunctionRef<const Json*(std::string_view)>;

// One condition. bound: the value the row binds to w.var (nullptr: none).
// refs: resolves a reference's column (nullptr: a reference fails).
bool row_condition_holds(const Json* bound, const Cond& w, const RowLookup* refs);

// Every condition holds on the row (an empty list holds).
bool row_conditions_hold(RowLookup row, std::span<const Cond> conds,
                         const RowLookup* refs = nullptr);

// The same on a row object; refs: the row object references read (nullptr:
// the row itself).
bool row_object_passes(const Json& row, std::span<const Cond> conds,
                       const Json* refs = nullptr);

// Keeps, in order, the row objects on which every condition holds.
void filter_row_objects(std::vector<Json>& rows, std::span<const Cond> conds,
                        const Json* refs = nullptr);

}  // namespace tolvane::query
