// Condition evaluation: one condition step (WhereIsNull, WhereNot, WhereOr
// and the field tests nested in them) against one node's payload. The value
// comparisons it builds on live in scalar/compare.h.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "plan/step.h"
#include "scalar/compare.h"
#include "util/json.h"

namespace tolvane {

class CoreDB;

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

}  // namespace tolvane
