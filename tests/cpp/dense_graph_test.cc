// The walks' adjacency by dense number (DenseGraph) against the edge store
// it copies: after every kind of write since it was built (links with and
// without metadata, unlinks, removals, nodes put back under another number
// or collection, edges to ids that hold no node, then the node put), each
// node's edges in each direction and of each type, in the store's order.
// Enough writes pass the change notes' limit to force copies in between.
// Tables built straight from a compacted image, before the edge store holds
// its edges, give the same, and keep giving it once the store loads them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core_access.h"
#include "files/database_files.h"

namespace tolvane {
namespace {

struct Seen {
  uint64_t other;
  uint64_t type;
  int32_t meta;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// The edges of id in one direction as the edge store lists them (other
// ends that hold no node left out), and as the dense layout gives them.
std::vector<Seen> from_store(const CoreDB& db, uint64_t id, bool backward, uint64_t type) {
  std::vector<Seen> out;
  for (const Edge& e : backward ? db.edge_store().reverse(id) : db.edge_store().forward(id)) {
    if (type != 0 && e.type_id != type) continue;
    if (db.node_data(e.other)) out.push_back({e.other, e.type_id, e.meta_id});
  }
  return out;
}

std::vector<Seen> from_dense(const CoreDB& db, const DenseGraph& g, uint32_t d, bool backward,
                             uint64_t type) {
  std::vector<Seen> out;
  db.for_each_dense_edge(d, backward, type, [&](const DenseGraph::Step& st) {
    if (st.node != DenseGraph::kNoNode) {
      EXPECT_TRUE(g.present(st.node));
      out.push_back({g.id(st.node), st.type, st.meta_id});
    }
    return true;
  });
  return out;
}

void check_all(const CoreDB& db, const std::vector<std::string>& slugs, const char* when) {
  const DenseGraph& g = db.dense_graph();
  const uint64_t types[] = {0, node_id_of("t0"), node_id_of("t1"), node_id_of("t2")};
  for (const std::string& s : slugs) {
    const NodeData* nd = db.node_data(node_id_of(s));
    if (!nd) continue;
    ASSERT_TRUE(g.present(nd->dense)) << s << " " << when;
    EXPECT_EQ(g.id(nd->dense), node_id_of(s));
    EXPECT_EQ(g.collection(nd->dense), g.collection_number(node_id_of(db.collection_of(*nd))))
        << s << " " << when;
    for (bool back : {false, true}) {
      for (uint64_t t : types) {
        const auto want = from_store(db, node_id_of(s), back, t);
        EXPECT_EQ(from_dense(db, g, nd->dense, back, t), want) << s << " " << when;
        EXPECT_EQ(db.dense_degree(nd->dense, back, t), want.size()) << s << " " << when;
      }
    }
  }
}

TEST(DenseGraph, SameEdgesAsTheStoreAfterEveryKindOfWrite) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    CoreDB db;
    std::vector<std::string> slugs;
    for (int i = 0; i < 40; ++i) slugs.push_back("n" + std::to_string(i));
    auto put = [&](const std::string& s) {
      const char* coll = rng() % 2 ? "c0" : "c1";
      ASSERT_TRUE(db.put(s, std::string(R"({"_collection":")") + coll + R"("})").ok());
    };
    for (int i = 0; i < 30; ++i) put(slugs[i]);  // n30..n39: loose ends until put
    const char* type_names[] = {"t0", "t1", "t2"};
    for (int round = 0; round < 30; ++round) {
      // Writes between walks: few in most rounds, past the notes' limit in some.
      const int writes = round % 7 == 6 ? 1500 : int(rng() % 12);
      for (int w = 0; w < writes; ++w) {
        const std::string& a = slugs[rng() % slugs.size()];
        const std::string& b = slugs[rng() % slugs.size()];
        const char* t = type_names[rng() % 3];
        switch (rng() % 9) {
          case 0:
          case 1:
          case 2: ASSERT_TRUE(db.link(a, b, t).ok()); break;
          case 3: ASSERT_TRUE(db.link_meta(a, b, t, R"({"x":1,"s":"y"})").ok()); break;
          case 4: db.unlink(a, b, t); break;
          case 5: db.remove(a); break;
          case 6: put(a); break;  // new, put back, or moved to another collection
          case 7: {
            // A remove and a put back before the next walk: the number may
            // go to another node first.
            db.remove(a);
            put(b);
            put(a);
            break;
          }
          default: ASSERT_TRUE(db.link(a, a, t).ok());
        }
      }
      check_all(db, slugs, "overlay");
      // A copy made afresh gives the same.
      CoreDBTestAccess::drop_dense_graph(db);
      check_all(db, slugs, "rebuilt");
    }
  }
}

// Every edge of every node as the dense tables give it, with the metadata
// ids they hold.
std::vector<std::vector<Seen>> dense_lists(const CoreDB& db,
                                           const std::vector<std::string>& slugs,
                                           const std::vector<uint64_t>& types) {
  const DenseGraph& g = db.dense_graph();
  std::vector<std::vector<Seen>> out;
  for (const std::string& s : slugs) {
    const NodeData* nd = db.node_data(node_id_of(s));
    for (bool back : {false, true}) {
      for (uint64_t t : types) {
        out.push_back(nd ? from_dense(db, g, nd->dense, back, t) : std::vector<Seen>{});
      }
    }
  }
  return out;
}

TEST(DenseGraph, BuiltFromAnImageAsFromTheStoreAndKeptWhenTheStoreLoads) {
  char tmpl[] = "/tmp/dense_graph_test_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::mt19937 rng(7);
  std::vector<std::string> slugs;
  for (int i = 0; i < 50; ++i) slugs.push_back("n" + std::to_string(i));
  const std::vector<uint64_t> types = {0, node_id_of("t0"), node_id_of("t1"), node_id_of("t2")};
  const char* metas[] = {R"({"w":2,"ok":true,"s":"x"})", R"({"s":"only a bag"})", "17", R"("text")",
                         "null", R"([1,2])"};
  {
    auto opened = files::open_directory(dir);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    CoreDB& db = **opened;
    for (int i = 0; i < 45; ++i) {
      const std::string doc = std::string(R"({"_collection":"c)") + char('0' + i % 2) + R"("})";
      ASSERT_TRUE(db.put(slugs[i], doc).ok());
    }
    // Parallel edges, self loops, every kind of metadata, unlinks and a
    // removal before the image is written.
    for (int k = 0; k < 400; ++k) {
      const std::string& a = slugs[rng() % 45];
      const std::string& b = slugs[rng() % 45];
      const std::string t = "t" + std::to_string(rng() % 3);
      if (k % 3 == 0) {
        ASSERT_TRUE(db.link_meta(a, b, t, metas[rng() % 6]).ok());
      } else {
        ASSERT_TRUE(db.link(a, b, t).ok());
      }
      if (k % 50 == 49) db.unlink(a, b, t);
    }
    db.remove(slugs[3]);
    ASSERT_TRUE(files::compact(db).ok());
  }
  auto opened = files::open_directory(dir);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  CoreDB& db = **opened;
  ASSERT_TRUE(CoreDBTestAccess::edges_pending(db));
  const auto first = dense_lists(db, slugs, types);
  EXPECT_TRUE(CoreDBTestAccess::edges_pending(db)) << "a walk loaded the edge store";
  // Nodes without edges come, and one changes its collection, while the
  // edges still wait.
  ASSERT_TRUE(db.put(slugs[46], R"({"_collection":"c1"})").ok());
  ASSERT_TRUE(db.put(slugs[0], R"({"_collection":"c9"})").ok());
  EXPECT_EQ(dense_lists(db, slugs, types), first);
  EXPECT_TRUE(CoreDBTestAccess::edges_pending(db));
  {
    const DenseGraph& g = db.dense_graph();
    const NodeData* moved = db.node_data(node_id_of(slugs[0]));
    EXPECT_EQ(g.collection(moved->dense), g.collection_number(node_id_of("c9")));
  }
  // The store loads: the same edges with the same metadata ids, which read
  // the metadata each edge was linked with.
  check_all(db, slugs, "image, store loaded");
  EXPECT_FALSE(CoreDBTestAccess::edges_pending(db));
  EXPECT_EQ(dense_lists(db, slugs, types), first);
  // Writes after the load go through the change notes as on any graph.
  for (int k = 0; k < 60; ++k) {
    const std::string& a = slugs[rng() % 48];
    const std::string& b = slugs[rng() % 48];
    switch (k % 4) {
      case 0: ASSERT_TRUE(db.link_meta(a, b, "t1", metas[k % 6]).ok()); break;
      case 1: db.unlink(a, b, "t0"); break;
      case 2: db.remove(a); break;
      default: ASSERT_TRUE(db.put(a, R"({"_collection":"c0"})").ok());
    }
    if (k % 10 == 9) check_all(db, slugs, "image, then writes");
  }
  CoreDBTestAccess::drop_dense_graph(db);
  check_all(db, slugs, "image, then writes, rebuilt");
  opened->reset();  // closed before its files go
  std::filesystem::remove_all(dir);
}

// The first walk over an opened image builds the tables without making the
// node map's entries: each node's id and collection come from the image
// (or, for an entry a write made, from the entry), the same as once every
// entry is made.
TEST(DenseGraph, BuiltFromAnImageWithoutMakingNodeEntries) {
  char tmpl[] = "/tmp/dense_graph_test_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::vector<std::string> slugs;
  // Keys as their slugs imply them: the open reads no node for its keyed
  // lookups.
  for (int i = 0; i < 300; ++i) {
    slugs.push_back("c" + std::to_string(i % 3) + "/n" + std::to_string(i));
  }
  {
    auto opened = files::open_directory(dir);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    CoreDB& db = **opened;
    for (int i = 0; i < 290; ++i) {
      const std::string doc = std::string(R"({"_collection":"c)") + char('0' + i % 3) +
                              R"(","_key":"n)" + std::to_string(i) + R"("})";
      ASSERT_TRUE(db.put(slugs[i], doc).ok());
    }
    ASSERT_TRUE(db.put("loose", R"({"v":1})").ok());
    for (int i = 0; i < 290; ++i) {
      ASSERT_TRUE(db.link(slugs[i], slugs[(i * 7 + 3) % 290], "t" + std::to_string(i % 3)).ok());
      ASSERT_TRUE(db.link(slugs[(i * 11) % 290], "loose", "t0").ok());
    }
    ASSERT_TRUE(files::compact(db).ok());
  }
  // Each node's id and collection in the tables, as its entry gives them.
  auto check_nodes = [&](const CoreDB& db, const DenseGraph& g, const char* when) {
    for (const std::string& s : slugs) {
      const NodeData* nd = db.node_data(node_id_of(s));
      if (!nd) continue;
      ASSERT_TRUE(g.present(nd->dense)) << s << " " << when;
      EXPECT_EQ(g.id(nd->dense), node_id_of(s)) << s << " " << when;
      EXPECT_EQ(g.collection(nd->dense), g.collection_number(node_id_of(db.collection_of(*nd))))
          << s << " " << when;
    }
    const NodeData* loose = db.node_data(node_id_of("loose"));
    ASSERT_NE(loose, nullptr);
    EXPECT_EQ(g.collection(loose->dense), DenseGraph::kNone) << when;
  };
  {
    auto opened = files::open_directory(dir);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    CoreDB& db = **opened;
    const NodeLayer& layer = CoreDBTestAccess::nodes(db).layer();
    ASSERT_EQ(layer.count(), 291u);
    ASSERT_EQ(layer.made(), 0u);
    const DenseGraph& g = db.dense_graph();
    EXPECT_EQ(layer.made(), 0u) << "the walk's tables made node entries";
    ASSERT_TRUE(CoreDBTestAccess::edges_pending(db));
    check_nodes(db, g, "first walk");
  }
  auto opened = files::open_directory(dir);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  CoreDB& db = **opened;
  // Writes before the first walk: a node moved to another collection, a
  // rewrite in its own, and a node the image does not hold.
  ASSERT_TRUE(db.put(slugs[5], R"({"_collection":"c9"})").ok());
  ASSERT_TRUE(db.put(slugs[6], R"({"_collection":"c0","w":2})").ok());
  ASSERT_TRUE(db.put(slugs[295], R"({"_collection":"c1"})").ok());
  const DenseGraph& g = db.dense_graph();
  ASSERT_TRUE(CoreDBTestAccess::edges_pending(db));
  check_nodes(db, g, "writes, then the first walk");
  EXPECT_EQ(g.collection(db.node_data(node_id_of(slugs[5]))->dense),
            g.collection_number(node_id_of("c9")));
  // Every entry now made, the tables built again from them agree.
  const std::vector<uint64_t> types = {0, node_id_of("t0"), node_id_of("t1")};
  const auto first = dense_lists(db, slugs, types);
  CoreDBTestAccess::drop_dense_graph(db);
  EXPECT_EQ(dense_lists(db, slugs, types), first);
  check_all(db, slugs, "image, entries made after the walk");
  opened->reset();  // closed before its files go
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvane
