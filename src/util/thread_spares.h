// The room of finished vectors, kept by the thread for its next use, so that
// work repeated call after call (the tables of a walk, a visited bitmap)
// allocates nothing once warm: at most kTables vectors of each element type,
// each of at most kBytes (a larger one is let go). Vectors given last are
// taken first.
#pragma once
#include <cstddef>
#include <utility>
#include <vector>

namespace tolvane::inline util {

template <class T, size_t kTables, size_t kBytes>
class VectorSpares {
 public:
  // An empty vector, with room where a kept one is left.
  std::vector<T> take() {
    if (kept_.empty()) return {};
    std::vector<T> v = std::move(kept_.back());
    kept_.pop_back();
    return v;
  }
  // Keeps v's room for a later take(), when there is place for it.
  void give(std::vector<T>& v) {
    if (v.capacity() == 0 || v.capacity() > kBytes / sizeof(T) || kept_.size() >= kTables) return;
    if (kept_.capacity() == 0) kept_.reserve(kTables);
    v.clear();
    kept_.push_back(std::move(v));
  }

 private:
  std::vector<std::vector<T>> kept_;
};

// This thread's spares of that kind.
template <class T, size_t kTables, size_t kBytes>
VectorSpares<T, kTables, kBytes>& thread_spares() {
  thread_local VectorSpares<T, kTables, kBytes> kept;
  return kept;
}

// The calling thread's one vector, lent for the length of a call so that a
// call made again and again allocates nothing once warm. A lender made while
// the thread's vector is out (by code the call runs) lends a vector of its
// own. Empty when lent and when given back; grown past kKeep elements, it
// gives its memory back too.
template <class T, size_t kKeep>
class ThreadLentVector {
 public:
  ThreadLentVector() {
    Slot& s = slot();
    if (s.lent) return;
    s.lent = true;
    held_ = &s;
    v_ = &s.v;
  }
  ~ThreadLentVector() {
    if (!held_) return;
    if (v_->capacity() > kKeep) {
      std::vector<T>().swap(*v_);
    } else {
      v_->clear();
    }
    held_->lent = false;
  }
  ThreadLentVector(const ThreadLentVector&) = delete;
  ThreadLentVector& operator=(const ThreadLentVector&) = delete;
  std::vector<T>& get() { return *v_; }

 private:
  struct Slot {
    std::vector<T> v;
    bool lent = false;
  };
  static Slot& slot() {
    thread_local Slot s;
    return s;
  }
  std::vector<T> own_;
  std::vector<T>* v_ = &own_;
  Slot* held_ = nullptr;
};

}  // namespace tolvane::util
