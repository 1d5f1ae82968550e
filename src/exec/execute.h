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
// Runs (or, inside an open transaction, buffers) one parsed statement.
Result<uint64_t> execute_mutation(CoreDB& db, sql::CompiledMutation m);

// An error of the write path as a statement reports it: a refused document,
// vector or edge (a JSON or message error) is an invalid value; I/O errors
// (a log entry too large among them) stay what they are.
Error write_error(Error e);

// The frame of a statement that batches its log writes: it turns on
// `batching` (and, when asked, the deferral of index upkeep) where it finds
// them off, and its closing steps undo exactly what it turned on: batching
// off and one fdatasync of the log (as the sync mode says), then one flush
// of the deferred upkeep, then the check for automatic compaction. Inside a
// COMMIT, which holds both flags, a statement's frame therefore changes
// nothing and the COMMIT syncs, flushes and checks once.
//
// Call close() on every return path; when an exception leaves the frame
// unclosed the destructor runs the closing steps and drops their own
// failures, so that no flag outlives its statement.
class BatchFrame {
 public:
  BatchFrame(CoreDB& db, bool defer_upkeep);
  ~BatchFrame();
  BatchFrame(const BatchFrame&) = delete;
  BatchFrame& operator=(const BatchFrame&) = delete;

  // Batching off and the log synced, when this frame turned batching on.
  // Throws StorageFailure when the sync fails (batching is off by then).
  void end_batch();
  // end_batch, then the deferred upkeep flushed when this frame deferred it
  // (also when end_batch throws), then, when this frame batched, the
  // automatic-compaction check.
  void close();

 private:
  CoreDB& db_;
  bool set_batching_ = false;
  bool set_defer_ = false;
  bool ended_ = false;  // end_batch ended this frame's batch; close has yet to run
};

}  // namespace tolvane::exec
