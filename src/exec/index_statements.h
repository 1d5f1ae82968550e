// CREATE INDEX, DROP INDEX and REINDEX.
//
// CREATE INDEX: the method's kind checks the declaration (a refusal logs
// nothing), then the CreateIndex entry is logged and the index declared and
// built; returns 1.
// DROP INDEX [IF EXISTS]: the declaration is looked up first. Without one it
// returns 0 with IF EXISTS and "invalid value: index on '{field}' does not
// exist for table '{table}'" otherwise, logging nothing; with one, the
// DropIndex entry is logged, then the declaration and its index removed;
// returns 1.
// REINDEX: an index the table declares is built again, logging nothing; one
// it does not declare runs as CREATE INDEX (its entry logged first, so the
// declaration survives a reopen); returns 1.
#pragma once
#include <cstdint>

#include "core/core_db.h"
#include "sql/compiled_mutation.h"
#include "util/result.h"

namespace tolvane::inline exec {

Result<uint64_t> execute_create_index(CoreDB& db, const sql::CompiledMutation::CreateIndex& c);
Result<uint64_t> execute_drop_index(CoreDB& db, const sql::CompiledMutation::DropIndex& d);
Result<uint64_t> execute_reindex(CoreDB& db, const sql::CompiledMutation::Reindex& r);

}  // namespace tolvane::exec
