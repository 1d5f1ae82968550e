// UPDATE ... SET ... WHERE: the choice between the two paths and the slow
// path, which reads, merges, checks and writes whole documents.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "core/core_db.h"
#include "plan/step.h"
#include "util/json.h"
#include "util/result.h"

namespace tolvane::inline exec {

// Whether an UPDATE must rewrite whole documents: some assigned value is a
// vector value (stored in the vector store, not in the document), some table
// declares a Geo column of an assigned name, or a reserved member (`_id`,
// `_key`, `_collection`, `_created_unix`, `_updated_unix`) is assigned, which
// the write path must treat as a put does (a new `_collection` moves the node).
bool update_needs_slow_path(const CoreDB& db,
                            std::span<const std::pair<std::string, Json>> assignments);

// Runs an UPDATE on the path it needs; the count is the number of rows updated.
Result<uint64_t> execute_update(CoreDB& db, const StepList& steps,
                                std::span<const std::pair<std::string, Json>> assignments);

// The slow path. Selects the rows, reads each stored document, and checks
// every row before the first write: the column types of its table, the
// upsert's checks of the merged document and the vectors it stores. A
// refusal (an "invalid value: ..." error) changes and logs nothing.
// Otherwise each row is put (one Put entry) followed by its vectors (one
// PutVector entry each), batched, with index upkeep deferred to one flush.
// Returns the number of rows read.
Result<uint64_t> update_slow_path(CoreDB& db, const StepList& steps,
                                  std::span<const std::pair<std::string, Json>> assignments);

}  // namespace tolvane::exec
