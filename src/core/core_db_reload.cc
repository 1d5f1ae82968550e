// Bringing memory back to the log after a failed group of log entries (a
// COMMIT that met a storage failure part way): the group is cut out of the
// log, and the directory is opened again in place of the current state. When
// either cannot be done, the object refuses every later call.
#include "core/core_db.h"

namespace tolvane::inline core {

CoreDB& CoreDB::operator=(CoreDB&& other) = default;

void CoreDB::make_unusable(const std::string& why) {
  const std::string text = "tolvane: " + why + "; close the database and open it again";
  unusable_ = text;
  write_refusal_ = text;
}

void CoreDB::abandon_log_group(uint64_t mark) {
  if (!wal || write_refusal_ || !check_owner().ok()) return;
  Status cut = wal->rollback_to(mark);
  if (cut.ok()) cut = wal->sync();
  if (!cut.ok()) {
    make_unusable("a failed COMMIT could not be taken out of the log (" + cut.error().text +
                  "), so memory may hold what the log does not");
    return;
  }
  if (auto st = reload(); !st.ok()) {
    make_unusable("after a failed COMMIT the database could not be read back from its "
                  "directory (" + st.error().text + ")");
  }
}

Status CoreDB::reload() {
  const std::string path = dir->string();
  std::shared_ptr<Env> files = env;
  UpdateReplayer replayer = replay_update_;
  const FileHandlers handlers = file_handlers_;
  const WalSyncMode sync_mode = wal_sync_mode;
  const bool logical = wal_logical;
  const bool binary = wal_binary;
  const uint64_t threshold = autocompact_wal_bytes;
  const bool follow_image = autocompact_follows_image;
  const std::optional<int64_t> clock = clock_override_ms;
  // Every file of the current state is released first, the lock among
  // them (the log writer has nothing left to write out); the open takes
  // the lock again.
  *this = CoreDB();
  if (!handlers.open) {
    dir = path;
    env = std::move(files);
    return Error::io("tolvane: no open to read the directory back with");
  }
  auto fresh = handlers.open(path, files, replayer);
  if (!fresh.ok()) {
    dir = path;
    env = std::move(files);
    return fresh.error();
  }
  *this = std::move(**fresh);
  wal_sync_mode = sync_mode;
  wal_logical = logical;
  wal_binary = binary;
  autocompact_wal_bytes = threshold;
  autocompact_follows_image = follow_image;
  clock_override_ms = clock;
  return {};
}

}  // namespace tolvane::core
