/*
 * Opens a directory database through files::open_directory, handing it replay_update_entry as the
 * replayer of logged entries.
 */
#include "exec/open_database.h"

#include "exec/update_fast.h"
#include "files/database_files.h"

namespace tolvane::inline exec {

Result<std::unique_ptr<CoreDB>> open_database(const std::string& path, std::shared_ptr<Env> env) {
  return files::open_directory(path, std::move(env), replay_update_entry);
}

}  // namespace tolvane::exec
