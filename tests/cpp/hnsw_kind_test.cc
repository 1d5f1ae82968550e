// The HNSW kind on the index registry: its declaration, builds and upkeep
// through every write path (single writes, deferred writes and their flush,
// removals, table and index statements, replay and reopen), and the routes of
// VectorNear between the graph and the exact search.
//
// Upkeep is checked against the stores: after every step, a declared field's
// graph holds exactly the ids its vector store holds, and no node lists itself
// or any id twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core_access.h"
#include "files/database_files.h"
#include "core/core_db.h"
#include "core/hnsw_kind.h"
#include "plan/step.h"
#include "query/interpreter.h"
#include "statement_fixture.h"
#include "vector/distance.h"

namespace tolvane {
namespace {

using test_support::error_of;
using test_support::run;

// A deterministic vector of dimension 8 for a seed.
std::vector<float> vec_of(uint64_t seed) {
  std::vector<float> v(8);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (float& f : v) {
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    f = float(int64_t(x % 2001) - 1000) / 1000.0f;
  }
  return v;
}

std::string vec_text(const std::vector<float>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(v[i]);
  }
  return out + "]";
}

std::vector<uint64_t> store_ids(const CoreDB& db, std::string_view field) {
  std::vector<uint64_t> out;
  if (const VectorStore* s = db.vector_store(field)) {
    s->for_each([&](uint64_t id, std::span<const float>) { out.push_back(id); });
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The field's graph holds exactly the store's ids, and its lists are lists:
// no node names itself, no list names an id twice.
void expect_graph_current(const CoreDB& db, std::string_view field) {
  const HnswGraph* g = db.indexes().find<HnswKind>()->find(field);
  ASSERT_NE(g, nullptr) << field;
  EXPECT_EQ(g->node_ids(), store_ids(db, field)) << field;
  for (uint64_t id : g->node_ids()) {
    auto lists = g->lists(id);
    ASSERT_TRUE(lists.has_value());
    for (const auto& list : *lists) {
      EXPECT_EQ(std::count(list.begin(), list.end(), id), 0) << id;
      EXPECT_EQ(std::set<uint64_t>(list.begin(), list.end()).size(), list.size()) << id;
    }
  }
}

void put_vec(CoreDB& db, const std::string& slug, std::string_view field, uint64_t seed) {
  auto st = CoreDBTestAccess::put_vector(db, slug, field, vec_of(seed));
  ASSERT_TRUE(st.ok()) << st.error().text;
}

void put_row(CoreDB& db, std::string_view table, int i, uint64_t seed) {
  const std::string slug = std::string(table) + "/" + std::to_string(i);
  ASSERT_TRUE(db.put(slug, R"({"_collection":")" + std::string(table) + R"("})").ok());
  put_vec(db, slug, "emb", seed);
}

// Tables a and b, both with a VECTOR column emb, n rows each.
void two_tables(CoreDB& db, int n) {
  run(db, "CREATE TABLE a (emb VECTOR)");
  run(db, "CREATE TABLE b (emb VECTOR)");
  for (int i = 0; i < n; ++i) {
    put_row(db, "a", i, uint64_t(i));
    put_row(db, "b", i, uint64_t(1000 + i));
  }
}

TEST(HnswKind, DeclarationBuildsOverEveryVectorWithDefaultParameters) {
  CoreDB db;
  two_tables(db, 30);
  EXPECT_EQ(db.indexes().find<HnswKind>()->find("emb"), nullptr);
  EXPECT_EQ(run(db, "CREATE INDEX ON a USING hnsw (emb)"), 1u);
  expect_graph_current(db, "emb");  // b's vectors too: one graph per field
  EXPECT_EQ(db.indexes().find<HnswKind>()->find("emb")->size(), 60u);
  EXPECT_EQ(db.indexes().find<HnswKind>()->params("emb"), (HnswParams{16, 200}));
  EXPECT_EQ(db.indexes().find<HnswKind>()->find("emb")->m(), 16u);
}

TEST(HnswKind, EveryBuildOverTheStoreKeepsItsViewForTheNextWrite) {
  // The store outlives the graph's next use of it, so a build leaves the
  // view it took current: the next write reads its own vector only, never
  // every vector of the field again.
  struct Case {
    const char* name;
    void (*build)(CoreDB& db);
  };
  const Case cases[] = {
      {"CREATE INDEX", [](CoreDB& db) { run(db, "CREATE INDEX ON a USING hnsw (emb)"); }},
      {"build_field",
       [](CoreDB& db) {
         ASSERT_TRUE(db.indexes().find<HnswKind>()->build_field(db, "emb", {8, 40}).ok());
       }},
      {"flush of many deferred puts",
       [](CoreDB& db) {
         run(db, "CREATE INDEX ON a USING hnsw (emb)");
         CoreDBTestAccess::set_defer_index_upkeep(db, true);
         for (int i = 30; i < 70; ++i) put_row(db, "a", i, uint64_t(500 + i));
         CoreDBTestAccess::flush_deferred_indexes(db);
         CoreDBTestAccess::set_defer_index_upkeep(db, false);
       }},
      {"dropped declaration of one of two tables",
       [](CoreDB& db) {
         run(db, "CREATE INDEX ON a USING hnsw (emb)");
         run(db, "CREATE INDEX ON b USING hnsw (emb)");
         run(db, "DROP INDEX ON b USING hnsw (emb)");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreDB db;
    two_tables(db, 30);
    c.build(db);
    const HnswGraph* g = db.indexes().find<HnswKind>()->find("emb");
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(g->view_current(*db.vector_store("emb")));
    put_row(db, "a", 100, 100);
    expect_graph_current(db, "emb");
    EXPECT_TRUE(g->view_current(*db.vector_store("emb")));
  }
}

TEST(HnswKind, RemovalsKeepTheViewAndTheirRowsTakenByLaterVectorsAreMeasuredRight) {
  // A removed node's vector row is handed to a later vector of another id;
  // the graph, told of the removal, keeps its view of every other vector
  // and measures the new one from its own row. Answers match a fresh build.
  CoreDB db;
  two_tables(db, 40);
  run(db, "CREATE INDEX ON a USING hnsw (emb)");
  const HnswGraph* g = db.indexes().find<HnswKind>()->find("emb");
  ASSERT_NE(g, nullptr);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    db.remove("a/" + std::to_string(i));
    EXPECT_TRUE(g->view_current(*db.vector_store("emb")));
    put_row(db, "a", 100 + i, uint64_t(i));  // the removed row's vector, another id
    EXPECT_TRUE(g->view_current(*db.vector_store("emb")));
    expect_graph_current(db, "emb");
    const auto found = g->search(vec_of(uint64_t(i)), *db.vector_store("emb"), 1, 64);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], node_id_of("a/" + std::to_string(100 + i)));
  }
}

TEST(HnswKind, BuildRefusesAFieldWithoutVectors) {
  CoreDB db;
  auto st = db.indexes().find<HnswKind>()->build_field(db, "nope", {8, 40});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "no vectors stored for field 'nope'");
  ASSERT_TRUE(db.put("x/1", "{}").ok());
  put_vec(db, "x/1", "v", 1);
  db.remove("x/1");  // the store exists and is empty
  st = db.indexes().find<HnswKind>()->build_field(db, "v", {8, 40});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "no vectors stored for field 'v'");
  EXPECT_EQ(db.indexes().find<HnswKind>()->find("v"), nullptr);
  EXPECT_FALSE(db.indexes().find<HnswKind>()->params("v").has_value());
  // A built field records the parameters it was built with.
  put_vec(db, "y/1", "v", 2);
  ASSERT_TRUE(db.indexes().find<HnswKind>()->build_field(db, "v", {8, 40}).ok());
  EXPECT_EQ(db.indexes().find<HnswKind>()->params("v"), (HnswParams{8, 40}));
  EXPECT_EQ(db.indexes().find<HnswKind>()->find("v")->m(), 8u);
}

