// The indexes a step list cannot be answered without, and the one check of
// a step list before it runs. BM25 and SEARCH scores
// exist only in their indexes: without the index every row would score 0 and
// a filter or ranking by them would silently keep or order rows by nothing.
// Such a statement is refused instead, before it runs (or logs anything).
#pragma once
#include <span>

#include "core/core_fwd.h"
#include "plan/step.h"
#include "sql/sql_error.h"

namespace tolvane::inline query {

// Refuses a step list with a BM25 term (a BM25 filter, or BM25 / BM25_NORM
// in an ORDER BY or a score item) over a field without a BM25 index: "no
// bm25 index on field 'body'"; and one with a SEARCH filter or a
// SEARCH_SCORE term in the context of a table without a search index: "no
// search index on table 'docs'" (a SEARCH filter with no table to read,
// FROM ALL, is refused too). Nested conditions are checked in the context
// they run in.
sql::SqlStatus check_index_requirements(const CoreDB& db, std::span<const Step> steps);

// Everything a step list is checked for before it runs: its query vectors
// against their fields' dimension (vector_dims.h), then the indexes above.
sql::SqlStatus check_runnable_steps(const CoreDB& db, const StepList& steps);

}  // namespace tolvane::query
