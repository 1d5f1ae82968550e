// CoreDB::bfs_shortest_path against hand-made graphs, against a plain
// breadth-first search written out below, and against networkx's path
// lengths over the random graphs of data/bfs_graphs.json (written by
// tests/gen_bfs_fixture.py).
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <stdlib.h>

#include <absl/container/flat_hash_set.h>

#include "core/core_db.h"
#include "core_access.h"
#include "edge_store_access.h"
#include "util/seahash.h"
#include "files/database_files.h"

using namespace tolvane;

namespace {

uint64_t id(std::string_view slug) { return seahash(slug); }

// The search in its plain form: a queue of node ids, each node's edges in
// list order, the first edge that reaches a node kept, stopping when the end
// is reached. Returns the edges of the path, start first.
std::optional<std::vector<const Edge*>> plain_bfs(const CoreDB& db, uint64_t from, uint64_t to) {
  if (!db.node_data(from) || !db.node_data(to)) return std::nullopt;
  if (from == to) return std::vector<const Edge*>{};
  std::unordered_map<uint64_t, std::pair<uint64_t, const Edge*>> parent;
  parent.emplace(from, std::pair<uint64_t, const Edge*>{from, nullptr});
  std::deque<uint64_t> queue{from};
  while (!queue.empty()) {
    const uint64_t u = queue.front();
    queue.pop_front();
    for (const Edge& e : db.edge_store().forward(u)) {
      if (parent.contains(e.other)) continue;
      parent.emplace(e.other, std::pair<uint64_t, const Edge*>{u, &e});
      if (e.other == to) {
        std::vector<const Edge*> path;
        for (uint64_t v = to; v != from; v = parent.at(v).first) {
          path.push_back(parent.at(v).second);
        }
        return std::vector<const Edge*>(path.rbegin(), path.rend());
      }
      queue.push_back(e.other);
    }
  }
  return std::nullopt;
}

// "a -t-> b -u-> c"; "?" for an absent slug or type; a path without edges
// shows its nodes; "none" for no path.
std::string render(const std::optional<BfsPath>& p) {
  if (!p) return "none";
  std::string out;
  if (p->edges.empty()) {
    for (const PathNode& n : p->nodes) out += (out.empty() ? "" : ",") + n.slug;
    return out;
  }
  out = p->edges[0].from_slug.value_or("?");
  for (const EdgeHit& e : p->edges) {
    out += " -" + e.edge_type.value_or("?") + "-> " + e.to_slug.value_or("?");
  }
  return out;
}

std::string node_slugs(const std::optional<BfsPath>& p) {
  std::string out;
  if (p) {
    for (const PathNode& n : p->nodes) out += (out.empty() ? "" : ",") + n.slug;
  }
  return out;
}

void put(CoreDB& db, std::string_view slug, std::string_view json = "{}") {
  auto s = db.put(slug, json);
  ASSERT_TRUE(s.ok()) << s.error().text;
}

void link(CoreDB& db, std::string_view from, std::string_view to, std::string_view type,
          std::optional<std::string_view> meta = std::nullopt) {
  auto s = meta ? db.link_meta(from, to, type, *meta) : db.link(from, to, type);
  ASSERT_TRUE(s.ok()) << s.error().text;
}

TEST(BfsShortestPath, EdgeCases) {
  using E = std::array<const char*, 3>;  // from, to, type
  struct Case {
    const char* what;
    std::vector<const char*> nodes;  // slugs given a document
    std::vector<E> edges;            // in link order
    const char* from;
    const char* to;
    const char* want;        // render() of the result
    const char* want_nodes;  // slugs of its nodes
  };
  const Case cases[] = {
      {"start equal to end", {"a"}, {{"a", "a", "t"}}, "a", "a", "a", "a"},
      {"start equal to end, no node", {"b"}, {{"a", "b", "t"}}, "a", "a", "none", ""},
      {"start without a node", {"b"}, {{"a", "b", "t"}}, "a", "b", "none", ""},
      {"edges keep their direction", {"a", "b"}, {{"b", "a", "t"}}, "a", "b", "none", ""},
      {"one edge", {"a", "b"}, {{"a", "b", "t"}}, "a", "b", "a -t-> b", "a,b"},
      {"fewest edges win over a longer chain",
       {"a", "b", "c"},
       {{"a", "b", "t"}, {"b", "c", "t"}, {"a", "c", "u"}},
       "a", "c", "a -u-> c", "a,c"},
      {"a tie goes to the earlier edge of the start",
       {"a", "b", "c", "d"},
       {{"a", "b", "t"}, {"a", "c", "t"}, {"b", "d", "t"}, {"c", "d", "u"}},
       "a", "d", "a -t-> b -t-> d", "a,b,d"},
      {"a tie goes to the earlier edge of the start, reversed",
       {"a", "b", "c", "d"},
       {{"a", "c", "t"}, {"a", "b", "t"}, {"b", "d", "t"}, {"c", "d", "u"}},
       "a", "d", "a -t-> c -u-> d", "a,c,d"},
      // The end's incoming edges come in the other order: the queue decides.
      {"a tie goes by queue order, not by the end's incoming edges",
       {"a", "p", "q", "r1", "r3", "t"},
       {{"a", "p", "e"}, {"a", "q", "e"}, {"q", "r3", "e"}, {"p", "r1", "e"}, {"r3", "t", "e"},
        {"r1", "t", "e"}},
       "a", "t", "a -e-> p -e-> r1 -e-> t", "a,p,r1,t"},
      // A wide start: the search from the end does most of the work.
      {"a tie across a wide start",
       {"a", "x1", "x2", "x3", "x4", "b1", "b2", "m", "m2", "t"},
       {{"a", "x1", "e"}, {"a", "x2", "e"}, {"a", "x3", "e"}, {"a", "x4", "e"}, {"a", "b1", "e"},
        {"a", "b2", "e"}, {"b2", "m", "f"}, {"b1", "m2", "g"}, {"m", "t", "e"}, {"m2", "t", "e"}},
       "a", "t", "a -e-> b1 -g-> m2 -e-> t", "a,b1,m2,t"},
      {"a cycle without the end ends",
       {"a", "b", "z"},
       {{"a", "b", "t"}, {"b", "a", "t"}},
       "a", "z", "none", ""},
      {"self-loops are passed over",
       {"a", "b", "c"},
       {{"a", "a", "s"}, {"a", "b", "t"}, {"b", "b", "s"}, {"b", "c", "t"}, {"c", "c", "s"}},
       "a", "c", "a -t-> b -t-> c", "a,b,c"},
      {"cycles on the way",
       {"a", "b", "c", "d"},
       {{"a", "b", "t"}, {"b", "a", "t"}, {"b", "c", "t"}, {"c", "b", "t"}, {"c", "a", "t"},
        {"c", "d", "t"}},
       "a", "d", "a -t-> b -t-> c -t-> d", "a,b,c,d"},
      {"parallel edges of two types: the first one added",
       {"a", "b", "c"},
       {{"a", "b", "x"}, {"a", "b", "y"}, {"b", "c", "y"}, {"b", "c", "x"}},
       "a", "c", "a -x-> b -y-> c", "a,b,c"},
      {"through an id without a node",
       {"a", "c"},
       {{"a", "ghost", "t"}, {"ghost", "c", "u"}},
       "a", "c", "a -t-> ? -u-> c", "a,c"},
      {"through two ids without a node",
       {"a", "d"},
       {{"a", "g1", "t"}, {"g1", "g2", "t"}, {"g2", "d", "t"}},
       "a", "d", "a -t-> ? -t-> ? -t-> d", "a,d"},
      {"an end reached by edges but without a node",
       {"a", "b"},
       {{"a", "b", "t"}, {"b", "ghost", "t"}},
       "a", "ghost", "none", ""},
      {"no edges at all", {"a", "b"}, {}, "a", "b", "none", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoreDB db;
    for (const char* n : c.nodes) put(db, n);
    for (const E& e : c.edges) link(db, e[0], e[1], e[2]);
    auto got = CoreDBTestAccess::bfs_shortest_path(db, id(c.from), id(c.to));
    EXPECT_EQ(render(got), c.want);
    EXPECT_EQ(node_slugs(got), c.want_nodes);
    if (!got) continue;
    for (const EdgeHit& e : got->edges) {
      ASSERT_TRUE(e.edge_type);
      EXPECT_EQ(e.type_hash, id(*e.edge_type));
    }
  }
}

TEST(BfsShortestPath, NodesCarryTheirDocuments) {
  CoreDB db;
  CoreDBTestAccess::set_clock_override_ms(db, 1700000000000);
  put(db, "p/a", R"({"name":"a","n":1})");
  put(db, "p/b", R"({"name":"b","tags":["x"]})");
  put(db, "p/c", R"({"name":"c"})");
  link(db, "p/a", "p/b", "knows");
  auto got = CoreDBTestAccess::bfs_shortest_path(db, id("p/a"), id("p/b"));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->nodes.size(), 2u);
  for (const PathNode& n : got->nodes) {
    EXPECT_EQ(n.id, id(n.slug));
    ASSERT_TRUE(n.payload);
    EXPECT_EQ(*n.payload, *Json::parse(*db.get(n.slug)));
  }
  EXPECT_EQ(got->nodes[0].slug, "p/a");
  EXPECT_EQ(got->nodes[1].payload->get("tags")->dump(), R"(["x"])");

  // Without inner payloads only the two ends carry their documents; the
  // slugs, ids and edges are the same either way.
  link(db, "p/b", "p/c", "knows");
  for (const bool inner : {true, false}) {
    SCOPED_TRACE(inner);
    PathRules rules;
    rules.inner_payloads = inner;
    auto path = CoreDBTestAccess::bfs_shortest_path(db, id("p/a"), id("p/c"), rules);
    ASSERT_TRUE(path);
    EXPECT_EQ(render(path), "p/a -knows-> p/b -knows-> p/c");
    ASSERT_EQ(path->nodes.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const PathNode& n = path->nodes[i];
      EXPECT_EQ(n.id, id(n.slug));
      if (i == 1 && !inner) {
        EXPECT_FALSE(n.payload);
      } else {
        ASSERT_TRUE(n.payload);
        EXPECT_EQ(*n.payload, *Json::parse(*db.get(n.slug)));
      }
    }
  }
}

TEST(BfsShortestPath, EdgesCarryTheirMetadataAsLinked) {
  // The path a -> b -> c -> d -> e, one edge per form of metadata, each
  // behind a shorter-lived parallel edge of the same pair where it matters.
  struct Step {
    const char* from;
    const char* to;
    const char* type;
    const char* meta;       // linked with link_meta; nullptr: plain link
    const char* want_meta;  // EdgeHit::meta dumped; nullptr: absent
  };
  const Step path[] = {
      // Numbers and booleans are filed in typed columns, the rest as metadata.
      {"a", "b", "w", R"({"w":1,"ok":true,"note":"x","r":2.5})",
       R"({"note":"x","ok":true,"r":2.5,"w":1})"},
      // Typed attributes alone.
      {"b", "c", "w", R"({"w":-3,"f":false})", R"({"f":false,"w":-3})"},
      // A value that is not an object is stored whole.
      {"c", "d", "v", "[1,2]", "[1,2]"},
      {"d", "e", "plain", nullptr, nullptr},
      {"e", "f", "v", R"("text")", R"("text")"},
      {"f", "g", "w", R"({"deep":{"k":[true]}})", R"({"deep":{"k":[true]}})"},
  };
  CoreDB db;
  for (const char* n : {"a", "b", "c", "d", "e", "f", "g"}) put(db, n);
  for (const Step& s : path) {
    if (s.meta) {
      link(db, s.from, s.to, s.type, s.meta);
    } else {
      link(db, s.from, s.to, s.type);
    }
  }
  // Added later: the first edge of each pair stays the path's.
  link(db, "a", "b", "w", R"({"w":99})");
  link(db, "c", "d", "other", R"({"w":99})");
  // Edges off the path do not disturb it.
  link(db, "b", "x", "w", R"({"w":7})");

  auto got = CoreDBTestAccess::bfs_shortest_path(db, id("a"), id("g"));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->edges.size(), std::size(path));
  for (size_t i = 0; i < std::size(path); ++i) {
    SCOPED_TRACE(i);
    const EdgeHit& e = got->edges[i];
    EXPECT_EQ(e.from_slug, path[i].from);
    EXPECT_EQ(e.to_slug, path[i].to);
    EXPECT_EQ(e.edge_type, path[i].type);
    EXPECT_EQ(e.type_hash, id(path[i].type));
    if (path[i].want_meta) {
      ASSERT_TRUE(e.meta);
      EXPECT_EQ(e.meta->dump(), path[i].want_meta);
    } else {
      EXPECT_FALSE(e.meta);
    }
  }
}