TEST(HnswKind, ADeclarationWithoutVectorsGetsItsGraphFromTheFirstVector) {
  CoreDB db;
  run(db, "CREATE TABLE a (emb VECTOR)");
  EXPECT_EQ(run(db, "CREATE INDEX ON a USING hnsw (emb)"), 1u);
  EXPECT_EQ(db.indexes().find<HnswKind>()->find("emb"), nullptr);
  EXPECT_EQ(db.indexes().find<HnswKind>()->params("emb"), std::nullopt);
  // Parameters recorded earlier (as a loaded image would) are the ones used.
  db.indexes().find<HnswKind>()->set_params("emb", {6, 30});
  put_row(db, "a", 1, 1);
  expect_graph_current(db, "emb");
  EXPECT_EQ(db.indexes().find<HnswKind>()->find("emb")->m(), 6u);
  put_row(db, "a", 2, 2);
  expect_graph_current(db, "emb");
}

TEST(HnswKind, AnUndeclaredFieldGetsNoGraph) {
  CoreDB db;
  two_tables(db, 5);
  CoreDBTestAccess::set_defer_index_upkeep(db, true);
  put_row(db, "a", 99, 99);
  EXPECT_TRUE(db.indexes().pending().empty());
  CoreDBTestAccess::flush_deferred_indexes(db);
  EXPECT_EQ(db.indexes().find<HnswKind>()->find("emb"), nullptr);
}

// Each case runs its writes on two declared tables of 40 rows, then checks
// the graph against the store.
TEST(HnswKind, SingleWritesKeepTheGraphCurrent) {
  struct Case {
    const char* name;
    void (*write)(CoreDB&);
  };
  const Case cases[] = {
      {"new rows", [](CoreDB& db) { for (int i = 40; i < 50; ++i) put_row(db, "a", i, 500 + i); }},
      {"vectors replaced (the entry point among them)",
       [](CoreDB& db) {
         for (int i = 0; i < 40; i += 3) put_vec(db, "a/" + std::to_string(i), "emb", 700 + i);
         for (int i = 0; i < 40; ++i) put_vec(db, "b/" + std::to_string(i), "emb", 900 + i);
       }},
      {"rows removed", [](CoreDB& db) { for (int i = 0; i < 40; i += 2) db.remove("a/" + std::to_string(i)); }},
      {"removed and written again",
       [](CoreDB& db) {
         db.remove("a/3");
         put_row(db, "a", 3, 3333);
       }},
      {"statements",
       [](CoreDB& db) {
         run(db, "INSERT INTO a (_key, emb) VALUES ('s1', " + vec_text(vec_of(1)) + ")");
         run(db, "INSERT INTO a (_key, emb) VALUES ('s2', " + vec_text(vec_of(2)) + "), ('s3', " +
                     vec_text(vec_of(3)) + ")");
         run(db, "UPDATE a SET emb = " + vec_text(vec_of(4)) + " WHERE _key = 's2'");
         run(db, "DELETE FROM a WHERE _key = 's1'");
       }},
      {"a table dropped while the other declares the field",
       [](CoreDB& db) { run(db, "DROP TABLE b"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreDB db;
    two_tables(db, 40);
    run(db, "CREATE INDEX ON a USING hnsw (emb)");
    run(db, "CREATE INDEX ON b USING hnsw (emb)");
    c.write(db);
    expect_graph_current(db, "emb");
  }
}

TEST(HnswKind, DeferredVectorsAreInsertedAtTheFlushInAscendingId) {
  CoreDB db;
  two_tables(db, 40);
  run(db, "CREATE INDEX ON a USING hnsw (emb)");
  CoreDBTestAccess::set_defer_index_upkeep(db, true);
  std::vector<uint64_t> written;
  for (int i : {7, 3, 41, 42, 3}) {
    const std::string slug = "a/" + std::to_string(i);
    if (!db.contains(slug)) {
      ASSERT_TRUE(db.put(slug, R"({"_collection":"a"})").ok());
    }
    put_vec(db, slug, "emb", 2000 + uint64_t(i));
    written.push_back(node_id_of(slug));
  }
  std::sort(written.begin(), written.end());
  written.erase(std::unique(written.begin(), written.end()), written.end());
  // Recorded, not yet inserted.
  EXPECT_EQ(db.indexes().find<HnswKind>()->pending_ids("emb"), written);
  EXPECT_FALSE(db.indexes().find<HnswKind>()->find("emb")->contains(node_id_of("a/41")));
  EXPECT_EQ(db.indexes().pending(),
            (std::vector<std::pair<IndexMethod, std::string>>{{IndexMethod::Hnsw, "emb"}}));
  CoreDBTestAccess::flush_deferred_indexes(db);
  EXPECT_TRUE(db.indexes().find<HnswKind>()->pending_ids("emb").empty());
  EXPECT_TRUE(db.indexes().pending().empty());
  expect_graph_current(db, "emb");
}

TEST(HnswKind, AFlushOfManyIdsOrOfAFieldWithoutAGraphBuildsAfresh) {
  // Many ids: the graph is built again, as a fresh build would make it.
  {
    CoreDB db;
    two_tables(db, 10);
    run(db, "CREATE INDEX ON a USING hnsw (emb)");
    CoreDBTestAccess::set_defer_index_upkeep(db, true);
    for (int i = 0; i < 10; ++i) put_vec(db, "a/" + std::to_string(i), "emb", 3000 + i);
    for (int i = 0; i < 10; ++i) put_row(db, "b", 100 + i, 4000 + i);
    CoreDBTestAccess::flush_deferred_indexes(db);
    expect_graph_current(db, "emb");
    const HnswGraph fresh = HnswGraph::build(*db.vector_store("emb"), 16, 200);
    const HnswGraph& kept = *db.indexes().find<HnswKind>()->find("emb");
    for (uint64_t id : fresh.node_ids()) EXPECT_EQ(kept.lists(id), fresh.lists(id)) << id;
  }
  // A declared field without a graph: built with its recorded parameters.
  {
    CoreDB db;
    run(db, "CREATE TABLE a (emb VECTOR)");
    run(db, "CREATE INDEX ON a USING hnsw (emb)");
    db.indexes().find<HnswKind>()->set_params("emb", {5, 20});
    run(db, "INSERT INTO a (_key, emb) VALUES ('1', " + vec_text(vec_of(1)) + "), ('2', " +
                vec_text(vec_of(2)) + ")");
    expect_graph_current(db, "emb");
    EXPECT_EQ(db.indexes().find<HnswKind>()->find("emb")->m(), 5u);
  }
}

TEST(HnswKind, ReplayInsertsNothingAndTheDeclaredGraphsAreBuiltOnce) {
  CoreDB db;
  two_tables(db, 20);
  run(db, "CREATE INDEX ON a USING hnsw (emb)");
  CoreDBTestAccess::set_replaying(db, true);
  files::replay(db, wal::Put{"a/50", R"({"_collection":"a"})"});
  files::replay(db, wal::PutVector{"a/50", "emb", vec_of(50)});
  files::replay(db, wal::Remove{"a/1"});
  CoreDBTestAccess::flush_deferred_indexes(db);  // as a replayed statement may ask
  CoreDBTestAccess::set_replaying(db, false);
  CoreDBTestAccess::flush_deferred_indexes(db);
  // Neither the write nor the removal reached the graph, and nothing waits.
  const HnswGraph* g = db.indexes().find<HnswKind>()->find("emb");
  EXPECT_FALSE(g->contains(node_id_of("a/50")));
  EXPECT_TRUE(g->contains(node_id_of("a/1")));
  EXPECT_TRUE(db.indexes().find<HnswKind>()->pending_ids("emb").empty());
  CoreDBTestAccess::rebuild_declared(db, IndexMethod::Hnsw);
  expect_graph_current(db, "emb");
}

TEST(HnswKind, DroppedDeclarationsNarrowOrRemoveTheGraph) {
  struct Case {
    const char* name;
    std::vector<std::string> statements;
    bool graph_stays;
  };
  const Case cases[] = {
      {"drop of one of two declarations", {"DROP INDEX ON a USING hnsw (emb)"}, true},
      {"drop of both", {"DROP INDEX ON a USING hnsw (emb)", "DROP INDEX ON b USING hnsw (emb)"}, false},
      {"drop of the declaring table", {"DROP INDEX ON b USING hnsw (emb)", "DROP TABLE a"}, false},
      {"drop of the other table", {"DROP TABLE b"}, true},
      {"drop of the column", {"DROP INDEX ON b USING hnsw (emb)", "ALTER TABLE a DROP COLUMN emb"},
       false},
      {"schema replaced without the declaration",
       {"DROP INDEX ON b USING hnsw (emb)", "CREATE TABLE a (emb VECTOR)"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreDB db;
    two_tables(db, 20);
    run(db, "CREATE INDEX ON a USING hnsw (emb)");
    run(db, "CREATE INDEX ON b USING hnsw (emb)");
    db.indexes().find<HnswKind>()->set_params("emb", {7, 70});
    for (const std::string& sql : c.statements) run(db, sql);
    if (c.graph_stays) {
      // Over every vector of the field, whichever tables still declare it.
      expect_graph_current(db, "emb");
    } else {
      EXPECT_EQ(db.indexes().find<HnswKind>()->find("emb"), nullptr);
    }
    // The recorded parameters stay either way.
    EXPECT_EQ(db.indexes().find<HnswKind>()->params("emb"), (HnswParams{7, 70}));
  }
}

class HnswReopen : public test_support::StatementDirTest {};

TEST_F(HnswReopen, TheDeclaredGraphIsBuiltOverTheFileStoreAndFollowsLaterWrites) {
  {
    auto db = open_db();
    ASSERT_TRUE(db);
    two_tables(*db, 60);
    run(*db, "CREATE INDEX ON a USING hnsw (emb)");
    db->remove("b/3");
    put_vec(*db, "a/4", "emb", 4444);
    expect_graph_current(*db, "emb");
  }
  auto db = open_db();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->vector_store("emb")->on_disk());
  expect_graph_current(*db, "emb");
  EXPECT_EQ(db->indexes().find<HnswKind>()->params("emb"), (HnswParams{16, 200}));
  // Appends to the file, each remapping it, and removals.
  for (int i = 60; i < 90; ++i) put_row(*db, "a", i, uint64_t(6000 + i));
  for (int i = 0; i < 10; ++i) put_vec(*db, "b/" + std::to_string(i + 20), "emb", 7000 + i);
  db->remove("a/5");
  expect_graph_current(*db, "emb");
  // Searches read the vectors written last: each query is a stored vector.
  for (int i : {60, 75, 89}) {
    const auto got = db->indexes().hnsw_search(*db, "emb", vec_of(uint64_t(6000 + i)), 1, 50);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::vector<uint64_t>{node_id_of("a/" + std::to_string(i))});
  }
}

// ---- VectorNear: graph and exact routes.

std::vector<uint64_t> near(const CoreDB& db, std::vector<Step> steps) {
  return query::execute(db, steps);
}

// The exact k nearest of ids (ascending distance, then ascending id).
std::vector<uint64_t> brute(const CoreDB& db, std::vector<uint64_t> ids,
                            const std::vector<float>& q, size_t k) {
  const VectorStore* s = db.vector_store("emb");
  std::vector<std::pair<float, uint64_t>> d;
  for (uint64_t id : ids) {
    if (auto v = s->get(id)) d.emplace_back(cosine_distance(q, *v), id);
  }
  std::sort(d.begin(), d.end());
  std::vector<uint64_t> out;
  for (size_t i = 0; i < std::min(k, d.size()); ++i) out.push_back(d[i].second);
  return out;
}

std::vector<uint64_t> members(const CoreDB& db, std::string_view table) {
  const IdList* m = db.collection_members(node_id_of(table));
  return m ? m->to_vector() : std::vector<uint64_t>{};
}

TEST(VectorNearRoutes, ExactAnswersBreakDistanceTiesByAscendingId) {
  CoreDB db;
  std::vector<uint64_t> ids;
  for (int i = 0; i < 12; ++i) {
    const std::string slug = "t/" + std::to_string(i);
    ASSERT_TRUE(db.put(slug, R"({"_collection":"t","n":1})").ok());
    // Two groups of equal vectors: every distance ties within its group.
    ASSERT_TRUE(CoreDBTestAccess::put_vector(db, slug, "emb", i % 2 ? std::vector<float>{1, 0}
                                                 : std::vector<float>{2, 0.1f}).ok());
    if (i % 2) ids.push_back(node_id_of(slug));
  }
  std::sort(ids.begin(), ids.end());
  const uint64_t t = node_id_of("t");
  for (size_t k : {size_t(1), size_t(4), size_t(6)}) {
    SCOPED_TRACE(k);
    const std::vector<uint64_t> want(ids.begin(), ids.begin() + ptrdiff_t(k));
    EXPECT_EQ(near(db, {Step::collection(t), Step::vector_near("emb", {1, 0}, k)}), want);
    EXPECT_EQ(near(db, {Step::vector_near("emb", {1, 0}, k)}), want);
    EXPECT_EQ(near(db, {Step::all(), Step::vector_near("emb", {1, 0}, k)}), want);
  }
}

TEST(VectorNearRoutes, AnEmptiedWorkingSetStaysEmpty) {
  CoreDB db;
  two_tables(db, 10);
  run(db, "CREATE INDEX ON a USING hnsw (emb)");
  for (bool graph : {true, false}) {
    SCOPED_TRACE(graph);
    if (!graph) run(db, "DROP INDEX ON a USING hnsw (emb)");
    EXPECT_TRUE(near(db, {Step::collection(node_id_of("nobody")),
                          Step::vector_near("emb", vec_of(1), 5)}).empty());
    EXPECT_TRUE(near(db, {Step::collection(node_id_of("a")), Step::where_eq("n", Json(5)),
                          Step::vector_near("emb", vec_of(1), 5)}).empty());
  }
}

TEST(VectorNearRoutes, TheGraphAnswersAfterAWholeSeedWithTheSeedsRowsOnly) {
  CoreDB db;
  two_tables(db, 300);
  // A vector without a node: the whole store holds it, no seed does.
  put_vec(db, "loose/1", "emb", 5);
  run(db, "CREATE INDEX ON a USING hnsw (emb)");
  const uint64_t a = node_id_of("a");
  const std::vector<uint64_t> a_ids = members(db, "a");
  const std::set<uint64_t> in_a(a_ids.begin(), a_ids.end());
  std::vector<uint64_t> nodes = db.all_hashes();
  const std::set<uint64_t> node_set(nodes.begin(), nodes.end());
  size_t hits = 0, asked = 0;
  for (uint64_t q = 0; q < 40; ++q) {
    const std::vector<float> query = vec_of(q * 7 + 3);
    auto got = near(db, {Step::collection(a), Step::vector_near("emb", query, 10)});
    ASSERT_EQ(got.size(), 10u);
    for (uint64_t id : got) EXPECT_TRUE(in_a.contains(id));
    const auto want = brute(db, a_ids, query, 10);
    for (uint64_t id : got) hits += std::count(want.begin(), want.end(), id);
    asked += want.size();
    auto all = near(db, {Step::all(), Step::vector_near("emb", query, 10)});
    ASSERT_EQ(all.size(), 10u);
    for (uint64_t id : all) EXPECT_TRUE(node_set.contains(id));
  }
  EXPECT_GE(double(hits) / double(asked), 0.9);
  // k above the table's size: every row, exactly ordered.
  const auto query = vec_of(77);
  EXPECT_EQ(near(db, {Step::collection(a), Step::vector_near("emb", query, 1000)}),
            brute(db, a_ids, query, 1000));
  EXPECT_TRUE(near(db, {Step::collection(a), Step::vector_near("emb", query, 0)}).empty());
}

TEST(VectorNearRoutes, TheGraphAnswersOnlyRightAfterAWholeSeed) {
  // A graph over the even rows only: a query equal to an odd row's vector
  // finds that row first on the exact route and never on the graph route.
  CoreDB db;
  run(db, "CREATE TABLE a (emb VECTOR, n INTEGER)");
  for (int i = 0; i < 300; ++i) {
    run(db, "INSERT INTO a (_key, n, emb) VALUES ('" + std::to_string(i) + "', 1, " +
                vec_text(vec_of(uint64_t(i))) + ")");
  }
  MapVectorSource evens;
  for (int i = 0; i < 300; i += 2) evens.map()[node_id_of("a/" + std::to_string(i))] = vec_of(uint64_t(i));
  db.indexes().find<HnswKind>()->build("emb", evens, {16, 200});
  const uint64_t odd = node_id_of("a/151");
  const auto query = vec_of(151);
  const uint64_t a = node_id_of("a");
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool graph;
  };
  const Case cases[] = {
      {"first step", {Step::vector_near("emb", query, 5)}, true},
      {"after the table", {Step::collection(a), Step::vector_near("emb", query, 5)}, true},
      {"after all nodes", {Step::all(), Step::vector_near("emb", query, 5)}, true},
      {"after a filter", {Step::collection(a), Step::where_eq("n", Json(1)),
                          Step::vector_near("emb", query, 5)}, false},
      {"after a cut", {Step::collection(a), Step::take(1000), Step::vector_near("emb", query, 5)},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = near(db, c.steps);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got.front() == odd, !c.graph);
  }
}

TEST(VectorNearRoutes, ATableOfAFewRowsInALargeGraphGetsAllItsNearest) {
  // The graph mostly returns the other table's rows: the search widens, then
  // the exact search answers, and every row of the small table is found.
  CoreDB db;
  run(db, "CREATE TABLE a (emb VECTOR)");
  run(db, "CREATE TABLE b (emb VECTOR)");
  for (int i = 0; i < 2000; ++i) put_row(db, "b", i, uint64_t(i));
  for (int i = 0; i < 30; ++i) put_row(db, "a", i, uint64_t(50000 + i));
  run(db, "CREATE INDEX ON b USING hnsw (emb)");
  const auto query = vec_of(12345);
  EXPECT_EQ(near(db, {Step::collection(node_id_of("a")), Step::vector_near("emb", query, 10)}),
            brute(db, members(db, "a"), query, 10));
}

TEST(VectorNearRoutes, AFilterBeforeTheStepMakesItExact) {
  CoreDB db;
  run(db, "CREATE TABLE a (emb VECTOR, n INTEGER)");
  for (int i = 0; i < 400; ++i) {
    run(db, "INSERT INTO a (_key, n, emb) VALUES ('" + std::to_string(i) + "', " +
                std::to_string(i % 4) + ", " + vec_text(vec_of(uint64_t(i))) + ")");
  }
  run(db, "CREATE INDEX ON a USING hnsw (emb)");
  std::vector<uint64_t> twos;
  for (int i = 2; i < 400; i += 4) twos.push_back(node_id_of("a/" + std::to_string(i)));
  for (uint64_t q = 0; q < 10; ++q) {
    const auto query = vec_of(9000 + q);
    EXPECT_EQ(near(db, {Step::collection(node_id_of("a")), Step::where_eq("n", Json(2)),
                        Step::vector_near("emb", query, 10)}),
              brute(db, twos, query, 10));
  }
}

}  // namespace
}  // namespace tolvane
