// DELETE FROM ... WHERE: removes the selected nodes with their edges,
// vectors and index entries.
#pragma once
#include <cstdint>

#include "core/core_db.h"
#include "plan/step.h"
#include "util/result.h"

namespace tolvane::inline exec {

// Selects the nodes of `steps` and removes each (one Remove entry per node,
// in selection order), batched, with index upkeep deferred to one flush.
// Returns the number of selected nodes.
Result<uint64_t> execute_delete(CoreDB& db, const StepList& steps);

}  // namespace tolvane::exec
