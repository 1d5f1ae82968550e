/*
 * Frames a group of writes by turning on the database's batching and deferred-upkeep flags only
 * where it finds them off. It remembers which flags it set, so close() undoes exactly those. A
 * group that must be undone records the log end at its start, and the destructor cuts the log back
 * to it when the group never settled.
 */
#include "core/write_group.h"

#include "core/core_db.h"

namespace tolvane::inline core {

WriteGroup::WriteGroup(CoreDB& db, Kind kind, bool defer_upkeep) : db_(db), kind_(kind) {
  if (kind_ == Kind::Commit) defer_upkeep = true;
  if (!db_.is_batching()) {
    db_.set_batching(true);
    set_batching_ = true;
  }
  if (kind_ == Kind::Commit || set_batching_) mark_ = db_.log_end();
  if (defer_upkeep && !db_.index_upkeep_deferred()) {
    db_.set_defer_index_upkeep(true);
    set_defer_ = true;
  }
}

WriteGroup::~WriteGroup() {
  if (!settled_) {
    settled_ = true;
    // The group's held records go with it: the database is read back from
    // its directory, or refuses every call.
    if (mark_) db_.abandon_log_group(*mark_);
    try {
      release_hold();
    } catch (...) {
    }
  }
  try {
    close();
  } catch (...) {
    // The first failure is the one reported.
  }
}

void WriteGroup::begin() {
  if (kind_ == Kind::Commit) CoreDB::log_or_fail(db_.log_change(GroupMarker::Begin));
}

void WriteGroup::hold() {
  if (kind_ != Kind::Commit || held_) return;
  held_ = true;
  db_.set_log_held(true);
}

void WriteGroup::release_hold() {
  if (!held_) return;
  held_ = false;
  db_.set_log_held(false);
}

void WriteGroup::end() {
  if (kind_ == Kind::Commit) CoreDB::log_or_fail(db_.log_change(GroupMarker::End));
  release_hold();
  end_batch();
  settled_ = true;
}

void WriteGroup::end_batch() {
  if (!set_batching_) return;
  set_batching_ = false;
  ended_ = true;
  db_.set_batching(false);
  db_.wal_flush();
}

void WriteGroup::close() {
  const bool flush = set_defer_;
  // ended_ keeps counting a batch that end() already closed, so compaction is still checked.
  const bool batched = set_batching_ || ended_;
  set_defer_ = false;
  ended_ = false;
  try {
    end_batch();
  } catch (...) {
    // Deferred upkeep is flushed even when the sync throws, and then the failure goes on.
    if (flush) db_.flush_deferred_indexes();
    throw;
  }
  settled_ = true;
  if (flush) db_.flush_deferred_indexes();
  if (batched) db_.autocompact_after_batch();
}

}  // namespace tolvane::core
