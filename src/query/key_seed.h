// Seeding a query from the rows it names by key, right after its Collection
// step: a filter `_key = 'k'`, `_key IN ('k1', 'k2', ...)` or `_id = 'slug'`
// (string values only) gives exactly the members whose stored member equals
// a value, found in constant time per value (CoreDB::keyed_members), in
// member-list order, the order of the scan it replaces.
//
// Like the b-tree seeds (btree_seed.h), the seed looks past a step only when
// that step is a per-node filter or a row-level step, so filtering first
// cannot change the answer; it is taken before any b-tree seed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/core_fwd.h"
#include "core/key_exceptions.h"
#include "plan/step.h"

namespace tolvane::inline query {

struct KeySeedPlan {
  size_t pos = 0;  // of the answered filter, within the steps after the seed
  KeyMember member = KeyMember::Key;
};

std::optional<KeySeedPlan> plan_key_seed(std::span<const Step> rest);
// The seeded ids into `out` (cleared first).
void run_key_seed(const CoreDB& db, uint64_t collection, std::span<const Step> rest,
                  const KeySeedPlan& plan, std::vector<uint64_t>& out);
// For a statement whose selection starts with a Collection step seeded by a
// few keys: asks the memory early for what the seed's lookups read first
// (core/key_hint.h), before the statement plans and runs its selection;
// `removal`: the statement removes the rows it selects.
void prefetch_key_seed(const CoreDB& db, std::span<const Step> steps, bool removal);

}  // namespace tolvane::query
