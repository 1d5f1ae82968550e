// The HNSW graph: level draws, construction, layer search, neighbour
// selection and pruning, removal, insertion of an id already present, the
// view of the source's vectors, determinism of build, the JSON form and its
// refusals, and recall against brute force.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "util/json.h"
#include "vector/distance.h"
#include "vector/hnsw.h"
#include "vector/hnsw_json.h"

using namespace tolvane;

namespace {

using Vec = std::vector<float>;
using Lists = HnswGraph::Lists;

// A unit vector in the plane at this angle in degrees.
Vec at_deg(double deg) {
  double r = deg * std::numbers::pi / 180.0;
  return {float(std::cos(r)), float(std::sin(r))};
}

MapVectorSource source_of(const std::vector<std::pair<uint64_t, Vec>>& items) {
  MapVectorSource s;
  for (const auto& [id, v] : items) s.map()[id] = v;
  return s;
}

// A source that yields its vectors in a chosen order and keeps each vector
// in an allocation of its own, so a replaced or removed vector is freed (a
// stale pointer then shows under ASan). put/erase move nothing else; remap
// moves every vector and bumps the epoch.
class OwnedSource final : public VectorSource {
 public:
  std::optional<std::span<const float>> get(uint64_t id) const override {
    for (const auto& [k, v] : items_)
      if (k == id) return std::span<const float>(v->data(), v->size());
    return std::nullopt;
  }
  void for_each(const std::function<void(uint64_t, std::span<const float>)>& f) const override {
    for (const auto& [k, v] : items_) f(k, std::span<const float>(v->data(), v->size()));
  }
  uint64_t view_epoch() const override { return epoch_; }

  void put(uint64_t id, Vec v) {
    for (auto& [k, old] : items_)
      if (k == id) {
        old = std::make_unique<Vec>(std::move(v));
        return;
      }
    items_.emplace_back(id, std::make_unique<Vec>(std::move(v)));
  }
  void erase(uint64_t id) {
    std::erase_if(items_, [&](const auto& kv) { return kv.first == id; });
  }
  void remap() {
    for (auto& [k, v] : items_) v = std::make_unique<Vec>(*v);
    ++epoch_;
  }

