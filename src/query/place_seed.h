// Several b-tree filters right after a Collection step, answered together
// from the indexes laid out by member place (PlaceColumn): one pass over the
// places tests each member's key ordinal against each filter's run of keys,
// with no record read and no hash lookup per id. Taken instead of a filter
// seed when that seed would hand on many ids, each of which every later
// indexed filter would look up. The members come in member-list order, the
// scan's order.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/core_fwd.h"
#include "plan/step.h"

namespace tolvane::inline query {

struct PlaceSeed {
  std::vector<size_t> positions;  // the filters it answers, within the given steps
};

// The filters of the run of per-node filters at the start of `rest` that a
// b-tree answers as one run of keys, when they include the filter seed's
// step at seed_pos, are on two fields or more, and the narrowest of them
// keeps at least 1/64 of the members; none otherwise.
std::optional<PlaceSeed> plan_place_seed(const CoreDB& db, uint64_t collection,
                                         std::span<const Step> rest, size_t seed_pos);
std::vector<uint64_t> run_place_seed(const CoreDB& db, uint64_t collection,
                                     std::span<const Step> rest, const PlaceSeed& plan);
// The number of ids run_place_seed gives, without building them.
uint64_t count_place_seed(const CoreDB& db, uint64_t collection, std::span<const Step> rest,
                          const PlaceSeed& plan);

}  // namespace tolvane::query