TEST(BfsShortestPath, DirectoryDatabaseReadsMetadataFromItsFile) {
  char tmpl[] = "/tmp/bfs_path_test_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  {
    auto db = files::open_directory(dir);
    ASSERT_TRUE(db.ok()) << db.error().text;
    for (const char* n : {"a", "b", "c"}) put(**db, n);
    link(**db, "a", "b", "w", R"({"w":2,"note":"n"})");
    link(**db, "b", "c", "v", R"(["s"])");
  }
  // Reopened: the edges and their metadata come back from the log.
  auto db = files::open_directory(dir);
  ASSERT_TRUE(db.ok()) << db.error().text;
  auto got = CoreDBTestAccess::bfs_shortest_path(*(*db), id("a"), id("c"));
  ASSERT_TRUE(got);
  EXPECT_EQ(render(got), "a -w-> b -v-> c");
  ASSERT_EQ(got->edges.size(), 2u);
  ASSERT_TRUE(got->edges[0].meta && got->edges[1].meta);
  EXPECT_EQ(got->edges[0].meta->dump(), R"({"note":"n","w":2})");
  EXPECT_EQ(got->edges[1].meta->dump(), R"(["s"])");
  db->reset();
  std::filesystem::remove_all(dir);
}

TEST(BfsShortestPath, AnEdgeTypeWithoutANameKeepsItsId) {
  CoreDB db;
  for (const char* n : {"a", "b", "c"}) put(db, n);
  link(db, "a", "b", "lost");
  link(db, "b", "c", "kept");
  EdgeStoreTestAccess::forget_type_name(CoreDBTestAccess::edges(db), id("lost"));
  auto got = CoreDBTestAccess::bfs_shortest_path(db, id("a"), id("c"));
  ASSERT_TRUE(got);
  EXPECT_EQ(render(got), "a -?-> b -kept-> c");
  EXPECT_FALSE(got->edges[0].edge_type);
  EXPECT_EQ(got->edges[0].type_hash, id("lost"));
  EXPECT_EQ(got->edges[1].type_hash, id("kept"));
}