 private:
  std::vector<std::pair<uint64_t, std::unique_ptr<Vec>>> items_;
  uint64_t epoch_ = 0;
};

// Seeded vectors: a Gaussian mixture around `centres` centres, or uniform.
std::vector<Vec> seeded_vectors(size_t n, size_t dim, size_t centres, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> g(0, 1);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<Vec> cs(centres, Vec(dim));
  for (auto& c : cs)
    for (auto& x : c) x = g(rng);
  std::vector<Vec> out(n, Vec(dim));
  for (auto& v : out) {
    if (centres == 0) {
      for (auto& x : v) x = u(rng);
    } else {
      const Vec& c = cs[rng() % centres];
      for (size_t j = 0; j < dim; ++j) v[j] = c[j] + 0.4f * g(rng);
    }
  }
  return out;
}

std::vector<uint64_t> brute_force(const Vec& q, const MapVectorSource& src, size_t k) {
  std::vector<std::pair<float, uint64_t>> all;
  src.for_each([&](uint64_t id, std::span<const float> v) { all.push_back({cosine_distance(q, v), id}); });
  std::sort(all.begin(), all.end());
  std::vector<uint64_t> out;
  for (size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(all[i].second);
  return out;
}

// Structural faults any graph must be free of: self links, an id twice in a
// list, a list over its cap, an entry point that is not the top node.
std::string structure_fault(const HnswGraph& g) {
  size_t top = 0;
  for (uint64_t id : g.node_ids()) {
    auto ls = *g.lists(id);
    top = std::max(top, ls.size());
    for (size_t l = 0; l < ls.size(); ++l) {
      std::set<uint64_t> seen;
      if (ls[l].size() > (l == 0 ? g.m_max0() : g.m()))
        return "list " + std::to_string(l) + " of " + std::to_string(id) + " over its cap";
      for (uint64_t x : ls[l]) {
        if (x == id) return std::to_string(id) + " lists itself";
        if (!seen.insert(x).second) return std::to_string(id) + " lists " + std::to_string(x) + " twice";
      }
    }
  }
  auto e = g.entry_point();
  if (g.empty() != !e) return "entry point present iff nodes";
  if (e && (!g.contains(e->first) || g.lists(e->first)->size() != top || e->second + 1 != top))
    return "entry point is not the top node at its level";
  return {};
}

// The first node whose lists differ between two graphs, or the entry point;
// empty when the graphs are the same.
std::string graph_difference(const HnswGraph& a, const HnswGraph& b) {
  if (a.node_ids() != b.node_ids()) return "node ids";
  for (uint64_t id : a.node_ids())
    if (a.lists(id) != b.lists(id)) return "lists of " + std::to_string(id);
  if (a.entry_point() != b.entry_point()) return "entry point";
  return {};
}

constexpr double kLevelMult16 = 0.36067376022224085;

}  // namespace

TEST(Hnsw, LevelDrawsAreTheFixedFunctionOfIdAndCount) {
  struct Case {
    uint64_t m, count, id, level;
  } cases[] = {
      {16, 0, 0, 1}, {16, 0, 1, 0}, {16, 3, 42, 1}, {2, 0, 0, 4}, {2, 0, 1, 3}, {2, 3, 42, 5},
  };
  for (const auto& c : cases) {
    HnswGraph g(c.m);
    EXPECT_EQ(hnsw_draw_level(c.id, c.count, g.level_mult(), g.max_level()), c.level)
        << "m " << c.m << " count " << c.count << " id " << c.id;
  }
  // The draw caps at the given level, and the graph's cap is the highest
  // level -ln(1e-15) * level_mult allows.
  EXPECT_EQ(hnsw_draw_level(0, 0, 1.0 / std::log(2.0), 2), 2u);
  EXPECT_EQ(HnswGraph(16).max_level(), 12u);
  EXPECT_EQ(HnswGraph(2).max_level(), 49u);
  EXPECT_EQ(hnsw_max_level(-1.0), 0u);
  EXPECT_EQ(hnsw_max_level(std::nan("")), 0u);
  EXPECT_EQ(hnsw_max_level(1e300), std::numeric_limits<uint64_t>::max());
  // Insertion uses the draw: id 0 into an empty m-16 graph gets two lists.
  HnswGraph g(16);
  auto src = source_of({{0, {1, 0}}, {1, {0, 1}}});
  g.insert_node(0, src, 200);
  EXPECT_EQ(g.entry_point(), (std::pair<uint64_t, uint64_t>{0, 1}));
  EXPECT_EQ(g.lists(0)->size(), 2u);
}

TEST(Hnsw, NewGraphParameters) {
  struct Case {
    uint64_t asked, m, m_max0;
    double level_mult;
  } cases[] = {
      {0, 2, 4, 1.0 / std::log(2.0)},
      {1, 2, 4, 1.0 / std::log(2.0)},
      {2, 2, 4, 1.0 / std::log(2.0)},
      {16, 16, 32, kLevelMult16},
      {1'000'000, kHnswMaxM, 2 * kHnswMaxM, 1.0 / std::log(double(kHnswMaxM))},
  };
  for (const auto& c : cases) {
    HnswGraph g(c.asked);
    EXPECT_EQ(g.m(), c.m) << c.asked;
    EXPECT_EQ(g.m_max0(), c.m_max0) << c.asked;
    EXPECT_EQ(g.level_mult(), c.level_mult) << c.asked;
    EXPECT_TRUE(g.empty());
    EXPECT_FALSE(g.entry_point());
  }
}

TEST(Hnsw, SearchEdgeCases) {
  auto src = source_of({{1, at_deg(0)}, {2, at_deg(120)}, {3, at_deg(240)}});
  HnswGraph empty(16);
  EXPECT_TRUE(empty.search(at_deg(0), src, 5, 50).empty());
  HnswGraph g = HnswGraph::build(src, 16, 200);
  EXPECT_TRUE(g.search(at_deg(0), src, 0, 50).empty());
  // k above the graph's size: every node, nearest first.
  EXPECT_EQ(g.search(at_deg(10), src, 10, 1), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(g.search(at_deg(230), src, 10, 50), (std::vector<uint64_t>{3, 2, 1}));
}

TEST(Hnsw, TwoNodesEachFindsItself) {
  auto src = source_of({{10, {1, 0.1f}}, {20, {-0.2f, 1}}});
  for (bool built : {true, false}) {
    HnswGraph g(16);
    if (built) {
      g = HnswGraph::build(src, 16, 200);
    } else {
      g.insert_node(20, src, 200);
      g.insert_node(10, src, 200);
    }
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g.search(src.map()[10], src, 1, 50), std::vector<uint64_t>{10}) << built;
    EXPECT_EQ(g.search(src.map()[20], src, 1, 50), std::vector<uint64_t>{20}) << built;
    EXPECT_EQ(g.lists(10)->at(0), std::vector<uint64_t>{20});
    EXPECT_EQ(g.lists(20)->at(0), std::vector<uint64_t>{10});
  }
}

TEST(Hnsw, InsertionIntoFullListsReselectsFromTheNeighboursVector) {
  // m 2: layer-0 lists hold at most 4. Node 1 at 0° lists 2, 3, 4, 5 (10°,
  // 20°, 90°, 100°); each of those lists 1. Node 6 arrives at 4°.
  auto src = source_of({{1, at_deg(0)},
                        {2, at_deg(10)},
                        {3, at_deg(20)},
                        {4, at_deg(90)},
                        {5, at_deg(100)},
                        {6, at_deg(4)}});
  auto g = HnswGraph::from_parts(2, 4, 1.0 / std::log(2.0),
                                 {{1, {{2, 3, 4, 5}}}, {2, {{1}}}, {3, {{1}}}, {4, {{1}}}, {5, {{1}}}},
                                 std::pair<uint64_t, uint64_t>{1, 0});
  ASSERT_TRUE(g.ok()) << g.error().text;
  g->insert_node(6, src, 10);
  // Node 6: 1 (4°) and 2 (6°) are chosen; 3, 4 and 5 lie nearer to 2 than to
  // 6 and only fill up to the cap: 3 and 4.
  EXPECT_EQ(g->lists(6)->at(0), (std::vector<uint64_t>{1, 2, 3, 4}));
  // Node 1 held 5 after the link back and was re-selected from its own
  // vector: 6 first, the others nearer to 6 than to 1 fill up, 5 drops.
  EXPECT_EQ(g->lists(1)->at(0), (std::vector<uint64_t>{6, 2, 3, 4}));
  // Lists with room just gain the link back.
  EXPECT_EQ(g->lists(2)->at(0), (std::vector<uint64_t>{1, 6}));
  EXPECT_EQ(g->lists(4)->at(0), (std::vector<uint64_t>{1, 6}));
  EXPECT_EQ(g->lists(5)->at(0), (std::vector<uint64_t>{1}));

  // prune_neighbors on its own: node 1's list cut to 2 from its vector.
  g->prune_neighbors(1, 0, 2, src);
  EXPECT_EQ(g->lists(1)->at(0), (std::vector<uint64_t>{6, 2}));
}

TEST(Hnsw, NeighbourHeuristic) {
  auto src = source_of({{1, at_deg(4)},
                        {2, at_deg(-6)},
                        {3, at_deg(16)},
                        {4, at_deg(86)},
                        {5, at_deg(96)},
                        {10, {2, 0}},
                        {11, {0.6f, 0.8f}},
                        {12, {-1, 0}}});
  const Vec base = at_deg(0);
  const Vec base10 = {1, 0};
  auto cands = [&](const Vec& b, std::vector<uint64_t> ids) {
    std::vector<Cand> out;
    for (uint64_t id : ids) {
      auto v = src.get(id);
      out.push_back({id, v ? cosine_distance(b, *v) : 0.5f});
    }
    std::stable_sort(out.begin(), out.end(), [](const Cand& a, const Cand& b) { return a.dist < b.dist; });
    return out;
  };
  struct Case {
    const char* what;
    std::vector<Cand> c;
    uint64_t cap;
    std::vector<uint64_t> want;
  } cases[] = {
      // At most M: all of them, in order, without looking at vectors (99
      // has none).
      {"at most M", {{5, 0.1f}, {99, 0.2f}, {1, 0.3f}}, 3, {5, 99, 1}},
      {"fewer than M", {{5, 0.1f}}, 4, {5}},
      {"empty", {}, 4, {}},
      // More than M: 3, 4 and 5 lie nearer to 1 than to the base; they are
      // set aside and fill up the rest in order.
      {"set aside fill up", cands(base, {1, 2, 3, 4, 5}), 4, {1, 2, 3, 4}},
      {"set aside fill up, smaller cap", cands(base, {1, 2, 3, 4, 5}), 3, {1, 2, 3}},
      // Chosen ones fill the cap before the rest is even looked at.
      {"cap reached by chosen", cands(base, {1, 2, 5}), 2, {1, 2}},
      // A candidate without a vector drops out altogether.
      {"no vector", {{1, 0.01f}, {77, 0.02f}, {2, 0.03f}}, 2, {1, 2}},
      {"no vector, room left", {{1, 0.01f}, {77, 0.02f}, {2, 0.03f}, {3, 0.3f}}, 3, {1, 2, 3}},
      // As near to a chosen one as to the base: a tie keeps the candidate.
      {"tie keeps", cands(base10, {10, 11, 12}), 2, {10, 11}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HnswGraph::select_neighbors_heuristic(c.c, c.cap, src), c.want) << c.what;
}

TEST(Hnsw, CandidateOrdersPutNaNLastAndBreakTiesById) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<Cand> v = {{5, 0.5f}, {1, nan}, {2, 0.5f}, {9, 0.1f}, {3, nan}, {4, 2.0f}};
  // Result heap: the top is the farthest (NaN counts farthest), among equals
  // the smallest id.
  std::make_heap(v.begin(), v.end(), max_cand_less);
  std::vector<uint64_t> popped;
  for (auto end = v.end(); end != v.begin(); --end) {
    std::pop_heap(v.begin(), end, max_cand_less);
    popped.push_back((end - 1)->id);
  }
  EXPECT_EQ(popped, (std::vector<uint64_t>{1, 3, 4, 2, 5, 9}));
  // Candidate heap: the nearest first, among equals the largest id; NaN last.
  std::make_heap(v.begin(), v.end(), min_cand_less);
  popped.clear();
  for (auto end = v.end(); end != v.begin(); --end) {
    std::pop_heap(v.begin(), end, min_cand_less);
    popped.push_back((end - 1)->id);
  }
  EXPECT_EQ(popped, (std::vector<uint64_t>{9, 5, 2, 4, 3, 1}));
  // Both are strict weak orders: irreflexive, and NaN is not equivalent to a
  // number.
  for (const auto& a : v) {
    EXPECT_FALSE(max_cand_less(a, a));
    EXPECT_FALSE(min_cand_less(a, a));
  }
  EXPECT_TRUE(max_cand_less({7, 3.0f}, {7, nan}));
  EXPECT_FALSE(max_cand_less({7, nan}, {7, 3.0f}));
}

TEST(Hnsw, SearchLayerMeasuresLikeTheKernel) {
  // Distances reported by search_layer equal cosine_distance up to rounding,
  // for a zero vector (1.0), a NaN component (2.0), huge components whose
  // squares overflow, a shorter vector (common prefix) and ordinary ones.
  std::vector<std::pair<uint64_t, Vec>> items = {
      {1, {1, 2, 3, 4}}, {2, {0, 0, 0, 0}}, {3, {NAN, 1, 1, 1}}, {4, {3e38f, 3e38f, 1, 1}},
      {5, {1, 2}},       {6, {-1, -2, 0, 5}}, {7, {4, 3, 2, 1}},
  };
  auto src = source_of(items);
  HnswGraph g = HnswGraph::build(src, 16, 200);
  for (const Vec& q : std::vector<Vec>{{1, 1, 1, 1}, {0, 0, 0, 0}, {2, -1, 0.5f, 3}, {NAN, 0, 0, 1}}) {
    // Search every node from every entry, so each is measured.
    for (uint64_t entry : g.node_ids()) {
      auto w = g.search_layer(q, entry, 100, 0, src);
      ASSERT_FALSE(w.empty());
      for (size_t i = 0; i < w.size(); ++i) {
        float want = cosine_distance(q, src.map()[w[i].id]);
        EXPECT_NEAR(w[i].dist, want, 1e-5f) << "id " << w[i].id;
        if (i) {
          EXPECT_LE(w[i - 1].dist, w[i].dist);
        }
      }
    }
  }
  EXPECT_TRUE(g.search_layer(Vec{1, 1, 1, 1}, 12345, 10, 0, src).empty());
}

TEST(Hnsw, NonFiniteQueriesAndHugeComponentsStillAnswer) {
  auto vs = seeded_vectors(300, 8, 4, 11);
  MapVectorSource src;
  for (size_t i = 0; i < vs.size(); ++i) src.map()[i] = vs[i];
  src.map()[1000] = Vec(8, 3e38f);  // its squares overflow the sums
  src.map()[1001] = Vec(8, 0.0f);
  HnswGraph g = HnswGraph::build(src, 8, 100);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Vec& q : std::vector<Vec>{{nan, 1, 2, 3, 4, 5, 6, 7},
                                       {inf, -inf, 0, 0, 1, 1, 1, 1},
                                       Vec(8, nan),
                                       Vec(8, inf),
                                       {1, 2, inf, nan, 0, 0, 0, 0}}) {
    auto r = g.search(q, src, 10, 50);
    EXPECT_EQ(r.size(), 10u);
    EXPECT_EQ(std::set<uint64_t>(r.begin(), r.end()).size(), r.size());
  }
  // An ordinary query still finds its own vector among the odd ones.
  EXPECT_EQ(g.search(vs[5], src, 1, 50), std::vector<uint64_t>{5});
}

