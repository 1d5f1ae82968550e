#include "files/database_files.h"

namespace tolvane::inline files {

Result<std::unique_ptr<CoreDB>> open_directory(const std::string& path, std::shared_ptr<Env> env,
                                               UpdateReplayer replay_update) {
  return CoreDB::open(path, std::move(env), std::move(replay_update));
}

Result<std::unique_ptr<CoreDB>> open_remote(RemoteSync& remote, uint64_t cache_budget_bytes,
                                            std::optional<std::string> cache_dir) {
  return CoreDB::open_s3(remote, cache_budget_bytes, std::move(cache_dir));
}

Status compact(CoreDB& db) { return db.compact(); }

}  // namespace tolvane::files