TEST(BfsShortestPath, RemovedEdgesAreNotFollowed) {
  // A hub whose list is long enough to keep removed slots in place.
  CoreDB db;
  for (const char* n : {"hub", "z"}) put(db, n);
  for (int i = 0; i < 40; ++i) {
    const std::string m = "m" + std::to_string(i);
    put(db, m);
    link(db, "hub", m, "t");
    link(db, m, "z", "u");
  }
  for (int i = 0; i < 30; ++i) db.unlink("hub", "m" + std::to_string(i), "t");
  db.remove("m30");
  EXPECT_EQ(render(CoreDBTestAccess::bfs_shortest_path(db, id("hub"), id("z"))), "hub -t-> m31 -u-> z");
  for (int i = 31; i < 40; ++i) db.unlink("m" + std::to_string(i), "z", "u");
  EXPECT_EQ(render(CoreDBTestAccess::bfs_shortest_path(db, id("hub"), id("z"))), "none");
}

// Every edge of these graphs is linked with its position as metadata
// {"e": i}, so that a path names the exact edges it took (parallel edges of
// one type included) and can be compared with the plain search edge by edge.
struct LoadedGraph {
  CoreDB db;
  std::vector<std::array<std::string, 3>> edges;
  absl::flat_hash_map<uint64_t, std::string> names;  // id -> name, ids without a node too