TEST(Hnsw, RemovalOfEntryPointAndLastNode) {
  auto src = source_of({{1, {1, 0}}, {2, {0, 1}}});
  HnswGraph g = HnswGraph::build(src, 16, 200);
  auto before = hnsw_to_json(g);
  g.remove(77);  // neither a node nor the entry point: nothing changes
  EXPECT_EQ(hnsw_to_json(g), before);
  uint64_t first = g.entry_point()->first, other = first == 1 ? 2 : 1;
  g.remove(first);
  ASSERT_TRUE(g.entry_point());
  EXPECT_EQ(g.entry_point()->first, other);
  EXPECT_EQ(g.entry_point()->second, g.lists(other)->size() - 1);
  EXPECT_TRUE(g.lists(other)->at(0).empty());  // the link to the removed node went
  EXPECT_EQ(g.search(Vec{1, 0}, src, 5, 50), std::vector<uint64_t>{other});
  g.remove(other);
  EXPECT_TRUE(g.empty());
  EXPECT_FALSE(g.entry_point());
  EXPECT_TRUE(g.search(Vec{1, 0}, src, 5, 50).empty());
  // The ids come back into their slots.
  g.insert_node(2, src, 200);
  g.insert_node(1, src, 200);
  EXPECT_EQ(g.size(), 2u);
  EXPECT_EQ(structure_fault(g), "");
}

