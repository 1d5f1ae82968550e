// The logging side of every write: frames appended before the write
// applies, made durable with fdatasync as the sync mode says (per write
// outside a batch in the Full mode, at the end of each batch unless the mode
// is Os), and taken back out of the log when the write fails. After a
// failed fdatasync the kernel may have dropped whatever was not yet durable,
// and no later fdatasync can tell: when that covers writes acknowledged
// before the failing one, or the take-back's own sync fails, the database
// refuses every later write until it is opened again.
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
  if (write_refusal_) throw StorageFailure(*write_refusal_);
  if (dir && !wal && !replaying_wal) {
    return Error::io("the database at " + dir->string() +
                     " has no open log, so a write could not be made durable; reopen it");
  }
  return {};
}

void CoreDB::log(std::string_view frames, LogTexts texts) {
  std::string_view append_failed, sync_failed;
  switch (texts) {
    case LogTexts::Single:
      append_failed = "tolvane: WAL write failed \xE2\x80\x94 disk error: ";
      sync_failed = "tolvane: WAL fsync failed \xE2\x80\x94 disk error: ";
      break;
    case LogTexts::Batch:
      append_failed = "tolvane: WAL batch append failed: ";
      sync_failed = "tolvane: WAL fsync failed: ";
      break;
    case LogTexts::Rewrite:
      append_failed = "tolvane: WAL batch write failed: ";
      sync_failed = "tolvane: WAL fsync failed: ";
      break;
  }
  if (write_refusal_) throw StorageFailure(*write_refusal_);
  const uint64_t mark = wal->end();
  if (auto st = log_held ? wal->append_frame_held(frames) : wal->append_frame(frames); !st.ok()) {
    throw StorageFailure(std::string(append_failed) + st.error().text);
  }
  if (!batching && wal_sync_mode == WalSyncMode::Full) {
    if (auto st = wal->sync(); !st.ok()) {
      // The write is reported as failed and changes nothing, so its frames
      // must not come back at the next open either.
      (void)wal_take_back(mark);
      throw StorageFailure(std::string(sync_failed) + st.error().text);
    }
  }
}

Status CoreDB::wal_take_back(uint64_t mark) {
  if (Status cut = wal->rollback_to(mark); !cut.ok()) {
    refuse_until_reopen("a failed write could not be taken back out of the log (" +
                        cut.error().text + ")");
    return cut;
  }
  if (Status synced = wal->sync(); !synced.ok()) {
    refuse_until_reopen("the log could not be synced after a failed write was taken back out "
                        "of it (" + synced.error().text + ")");
  } else if (wal->unproven_from()) {
    refuse_until_reopen("a sync of the log failed after writes that had not been synced yet, "
                        "so they may not be on disk");
  }
  return {};
}

void CoreDB::refuse_until_reopen(const std::string& why) {
  if (!write_refusal_) write_refusal_ = "tolvane: " + why + kReopenAdvice;
}

void CoreDB::wal_flush() {
  // Nothing was written since the refusal.
  if (!wal || write_refusal_) return;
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
