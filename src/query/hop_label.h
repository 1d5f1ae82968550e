// HopLabel: a hop's label as the dense layout tests it, the number of the
// collection its end node must belong to (DenseGraph::collection).
#pragma once
#include <cstdint>

#include "core/dense_graph.h"
#include "plan/graph_stmt.h"

namespace tolvane::inline query {

struct HopLabel {
  bool labelled = false;
  uint32_t want = DenseGraph::kNone;

  HopLabel(const DenseGraph& g, const HopSpec& h) : labelled(h.dest_collection.has_value()) {
    if (labelled) want = g.collection_number(node_id_of(*h.dest_collection));
  }
  // Whether the stored node of dense number d may end the hop.
  bool admits(const DenseGraph& g, uint32_t d) const {
    return !labelled || (want != DenseGraph::kNone && g.collection(d) == want);
  }
};

}  // namespace tolvane::query