TEST(Hnsw, RemovalHandsTheEntryToTheTallestSmallestIdAndKeepsForeignLinks) {
  // 8 (three lists) is the entry; 3 and 5 have two, 1 has one. 1 links to 8
  // without 8 listing 1.
  auto g = HnswGraph::from_parts(
      16, 32, kLevelMult16,
      {{8, {{3, 5}, {5, 3}, {}}}, {5, {{8, 3}, {8}}}, {3, {{8, 5, 1}, {8}}}, {1, {{8, 3}}}},
      std::pair<uint64_t, uint64_t>{8, 2});
  ASSERT_TRUE(g.ok()) << g.error().text;
  g->remove(8);
  EXPECT_EQ(g->entry_point(), (std::pair<uint64_t, uint64_t>{3, 1}));
  EXPECT_EQ(*g->lists(5), (Lists{{3}, {}}));
  EXPECT_EQ(*g->lists(3), (Lists{{5, 1}, {}}));
  EXPECT_EQ(*g->lists(1), (Lists{{8, 3}}));  // not named by 8: keeps its link
  g->remove(3);
  EXPECT_EQ(g->entry_point(), (std::pair<uint64_t, uint64_t>{5, 1}));
  g->remove(5);
  EXPECT_EQ(g->entry_point(), (std::pair<uint64_t, uint64_t>{1, 0}));
  // 3 named 1, so 1 lost its link to 3; its link to 8 stays and the JSON
  // form still names that removed id.
  EXPECT_EQ(hnsw_to_json(*g),
            R"({"m":16,"m_max0":32,"level_mult":0.36067376022224085,"nodes":{"1":[[8]]},"entry_point":[1,0]})");
}

TEST(Hnsw, ReinsertedIdsTakeTheirOldEntryOutFirst) {
  auto vs = seeded_vectors(400, 12, 6, 21);
  MapVectorSource src;
  for (size_t i = 0; i < vs.size(); ++i) src.map()[i] = vs[i];
  HnswGraph g = HnswGraph::build(src, 6, 60);
  ASSERT_EQ(structure_fault(g), "");
  // New vectors for the entry point and a spread of others, some twice.
  auto fresh = seeded_vectors(120, 12, 6, 22);
  std::vector<uint64_t> again;
  for (size_t i = 0; i < fresh.size(); ++i) again.push_back((i * 37) % 400);
  again.push_back(g.entry_point()->first);
  for (size_t i = 0; i < again.size(); ++i) {
    uint64_t id = again[i];
    src.map()[id] = fresh[i % fresh.size()];
    g.insert_node(id, src, 60);
    ASSERT_EQ(structure_fault(g), "") << "after re-inserting " << id;
  }
  EXPECT_EQ(g.size(), 400u);
  // The nodes inserted before are still reached: a search for all of them
  // returns nearly all.
  auto all = g.search(vs[0], src, 400, 400);
  EXPECT_GE(all.size(), 390u);
  std::set<uint64_t> reinserted(again.begin(), again.end());
  size_t old_found = 0;
  for (uint64_t id : all) old_found += !reinserted.count(id);
  EXPECT_GE(old_found, (400 - reinserted.size()) * 97 / 100);
  // Re-inserted nodes are found by their new vectors.
  size_t self_found = 0;
  for (uint64_t id : reinserted) self_found += g.search(src.map()[id], src, 1, 50) == std::vector<uint64_t>{id};
  EXPECT_GE(self_found, reinserted.size() * 95 / 100);
  // And the graph still writes a form the reader accepts.
  auto back = hnsw_from_json(hnsw_to_json(g));
  ASSERT_TRUE(back.ok()) << back.error().text;
}

