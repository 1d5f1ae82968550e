// One single-step hop walked without the walk table: the walks walk_paths
// makes from the starts over such a hop (query/match_paths.h), in its order
// and charged to the budget alike, handed to the caller as they are made.
#pragma once
#include <cstdint>
#include <span>

#include <absl/functional/function_ref.h>

#include "core/core_db.h"
#include "plan/graph_stmt.h"
#include "query/match_budget.h"
#include "query/node_conditions.h"
#include "util/result.h"

namespace tolvane::inline query {

// How the hop is walked: the conditions on the start and on the hop's node
// (nullptr: none), whether a walk to a node an earlier walk reached is left
// out (CollectOptions::merge_hops), and the most walks to make.
struct OneHopWalk {
  NodeConditions* start_test = nullptr;
  NodeConditions* dest_test = nullptr;
  bool merge = false;
  uint64_t stop = UINT64_MAX;
};

// A node of a walk: its id and dense number.
struct WalkNode {
  uint64_t id;
  uint32_t dense;
};

// Calls made(start, end) for each walk in turn; budget.error() once the
// budget is spent.
Status walk_one_hop(const CoreDB& db, std::span<const uint64_t> starts, const HopSpec& hop,
                    const OneHopWalk& how, MatchBudget& budget,
                    absl::FunctionRef<void(WalkNode, WalkNode)> made);

}  // namespace tolvane::query
