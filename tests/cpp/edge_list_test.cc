// Adjacency lists: removing edges keeps the order of the rest, in short and
// indexed lists alike, and a hub's remaining edges keep their metadata and
// attributes while its leaves are detached and metadata ids are reused.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/core_db.h"
#include "storage/edge_list.h"
#include "storage/edgestore.h"
#include "util/seahash.h"
#include "core_access.h"

using namespace tolvane;

namespace {

// What the list must hold: the edges in the order added, minus the removed.
struct ModelList {
  std::vector<Edge> edges;
  std::vector<Edge> erase(uint64_t other, std::optional<uint64_t> type) {
    std::vector<Edge> gone;
    std::erase_if(edges, [&](const Edge& e) {
      bool hit = e.other == other && (!type || e.type_id == *type);
      if (hit) gone.push_back(e);
      return hit;
    });
    return gone;
  }
};

void expect_same(const EdgeList& list, const ModelList& model, const std::string& where) {
  ASSERT_EQ(list.size(), model.edges.size()) << where;
  EXPECT_EQ(list.range().to_vector(), model.edges) << where;
  EXPECT_EQ(list.empty(), model.edges.empty()) << where;
  // Compaction bounds the slots by the live edges.
  EXPECT_LE(list.slots(), 2 * list.size() + EdgeList::kIndexAt) << where;
}

uint64_t id(std::string_view s) { return seahash(s); }

}  // namespace

// Random pushes and removals (by neighbour, with and without a type) over
// lists that stay short, cross the index threshold, and grow long; after
// every step the list equals the model, and each removal reports exactly the
// removed edges in list order.
TEST(EdgeList, RemovalKeepsTheOrderOfTheRest) {
  struct Case {
    const char* name;
    int steps;
    int neighbours;  // few: many parallel edges per neighbour
    int push_weight;  // of 10
  };
  const Case cases[] = {
      {"short", 400, 6, 5},
      {"around the threshold", 2000, 40, 5},
      {"growing hub, many neighbours", 6000, 3000, 7},
      {"growing hub, few neighbours", 6000, 12, 7},
      {"draining", 6000, 500, 3},
  };
  for (const Case& c : cases) {
    std::mt19937_64 rng(12345);
    EdgeList list;
    ModelList model;
    int32_t next_meta = 0;
    for (int step = 0; step < c.steps; ++step) {
      const std::string where = std::string(c.name) + " step " + std::to_string(step);
      const uint64_t other = rng() % uint64_t(c.neighbours);
      const uint64_t type = rng() % 3;
      if (int(rng() % 10) < c.push_weight || step < 50) {
        Edge e{other, type, (rng() % 4 == 0) ? -1 : next_meta++};
        list.push_back(e);
        model.edges.push_back(e);
      } else {
        std::optional<uint64_t> t;
        if (rng() % 2) t = type;
        std::vector<Edge> reported;
        size_t n = list.erase(other, t, [&](const Edge& e) { reported.push_back(e); });
        std::vector<Edge> want = model.erase(other, t);
        EXPECT_EQ(n, want.size()) << where;
        EXPECT_EQ(reported, want) << where;
      }
      expect_same(list, model, where);
      if (::testing::Test::HasFailure()) return;
    }
    // Emptying the list in an order unlike the insertion order.
    std::vector<uint64_t> others;
    for (const Edge& e : model.edges) others.push_back(e.other);
    std::sort(others.begin(), others.end());
    others.erase(std::unique(others.begin(), others.end()), others.end());
    std::shuffle(others.begin(), others.end(), rng);
    for (uint64_t o : others) {
      list.erase(o, std::nullopt, [](const Edge&) {});
      model.erase(o, std::nullopt);
      expect_same(list, model, std::string(c.name) + " draining " + std::to_string(o));
    }
    EXPECT_TRUE(list.empty());
  }
}

