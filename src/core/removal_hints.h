// A hint ahead of a node's removal: it asks the memory early for what the
// removal reads first in the large structures, so that those cache misses
// overlap the work before the removal instead of stalling it. It reads only
// and has no effect on any answer.
#pragma once
#include <cstdint>
#include <span>

namespace tolvane::inline core {

class CoreDB;

// For removals of the nodes `ids` that follow soon (a DELETE of a few
// rows): first each node's record, which the indexes read to find its
// entries, what each index kind's removal reads first, and its slot in its
// collection's member list (the position map's entry); then, once those are
// on their way, the tombstone mark the member list's erase writes.
void prefetch_removals(const CoreDB& db, std::span<const uint64_t> ids);

}  // namespace tolvane::core