  void add_edge(const std::string& a, const std::string& b, const std::string& type) {
    link(db, a, b, type, "{\"e\":" + std::to_string(edges.size()) + "}");
    names[id(a)] = a;
    names[id(b)] = b;
    edges.push_back({a, b, type});
  }
  // The position of the edge a path result took.
  size_t position(const EdgeHit& e) const {
    EXPECT_TRUE(e.meta && e.meta->get("e"));
    if (!e.meta || !e.meta->get("e")) return edges.size();
    return size_t(e.meta->get("e")->number());
  }
  size_t position(const Edge& e) const {
    auto meta = db.edge_all_attrs(e);
    return meta && meta->get("e") ? size_t(meta->get("e")->number()) : edges.size();
  }

  // Checks the search from -> to against the plain search and, when given,
  // the length networkx found (nullopt: no path).
  void check(const std::string& from, const std::string& to,
             std::optional<std::optional<size_t>> want_length = std::nullopt) const {
    SCOPED_TRACE(from + " -> " + to);
    auto got = CoreDBTestAccess::bfs_shortest_path(db, id(from), id(to));
    auto plain = plain_bfs(db, id(from), id(to));
    if (want_length) {
      ASSERT_EQ(got.has_value(), want_length->has_value());
      if (got) {
        ASSERT_EQ(got->edges.size(), **want_length);
      }
    }
    ASSERT_EQ(got.has_value(), plain.has_value());
    if (!got) return;
    // Each step is an edge of the graph, leaving where the last one arrived.
    std::string at = from;
    for (const EdgeHit& e : got->edges) {
      const size_t i = position(e);
      ASSERT_LT(i, edges.size());
      const auto& [a, b, type] = edges[i];
      EXPECT_EQ(a, at);
      auto slug = [&](const std::string& n) -> std::optional<std::string> {
        if (!db.node_data(id(n))) return std::nullopt;
        return n;
      };
      EXPECT_EQ(e.from_slug, slug(a));
      EXPECT_EQ(e.to_slug, slug(b));
      EXPECT_EQ(e.edge_type, type);
      EXPECT_EQ(e.type_hash, id(type));
      at = b;
    }
    EXPECT_EQ(at, to);
    // The same edges as the plain search, and its nodes that hold a document.
    std::vector<size_t> got_edges, plain_edges;
    for (const EdgeHit& e : got->edges) got_edges.push_back(position(e));
    for (const Edge* e : *plain) plain_edges.push_back(position(*e));
    EXPECT_EQ(got_edges, plain_edges);
    std::vector<std::string> plain_nodes;
    if (db.node_data(id(from))) plain_nodes.push_back(from);
    for (const Edge* e : *plain) {
      if (db.node_data(e->other)) plain_nodes.push_back(names.at(e->other));
    }
    std::vector<std::string> got_nodes;
    for (const PathNode& n : got->nodes) got_nodes.push_back(n.slug);
    EXPECT_EQ(got_nodes, plain_nodes);
  }
};

