// Statement execution: SQL text (and its $n parameters) in, a count out.
//
// Every statement that is not a read query enters here. It is parsed into one
// CompiledMutation and run against the database, or buffered while a
// transaction is open (BEGIN ... COMMIT). Statement errors are returned
// (their text is what the user sees); an unrecoverable storage failure
// throws StorageFailure, after the statement's closing steps have run.
#pragma once
#include <string_view>
#include <vector>

#include "core/core_db.h"
#include "core/write_group.h"
#include "sql/compiled_mutation.h"
#include "util/json.h"
#include "util/result.h"

namespace tolvane::inline exec {

// The count of a statement: rows or edges written or removed; 1 for CREATE
// TABLE; the removed nodes for DROP TABLE; 0 for BEGIN, ROLLBACK, COMPACT,
// SET and a statement buffered inside a transaction; the sum of the buffered
// statements' counts for COMMIT.
Result<uint64_t> execute(CoreDB& db, std::string_view sql);
// The same with params bound to $1, $2, ...; the list is taken over (a caller
// that keeps its list passes a copy).
Result<uint64_t> execute_params(CoreDB& db, std::string_view sql, std::vector<Json> params);
// The same with the caller's list, whose values may be taken (the list is
// left with its room, its values unspecified): a caller that converts its
// values call after call into one list allocates nothing per call.
Result<uint64_t> execute_params_taken(CoreDB& db, std::string_view sql, std::vector<Json>& params);
// Runs (or, inside an open transaction, buffers) one parsed statement.
Result<uint64_t> execute_mutation(CoreDB& db, sql::CompiledMutation m);

// An error of the write path as a statement reports it: a refused document,
// vector or edge (a JSON or message error) is an invalid value; I/O errors
// (a log entry too large among them) stay what they are.
Error write_error(Error e);

}  // namespace tolvane::exec
