// The interpreter's graph steps (expansion over edges, edge filters) and set
// operations. Expansion results that the language leaves unordered come out
// in first-reached order.
#include "core/core_db.h"
#include "query/interpreter.h"
#include "query/interpreter_impl.h"
#include "query/planner.h"

namespace tolvane::inline query::interp {

namespace {
using IdSet = absl::flat_hash_set<uint64_t>;
}

// Follows each working-set id's edges of type s.id, along reverse edges for Backward and forward
// edges otherwise. Targets are deduplicated across the whole set and kept in first-reached order,
// and only when they have node data.
void expand_edges(Frame& f, const Step& s) {
  bool backward = s.kind == StepKind::Backward;
  IdSet seen;
  std::vector<uint64_t> out;
  for (uint64_t id : f.ws) {
    auto edges = backward ? f.db.edge_store().reverse(id) : f.db.edge_store().forward(id);
    for (const Edge& e : edges) {
      if (e.type_id != s.id) continue;
      // The id is marked seen before the node-data test, so a target without data is never retried
      // through a later edge.
      if (seen.insert(e.other).second && f.db.node_data(e.other)) out.push_back(e.other);
    }
  }
  f.ws = std::move(out);
}

// Breadth-first search over forward edges of any type, up to max_depth levels. The deduplicated
// start ids come first (depth 0), so max_depth 0 returns just those ids that have data.
void hops(Frame& f, const Step& s) {
  IdSet visited;
  std::vector<uint64_t> order;
  std::vector<uint64_t> frontier;
  for (uint64_t id : f.ws) {
    if (visited.insert(id).second) {
      order.push_back(id);
      frontier.push_back(id);
    }
  }
  for (uint32_t d = 0; d < s.max_depth; ++d) {
    std::vector<uint64_t> next;
    for (uint64_t id : frontier) {
      for (const Edge& e : f.db.edge_store().forward(id)) {
        if (visited.insert(e.other).second) {
          order.push_back(e.other);
          next.push_back(e.other);
        }
      }
    }
    if (next.empty()) break;
    frontier.swap(next);
  }
  f.ws.clear();
  for (uint64_t id : order) {
    if (f.db.node_data(id)) f.ws.push_back(id);
  }
}

// The start ids are not pre-marked as visited, so one shows up only when edges reach it again.
// Levels below min_depth (clamped to at least 1) are walked but not kept; with min 2 and max 3,
// only levels 2 and 3 are returned.
void hops_typed(Frame& f, const Step& s) {
  IdSet visited;
  std::vector<uint64_t> frontier = f.ws;
  std::vector<uint64_t> result;
  uint32_t min_depth = std::max<uint32_t>(s.min_depth, 1);
  for (uint32_t d = 1; d <= s.max_depth; ++d) {
    std::vector<uint64_t> next;
    for (uint64_t id : frontier) {
      for (const Edge& e : f.db.edge_store().forward(id)) {
        if (e.type_id != s.id) continue;
        if (visited.insert(e.other).second) next.push_back(e.other);
      }
    }
    if (next.empty()) break;
    if (d >= min_depth) result.insert(result.end(), next.begin(), next.end());
    frontier.swap(next);
    // Keeps d from wrapping to 0 when max_depth is UINT32_MAX, which would loop forever.
    if (d == UINT32_MAX) break;
  }
  f.ws.clear();
  for (uint64_t id : result) {
    if (f.db.node_data(id)) f.ws.push_back(id);
  }
}

void leaves_roots(Frame& f, const Step& s) {
  bool leaves = s.kind == StepKind::Leaves;
  keep_if(f.ws, [&](uint64_t id) {
    // Leaves keeps ids with no forward edges, Roots ids with no reverse edges.
    return (leaves ? f.db.edge_store().forward(id) : f.db.edge_store().reverse(id)).empty();
  });
}

void set_op(Frame& f, const Step& s) {
  // Runs the nested steps with their own plan.
  std::vector<uint64_t> r =
      execute_plan(f.db, s.steps, plan_select(f.db, s.steps, PlanOptions{f.plan.general}));
  if (s.kind == StepKind::Union) {
    // Union keeps the current order and appends ids of r that were absent beforehand.
    IdSet before(f.ws.begin(), f.ws.end());
    for (uint64_t id : r) {
      if (!before.contains(id)) f.ws.push_back(id);
    }
    return;
  }
  IdSet in_r(r.begin(), r.end());
  // Intersect keeps members of r, the other kind keeps non-members; order is unchanged.
  bool keep_members = s.kind == StepKind::Intersect;
  keep_if(f.ws, [&](uint64_t id) { return in_r.contains(id) == keep_members; });
}

}  // namespace tolvane::query::interp
