// INSERT of rows: one row through the logged upsert, many rows through the
// bulk upsert. With a table schema each row is completed first (number
// arrays of GEO columns back into the document, UUID defaults, the key and
// `_id` from `_key`) and checked against the declared column types. Every
// refusal, vector checks included, comes before the first log entry, so a
// refused statement changes nothing.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "core/core_db.h"
#include "sql/compiled_mutation.h"
#include "util/result.h"

namespace tolvane::inline exec {

// One row: the upsert, then each of its vectors; 1. A row with vectors is
// logged as one batch with one sync.
Result<uint64_t> execute_insert_row(CoreDB& db, sql::CompiledMutation::InsertRow& ins);

// Several rows: all prepared and checked, then one bulk upsert and the
// vectors, with index upkeep deferred to the statement's end; the number of
// rows.
Result<uint64_t> execute_insert_rows(CoreDB& db, sql::CompiledMutation::InsertRows& ins);

// Whether a buffered statement joins a run of single-row INSERTs (one
// without vectors).
bool joins_insert_run(const sql::CompiledMutation& m);

// The rows of consecutive single-row INSERTs into one table, without
// vectors (inside a COMMIT): written as one bulk upsert, with the answers,
// stored texts and refusals of the statements run one after another. The
// rows before the first refused one are written and its error is returned;
// otherwise the number of rows.
Result<uint64_t> execute_insert_run(CoreDB& db, std::string_view table,
                                    std::span<sql::CompiledRow> run);

}  // namespace tolvane::exec
