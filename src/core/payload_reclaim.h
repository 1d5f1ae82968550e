// PayloadReclaim: the progress of reclaiming the space of an in-memory
// payload store, a bounded step at the end of each node write (see
// CoreDB::reclaim_payloads).
//
// A run starts when the dead bytes exceed the live ones: the store is
// sealed at its end, the `bound`, and every live record below the bound is
// copied to the end, a few at each step, by a walk over the node map. A
// node is repointed to its copy as it is copied; until then it reads its
// old bytes, which stay where they are. Once no node addresses a byte below
// the bound (the bytes below it that no node addresses are counted exactly:
// those dead when the run started, those replaced or removed since, and
// those copied), the store drops them and the run ends.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tolvane::inline core {

struct PayloadReclaim {
  bool active = false;
  uint64_t begin = 0;            // the store's first offset when the run started
  uint64_t bound = 0;            // its end then
  uint64_t dead_below = 0;       // bytes in [begin, bound) that no node addresses
  uint64_t backend_changes = 0;  // the store's count then: another backend ends the run
  // Where the walk resumes: the id of the next node and the address of its
  // entry, in a map of this capacity. When the entry is gone or elsewhere
  // the map has moved its entries, and the walk starts again from the first.
  bool resume = false;
  uint64_t next_id = 0;
  const void* next_entry = nullptr;
  size_t capacity = 0;

  // Bytes below the bound that some node still addresses.
  uint64_t live_below() const { return bound - begin - dead_below; }
  // A node's record is no longer addressed (replaced or removed).
  void dropped(uint64_t offset, uint32_t len) {
    if (active && offset < bound && offset >= begin) dead_below += len;
  }
};

}  // namespace tolvane::core