TEST(Hnsw, BuildIsTheSameWhateverTheSourceOrder) {
  auto vs = seeded_vectors(500, 16, 5, 31);
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < vs.size(); ++i) ids.push_back(i * 7919 + 13);
  std::string first;
  for (int order = 0; order < 3; ++order) {
    std::vector<size_t> perm(vs.size());
    for (size_t i = 0; i < perm.size(); ++i) perm[i] = i;
    if (order == 1) std::reverse(perm.begin(), perm.end());
    if (order == 2) std::shuffle(perm.begin(), perm.end(), std::mt19937_64(5));
    OwnedSource src;
    for (size_t i : perm) src.put(ids[i], vs[i]);
    std::string json = hnsw_to_json(HnswGraph::build(src, 8, 64));
    if (order == 0)
      first = json;
    else
      EXPECT_EQ(json, first) << "order " << order;
  }
  // The map source gives the same graph too.
  MapVectorSource m;
  for (size_t i = 0; i < vs.size(); ++i) m.map()[ids[i]] = vs[i];
  EXPECT_EQ(hnsw_to_json(HnswGraph::build(m, 8, 64)), first);
}

TEST(Hnsw, BuildIsTheGraphOfInsertionsInAscendingId) {
  // build prunes from a memo of each node's last selection; insert_node
  // prunes the plain way. Both must give the same lists to the bit, also
  // where equal distances (copies, scaled copies, rounded vectors, zero
  // vectors), NaN and vectors of another length make the memo step aside.
  auto mixed = [](size_t n, size_t dim, uint64_t seed) {
    const auto orig = seeded_vectors(n, dim, 8, seed);
    auto vs = orig;
    for (size_t i = 0; i < n; ++i) {
      Vec& v = vs[i];
      switch (i % 11) {
        case 1: v = orig[i / 2]; break;  // a copy
        case 2:                          // a scaled copy
          for (size_t j = 0; j < dim; ++j) v[j] = 3.0f * orig[i / 3][j];
          break;
        case 3:  // rounded: many equal distances
          for (float& x : v) x = std::round(x);
          break;
        case 4: std::fill(v.begin(), v.end(), 0.0f); break;
        case 5: v[i % dim] = NAN; break;
        case 6: v.resize(dim / 2); break;
        default: break;
      }
    }
    return vs;
  };
  struct Case {
    const char* what;
    std::vector<Vec> vs;
    uint64_t m, ef;
  } cases[] = {
      {"clustered, m 4", seeded_vectors(1500, 16, 12, 61), 4, 40},
      {"uniform, m 8", seeded_vectors(1200, 24, 0, 62), 8, 80},
      {"clustered, m 16", seeded_vectors(1200, 32, 20, 63), 16, 200},
      {"ties, NaN, zero norms, other lengths, m 2", mixed(800, 12, 64), 2, 20},
      {"ties, NaN, zero norms, other lengths, m 6", mixed(1500, 16, 65), 6, 60},
  };
  for (const auto& c : cases) {
    MapVectorSource src;
    for (size_t i = 0; i < c.vs.size(); ++i) src.map()[i * 5 + 2] = c.vs[i];
    HnswGraph built = HnswGraph::build(src, c.m, c.ef);
    HnswGraph inserted(c.m);
    for (size_t i = 0; i < c.vs.size(); ++i) inserted.insert_node(i * 5 + 2, src, c.ef);
    ASSERT_EQ(built.size(), c.vs.size()) << c.what;
    EXPECT_EQ(graph_difference(built, inserted), "") << c.what;
  }
}

TEST(Hnsw, ViewFollowsWritesRemovalsAndRemaps) {
  // Each step frees the vectors it replaces; a stale pointer in the view
  // would read freed memory (ASan) or measure the old vector.
  auto vs = seeded_vectors(200, 8, 3, 41);
  OwnedSource src;
  for (size_t i = 0; i < vs.size(); ++i) src.put(i, vs[i]);
  HnswGraph g = HnswGraph::build(src, 8, 80);
  EXPECT_EQ(g.search(vs[3], src, 1, 50), std::vector<uint64_t>{3});
  // A write of one id, then its insertion: found by the new vector.
  Vec moved = vs[150];
  for (auto& x : moved) x = -x;
  src.put(3, moved);
  g.insert_node(3, src, 80);
  EXPECT_EQ(g.search(moved, src, 1, 50), std::vector<uint64_t>{3});
  // A removal of the vector and of the node: never returned.
  src.erase(150);
  g.remove(150);
  for (int rep = 0; rep < 3; ++rep) {
    auto r = g.search(vs[150], src, 20, 50);
    EXPECT_EQ(std::count(r.begin(), r.end(), 150u), 0);
  }
  // Every vector moves and the epoch says so.
  src.remap();
  EXPECT_EQ(g.search(vs[7], src, 1, 50), std::vector<uint64_t>{7});
  // Another source object at another address, where node 8 holds 9's
  // vector: the view is taken anew, so 8 measures 0 from that vector.
  OwnedSource other;
  for (size_t i = 0; i < vs.size(); ++i) other.put(i, i == 8 ? vs[9] : i == 3 ? moved : vs[i]);
  auto w = g.search_layer(vs[9], 8, 1, 0, other);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].id, 8u);
  EXPECT_NEAR(w[0].dist, 0.0f, 1e-6f);
  EXPECT_EQ(g.search(vs[10], other, 1, 50), std::vector<uint64_t>{10});
  // After drop_view the next search takes the view anew from the same source.
  g.drop_view();
  EXPECT_EQ(g.search(vs[9], src, 1, 50), std::vector<uint64_t>{9});
  // A copy is independent of the original.
  HnswGraph copy = g;
  std::string before = hnsw_to_json(copy);
  g.remove(9);
  EXPECT_EQ(hnsw_to_json(copy), before);
  EXPECT_EQ(copy.search(vs[9], src, 1, 50), std::vector<uint64_t>{9});
}

