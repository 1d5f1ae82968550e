// Path counts per final destination of a MATCH hop chain, without building a
// path: the number of walks from the starts that end at each node, with the
// same edge and depth rules as the enumeration of match_paths.h (no visited
// set, parallel edges counted apart, a hop's label applied to the nodes
// where it ends while a variable-length hop walks through nodes of any
// collection, a range from 0 ending each walk first where it stands).
// Work and memory follow the distinct nodes reached per depth, not the
// number of walks.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include <absl/functional/function_ref.h>

#include "core/core_db.h"
#include "plan/graph_stmt.h"
#include "query/match_budget.h"
#include "util/result.h"

namespace tolvane::inline query {

// One destination and the number of walks that end at it.
struct DestCount {
  uint64_t node = 0;
  uint64_t count = 0;
};

// A destination by dense number and the number of walks that end at it.
struct DenseDestCount {
  uint32_t node = 0;
  uint64_t count = 0;
};

// "path count exceeds 2^64-1"
Error path_count_overflow();

// The destinations of the chain with their walk counts, in the order in
// which each node first ends a walk in enumeration order (by start, by edge
// order at every single-step hop; a variable-length hop by depth first).
// Starts whose node does not exist are dropped, a start listed twice counts
// once. Empty when starts or hops is empty. Every node entered at every
// depth is charged to the budget (past it: the budget's error); a count past
// 2^64-1 fails with path_count_overflow() instead of wrapping.
Result<std::vector<DestCount>> collect_final_dest_counts(const CoreDB& db,
                                                         std::span<const uint64_t> starts,
                                                         std::span<const HopSpec> hops,
                                                         MatchBudget& budget);

// The same destinations and counts in the same order, by dense number.
Result<std::vector<DenseDestCount>> collect_final_dense_counts(const CoreDB& db,
                                                               std::span<const uint64_t> starts,
                                                               std::span<const HopSpec> hops,
                                                               MatchBudget& budget);

// The number of walks of the whole chain (the sum of
// collect_final_dest_counts), with the same rules, budget and overflow
// error.
Result<uint64_t> count_all_paths(const CoreDB& db, std::span<const uint64_t> starts,
                                 std::span<const HopSpec> hops, MatchBudget& budget);

// The number of walks of the whole chain from each start, for the starts
// with at least one, in start order (a start listed twice counts once;
// starts whose node does not exist are dropped). The same budget and
// overflow rules as collect_final_dest_counts.
Result<std::vector<DestCount>> collect_start_path_counts(const CoreDB& db,
                                                         std::span<const uint64_t> starts,
                                                         std::span<const HopSpec> hops,
                                                         MatchBudget& budget);

// The chain walked from each start in turn (start order; starts are
// distinct dense numbers of stored nodes): each(start's
// position in starts, destination's dense number, walks) for its last hop's
// destinations, first named in the order in which each first ends a walk
// from that start. A destination may be named more than once for one start
// (a single-step last hop names it once per edge); its walks are the sum.
// The same budget and overflow rules as collect_final_dest_counts.
Status for_each_start_dest_counts(const CoreDB& db, std::span<const uint32_t> starts,
                                  std::span<const HopSpec> hops, MatchBudget& budget,
                                  absl::FunctionRef<void(size_t, uint32_t, uint64_t)> each);

// The nodes at the kept hops of one class of walks, and their number.
struct TupleCount {
  std::vector<uint64_t> nodes;  // the start when kept, then one per kept hop
  uint64_t count = 0;
};

// The walks of the chain counted per tuple of the start (when keep_start)
// and the nodes where the kept hops (keep[i] for hop i) end, in order of each tuple's first walk in
// enumeration order; tuples without a walk are left out. The same rules,
// budget and overflow error as collect_final_dest_counts.
Result<std::vector<TupleCount>> collect_tuple_counts(const CoreDB& db,
                                                     std::span<const uint64_t> starts,
                                                     std::span<const HopSpec> hops,
                                                     const std::vector<bool>& keep,
                                                     bool keep_start, MatchBudget& budget);

// The same, without keep_start, with each kept hop's node standing for its
// class: classify(hop, dense number) gives it, and tuples hold classes
// (TupleCount::nodes are classes, not node ids). Walks whose tuples of
// classes are equal count together, in order of the first walk of each
// tuple of classes; when the last hop is kept and single-step, its walks
// are summed per tuple straight away, without a class of walks per node.
Result<std::vector<TupleCount>> collect_class_tuple_counts(
    const CoreDB& db, std::span<const uint64_t> starts, std::span<const HopSpec> hops,
    const std::vector<bool>& keep, absl::FunctionRef<uint32_t(size_t, uint32_t)> classify,
    MatchBudget& budget);

}  // namespace tolvane::query
