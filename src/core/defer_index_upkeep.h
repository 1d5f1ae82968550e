// DeferIndexUpkeep: index upkeep deferred for one statement. It defers the
// upkeep when it finds the deferral off, and flushes the deferred upkeep at
// the end (also when a failure leaves early): an index rebuilt by its kind
// is rebuilt once per statement. Inside a COMMIT, which holds the deferral,
// it does nothing.
#pragma once
#include "core/core_db.h"

namespace tolvane::inline core {

class DeferIndexUpkeep {
 public:
  explicit DeferIndexUpkeep(CoreDB& db) : db_(db) {
    if (!db_.index_upkeep_deferred()) {
      db_.set_defer_index_upkeep(true);
      set_ = true;
    }
  }
  ~DeferIndexUpkeep() {
    try {
      close();
    } catch (...) {
      // Only reached while another failure is on its way out.
    }
  }
  DeferIndexUpkeep(const DeferIndexUpkeep&) = delete;
  DeferIndexUpkeep& operator=(const DeferIndexUpkeep&) = delete;
  void close() {
    if (!set_) return;
    set_ = false;
    db_.flush_deferred_indexes();
  }

  // Applies the upkeep deferred so far and keeps deferring: a statement of
  // a COMMIT that reads an index whose upkeep waits for the end of the
  // COMMIT sees the writes of the statements before it.
  static void catch_up(CoreDB& db) {
    if (!db.index_upkeep_deferred()) return;
    db.flush_deferred_indexes();
    db.set_defer_index_upkeep(true);
  }

 private:
  CoreDB& db_;
  bool set_ = false;
};

}  // namespace tolvane::core