namespace {

// A map source that counts the vectors handed out.
class CountingSource final : public VectorSource {
 public:
  explicit CountingSource(MapVectorSource inner) : inner_(std::move(inner)) {}
  std::optional<std::span<const float>> get(uint64_t id) const override {
    ++gets;
    return inner_.get(id);
  }
  void for_each(const std::function<void(uint64_t, std::span<const float>)>& f) const override {
    inner_.for_each(f);
  }
  uint64_t view_epoch() const override { return 7; }
  MapVectorSource& inner() { return inner_; }
  mutable size_t gets = 0;

 private:
  MapVectorSource inner_;
};

}  // namespace

TEST(Hnsw, ABuildThatKeepsItsViewSparesTheNextInsertionAWholeRefresh) {
  // Kept, the view of the build serves the next insertion, which reads only
  // the vectors it writes; dropped, that insertion reads every node's vector.
  // Either way the graph is the one a build over all the ids gives.
  auto vs = seeded_vectors(300, 8, 3, 43);
  for (auto after : {HnswGraph::ViewAfterBuild::Keep, HnswGraph::ViewAfterBuild::Drop}) {
    const bool keep = after == HnswGraph::ViewAfterBuild::Keep;
    SCOPED_TRACE(keep ? "kept" : "dropped");
    MapVectorSource inner;
    for (size_t i = 0; i + 1 < vs.size(); ++i) inner.map()[i] = vs[i];
    CountingSource src(std::move(inner));
    HnswGraph g = HnswGraph::build(src, 8, 60, after);
    EXPECT_EQ(g.view_current(src), keep);
    src.inner().map()[vs.size() - 1] = vs.back();
    src.gets = 0;
    g.insert_node(vs.size() - 1, src, 60);
    EXPECT_TRUE(g.view_current(src));
    if (keep) {
      EXPECT_LE(src.gets, 2u);
    } else {
      EXPECT_GE(src.gets, vs.size() - 1);
    }
    EXPECT_EQ(g.search(vs[17], src, 1, 50), std::vector<uint64_t>{17});
    EXPECT_EQ(graph_difference(g, HnswGraph::build(src, 8, 60)), "");
  }
}

TEST(Hnsw, InsertionsAcrossTheSlotMapsGrowthGiveTheGraphABuildGives) {
  // Ids inserted one by one in ascending order give the graph a build over
  // them gives: checked right after each growth of the slot map starts,
  // halfway through it and right after its takeover. Mid-growth, a removal
  // and a re-insertion of an id filed before the growth and of one filed
  // after leave a graph equal to its own JSON form read back (a map filled
  // at once), answering the same searches; a copy does too.
  auto vs = seeded_vectors(2500, 8, 10, 71);
  auto qs = seeded_vectors(20, 8, 10, 72);
  auto id_of = [](size_t i) { return uint64_t(i) * 7 + 3; };
  MapVectorSource src;
  HnswGraph g(6);
  size_t growth_started = 0, checks = 0, reworked = 0;
  bool was_growing = false;
  auto same_as = [&](const HnswGraph& other, const char* what) {
    ASSERT_EQ(graph_difference(g, other), "") << what << " at " << g.size();
    for (const Vec& q : qs)
      ASSERT_EQ(g.search(q, src, 10, 40), other.search(q, src, 10, 40)) << what;
  };
  for (size_t i = 0; i < vs.size(); ++i) {
    src.map()[id_of(i)] = vs[i];
    g.insert_node(id_of(i), src, 40);
    const bool growing = g.slot_map().growing();
    if (growing && !was_growing) growth_started = i;
    // A growth from n slots lasts about n / 7 insertions.
    const bool halfway = growing && i - growth_started == growth_started / 14 + 1;
    if (growing != was_growing || halfway) {
      ++checks;
      ASSERT_NO_FATAL_FAILURE(same_as(HnswGraph::build(src, 6, 40), "build"));
    }
    if (halfway && growth_started > 100) {
      ++reworked;
      HnswGraph copy = g;
      for (uint64_t id : {id_of(growth_started / 3), id_of(i - 1)}) {
        g.remove(id);
        ASSERT_FALSE(g.contains(id));
        for (const Vec& q : qs) {
          auto r = g.search(q, src, 10, 40);
          ASSERT_EQ(std::count(r.begin(), r.end(), id), 0);
        }
        auto back = hnsw_from_json(hnsw_to_json(g));
        ASSERT_TRUE(back.ok()) << back.error().text;
        ASSERT_NO_FATAL_FAILURE(same_as(*back, "read back after a removal"));
        g.insert_node(id, src, 40);
        ASSERT_TRUE(g.contains(id));
        back = hnsw_from_json(hnsw_to_json(g));
        ASSERT_TRUE(back.ok()) << back.error().text;
        ASSERT_NO_FATAL_FAILURE(same_as(*back, "read back after a re-insertion"));
      }
      ASSERT_EQ(structure_fault(g), "");
      ASSERT_EQ(graph_difference(copy, HnswGraph::build(src, 6, 40)), "");
      ASSERT_TRUE(copy.slot_map().growing());
      // The graph reworked here is no longer a build's: go on from the copy.
      g = std::move(copy);
    }
    was_growing = g.slot_map().growing();
  }
  EXPECT_GE(checks, 12u);
  EXPECT_GE(reworked, 4u);
}

