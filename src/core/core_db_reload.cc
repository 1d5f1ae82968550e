// Bringing memory back to the log after a failed group of log entries (a
// COMMIT or a batched statement that met a storage failure part way): the
// group is cut out of the log, and the directory is opened again in place
// of the current state. When either cannot be done, the object refuses
// every later call.
#include "core/core_db.h"

namespace tolvane::inline core {

CoreDB& CoreDB::operator=(CoreDB&& other) = default;

void CoreDB::make_unusable(const std::string& why) {
  const std::string text = "tolvane: " + why + kReopenAdvice;
  unusable_ = text;
  write_refusal_ = text;
}

void CoreDB::abandon_log_group(uint64_t mark) {
  if (!wal || unusable_ || !check_owner().ok()) return;
  // A write refused at its start (writes were refused before the group
  // failed) logged and applied nothing: every change of a group is logged
  // before it applies.
  if (write_refusal_ && wal->end() == mark) return;
  if (Status cut = wal_take_back(mark); !cut.ok()) {
    make_unusable("a failed write could not be taken back out of the log (" + cut.error().text +
                  "), so memory and the log may differ");
    return;
  }
  // The refusal (a failed sync left the log unproven) outlives the state it
  // was made in.
  const std::optional<std::string> refusal = write_refusal_;
  if (auto st = reload(); !st.ok()) {
    make_unusable("after a failed write the database could not be read back from its "
                  "directory (" + st.error().text + ")");
    return;
  }
  write_refusal_ = refusal;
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