TEST(BfsShortestPath, RandomGraphsAgreeWithNetworkxAndThePlainSearch) {
  std::ifstream in(TOLVANE_BFS_GRAPHS);
  ASSERT_TRUE(in) << TOLVANE_BFS_GRAPHS;
  std::stringstream text;
  text << in.rdbuf();
  auto fixture = Json::parse(text.str());
  ASSERT_TRUE(fixture.ok()) << fixture.error().text;
  const Json* graphs = fixture->get("graphs");
  ASSERT_TRUE(graphs && graphs->is_array() && !graphs->arr().empty());
  size_t joined = 0, apart = 0;
  for (const Json& g : graphs->arr()) {
    SCOPED_TRACE("seed " + g.get("seed")->dump());
    LoadedGraph graph;
    const JsonArray& nodes = g.get("nodes")->arr();
    for (const Json& n : nodes) put(graph.db, n.str());
    for (const Json& e : g.get("edges")->arr()) {
      graph.add_edge(e.arr()[0].str(), e.arr()[1].str(), e.arr()[2].str());
    }
    const JsonArray& lengths = g.get("lengths")->arr();
    ASSERT_EQ(lengths.size(), nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      const JsonArray& row = lengths[i].arr();
      ASSERT_EQ(row.size(), nodes.size());
      for (size_t j = 0; j < nodes.size(); ++j) {
        std::optional<size_t> want;
        if (!row[j].is_null()) want = size_t(row[j].number());
        (want ? joined : apart)++;
        graph.check(nodes[i].str(), nodes[j].str(), want);
        if (HasFatalFailure()) return;
      }
    }
  }
  // The fixture holds both kinds of pairs.
  EXPECT_GT(joined, 0u);
  EXPECT_GT(apart, 0u);
}

// A small dense graph: 4 to 13 nodes n<i>, up to 2 ids g<i> without a
// node, and up to three edges per id of types x and y between any two ids
// (self-loops and parallel edges included). Returns every id.
std::vector<std::string> random_dense_graph(LoadedGraph& graph, std::mt19937& rng) {
  const int n_nodes = 4 + int(rng() % 10), n_ghosts = int(rng() % 3);
  const int n_edges = int(rng() % (3 * (n_nodes + n_ghosts) + 1));
  std::vector<std::string> ids;
  for (int i = 0; i < n_nodes; ++i) {
    ids.push_back("n" + std::to_string(i));
    put(graph.db, ids.back());
  }
  for (int i = 0; i < n_ghosts; ++i) ids.push_back("g" + std::to_string(i));
  const char* types[] = {"x", "y"};
  for (int k = 0; k < n_edges; ++k) {
    graph.add_edge(ids[rng() % ids.size()], ids[rng() % ids.size()], types[rng() % 2]);
  }
  return ids;
}

