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
#include "sql/statement_cache.h"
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

// Whether the rows of kept INSERTs into the table may be written as printed
// (sql::PrintedRows): the table has no schema to complete them against, and
// no stored row's keys differ from its slug's, so that each row lands on its
// own slug.
bool prints_rows_of(const CoreDB& db, std::string_view table);

// A multi-row INSERT whose kept form prints its rows with these values: one
// bulk upsert of the printed rows when prints_rows_of the table, else the
// compiled statement through execute_insert_rows (the values then taken).
Result<uint64_t> execute_printed_insert(CoreDB& db, const sql::InsertForm& form,
                                        std::vector<Json>& params);

// A run of planned single-row INSERTs into a table that prints_rows_of,
// each of whose rows prints: as execute_insert_run, with the rows printed.
// `slugs` are the rows' slugs (PlannedInsert::slug), made by the caller. The
// values stay in place unless the bulk upsert is refused (the rows then go
// one by one, each taking its values).
Result<uint64_t> execute_printed_run(CoreDB& db, std::span<sql::PlannedInsert> run,
                                     std::span<const std::string_view> slugs);

}  // namespace tolvane::exec
