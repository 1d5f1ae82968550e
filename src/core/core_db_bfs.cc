// CoreDB::bfs_shortest_path: the shortest path between two nodes.
//
// The path returned is the one a plain breadth-first search from the start
// gives: nodes taken in queue order, each node's edges in list order, a node
// keeping the first edge that reaches it, the search ending when it reaches
// the end node. That search touches every node closer to the start than the
// end node, which on a large graph is most of it. Instead two searches run
// towards each other, a layer at a time, always widening the smaller
// frontier: one forward from the start over outgoing edges, one backward
// from the end over incoming edges. When they meet, the distance d is known
// and the path is rebuilt as follows.
//
// Let P be the nodes on some shortest path (distance from the start plus
// distance to the end equals d), and let layer k be the nodes at distance k
// from the start. In the plain search:
// - the node that first reaches a node of P is in P (an edge u -> v with v
//   in layer k+1 and in P puts u, in layer k, on a shortest path too), and
//   a node of layer k outside P has no edge into P's part of layer k+1;
// - so the first node of P in layer k+1 is reached by the first node of P
//   in layer k, through the first of its edges that leads into P, and the
//   end node (the one node of P in layer d) is reached by the first node of
//   P in layer d-1. The path is the chain of the first nodes of P, layer by
//   layer.
// (Replaying the plain search over the nodes of P alone gives the same
// parents; of that replay only the head of each layer matters.)
// The forward search runs in exactly the plain search's order, so up to the
// layer where the searches meet its first-reaching edges are the plain
// search's, and the first meeting node in queue order is the first node of
// P in that layer. From there on, each step takes the current node's first
// edge whose target is one step nearer the end (the backward search knows
// those distances).
//
// The working state is a table of what the searches know of each node they
// reach (an array over the dense numbers, or a hash map by node id) and two
// lists in the order reached; a parent is kept as the position of its entry,
// with the edge taken. One search serves both adjacencies: the walks' dense
// tables (nodes by dense number), and the edge store's lists by node id for
// a graph with edge ends that are not stored nodes.
//
// Rules (PathRules) narrow the graph both searches see: an edge of another
// type, or one into an id the node test refuses, does not exist for them,
// so the argument above holds on what is left. A bound on the length stops
// the searches once they have widened that far without meeting. A lower
// bound above the distance asks for a walk, which may pass a node again:
// then one plain search runs over (node, edges taken so far, counted up to
// the bound) pairs, in the same queue and list order.
//
// Metadata and payloads are read only for the path returned.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/core_db.h"

namespace tolvane::inline core {

namespace {

constexpr uint32_t kNone = UINT32_MAX;
constexpr int32_t kUnreached = -1;

// What the two searches know of one node id.
struct Seen {
  uint32_t fwd = kNone;         // its entry in the forward search's list
  int32_t to_end = kUnreached;  // edges to the end (backward search)
  int8_t ok = -1;               // the node test's answer; -1 not asked yet
};

// A list kept by its thread between searches: empty when handed out, and
// given back to the memory when a search grew it past kKeep entries.
template <class T>
class KeptList {
 public:
  static constexpr size_t kKeep = size_t(1) << 16;
  explicit KeptList(std::vector<T>& v) : v_(v) { v_.clear(); }
  ~KeptList() {
    if (v_.capacity() > kKeep) std::vector<T>().swap(v_);
  }
  KeptList(const KeptList&) = delete;
  KeptList& operator=(const KeptList&) = delete;
  T& operator[](size_t i) { return v_[i]; }
  size_t size() const { return v_.size(); }
  void push_back(const T& x) { v_.push_back(x); }

