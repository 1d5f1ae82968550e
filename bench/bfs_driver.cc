// Times CoreDB::bfs_shortest_path for bench/graph_bfs.py.
//
// Usage: bfs_driver GRAPH PAIRS [ROUNDS]
//   GRAPH: first line the node count n; then one edge per line, "u v t":
//          node numbers u and v (slugs "n<u>", "n<v>", each of the n nodes
//          holds a small document) and an edge-type number t (type "t<t>").
//   PAIRS: one query per line, "s t" (node numbers).
// Loads the graph into an in-memory database through put and link, then
// runs the search for every pair, ROUNDS times over the list (default 1),
// and prints one line per pair, "<edges> <microseconds>": the path's edge
// count (-1 when there is none) and the mean time of a search. The load time
// (which includes building the arrays walks read) goes to standard error. A path whose edges do not chain from the start to
// the end is reported on standard error and makes the exit status 1.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/core_db.h"

using namespace tolvane;

namespace {

std::string slug(uint64_t n) { return "n" + std::to_string(n); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s GRAPH PAIRS [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc == 4 ? std::max(1, std::atoi(argv[3])) : 1;
  std::ifstream graph(argv[1]), pairs_in(argv[2]);
  if (!graph || !pairs_in) {
    std::fprintf(stderr, "cannot read %s or %s\n", argv[1], argv[2]);
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  const auto load_start = Clock::now();
  CoreDB db;
  uint64_t n = 0;
  graph >> n;
  for (uint64_t i = 0; i < n; ++i) {
    const std::string s = slug(i);
    if (auto st = db.put(s, "{\"i\":" + std::to_string(i) + "}"); !st.ok()) {
      std::fprintf(stderr, "put %s: %s\n", s.c_str(), st.error().text.c_str());
      return 2;
    }
  }
  uint64_t u = 0, v = 0, t = 0;
  while (graph >> u >> v >> t) {
    if (auto st = db.link(slug(u), slug(v), "t" + std::to_string(t)); !st.ok()) {
      std::fprintf(stderr, "link: %s\n", st.error().text.c_str());
      return 2;
    }
  }
  // The arrays walks read are built by the first walk after a write: here,
  // with the load, not inside the first search timed.
  (void)db.dense_graph();
  const double load_s = std::chrono::duration<double>(Clock::now() - load_start).count();
  std::fprintf(stderr, "loaded %zu nodes and %llu edges in %.2f s\n", db.node_count(),
               static_cast<unsigned long long>(db.edge_store().edge_count()), load_s);

  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  while (pairs_in >> u >> v) pairs.emplace_back(u, v);
  std::vector<double> total_us(pairs.size(), 0.0);
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < pairs.size(); ++i) {
      const uint64_t from = node_id_of(slug(pairs[i].first));
      const uint64_t to = node_id_of(slug(pairs[i].second));
      const auto t0 = Clock::now();
      auto path = db.bfs_shortest_path(from, to, PathRules{});
      total_us[i] += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
  }
  int status = 0;
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const std::string from = slug(pairs[i].first), to = slug(pairs[i].second);
    auto path = db.bfs_shortest_path(node_id_of(from), node_id_of(to), PathRules{});
    long edges = -1;
    if (path) {
      edges = long(path->edges.size());
      std::string at = from;
      for (const EdgeHit& h : path->edges) {
        if (h.from_slug != at || !h.to_slug) {
          std::fprintf(stderr, "%s -> %s: the path breaks at %s\n", from.c_str(), to.c_str(),
                       at.c_str());
          status = 1;
          break;
        }
        at = *h.to_slug;
      }
      if (at != to) {
        std::fprintf(stderr, "%s -> %s: the path ends at %s\n", from.c_str(), to.c_str(),
                     at.c_str());
        status = 1;
      }
    }
    out += std::to_string(edges) + " " + std::to_string(total_us[i] / rounds) + "\n";
  }
  std::fputs(out.c_str(), stdout);
  return status;
}
