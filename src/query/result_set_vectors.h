// Stored vectors put back into node rows: a query over a declared table with
// VECTOR columns returns those columns as JSON arrays, read from the vector
// store of each column's field name.
#pragma once
#include <string>
#include <vector>

#include "core/core_fwd.h"
#include "query/result_set_hit.h"
#include "plan/step.h"

namespace tolvane::inline query {
}

namespace tolvane::inline query {

// Only the first Collection step counts (a query over all nodes, or one seeded
// by a single key, gets no vectors). With a select list, only the columns it
// names as plain members without alias; rows whose payload is no object are
// left alone.
void resolve_vectors(const CoreDB& db, HitList& rows, const std::vector<Item>* select,
                     const StepList& steps);

// Whether resolve_vectors would put any column back into the rows of steps.
bool has_vector_columns(const CoreDB& db, const std::vector<Item>* select,
                        const StepList& steps);

}  // namespace tolvane::query
