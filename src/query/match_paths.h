// Start resolution and path enumeration of graph MATCH patterns.
//
// A pattern is run in two stages: the start is resolved to node ids, then
// every start is walked hop by hop over the stored edges; every walk that
// completes all hops is one RawPath. Walks are plain: no visited set, a walk
// may pass a node or an edge again, and parallel edges give separate paths.
// Variable-length hops are expanded level by level (breadth first), which
// fixes the output order: for single-step hops paths come grouped by start,
// for a variable-length hop by depth first, then by originating walk, then by
// edge order at every step.
//
// A hop's label applies to the node where the hop ends: a single-step hop
// admits only edges whose other end is a member of the label's collection; a
// variable-length hop walks through nodes of any collection and keeps only
// members as its results.
//
// A hop whose range starts at 0 first ends every walk where it stands, at
// depth 0, without an edge (when the hop's label admits that node and its
// conditions hold there), then walks its edges as a range from 1 would: its
// walks come by depth, depth 0 first.
//
// Every walk entry created (at every hop and level) and every node held in a
// walked list is charged to the query's MatchBudget; past its limit the
// enumeration stops with the budget's error.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "core/core_db.h"
#include "plan/graph_stmt.h"
#include "query/match_budget.h"
#include "util/result.h"

namespace tolvane::inline query {

class NodeConditions;

// One enumerated path.
struct RawPath {
  // One entry per hop, in hop order: the node at which that hop ended (the
  // start node is not in it).
  std::vector<uint64_t> nodes;
  // One entry per hop: for a single-step hop the edge record it walked, as
  // the walked adjacency list holds it (forward list: `other` is the target;
  // reverse list, for a backward hop: `other` is the source); for a
  // variable-length hop, and for a walk of depth 0, a default Edge (type 0,
  // meta_id -1), which names no edge. CoreDB::edge_all_attrs(edges[i])
  // gives a single-step hop's own attributes, parallel edges each their own.
  std::vector<Edge> edges;
  // Slugs of the nodes walked, start first; filled only with `with_keys`
  // (always by the reverse anchor). A variable-length hop adds every node
  // it entered when `needs_var_path` is on, else only its end node. A node
  // no longer found gives an empty slug.
  std::vector<std::string> path_keys;
  // One entry per hop: the position in path_keys of that hop's end node
  // (computed alike whether or not path_keys is filled). It is the number of
  // edges walked from the start when `needs_var_path` is on or every hop is
  // single-step; otherwise a variable-length hop counts as one. A hop
  // walked at depth 0 adds no slug: its entry equals the one before it (0
  // for the first hop); see walked_no_edge.
  std::vector<uint64_t> hop_key_index;
  uint64_t start = 0;  // the start node of the walk
};

// True when every walk of the hop that takes an edge takes exactly one
// (max_depth 1, whatever min_depth is: a range of 0..1 is a plain hop plus
// its walks of depth 0); RawPath::edges names that edge.
inline bool hop_is_single_step(const HopSpec& h) { return h.max_depth == 1; }

// True when hop i of the path was walked at depth 0: it ended where it
// started and walked no edge.
inline bool walked_no_edge(const RawPath& p, size_t i) {
  return i < p.hop_key_index.size() && p.hop_key_index[i] == (i ? p.hop_key_index[i - 1] : 0);
}

struct CollectOptions {
  // The enumeration may stop once it holds this many complete paths (the
  // result is cut to exactly this many; 0 gives none). It is applied at the
  // last hop only, so the paths kept are the first ones in enumeration
  // order. The caller passes it only when nothing after the enumeration can
  // drop, fold or reorder paths (no condition, filter, grouping, aggregate
  // or ordering).
  std::optional<uint64_t> stop_after;
  // Record every node entered inside variable-length hops (path_keys and
  // hop_key_index then count every edge walked).
  bool needs_var_path = false;
  // Fill RawPath::path_keys.
  bool with_keys = false;
  // Node conditions tested as the walks are made: tests[0] on the start,
  // tests[i + 1] on the node where hop i ends (for a variable-length hop,
  // each node that would end it); a null entry tests nothing, an empty span
  // nothing at all. A walk whose node fails is charged to the budget but
  // neither kept nor extended, so the paths are those the conditions keep,
  // in enumeration order.
  std::span<NodeConditions* const> tests = {};
  // The first merge_hops hops keep one walk per node: a walk ending such a
  // hop at a node that an earlier walk of the hop ended at is dropped (for
  // a variable-length hop, also a frontier entry that an earlier one of its
  // level holds). The nodes the later hops reach, in order of first
  // appearance, stay the same; the paths and their count do not. For
  // callers that read of each path only its nodes from hop merge_hops - 1
  // on and keep one row per distinct value, without needs_var_path.
  size_t merge_hops = 0;
  // Columns the caller reads of the node where the last hop ends, when that
  // hop is single-step: their entries are asked for as each walk is made,
  // so that they have arrived when the caller comes to read them. No effect
  // on any answer.
  std::span<const FieldColumn* const> read_last = {};
};

namespace walk_detail {

constexpr size_t kNone = static_cast<size_t>(-1);

// One walk after a hop (or a seed before the first hop). Walks point at the
// walk they extend instead of copying it, so a hop costs one small entry per
// walk whatever the path length.
struct WalkEntry {
  size_t parent = kNone;  // index into the previous hop's walks
  uint64_t node = 0;      // where the walk stands
  uint32_t dense = 0;     // its dense number
  Edge edge;              // single-step hop: the edge walked
  uint64_t key_count = 1;  // slugs accounted for, start included
  // needs_var_path, variable-length hop: the level (from 1) and index of the
  // frontier entry this walk ended with, the head of its walked chain.
  uint32_t level = 0;
  size_t chain = 0;
};

// One frontier entry of a variable-length hop.
struct LevelEntry {
  size_t origin = 0;  // index of the walk the hop extends
  uint64_t node = 0;
  uint32_t dense = 0;
  size_t prev = kNone;  // index in the previous level (walked chain)
  bool labelled = true;  // the node may end the hop
};

struct HopWalks {
  std::vector<WalkEntry> walks;
  std::vector<std::vector<LevelEntry>> levels;  // kept only with needs_var_path
};

}  // namespace walk_detail

// The complete walks of an enumeration before they become RawPaths: the
// paths collect_raw_paths_opts gives, in its order, held as a walk tree plus
// a flat table of their nodes. Callers that look only at nodes (conditions,
// counts) read the table and turn only the paths they keep into RawPaths.
class PathWalks {
 public:
  PathWalks() = default;
  PathWalks(PathWalks&&) noexcept = default;
  PathWalks& operator=(PathWalks&&) noexcept = default;
  PathWalks(const PathWalks&) = delete;
  PathWalks& operator=(const PathWalks&) = delete;
  // Hands the walk tables to the thread's spares (see walk_paths).
  ~PathWalks();

