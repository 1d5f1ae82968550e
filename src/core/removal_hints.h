// A hint ahead of a node's removal: it asks the memory early for what the
// removal reads first in the large structures, so that those cache misses
// overlap the work before the removal instead of stalling it. It reads only
// and has no effect on any answer.
#pragma once
#include <cstdint>

namespace tolvane::inline core {

class CoreDB;

// For a removal of the node `id` that follows soon (a DELETE of a few
// rows): its record, which the indexes read to find its entries, what each
// index kind's removal reads first, and its slot in its collection's member
// list (the position map's entry).
void prefetch_removal(const CoreDB& db, uint64_t id);

}  // namespace tolvane::core
