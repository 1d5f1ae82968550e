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

}  // namespace tolvane::util
