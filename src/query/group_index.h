// Index-only GROUP BY: SELECT g, COUNT(*), SUM(x) ... FROM c GROUP BY g
// [ORDER BY ...] [LIMIT n], answered from the b-tree field indexes of c alone,
// without running the interpreter or reading a document. The planner takes
// it (CollectRoute::IndexOnlyGroup) for that shape only, every member
// indexed, and a collection whose members the group index all holds (none
// with an array or object value), and not for a GROUP BY name that is the
// alias of a computed item; the grouped path answers any other, and both
// give the same groups. g may be the alias of the plain field.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "query/result_set.h"

namespace tolvane::inline query {

// Whether the statement of those steps, grouped by the one item `group`
// with the select items `select`, can be answered from the indexes present.
bool index_only_group_applies(const CoreDB& db, const StepList& steps, const Item& group,
                              const std::vector<Item>& select);

// Its rows; the statement must be one index_only_group_applies accepts.
HitList index_only_group_rows(const CoreDB& db, const StepList& steps, const Item& group,
                              const std::vector<Item>& select);

}  // namespace tolvane::query
