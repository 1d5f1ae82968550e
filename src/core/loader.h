// The way in for the layer of files above the core (src/files): the open of
// a directory database, the read-only open of a remote image and compaction
// reach the database object through here, not through its public methods,
// which are what the statements and the binding use.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/core_db.h"

namespace tolvane::inline core {

class Loader {
 public:
  // CoreDB::open: the directory database at `path`.
  static Result<std::unique_ptr<CoreDB>> open(const std::string& path, std::shared_ptr<Env> env,
                                              UpdateReplayer replay_update) {
    return CoreDB::open(path, std::move(env), std::move(replay_update));
  }
  // CoreDB::open_s3: the compacted image that `remote` addresses, read-only.
  static Result<std::unique_ptr<CoreDB>> open_s3(RemoteSync& remote, uint64_t cache_budget_bytes,
                                                 std::optional<std::string> cache_dir) {
    return CoreDB::open_s3(remote, cache_budget_bytes, std::move(cache_dir));
  }
  // CoreDB::compact: a fresh image of a directory database.
  static Status compact(CoreDB& db) { return db.compact(); }
};

}  // namespace tolvane::core