// A hub with leaves on both sides, some edges with a metadata bag and typed
// attributes: leaves unlinked or removed in the middle leave the hub's other
// edges in their order with their own metadata and attributes, also after the
// freed metadata ids are handed to new edges.
TEST(EdgeList, HubDetachKeepsOrderAndMetadata) {
  CoreDB db;
  constexpr int kLeaves = 300;
  const uint64_t hub = id("hub");
  auto leaf = [](int i) { return "leaf/" + std::to_string(i); };
  // Out-edges: "has" with metadata (i % 3 == 0), plain "has" (1), plain "owns" (2).
  std::unordered_map<uint64_t, int> number;
  for (int i = 0; i < kLeaves; ++i) {
    number[id(leaf(i))] = i;
    if (i % 3 == 0) {
      std::string meta = "{\"w\":" + std::to_string(i) + ",\"tag\":\"t" + std::to_string(i) + "\"}";
      ASSERT_TRUE(db.link_meta("hub", leaf(i), "has", meta).ok());
    } else {
      ASSERT_TRUE(db.link("hub", leaf(i), i % 3 == 1 ? "has" : "owns").ok());
    }
    ASSERT_TRUE(db.link(leaf(i), "hub", "in").ok());
  }
  ASSERT_TRUE(db.put(leaf(7), "{}").ok());
  ASSERT_TRUE(db.put(leaf(150), "{}").ok());

  std::vector<int> out, in;
  for (int i = 0; i < kLeaves; ++i) out.push_back(i), in.push_back(i);
  // A run in the middle unlinked by type (its "owns" edges stay), one "owns"
  // edge, an unlink of a type the pair does not have, two leaves removed.
  for (int i = 100; i < 200; ++i) {
    db.unlink("hub", leaf(i), "has");
    if (i % 3 != 2) std::erase(out, i);
  }
  db.unlink("hub", leaf(5), "owns");
  std::erase(out, 5);
  db.unlink("hub", leaf(4), "owns");
  db.remove(leaf(7));
  std::erase(out, 7);
  std::erase(in, 7);
  db.remove(leaf(150));
  std::erase(in, 150);

  // New "has" edges, each with only a bag: they take the freed metadata ids,
  // and must not show the attributes of the edges that held them before.
  constexpr int kNew = 40;
  for (int j = 0; j < kNew; ++j) {
    ASSERT_TRUE(db.link_meta("hub", "new/" + std::to_string(j), "has",
                             "{\"tag\":\"n" + std::to_string(j) + "\"}")
                    .ok());
  }

  std::vector<uint64_t> got_out, want_out, got_in, want_in;
  size_t with_meta = 0;
  for (const Edge& e : db.edge_store().forward(hub)) {
    got_out.push_back(e.other);
    if (e.meta_id >= 0) ++with_meta;
    auto attrs = db.edge_all_attrs(e);
    auto n = number.find(e.other);
    if (n == number.end()) {
      ASSERT_TRUE(attrs.has_value());
      EXPECT_EQ(attrs->obj().size(), 1u) << attrs->dump();
      continue;
    }
    if (n->second % 3 != 0) {
      EXPECT_FALSE(attrs.has_value()) << n->second;
      continue;
    }
    ASSERT_TRUE(attrs.has_value()) << n->second;
    EXPECT_EQ(attrs->get("w")->dump(), std::to_string(n->second));
    EXPECT_EQ(attrs->get("tag")->str(), "t" + std::to_string(n->second));
  }
  for (int i : out) want_out.push_back(id(leaf(i)));
  for (int j = 0; j < kNew; ++j) {
    want_out.push_back(id("new/" + std::to_string(j)));
    auto loc = CoreDBTestAccess::edge_locate(db, hub, id("new/" + std::to_string(j)), 0);
    ASSERT_TRUE(loc && loc->meta);
    EXPECT_EQ(loc->meta->dump(), "{\"tag\":\"n" + std::to_string(j) + "\"}");
  }
  for (const Edge& e : db.edge_store().reverse(hub)) got_in.push_back(e.other);
  for (int i : in) want_in.push_back(id(leaf(i)));
  EXPECT_EQ(got_out, want_out);
  EXPECT_EQ(got_in, want_in);
  EXPECT_EQ(db.edge_store().forward(hub).size(), want_out.size());
  EXPECT_EQ(db.edge_store().edge_count(), want_out.size() + want_in.size());
  // Each leaf still has its own side of what stays.
  EXPECT_TRUE(db.edge_store().reverse(id(leaf(120))).empty());
  EXPECT_EQ(db.edge_store().reverse(id(leaf(122))).size(), 1u);
  EXPECT_FALSE(db.edge_store().has_forward(id(leaf(7))));

  // The metadata store holds no more values than edges have metadata now
  // (their most at one time).
  const auto& meta = dynamic_cast<const MemoryMetaStore&>(db.edge_store().meta());
  EXPECT_EQ(with_meta, size_t(kLeaves / 3 - 33 + kNew));
  EXPECT_LE(meta.slots(), with_meta);
}

// Linking and unlinking with metadata, endlessly: the in-memory metadata
// store stays at the most edges with metadata at one time, and every live
// edge reads its own value.
TEST(EdgeList, MetadataIdsAreReused) {
  EdgeStore store;
  const uint64_t t = id("t");
  uint64_t peak = 0;
  for (int round = 0; round < 5000; ++round) {
    const uint64_t a = uint64_t(round % 7), b = uint64_t(100 + round % 5);
    store.link_meta(a, b, t, "t", Json(int64_t(round)));
    peak = std::max(peak, store.edge_count());
    if (round % 3 == 2) store.unlink(a, b, t);
    if (round % 11 == 10) store.remove_node(b);
  }
  size_t live = 0;
  for (const auto& [node, list] : store.forward_map()) {
    int64_t last = -1;
    for (const Edge& e : list) {
      ++live;
      auto v = store.edge_meta(e);
      ASSERT_TRUE(v.has_value());
      // Edges of one node come in the order linked: their rounds ascend.
      EXPECT_GT(v->to_i64().value(), last);
      EXPECT_EQ(uint64_t(*v->to_i64() % 7), node);
      last = *v->to_i64();
    }
  }
  EXPECT_EQ(store.edge_count(), live);
  const auto& meta = dynamic_cast<const MemoryMetaStore&>(store.meta());
  EXPECT_EQ(meta.slots() - meta.free_slots(), live);
  EXPECT_LE(meta.slots(), peak);
  EXPECT_LT(peak, 200u);
}
