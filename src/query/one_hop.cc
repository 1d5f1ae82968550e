/*
 * Walks one single-step hop from each start. Stored starts are charged and tested first. Each
 * seed's edges are then gathered into admitted, keeping those whose node the label admits. Each
 * admitted node is skipped if already seen (when merging), then charged and tested, and each walk
 * that passes goes to made until stop walks are made.
 */
#include "query/one_hop.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "query/dense_visited.h"
#include "query/hop_label.h"

namespace tolvane::inline query {

Status walk_one_hop(const CoreDB& db, std::span<const uint64_t> starts, const HopSpec& hop,
                    const OneHopWalk& how, MatchBudget& budget,
                    absl::FunctionRef<void(WalkNode, WalkNode)> made) {
  // A stop of 0 asks for no walks, so nothing is charged.
  if (starts.empty() || how.stop == 0) return {};
  // The starts that are stored and pass their test, each charged.
  absl::InlinedVector<WalkNode, 4> seeds;
  for (uint64_t s : starts) {
    const NodeData* nd = db.node_data(s);
    if (!nd) continue;
    // Each stored start costs one unit whether or not it passes its test.
    if (!budget.charge(1)) return budget.error();
    if (how.start_test && !how.start_test->holds(s, *nd)) continue;
    seeds.push_back({s, nd->dense});
  }
  if (seeds.empty()) return {};
  const DenseGraph& g = db.dense_graph();
  NodeConditions* test = how.dest_test;
  // Conditions read the members' columns (built on first use).
  const bool columns = test && test->by_columns();
  const HopLabel label(g, hop);
  std::optional<DenseVisited> seen;
  // One visited set spans all seeds, so with merge on, a node reached from an earlier seed is
  // skipped for later ones.
  if (how.merge) seen.emplace(db);
  // The starts in turn, each one's admitted edges in edge-store order.
  absl::InlinedVector<DenseGraph::Step, 16> admitted;
  uint64_t walks = 0;
  for (const WalkNode& seed : seeds) {
    admitted.erase(admitted.begin(), admitted.end());  // keeps its room
    db.for_each_dense_edge(seed.dense, hop.backward, hop.type_hash,
                           [&](const DenseGraph::Step& st) {
                             if (st.node == DenseGraph::kNoNode || !label.admits(g, st.node)) {
                               return true;
                             }
                             if (test && !columns) db.prefetch_node_data(g.id(st.node));
                             admitted.push_back(st);
                             return true;
                           });
    for (const DenseGraph::Step& st : admitted) {
      // The duplicate check comes before the charge, so a repeated node costs nothing.
      if (seen && !seen->insert(st.node)) continue;
      if (!budget.charge(1)) return budget.error();
      const uint64_t id = g.id(st.node);
      if (test && !(columns ? test->holds_at(st.node, id) : test->holds(id, *db.node_data(id)))) {
        continue;
      }
      made(seed, WalkNode{id, st.node});
      // For example, a stop of 1 returns right after the first walk that passes.
      if (++walks >= how.stop) return {};
    }
  }
  return {};
}

}  // namespace tolvane::query
