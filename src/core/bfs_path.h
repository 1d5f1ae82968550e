// The result of the breadth-first path search (CoreDB::bfs_shortest_path):
// the nodes of one shortest path with their documents, and its edges with
// their slugs, type names and metadata.
//
// PathNode carries what a node row of a read result carries (slug, payload,
// id); the layers above the core turn it into their own row type.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/edge_list.h"
#include "util/json.h"

namespace tolvane::inline core {

// One node of a path.
struct PathNode {
  std::string slug;
  std::optional<Json> payload;  // absent when the record cannot be read
  uint64_t id = 0;

  friend bool operator==(const PathNode&, const PathNode&) = default;
};

// One edge of a path.
struct EdgeHit {
  std::optional<std::string> from_slug;  // absent when the source has no node
  std::optional<std::string> to_slug;    // absent when the target has no node
  std::optional<std::string> edge_type;  // absent when the type id has no name
  // The metadata as the edge was given it: its metadata members and typed
  // attributes merged into one object, or the value stored whole when it is
  // not an object; absent when the edge has none.
  std::optional<Json> meta;
  uint64_t type_hash = 0;  // the edge-type id

  friend bool operator==(const EdgeHit&, const EdgeHit&) = default;
};

// What a path search may walk.
struct PathRules {
  uint64_t edge_type = 0;  // 0: edges of every type
  // At least min_edges and at most max_edges edges (none: no bound). With
  // min_edges above what the nodes' distance needs, the result is the
  // shortest walk that long: it may pass a node again.
  uint32_t min_edges = 0;
  std::optional<uint32_t> max_edges;
  // When set, only ids for which it holds are entered, the two endpoints
  // included; called at most once per id and search.
  std::function<bool(uint64_t)> node_ok;
  // Whether the nodes between the two ends of the path found carry their
  // documents (PathNode::payload); the two ends always do.
  bool inner_payloads = true;
};

// The bare path a search found: every id from the start to the end (ids
// that hold no node included) and the edge of each step (steps[i] leads
// from ids[i] to ids[i+1]). Nothing of the nodes or edges has been read.
struct PathWalk {
  std::vector<uint64_t> ids;
  std::vector<Edge> steps;
};

// A path found by the search: its nodes from the start to the end (a node
// id that has no node is left out) and one edge per step, in path order.
struct BfsPath {
  std::vector<PathNode> nodes;
  std::vector<EdgeHit> edges;
};

}  // namespace tolvane::core