TEST(Hnsw, RecallAgainstBruteForce) {
  struct Case {
    const char* what;
    size_t n, dim, centres;
  } cases[] = {{"clustered", 3000, 32, 30}, {"uniform", 3000, 32, 0}};
  for (const auto& c : cases) {
    auto vs = seeded_vectors(c.n, c.dim, c.centres, 51);
    auto qs = seeded_vectors(100, c.dim, c.centres, 52);
    MapVectorSource src;
    for (size_t i = 0; i < vs.size(); ++i) src.map()[i * 3 + 1] = vs[i];
    HnswGraph g = HnswGraph::build(src, 16, 200);
    ASSERT_EQ(g.size(), c.n);
    ASSERT_EQ(structure_fault(g), "") << c.what;
    size_t hits = 0;
    for (const Vec& q : qs) {
      auto got = g.search(q, src, 10, 50);
      auto want = brute_force(q, src, 10);
      ASSERT_EQ(got.size(), 10u);
      for (uint64_t id : got) hits += std::count(want.begin(), want.end(), id);
    }
    double recall = double(hits) / (10.0 * qs.size());
    EXPECT_GE(recall, 0.9) << c.what;
  }
}

// ---- JSON form

TEST(HnswJson, ExampleTextAndRoundTrip) {
  const std::string example =
      R"({"m":16,"m_max0":32,"level_mult":0.36067376022224085,"nodes":{"7":[[9]],"9":[[7],[]]},"entry_point":[9,1]})";
  auto g = HnswGraph::from_parts(16, 32, kLevelMult16, {{9, {{7}, {}}}, {7, {{9}}}},
                                 std::pair<uint64_t, uint64_t>{9, 1});
  ASSERT_TRUE(g.ok()) << g.error().text;
  EXPECT_EQ(hnsw_to_json(*g), example);
  // The same graph in every accepted spelling.
  for (const char* text : {
           R"({"m":16,"m_max0":32,"level_mult":0.36067376022224085,"nodes":{"7":[[9]],"9":[[7],[]]},"entry_point":[9,1]})",
           R"( { "entry_point" : [ 9 , 1 ] , "nodes" : { "9" : [[7],[]] , "7" : [[9]] } , "other" : {"x":[1,"]"]} ,
               "level_mult" : 3.6067376022224085e-1 , "m_max0" : 32 , "\u006d" : 16 } )",
           R"([16,32,0.36067376022224085,{"9":[[7],[]],"7":[[9]]},[9,1]])",
       }) {
    auto r = hnsw_from_json(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().text;
    EXPECT_EQ(hnsw_to_json(*r), example) << text;
    auto parsed = Json::parse(text);
    ASSERT_TRUE(parsed.ok());
    auto v = hnsw_from_json_value(*parsed);
    ASSERT_TRUE(v.ok()) << v.error().text;
    EXPECT_EQ(hnsw_to_json(*v), example);
  }
  // No nodes and no entry point (absent or null).
  for (const char* text : {R"({"m":16,"m_max0":32,"level_mult":0.36067376022224085,"nodes":{}})",
                           R"({"m":16,"m_max0":32,"level_mult":0.36067376022224085,"nodes":{},"entry_point":null})",
                           R"([16,32,0.36067376022224085,{},null])"}) {
    auto r = hnsw_from_json(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().text;
    EXPECT_TRUE(r->empty());
    EXPECT_FALSE(r->entry_point());
  }

  // A built graph with removals (lists still naming removed ids) reads back
  // to the same members and answers the same searches.
  auto vs = seeded_vectors(300, 8, 4, 61);
  MapVectorSource src;
  for (size_t i = 0; i < vs.size(); ++i) src.map()[i * 5] = vs[i];
  HnswGraph built = HnswGraph::build(src, 4, 40);
  for (size_t i = 0; i < vs.size(); i += 7) built.remove(i * 5);
  std::string text = hnsw_to_json(built);
  auto back = hnsw_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(back->m(), built.m());
  EXPECT_EQ(back->m_max0(), built.m_max0());
  EXPECT_EQ(back->level_mult(), built.level_mult());
  EXPECT_EQ(back->entry_point(), built.entry_point());
  ASSERT_EQ(back->node_ids(), built.node_ids());
  for (uint64_t id : built.node_ids()) EXPECT_EQ(*back->lists(id), *built.lists(id)) << id;
  EXPECT_EQ(hnsw_to_json(*back), text);
  for (size_t i = 0; i < 20; ++i)
    EXPECT_EQ(back->search(vs[i], src, 5, 50), built.search(vs[i], src, 5, 50));
}

TEST(HnswJson, RefusedTexts) {
  const std::string head = R"("m":16,"m_max0":32,"level_mult":0.36067376022224085)";
  auto obj = [&](const std::string& rest) { return "{" + head + rest + "}"; };
  struct Case {
    std::string text;
    std::string error;  // a fragment of the error text
  } cases[] = {
      {R"({"m":16,"m_max0":32,"level_mult":0.36067376022224085})", "missing field `nodes`"},
      {R"({"m_max0":32,"level_mult":0.36067376022224085,"nodes":{}})", "missing field `m`"},
      {R"([16,32,0.36067376022224085,{}])", "invalid length 4, expected struct HnswGraph with 5 elements"},
      {R"([])", "invalid length 0, expected struct HnswGraph with 5 elements"},
      {R"([16,32,0.36067376022224085,{},null,1])", "invalid length 6"},
      {R"("graph")", "invalid type: string \"graph\", expected struct HnswGraph"},
      {"42", "expected struct HnswGraph"},
      {"null", "expected struct HnswGraph"},
      {obj(R"(,"nodes":{},"m":16)"), "duplicate field `m`"},
      {obj(R"(,"nodes":{},"nodes":{})"), "duplicate field `nodes`"},
      {R"({"m":16,"m_max0":32,"level_mult":1e300,"nodes":{}})", "level_mult"},
      {R"({"m":16,"m_max0":32,"level_mult":0.36067376022,"nodes":{}})", "level_mult"},
      {R"({"m":16,"m_max0":32,"level_mult":"x","nodes":{}})", "expected f64"},
      {obj(R"(,"nodes":{"7":[[]]},"entry_point":[7,18446744073709551615])"), "entry point level"},
      {R"({"m":0,"m_max0":0,"level_mult":1,"nodes":{}})", "m 0 is outside"},
      {R"({"m":9223372036854775808,"m_max0":0,"level_mult":1,"nodes":{}})", "m 9223372036854775808 is outside"},
      {R"({"m":18446744073709551616,"m_max0":0,"level_mult":1,"nodes":{}})", "expected u64"},
      {R"({"m":-1,"m_max0":0,"level_mult":1,"nodes":{}})", "expected u64"},
      {R"({"m":16.0,"m_max0":32,"level_mult":1,"nodes":{}})", "expected u64"},
      {R"({"m":16,"m_max0":33,"level_mult":0.36067376022224085,"nodes":{}})", "m_max0 33 is not twice m"},
      {obj(R"(,"nodes":{"7":[[]]},"entry_point":[8,0])"), "entry point 8 is not a node"},
      {obj(R"(,"nodes":{"7":[[]]})"), "no entry point"},
      {obj(R"(,"nodes":{"7":[[]]},"entry_point":null)"), "no entry point"},
      {obj(R"(,"nodes":{},"entry_point":[7,0])"), "entry point in a graph without nodes"},
      {obj(R"(,"nodes":{"7":[[]],"8":[[],[]]},"entry_point":[7,0])"), "above the entry point"},
      {obj(R"(,"nodes":{"7":[]},"entry_point":[7,0])"), "node 7 has no lists"},
      {obj(R"(,"nodes":{"7":[[],[],[],[],[],[],[],[],[],[],[],[],[],[]]},"entry_point":[7,13])"),
       "has 14 lists, more than 13"},
      {R"({"m":2,"m_max0":4,"level_mult":1.4426950408889634,"nodes":{"1":[[2,3,4,5,6]]},"entry_point":[1,0]})",
       "list 0 of node 1 holds 5 ids, more than 4"},
      {R"({"m":2,"m_max0":4,"level_mult":1.4426950408889634,"nodes":{"1":[[2],[2,3,4]]},"entry_point":[1,1]})",
       "list 1 of node 1 holds 3 ids, more than 2"},
      {obj(R"(,"nodes":{"7":[[]],"07":[[]]},"entry_point":[7,0])"), "node 7 is given twice"},
      {obj(R"(,"nodes":{"x":[[]]},"entry_point":[7,0])"), "expected a node id in decimal"},
      {obj(R"(,"nodes":{"-7":[[]]},"entry_point":[7,0])"), "expected a node id in decimal"},
      {obj(R"(,"nodes":{"7":[[1.5]]},"entry_point":[7,0])"), "expected u64"},
      {obj(R"(,"nodes":{"7":[[-1]]},"entry_point":[7,0])"), "expected u64"},
      {obj(R"(,"nodes":{"7":[["1"]]},"entry_point":[7,0])"), "expected u64"},
      {obj(R"(,"nodes":{"7":[[]]},"entry_point":[7])"), "invalid length 1, expected a tuple of size 2"},
      {obj(R"(,"nodes":{"7":[[]]},"entry_point":[7,0,0])"), "expected a tuple of size 2"},
      {obj(R"(,"nodes":[])"), "expected a map"},
      {obj(R"(,"nodes":{"7":7})"), "expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = hnsw_from_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.text << " gave: " << r.error().text;
    // The reader of parsed values refuses the same (except a repeated
    // member, which a parsed value no longer shows).
    if (c.error.starts_with("duplicate field")) continue;
    auto parsed = Json::parse(c.text);
    if (!parsed.ok()) continue;
    auto v = hnsw_from_json_value(*parsed);
    EXPECT_FALSE(v.ok()) << c.text;
  }
  // Text that is not JSON, or JSON followed by more.
  const std::vector<std::string> broken = {"", "{", R"({"m":16,)", obj(R"(,"nodes":{}} x)"),
                                           R"({"m":16 "m_max0":32})", obj(R"(,"nodes":{},"z":tru)"),
                                           obj(R"(,"nodes":{})") + std::string(1, '\0')};
  for (const std::string& text : broken) {
    EXPECT_FALSE(hnsw_from_json(text).ok()) << text;
  }
}