 private:
  std::vector<T>& v_;
};

bool type_ok(const PathRules& rules, const Edge& e) {
  return rules.edge_type == 0 || e.type_id == rules.edge_type;
}

// Calls visit(i, edges of id(i) in `lists`) for i from `begin` to `end`
// until it returns false. A layer's ids are scattered over a large map, and
// each list over the heap, so the memory of later ids is fetched ahead:
// their map slots kSlot ids ahead, their lists kData ids ahead.
template <typename Id, typename F>
void visit_lists(size_t begin, size_t end, Id&& id,
                 const absl::flat_hash_map<uint64_t, EdgeList>& lists, F&& visit) {
  constexpr size_t kSlot = 8, kData = 4;
  EdgeRange ahead[kData];
  auto look_up = [&](size_t i) {
    auto it = lists.find(id(i));
    EdgeRange r = it == lists.end() ? EdgeRange() : it->second.range();
    const char* p = reinterpret_cast<const char*>(r.data());
    const size_t bytes = std::min<size_t>(r.size() * sizeof(Edge), 256);
    for (size_t b = 0; b < bytes; b += 64) __builtin_prefetch(p + b);
    ahead[i % kData] = r;
  };
  for (size_t i = begin; i < std::min(begin + kSlot, end); ++i) lists.prefetch(id(i));
  for (size_t i = begin; i < std::min(begin + kData, end); ++i) look_up(i);
  for (size_t i = begin; i < end; ++i) {
    if (i + kSlot < end) lists.prefetch(id(i + kSlot));
    const EdgeRange r = ahead[i % kData];
    if (i + kData < end) look_up(i + kData);
    if (!visit(i, r)) return;
  }
}

// What the searches know of the nodes they reached, by node id: a hash map
// (every node not in it is as a default Seen).
class SeenMap {
 public:
  SeenMap() { map_.reserve(2048); }
  Seen& at(uint64_t id) { return map_[id]; }
  const Seen& get(uint64_t id) const {
    static const Seen kDefault;
    auto it = map_.find(id);
    return it == map_.end() ? kDefault : it->second;
  }

 private:
  absl::flat_hash_map<uint64_t, Seen> map_;
};

// The same by dense number: an array over every dense number, one per
// thread, kept between searches (its rows put back to default Seen when a
// search ends), so that a search costs in proportion to the nodes it
// reaches, each an array read.
class SeenArray {
 public:
  explicit SeenArray(uint32_t limit) : rows_(rows()), touched_(touched()) {
    if (rows_.size() < limit) rows_.resize(limit);
  }
  ~SeenArray() {
    for (size_t i = 0; i < touched_.size(); ++i) rows_[touched_[i]] = Seen{};
  }
  SeenArray(const SeenArray&) = delete;
  SeenArray& operator=(const SeenArray&) = delete;
  Seen& at(uint32_t d) {
    Seen& s = rows_[d];
    if (s.fwd == kNone && s.to_end == kUnreached && s.ok < 0) touched_.push_back(d);
    return s;
  }
  const Seen& get(uint32_t d) const { return rows_[d]; }
  // The rows, for prefetch: one thread-local lookup per caller, not per row.
  static const Seen* base() { return rows().data(); }
  // Asks the memory for d's row of base (a hint for rows about to be read).
  static void prefetch(const Seen* base, uint32_t d) { __builtin_prefetch(base + d); }

