// The files of a database beside its in-memory model: opening a directory
// database (its image and the replay of its log), opening a compacted image
// read-only from a remote store, and compaction. The statement layer and
// the binding reach these through here, not through the core.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/core_db.h"
#include "storage/file.h"
#include "util/result.h"

namespace tolvane::inline engine {
class RemoteSync;  // engine/remote_sync.h
}  // namespace tolvane::engine

namespace tolvane::inline files {

// Opens (creating it when needed) the directory database at `path`: see
// CoreDB::open. `replay_update` applies the log's logical UPDATE entries.
Result<std::unique_ptr<CoreDB>> open_directory(const std::string& path,
                                               std::shared_ptr<Env> env = nullptr,
                                               UpdateReplayer replay_update = {});
// Opens the compacted image that `remote` addresses, read-only: see
// CoreDB::open_s3.
Result<std::unique_ptr<CoreDB>> open_remote(RemoteSync& remote, uint64_t cache_budget_bytes,
                                            std::optional<std::string> cache_dir);
// Folds the current state into a fresh image of a directory database: see
// CoreDB::compact.
Status compact(CoreDB& db);

}  // namespace tolvane::files
