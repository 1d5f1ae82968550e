// The logging side of every write: frames appended before the write
// applies, made durable with fdatasync as the sync mode says (per write
// outside a batch in the Full mode, at the end of each batch unless the mode
// is Os).
#include "core/core_db.h"

namespace tolvane::inline core {

Status CoreDB::check_owner() const {
  if (owner_ && !owner_->is_current()) {
    return Error::io("database was opened by another process");
  }
  return {};
}

Status CoreDB::check_usable() const {
  TV_TRY(check_owner());
  if (unusable_) return Error::io(*unusable_);
  return {};
}

std::optional<uint64_t> CoreDB::log_end() const {
  if (!wal) return std::nullopt;
  return wal->end();
}

Status CoreDB::check_log_writer() const {
  if (unusable_) throw StorageFailure(*unusable_);
  if (dir && !wal && !replaying_wal) {
    return Error::io("the database at " + dir->string() +
                     " has no open log, so a write could not be made durable; reopen it");
  }
  return {};
}

Status CoreDB::wal_write(const WalEntry& entry) {
  if (!wal) return check_log_writer();
  TV_TRY(check_owner());
  auto frame = wal->encode_frame(entry);
  if (!frame.ok()) return frame.error();
  wal_append_frames(*frame, "tolvane: WAL write failed \xE2\x80\x94 disk error: ",
                    "tolvane: WAL fsync failed \xE2\x80\x94 disk error: ");
  return {};
}

void CoreDB::wal_append_frames(std::string_view frames, std::string_view append_failed,
                               std::string_view sync_failed) {
  if (write_refusal_) throw StorageFailure(*write_refusal_);
  const uint64_t mark = wal->end();
  if (auto st = log_held ? wal->append_frame_held(frames) : wal->append_frame(frames); !st.ok()) {
    throw StorageFailure(std::string(append_failed) + st.error().text);
  }
  if (!batching && wal_sync_mode == WalSyncMode::Full) {
    if (auto st = wal->sync(); !st.ok()) {
      // The write is reported as failed and changes nothing, so its frames
      // must not come back at the next open either.
      wal_take_back(mark);
      throw StorageFailure(std::string(sync_failed) + st.error().text);
    }
  }
}

void CoreDB::wal_take_back(uint64_t mark) {
  if (wal->rollback_to(mark).ok()) (void)wal->sync();
}

void CoreDB::wal_flush() {
  if (!wal) return;
  // Os hands what is buffered to the operating system and leaves the rest
  // to it; a log synced to its end needs nothing.
  if (wal_sync_mode == WalSyncMode::Os) {
    if (auto st = wal->flush(); !st.ok()) {
      throw StorageFailure("tolvane: WAL write failed \xE2\x80\x94 disk error: " + st.error().text);
    }
    return;
  }
  if (!wal->unsynced()) return;
  if (auto st = wal->sync(); !st.ok()) {
    throw StorageFailure("tolvane: WAL fsync failed \xE2\x80\x94 disk error: " + st.error().text);
  }
}

void CoreDB::log_or_fail(Status logged) {
  if (!logged.ok()) throw StorageFailure("tolvane: log entry refused: " + logged.error().text);
}

}  // namespace tolvane::core
