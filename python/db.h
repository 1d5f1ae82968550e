// The Python class DB: one optional CoreDB, present until close().
#pragma once
#include <nanobind/nanobind.h>

#include <memory>
#include <mutex>
#include <utility>

#include "core/core_db.h"

namespace tolvane::py {

namespace nb = nanobind;

// The lock that keeps calls on one remote database apart while they run
// without the interpreter lock. It is taken without blocking while the
// interpreter lock is held (a thread that waits for it lets go of the
// interpreter lock first), and a thread holding it may wait for the
// interpreter lock: the two are never waited for in the other order.
class CallLock {
 public:
  CallLock() = default;
  // A moved-from database object is never in a call: the new one starts free.
  CallLock(CallLock&&) noexcept {}
  CallLock& operator=(CallLock&&) = delete;

  // Called with the interpreter lock held.
  void lock() {
    if (mu_.try_lock()) return;
    nb::gil_scoped_release unlocked;
    mu_.lock();
  }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

struct PyDB {
  explicit PyDB(std::unique_ptr<CoreDB> d) : db(std::move(d)) {}

  std::unique_ptr<CoreDB> db;  // null once closed
  CallLock calls;              // held by a call on a remote database

  // The open database, or OSError "DB is closed" (or the database's own
  // refusal of every call, CoreDB::check_usable).
  CoreDB& open();

  // Runs `f` on the open database (open() first) and returns what it
  // returns. On a remote database, whose calls may wait on the network, `f`
  // runs without the interpreter lock, so that other Python threads run
  // meanwhile, and under the call lock, so that no other call on the same
  // database (close included) runs at the same time. `f` must therefore
  // touch no Python object, arguments included except the bytes of a str
  // the caller keeps alive, and raise no Python error: it returns what the
  // caller converts afterwards. A C++ exception (StorageFailure) passes.
  template <class F>
  decltype(auto) call(F&& f) {
    if (!db || !db->is_remote()) return std::forward<F>(f)(open());
    std::lock_guard<CallLock> in_call(calls);
    CoreDB& d = open();
    nb::gil_scoped_release unlocked;
    return std::forward<F>(f)(d);
  }

  // Drops the database, after any call in flight on it.
  void close();
};

void register_db(nb::module_& m);

}  // namespace tolvane::py
