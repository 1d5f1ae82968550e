// Change stamps: every call gives a number no earlier call gave (in any
// database of the process). A structure that takes a fresh stamp at each
// change lets a cache built from it tell, by comparing stamps, whether it
// changed since. Stamps are compared for equality only: they are unique, not
// ordered across threads.
#pragma once
#include <atomic>
#include <cstdint>

namespace tolvane::inline core {

inline uint64_t fresh_stamp() {
  // Each thread draws blocks of stamps from the shared counter: a locked
  // add on every change would make each write wait for its earlier stores
  // (a member-list append pays a cache miss that it could otherwise overlap).
  constexpr uint64_t kBlock = 1024;
  static std::atomic<uint64_t> next{1};
  thread_local uint64_t at = 0, end = 0;
  if (at == end) {
    at = next.fetch_add(kBlock, std::memory_order_relaxed);
    end = at + kBlock;
  }
  return at++;
}

}  // namespace tolvane::core
