// Index-only GROUP BY: SELECT g, COUNT(*), SUM(x) ... FROM c GROUP BY g
// [ORDER BY ...] [LIMIT n], answered from the b-tree field indexes of c alone,
// without running the interpreter or reading a document. Declines (none) for
// any other shape, a missing index, or a collection with members the group
// index does not hold (array or object values), or a GROUP BY name that is
// the alias of a computed item, so that the grouped path answers instead;
// both paths give the same groups. g may be the alias of the plain field.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "query/result_set.h"

namespace tolvane::inline query {

std::optional<HitList> try_index_only_group_by(const StepList& steps, const std::string& group_field,
                                               const std::vector<std::string>& select,
                                               const CoreDB& db);

}  // namespace tolvane::query