 private:
  static std::vector<Seen>& rows() {
    thread_local std::vector<Seen> kept;
    return kept;
  }
  static std::vector<uint32_t>& touched() {
    thread_local std::vector<uint32_t> kept;
    return kept;
  }
  std::vector<Seen>& rows_;
  KeptList<uint32_t> touched_;  // the rows to put back
};

// The adjacency the two searches read: the edge store's lists by node id
// (any graph), or the walks' dense tables by dense number (a graph whose
// every edge end is a stored node). Each gives
//   layer(begin, end, at, backward, f, done): for i from begin to end, f(i,
//     other end, edge) for each edge of the rules' type of node at(i) (its
//     incoming ones with `backward`), then done(i); stops when either
//     answers false;
//   id(node), and edge(e), the Edge of the Step f was given; and the table of
//   what the searches know of each node (Seen).
struct StoreAdjacency {
  using Node = uint64_t;
  using Step = Edge;
  using Table = SeenMap;
  Table table() const { return Table(); }
  const EdgeStore& edges;
  const PathRules& rules;
  uint64_t id(Node n) const { return n; }
  static const Edge& edge(const Edge& e) { return e; }
  template <class At, class F, class Done>
  void layer(size_t begin, size_t end, At&& at, bool backward, F&& f, Done&& done) const {
    visit_lists(begin, end, at, backward ? edges.reverse_map() : edges.forward_map(),
                [&](size_t i, EdgeRange r) {
                  for (const Edge& e : r) {
                    if (type_ok(rules, e) && !f(i, e.other, e)) return false;
                  }
                  return done(i);
                });
  }
};

struct DenseAdjacency {
  using Node = uint32_t;
  using Step = DenseGraph::Step;
  using Table = SeenArray;
  Table table() const { return Table(g.limit()); }
  const CoreDB& db;
  const DenseGraph& g;
  const PathRules& rules;
  uint64_t id(Node d) const { return g.id(d); }
  Edge edge(const DenseGraph::Step& st) const { return Edge{g.id(st.node), st.type, st.meta_id}; }
  // A layer's nodes, their edge lists and the rows of the nodes those lead
  // to are scattered: each is asked of the memory a few nodes ahead (the
  // offsets kOffsets ahead, the lists kLists ahead, the rows kRows ahead,
  // once their list is near), so that the reads of a layer overlap.
  template <class At, class F, class Done>
  void layer(size_t begin, size_t end, At&& at, bool backward, F&& f, Done&& done) const {
    constexpr size_t kOffsets = 12, kLists = 8, kRows = 4;
    const Seen* const seen_rows = Table::base();
    auto rows_of = [&](uint32_t d) {
      if (!g.in_tables(d)) return;  // a dirty node's ends cost lookups: not worth it
      db.for_each_dense_edge(d, backward, rules.edge_type, [&](const DenseGraph::Step& st) {
        if (st.node != DenseGraph::kNoNode) Table::prefetch(seen_rows, st.node);
        return true;
      });
    };
    for (size_t i = begin; i < std::min(begin + kOffsets, end); ++i) {
      g.prefetch_offsets(at(i), backward);
    }
    for (size_t i = begin; i < std::min(begin + kLists, end); ++i) {
      g.prefetch_edges(at(i), backward);
    }
    for (size_t i = begin; i < std::min(begin + kRows, end); ++i) rows_of(at(i));
    for (size_t i = begin; i < end; ++i) {
      if (i + kOffsets < end) g.prefetch_offsets(at(i + kOffsets), backward);
      if (i + kLists < end) g.prefetch_edges(at(i + kLists), backward);
      if (i + kRows < end) rows_of(at(i + kRows));
      const bool on = db.for_each_dense_edge(at(i), backward, rules.edge_type,
                                             [&](const DenseGraph::Step& st) {
                                               return f(i, Node(st.node), st);
                                             });
      if (!on || !done(i)) return;
    }
  }
};

// The two searches (see above) between two different nodes that both pass
// the rules' node test.
template <class Adj>
std::optional<PathWalk> two_way_search(const Adj& adj, typename Adj::Node from,
                                   typename Adj::Node to, const PathRules& rules) {
  using Node = typename Adj::Node;
  // A node the forward search reached, listed in the order reached, which
  // is the plain search's queue order; each layer is a run of the list.
  struct Reached {
    Node node{};
    uint32_t parent = kNone;   // the entry of the node that reached it first
    typename Adj::Step via{};  // and its edge (made an Edge only on the path)
  };
  typename Adj::Table seen = adj.table();
  // The forward search's nodes (its frontier is [fwd_begin, end)) and the
  // backward search's (its frontier is [back_begin, end)): lists kept by
  // the thread between searches, so that each search does not grow them
  // again.
  thread_local std::vector<Reached> fwd_lists;
  thread_local std::vector<Node> back_lists;
  KeptList<Reached> fwd(fwd_lists);
  KeptList<Node> back(back_lists);
  fwd.push_back(Reached{from, kNone, {}});
  back.push_back(to);
  seen.at(from) = Seen{0, kUnreached, 1};
  seen.at(to) = Seen{kNone, 0, 1};
  // Whether the searches may enter a node (its entry s): the node test,
  // asked once.
  auto enter = [&](Seen& s, Node n) {
    if (!rules.node_ok) return true;
    if (s.ok < 0) s.ok = rules.node_ok(adj.id(n)) ? 1 : 0;
    return s.ok == 1;
  };
  auto go_on = [](size_t) { return true; };
  size_t fwd_begin = 0, back_begin = 0;
  int32_t fwd_depth = 0, back_depth = 0;
  auto fwd_at = [&](size_t i) { return fwd[i].node; };
  auto back_at = [&](size_t i) { return back[i]; };
  // The entry of the first node of the forward frontier on a shortest path.
  uint32_t meet = kNone;

  while (meet == kNone) {
    const size_t fwd_end = fwd.size(), back_end = back.size();
    if (fwd_begin == fwd_end || back_begin == back_end) return std::nullopt;
    // No path is as short as the two depths together: one more layer would
    // pass the bound.
    if (rules.max_edges && uint64_t(fwd_depth) + uint64_t(back_depth) >= *rules.max_edges) {
      return std::nullopt;
    }
    if (fwd_end - fwd_begin <= back_end - back_begin) {
      // Widen the forward search by one layer. Its first meeting node is the
      // first in queue order, so it may stop there.
      adj.layer(fwd_begin, fwd_end, fwd_at, false, [&](size_t i, Node other, const auto& e) {
        Seen& s = seen.at(other);
        if (s.fwd != kNone || !enter(s, other)) return true;
        s.fwd = uint32_t(fwd.size());
        fwd.push_back(Reached{other, uint32_t(i), e});
        if (s.to_end == kUnreached) return true;
        meet = s.fwd;
        return false;
      }, go_on);
      ++fwd_depth;
      fwd_begin = fwd_end;
      continue;
    }
    // Widen the backward search by one layer. A node it reaches that the
    // forward search holds lies on a shortest path; the one wanted is the
    // first such in the forward frontier. Once one is known, only the
    // frontier nodes before it remain in question, and when they are fewer
    // than the backward nodes still to widen, they are tested directly: a
    // node lies on a shortest path when one of its edges leads into the
    // last complete backward layer.
    uint32_t first = kNone;
    bool cut = false;
    adj.layer(back_begin, back_end, back_at, true, [&](size_t, Node other, const auto&) {
      Seen& s = seen.at(other);
      if (s.to_end != kUnreached || !enter(s, other)) return true;
      s.to_end = back_depth + 1;
      back.push_back(other);
      first = std::min(first, s.fwd);
      return true;
    }, [&](size_t i) {
      cut = first != kNone && first - fwd_begin < back_end - i - 1;
      return !cut;
    });
    if (first == kNone) {
      ++back_depth;
      back_begin = back_end;
      continue;
    }
    if (cut) {
      adj.layer(fwd_begin, first, fwd_at, false, [&](size_t i, Node other, const auto&) {
        if (seen.get(other).to_end != back_depth) return true;
        first = uint32_t(i);
        return false;
      }, go_on);
    }
    meet = first;
    seen.at(fwd[meet].node).to_end = back_depth + 1;
    ++back_depth;
  }

  // Before this last layer the searches had not met, so no path is shorter
  // than the two depths together: every meeting node lies on a shortest path.
  const size_t length = size_t(fwd_depth) + size_t(back_depth);
  PathWalk walk;
  walk.ids.reserve(length + 1);
  walk.steps.reserve(length);

  // Back from the meeting node to the start over first-reaching edges...
  for (uint32_t i = meet; i != 0; i = fwd[i].parent) {
    walk.ids.push_back(adj.id(fwd[i].node));
    walk.steps.push_back(adj.edge(fwd[i].via));
  }
  walk.ids.push_back(adj.id(from));
  std::reverse(walk.ids.begin(), walk.ids.end());
  std::reverse(walk.steps.begin(), walk.steps.end());
  // ...then on to the end, each step over the first edge that comes one
  // step nearer (the backward search reached the node over such an edge).
  for (Node n = fwd[meet].node; n != to;) {
    const int32_t want = seen.get(n).to_end - 1;
    adj.layer(0, 1, [&](size_t) { return n; }, false, [&](size_t, Node other, const auto& e) {
      if (seen.get(other).to_end != want) return true;
      walk.steps.push_back(adj.edge(e));
      n = other;
      return false;
    }, go_on);
    walk.ids.push_back(adj.id(n));
  }
  return walk;
}

// The shortest walk from -> to of at least `least` edges (and at most the
// rules' bound): the plain search over (id, min(edges taken, least)) pairs,
// ending at the first pair (to, least) it reaches. from and to pass the
// node test.
std::optional<PathWalk> long_walk(const EdgeStore& edges, uint64_t from, uint64_t to,
                              uint32_t least, const PathRules& rules) {
  struct State {
    uint64_t id = 0;
    uint32_t taken = 0;  // edges taken, counted up to `least`
    uint32_t parent = kNone;
    const Edge* via = nullptr;
  };
  std::vector<State> states;
  absl::flat_hash_set<std::pair<uint64_t, uint32_t>> reached;
  absl::flat_hash_map<uint64_t, bool> ok{{from, true}, {to, true}};
  auto enter = [&](uint64_t id) {
    if (!rules.node_ok) return true;
    auto [it, fresh] = ok.try_emplace(id, false);
    if (fresh) it->second = rules.node_ok(id);
    return it->second;
  };
  states.push_back(State{from, 0, kNone, nullptr});
  reached.emplace(from, 0u);
  std::optional<uint32_t> found;
  size_t begin = 0;
  for (uint64_t depth = 0; !found && begin < states.size(); ++depth) {
    if (rules.max_edges && depth >= *rules.max_edges) return std::nullopt;
    const size_t end = states.size();
    for (size_t i = begin; i < end && !found; ++i) {
      const uint32_t taken = std::min(states[i].taken + 1, least);
      for (const Edge& e : edges.forward(states[i].id)) {
        if (!type_ok(rules, e)) continue;
        if (!reached.emplace(e.other, taken).second || !enter(e.other)) continue;
        states.push_back(State{e.other, taken, uint32_t(i), &e});
        if (e.other == to && taken == least) {
          found = uint32_t(states.size() - 1);
          break;
        }
      }
    }
    begin = end;
  }
  if (!found) return std::nullopt;
  PathWalk walk;
  for (uint32_t i = *found; i != kNone; i = states[i].parent) {
    walk.ids.push_back(states[i].id);
    if (states[i].via) walk.steps.push_back(*states[i].via);
  }
  std::reverse(walk.ids.begin(), walk.ids.end());
  std::reverse(walk.steps.begin(), walk.steps.end());
  return walk;
}

}  // namespace

std::optional<BfsPath> CoreDB::bfs_shortest_path(uint64_t from, uint64_t to) const {
  return bfs_shortest_path(from, to, PathRules{});
}

std::optional<PathWalk> CoreDB::bfs_shortest_walk(uint64_t from, uint64_t to,
                                                  const PathRules& rules) const {
  if (!nodes.contains(from) || !nodes.contains(to)) return std::nullopt;
  if (rules.node_ok && (!rules.node_ok(from) || (to != from && !rules.node_ok(to)))) {
    return std::nullopt;
  }
  if (rules.min_edges > 1 || (rules.min_edges == 1 && from == to)) {
    return long_walk(edges(), from, to, rules.min_edges, rules);
  }
  if (from == to) return PathWalk{{from}, {}};
  if (const DenseGraph& g = dense_graph(); !g.has_loose_ends()) {
    return two_way_search(DenseAdjacency{*this, g, rules}, nodes.find(from)->second.dense,
                          nodes.find(to)->second.dense, rules);
  }
  return two_way_search(StoreAdjacency{edges(), rules}, from, to, rules);
}

std::optional<BfsPath> CoreDB::bfs_shortest_path(uint64_t from, uint64_t to,
                                                 const PathRules& rules) const {
  std::optional<PathWalk> walk = bfs_shortest_walk(from, to, rules);
  if (!walk) return std::nullopt;

  BfsPath path;
  path.nodes.reserve(walk->ids.size());
  path.edges.reserve(walk->steps.size());
  // Each id's node, looked up once: the path's nodes and its edges' ends.
  std::vector<const NodeData*> node_of(walk->ids.size());
  for (size_t i = 0; i < walk->ids.size(); ++i) {
    const uint64_t id = walk->ids[i];
    const NodeData* nd = node_of[i] = node_data(id);
    if (!nd) continue;
    const bool end = i == 0 || i + 1 == walk->ids.size();
    path.nodes.push_back(PathNode{
        nd->slug, end || rules.inner_payloads ? get_payload(id) : std::nullopt, id});
  }
  auto slug_of = [&](size_t i) -> std::optional<std::string> {
    if (!node_of[i]) return std::nullopt;
    return node_of[i]->slug;
  };
  for (size_t i = 0; i < walk->steps.size(); ++i) {
    const Edge& e = walk->steps[i];
    EdgeHit hit;
    hit.from_slug = slug_of(i);
    hit.to_slug = slug_of(i + 1);
    if (const std::string* name = edges().type_name(e.type_id)) hit.edge_type = *name;
    hit.meta = edge_linked_meta(e);
    hit.type_hash = e.type_id;
    path.edges.push_back(std::move(hit));
  }
  return path;
}

}  // namespace tolvane::core