// Small dense graphs, where most pairs have many shortest paths, with
// self-loops, parallel edges and ids without a node; every ordered pair of
// ids, ids without a node included.
TEST(BfsShortestPath, SmallDenseGraphsAgreeWithThePlainSearch) {
  std::mt19937 rng(20261213);
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    LoadedGraph graph;
    const std::vector<std::string> ids = random_dense_graph(graph, rng);
    for (const std::string& a : ids) {
      for (const std::string& b : ids) {
        graph.check(a, b);
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace

namespace {

// The search under rules in its plain form: one queue of (id, edges taken
// counted up to the least length) pairs, each id's edges in list order, the
// first edge that reaches a pair kept, stopping at the first pair (to, least).
// With a least length of 0 or 1 this is the plain search above with the
// rules' edges and nodes left out.
std::optional<std::vector<const Edge*>> plain_walk(const CoreDB& db, uint64_t from, uint64_t to,
                                                   const PathRules& rules) {
  if (!db.node_data(from) || !db.node_data(to)) return std::nullopt;
  auto ok = [&](uint64_t id) { return !rules.node_ok || rules.node_ok(id); };
  if (!ok(from) || !ok(to)) return std::nullopt;
  if (from == to && rules.min_edges == 0) return std::vector<const Edge*>{};
  const uint32_t least = std::max<uint32_t>(rules.min_edges, 1);
  using State = std::pair<uint64_t, uint32_t>;
  std::map<State, std::pair<State, const Edge*>> parent;
  std::deque<std::pair<State, uint32_t>> queue{{{from, 0}, 0}};  // (state, depth)
  parent.emplace(State{from, 0}, std::pair<State, const Edge*>{{from, 0}, nullptr});
  while (!queue.empty()) {
    const auto [u, depth] = queue.front();
    queue.pop_front();
    if (rules.max_edges && depth >= *rules.max_edges) continue;
    for (const Edge& e : db.edge_store().forward(u.first)) {
      if (rules.edge_type != 0 && e.type_id != rules.edge_type) continue;
      const State v{e.other, std::min(u.second + 1, least)};
      if (parent.contains(v) || !ok(e.other)) continue;
      parent.emplace(v, std::pair<State, const Edge*>{u, &e});
      if (v == State{to, least}) {
        std::vector<const Edge*> path;
        for (State s = v; parent.at(s).second; s = parent.at(s).first) {
          path.push_back(parent.at(s).second);
        }
        return std::vector<const Edge*>(path.rbegin(), path.rend());
      }
      queue.push_back({v, depth + 1});
    }
  }
  return std::nullopt;
}

}  // namespace

// An edge type, length bounds and a node test, at random, over small dense
// graphs: the search takes the plain search's path (every edge of it), or
// finds none when it finds none.
TEST(BfsShortestPath, RulesAgreeWithThePlainSearch) {
  std::mt19937 rng(20261214);
  size_t found = 0, longer = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    LoadedGraph graph;
    const std::vector<std::string> ids = random_dense_graph(graph, rng);
    const char* types[] = {"x", "y"};
    PathRules rules;
    if (rng() % 2) rules.edge_type = id(types[rng() % 2]);
    rules.min_edges = std::array<uint32_t, 6>{0, 0, 1, 1, 2, 3}[rng() % 6];
    if (rng() % 2) rules.max_edges = rules.min_edges + rng() % 4;
    absl::flat_hash_set<uint64_t> refused;
    if (rng() % 2) {
      for (const std::string& s : ids) {
        if (rng() % 4 == 0) refused.insert(id(s));
      }
      rules.node_ok = [&refused](uint64_t v) { return !refused.contains(v); };
    }
    for (const std::string& a : ids) {
      for (const std::string& b : ids) {
        SCOPED_TRACE(a + " -> " + b);
        auto got = CoreDBTestAccess::bfs_shortest_path(graph.db, id(a), id(b), rules);
        auto plain = plain_walk(graph.db, id(a), id(b), rules);
        ASSERT_EQ(got.has_value(), plain.has_value());
        if (!got) continue;
        ++found;
        std::vector<size_t> got_edges, plain_edges;
        for (const EdgeHit& e : got->edges) got_edges.push_back(graph.position(e));
        for (const Edge* e : *plain) plain_edges.push_back(graph.position(*e));
        EXPECT_EQ(got_edges, plain_edges);
        auto unruled = CoreDBTestAccess::bfs_shortest_path(graph.db, id(a), id(b));
        longer += !unruled || unruled->edges.size() < got->edges.size();
      }
    }
  }
  // Both answers, and paths the rules made longer, occur.
  EXPECT_GT(found, 500u);
  EXPECT_GT(longer, 100u);
}
