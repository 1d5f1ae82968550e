// WriteGroup: the frame of a group of changes that reach the log together,
// one COMMIT or one batched statement. While a group is open, logged writes
// are not synced one by one and no automatic compaction runs; its end syncs
// the log once (as the sync mode says), flushes the index upkeep it
// deferred, then checks for automatic compaction. The changes of a group
// apply one after another, each seeing the earlier ones' writes.
//
// A group finds the database's flags (batching, deferred upkeep) off or on:
// it turns on what it finds off and its end undoes exactly that, so a
// statement's group inside a COMMIT changes nothing and the COMMIT syncs,
// flushes and checks once.
//
// A COMMIT group is also one unit of the log: begin() writes its opening
// entry and end() its closing one. A group that found batching off (a
// COMMIT, or a batched statement outside one) is undone when a storage
// failure leaves it before its sync succeeded (end() of a COMMIT, close()
// of a statement): the log is cut back to where the group began and memory
// is brought back to the log (CoreDB::abandon_log_group), or the database
// refuses every later write or call. A statement's group inside a COMMIT
// leaves that to the COMMIT's.
#pragma once
#include <cstdint>
#include <optional>

#include "core/core_fwd.h"

namespace tolvane::inline core {

class WriteGroup {
 public:
  enum class Kind : uint8_t { Statement, Commit };
  // A COMMIT group always defers index upkeep; a statement's when asked.
  WriteGroup(CoreDB& db, Kind kind, bool defer_upkeep);
  // A group to undo (see above) that has not synced is undone; then close()
  // runs, its own failures dropped (only reached while another failure is
  // on its way out, or on a path that closed already).
  ~WriteGroup();
  WriteGroup(const WriteGroup&) = delete;
  WriteGroup& operator=(const WriteGroup&) = delete;

  // A COMMIT group's opening log entry. Throws StorageFailure.
  void begin();
  // A COMMIT group's log frames and payload records may wait in memory
  // until its end (CoreDB::set_log_held) rather than reach the files one
  // write each: for a group of many statements. Any storage failure undoes
  // the whole group either way.
  void hold();
  // A COMMIT group's closing log entry, then batching off and one sync of
  // the log when this group turned batching on. Throws StorageFailure when
  // the log cannot be written or synced (batching is off by then).
  void end();
  // end() for a statement's group, then the deferred upkeep flushed when
  // this group deferred it (also when the sync throws), then, when this
  // group batched, the automatic-compaction check. Call it on every return
  // path of a statement's group, and after end() of a COMMIT group. Throws
  // StorageFailure when the sync fails; the destructor then undoes the
  // group.
  void close();

 private:
  void end_batch();
  // Ends the hold: the held payload records are written out (throws
  // StorageFailure when that fails).
  void release_hold();

  CoreDB& db_;
  Kind kind_;
  // A group to undo: the end of the log before it.
  std::optional<uint64_t> mark_;
  bool set_batching_ = false;
  bool set_defer_ = false;
  bool ended_ = false;   // the batch was ended; close has yet to run
  bool settled_ = false;  // synced at its end, or undone
  bool held_ = false;     // hold() set the database's hold
};

}  // namespace tolvane::core
