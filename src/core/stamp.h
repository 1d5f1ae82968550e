// Change stamps: every call gives a number no earlier call gave (in any
// database of the process). A structure that takes a fresh stamp at each
// change lets a cache built from it tell, by comparing stamps, whether it
// changed since.
#pragma once
#include <atomic>
#include <cstdint>

namespace tolvane::inline core {

inline uint64_t fresh_stamp() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tolvane::core
