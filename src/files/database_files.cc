/*
 * Passes each file operation of a database straight on to Loader: opening a directory database,
 * opening a compacted remote image read-only with its cache budget and directory, and compaction.
 */
#include "files/database_files.h"

#include "core/loader.h"

namespace tolvane::inline files {

Result<std::unique_ptr<CoreDB>> open_directory(const std::string& path, std::shared_ptr<Env> env,
                                               UpdateReplayer replay_update) {
  return Loader::open(path, std::move(env), std::move(replay_update));
}

Result<std::unique_ptr<CoreDB>> open_remote(RemoteSync& remote, uint64_t cache_budget_bytes,
                                            std::optional<std::string> cache_dir) {
  return Loader::open_s3(remote, cache_budget_bytes, std::move(cache_dir));
}

Status compact(CoreDB& db) { return Loader::compact(db); }

}  // namespace tolvane::files
