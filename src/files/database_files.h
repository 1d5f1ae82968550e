// The files of a database beside its in-memory model: opening a directory
// database (its image and the replay of its log), opening a compacted image
// read-only from a remote store, and compaction. The statement layer and
// the binding reach these through here, not through the core; the core
// reaches compaction and the open through the FileHandlers the open
// installs.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/core_db.h"
#include "storage/file.h"
#include "storage/wal_entry.h"
#include "util/result.h"

namespace tolvane::inline engine {
class RemoteSync;  // engine/remote_sync.h
}  // namespace tolvane::engine

namespace tolvane::inline files {

// Opens (creating it when needed) the directory database at path under the
// exclusive lock of "db.lock", replays "wal.log" and reopens it for
// appending. Errors are I/O errors, e.g. "database is locked by another
// process". `env` is the file layer (tests pass a fault-injecting one);
// `replay_update` applies logical UPDATE entries; without it, a log that
// holds one is refused with an I/O error before anything durable changes.
Result<std::unique_ptr<CoreDB>> open_directory(const std::string& path,
                                               std::shared_ptr<Env> env = nullptr,
                                               UpdateReplayer replay_update = {});
// Applies one log entry to `db` as the change it logged (CoreDB::apply),
// without logging it again; every failure is dropped. A logical UPDATE goes
// to the replayer given at open.
void replay(CoreDB& db, WalEntry&& entry);

// Opens, read-only, the compacted image that `remote` addresses: the
// manifest, "snapshot.json", the topology sections, the saved text indexes
// and the vector files, each fetched whole and checked against the
// manifest; payloads are read on demand in 64 KiB blocks through a block
// cache (a disk tier under `cache_dir`/"payloads" bounded by
// `cache_budget_bytes`, none without a directory). Every refusal is a
// message error whose text reaches the caller unchanged. The result has no
// directory, log or lock: writes that only change memory act there and are
// lost at close; a write that would store a document throws StorageFailure
// "tolvane: cannot write to remote payload store (read-only)" before it
// changes anything.
Result<std::unique_ptr<CoreDB>> open_remote(RemoteSync& remote, uint64_t cache_budget_bytes,
                                            std::optional<std::string> cache_dir);

// Folds the current state into a fresh image of a directory database;
// success at once for a database without a directory. Every new file is
// written under its temporary name and synced; the compaction commits by
// renaming "snapshot.json.tmp" over "snapshot.json"
// (engine/compaction_files.h). A failure before the commit returns its
// error with memory and the old image unchanged; one after it returns its
// error too, but the new image stands: memory follows each file as it is
// installed, later writes go to the new log, and the next open or
// compaction finishes the install. When the commit cannot be made durable,
// later writes are refused until the database is reopened. A database that
// refuses every call (check_usable) refuses this too.
Status compact(CoreDB& db);

}  // namespace tolvane::files