  size_t size() const { return nodes_.size() / (n_hops_ + 1); }
  size_t hops() const { return n_hops_; }
  uint64_t start(size_t path) const { return nodes_[path * (n_hops_ + 1)].id; }
  // The node at which hop `hop` of path `path` ended.
  uint64_t node(size_t path, size_t hop) const { return nodes_[path * (n_hops_ + 1) + hop + 1].id; }
  // Their dense numbers (valid until the next write).
  uint32_t start_dense(size_t path) const { return nodes_[path * (n_hops_ + 1)].dense; }
  uint32_t node_dense(size_t path, size_t hop) const {
    return nodes_[path * (n_hops_ + 1) + hop + 1].dense;
  }
  // The position of every path, in order (0, 1, ..., size() - 1).
  std::span<const uint32_t> all() const { return order_; }
  // The paths at the given positions (ascending or not, each any number of
  // times), each exactly as collect_raw_paths_opts gives it.
  std::vector<RawPath> materialise(const CoreDB& db, std::span<const uint32_t> which) const;
  // Every path, in order.
  std::vector<RawPath> materialise_all(const CoreDB& db) const;

 private:
  friend Result<PathWalks> walk_paths(const CoreDB&, std::span<const uint64_t>,
                                      std::span<const HopSpec>, const CollectOptions&,
                                      MatchBudget&);
  void fill(const CoreDB& db, size_t final_walk, RawPath& p) const;

  size_t n_hops_ = 0;
  bool with_keys_ = false;
  bool needs_var_path_ = false;
  // [0]: seeds; [i + 1]: walks after hop i (patterns of a few hops keep them inline).
  absl::InlinedVector<walk_detail::HopWalks, 3> hw_;
  struct PathNode {
    uint64_t id;
    uint32_t dense;
  };
  std::vector<PathNode> nodes_;  // path-major: the start, then each hop's node
  std::vector<uint32_t> order_;  // all()
};

// The enumeration of collect_raw_paths_opts (same walks, order, budget
// charges and failure), left as walks.
Result<PathWalks> walk_paths(const CoreDB& db, std::span<const uint64_t> starts,
                             std::span<const HopSpec> hops, const CollectOptions& opts,
                             MatchBudget& budget);

// The start node ids. One: the node alone when it exists, else none;
// Collection: the members of the collection, in member order (none for an
// unknown collection); Keyed: the members whose stored `_key` is the key, in
// member order (CoreDB::keyed_members); All: every node id, ascending.
std::vector<uint64_t> resolve_match_start(const CoreDB& db, const MatchStart& start);

// Every path of the hop chain from the starts (start ids without a node are
// dropped). Empty when starts or hops is empty. Fails only when the budget
// is spent.
Result<std::vector<RawPath>> collect_raw_paths_opts(const CoreDB& db,
                                                    std::span<const uint64_t> starts,
                                                    std::span<const HopSpec> hops,
                                                    const CollectOptions& opts,
                                                    MatchBudget& budget);

// The paths of a pattern of one hop (a labelled destination, at most one
// edge, not backward) whose destination is named by `anchor`, an Eq
// condition on its `_key` with a text value (the planner's reverse anchor:
// query/planner.h), found by walking the destinations' incoming edges: the
// destinations are the members of the label's collection whose stored
// `_key` is the text (the nodes of MatchStart::keyed). When the hop's range
// starts at 0, each destination that is a start first gives its path of
// depth 0 (path_keys [its slug], hop_key_index [0]), in member order. Then
// (unless the range is 0..0) each incoming edge of an admitted type whose
// source is a start gives one path (path_keys [source slug, destination
// slug], hop_key_index [1]), destination by destination in member order,
// each in incoming-edge order. The complete answer for the anchor condition
// (the caller still tests the others).
std::vector<RawPath> reverse_anchor_paths(const CoreDB& db, std::span<const uint64_t> starts,
                                          const HopSpec& h, const Cond& anchor);

}  // namespace tolvane::query
