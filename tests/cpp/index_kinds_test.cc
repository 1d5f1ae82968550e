// The GIN, GiST and spatial-grid kinds on the index registry, the index
// declarations (CREATE INDEX, DROP INDEX, REINDEX) with their log entries,
// and their replay.
//
// Upkeep is checked against fresh builds: after every kind of write (put,
// bulk, removal, record rewrite, deferred writes and their flush) each kind's
// index must answer as one built from scratch over the stored nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/core_db.h"
#include "core_access.h"
#include "core/gin_kind.h"
#include "core/gist_kind.h"
#include "exec/execute.h"
#include "statement_fixture.h"
#include "text_index/like.h"

namespace tolvane {
namespace {

using test_support::error_of;
using test_support::run;

// Patterns whose GIN candidates are compared (LIKE and ILIKE each).
const char* const kPatterns[] = {"%abc%", "%ABC%", "abc%", "%xyz", "%b c%", "%ßa%",
                                 "%ΟΔΟΣ%", "%a%b%", "%qqq%", "%12%"};

void put(CoreDB& db, std::string_view slug, std::string_view json) {
  auto s = db.put(slug, json);
  ASSERT_TRUE(s.ok()) << s.error().text;
}

// (id, the string under `field`) of every node, as a fresh build reads them.
std::vector<std::pair<uint64_t, std::string>> field_docs(const CoreDB& db,
                                                         std::string_view field) {
  std::vector<std::pair<uint64_t, std::string>> out;
  std::string scratch;
  for (uint64_t id : db.all_hashes()) {
    auto text = db.stored_text(id, scratch);
    if (!text) continue;
    if (auto s = GinKind::string_member(*text, field)) out.emplace_back(id, *s);
  }
  return out;
}

std::set<uint64_t> id_set(const std::vector<uint64_t>& ids) { return {ids.begin(), ids.end()}; }

// The GIN index of `field` answers as a fresh build over the stored nodes:
// the same candidates when it has no stale positions (`exact`, or none
// left), otherwise a superset whose extra ids hold no matching text now
// (candidates are confirmed by their callers).
void expect_gin_current(const CoreDB& db, std::string_view field, bool exact = false) {
  const GINIndex* kept = db.indexes().find<GinKind>()->find(field);
  ASSERT_NE(kept, nullptr) << field;
  const auto docs = field_docs(db, field);
  const std::map<uint64_t, std::string> now(docs.begin(), docs.end());
  const GINIndex fresh = GINIndex::build(docs, std::string(field));
  exact = exact || db.indexes().find<GinKind>()->stale_positions(field) == 0;
  if (exact) {
    EXPECT_EQ(db.indexes().find<GinKind>()->stale_positions(field), 0u);
    EXPECT_EQ(id_set(kept->doc_ids()), id_set(fresh.doc_ids())) << field;
  }
  for (const char* p : kPatterns) {
    for (bool ci : {false, true}) {
      auto a = kept->candidates(p, ci);
      auto b = fresh.candidates(p, ci);
      ASSERT_EQ(a.has_value(), b.has_value()) << p;
      if (!a) continue;
      if (exact) {
        EXPECT_EQ(*a, *b) << field << " " << p << " ci=" << ci;
        continue;
      }
      const std::set<uint64_t> wide = id_set(*a);
      for (uint64_t id : *b) EXPECT_TRUE(wide.contains(id)) << field << " " << p;
      for (uint64_t id : *a) {
        auto it = now.find(id);
        const bool match = it != now.end() && (ci ? ilike_matches(it->second, p)
                                                  : like_matches(it->second, p));
        if (match) {
          EXPECT_TRUE(id_set(*b).contains(id)) << field << " " << p;
        }
      }
    }
  }
}

// Every kept GiST path index holds exactly the fresh build's ids and
// signatures for that path; no path index appears that was not built.
void expect_gist_current(const CoreDB& db, const std::set<std::string>& built_paths) {
  StringFieldMap fresh_docs;
  for (uint64_t id : db.all_hashes()) {
    if (auto doc = db.get_payload(id)) extract_string_fields(*doc, "", fresh_docs, id);
  }
  const GistKind& gist = *db.indexes().find<GistKind>();
  std::vector<std::string> paths = gist.paths();
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), built_paths);
  for (const std::string& path : paths) {
    const GiSTIndex* kept = gist.find(path);
    auto it = fresh_docs.find(path);
    const GiSTIndex fresh = it == fresh_docs.end() ? GiSTIndex(path)
                                                   : GiSTIndex::build(it->second, path);
    EXPECT_EQ(kept->size(), fresh.size()) << path;
    if (it == fresh_docs.end()) continue;
    for (const auto& [id, text] : it->second) {
      EXPECT_EQ(kept->signature(id), fresh.signature(id)) << path << " " << text;
    }
  }
}

// The grid files exactly the nodes with spatial data, under their boxes.
void expect_grid_current(const CoreDB& db) {
  const SpatialGrid* grid = db.indexes().find<SpatialKind>()->grid();
  ASSERT_NE(grid, nullptr);
  size_t with_spatial = 0;
  for (uint64_t id : db.all_hashes()) {
    const NodeData* nd = db.node_data(id);
    if (!nd->spatial) {
      EXPECT_FALSE(grid->contains(id));
      continue;
    }
    ++with_spatial;
    const SpatialMeta* filed = grid->find(id);
    ASSERT_NE(filed, nullptr) << nd->slug;
    EXPECT_EQ(*filed, *nd->spatial) << nd->slug;
  }
  EXPECT_EQ(grid->size(), with_spatial);
}

std::string point(double lon, double lat) {
  return R"({"type":"Point","coordinates":[)" + std::to_string(lon) + "," +
         std::to_string(lat) + "]}";
}

TEST(IndexKinds, StringFieldPaths) {
  const struct {
    const char* doc;
    std::vector<std::pair<std::string, std::string>> paths;  // (path, text), sorted
  } cases[] = {
      {R"({"a":{"b":["x","y"]},"c":"z"})", {{"a.b[0]", "x"}, {"a.b[1]", "y"}, {"c", "z"}}},
      {R"({"a":[1,["p","q"]],"n":null,"t":true,"x":2.5})", {{"a[1][0]", "p"}, {"a[1][1]", "q"}}},
      {R"({"items":[{},{"name":"u"},{"name":"v","k":[]}]})",
       {{"items[1].name", "u"}, {"items[2].name", "v"}}},
      {R"("top")", {{"<root>", "top"}}},
      {R"(["e"])", {{"[0]", "e"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    StringFieldMap out;
    extract_string_fields(*Json::parse(c.doc), "", out, 7);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [path, docs] : out) {
      ASSERT_EQ(docs.size(), 1u);
      EXPECT_EQ(docs[0].first, 7u);
      got.emplace_back(path, docs[0].second);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.paths);
  }
}

// A database with gin (s), gist and spatial declared on table a.
class KindUpkeep : public ::testing::Test {
 protected:
  void SetUp() override {
    put(db, "a/1", R"({"_collection":"a","s":"xabcx","n":{"t":"abc def"}})");
    put(db, "a/2", R"({"_collection":"a","s":"ΟΔΟΣΑ ßa","loc":)" + point(10, 20) + "}");
    put(db, "b/1", R"({"_collection":"b","s":"zzabc","tags":["abc","xyz"]})");
    run(db, "CREATE INDEX ON a USING gin (s)");
    run(db, "CREATE INDEX ON a USING gist (s)");
    run(db, "CREATE INDEX ON a USING spatial (loc)");
    for (const std::string& p : db.indexes().find<GistKind>()->paths()) gist_paths.insert(p);
    check();
  }
  void check() {
    expect_gin_current(db, "s");
    expect_gist_current(db, gist_paths);
    expect_grid_current(db);
  }

  CoreDB db;
  std::set<std::string> gist_paths;
};

TEST_F(KindUpkeep, DeclarationsBuildOverEveryCollection) {
  // The GIN index spans both collections; the GiST paths of every node.
  EXPECT_EQ(db.indexes().find<GinKind>()->find("s")->doc_ids().size(), 3u);
  for (const char* path : {"_collection", "n.t", "loc.type", "s", "tags[0]", "tags[1]"}) {
    EXPECT_TRUE(gist_paths.contains(path)) << path;
  }
  EXPECT_FALSE(gist_paths.contains("loc.coordinates[0]"));
}

TEST_F(KindUpkeep, SingleWritesKeepEveryKindCurrent) {
  struct Step {
    const char* what;
    std::function<void(CoreDB&)> write;
  };
  const std::vector<Step> steps = {
      {"new node in the declaring table", [](CoreDB& d) {
         put(d, "a/3", R"({"_collection":"a","s":"abc 12","loc":)" + point(-170, 60) + "}");
       }},
      {"new node in another table", [](CoreDB& d) { put(d, "c/1", R"({"_collection":"c","s":"qqqabc"})"); }},
      {"node without a collection", [](CoreDB& d) { put(d, "loose", R"({"s":"b c abc"})"); }},
      {"update changing the text", [](CoreDB& d) { put(d, "a/1", R"({"_collection":"a","s":"xyz only"})"); }},
      {"update removing the field", [](CoreDB& d) { put(d, "b/1", R"({"_collection":"b"})"); }},
      {"update retyping the field", [](CoreDB& d) { put(d, "a/2", R"({"_collection":"a","s":12})"); }},
      {"update moving the geometry", [](CoreDB& d) {
         put(d, "a/3", R"({"_collection":"a","s":"abc 12","loc":)" + point(179.5, -89) + "}");
       }},
      {"update moving the node to another table", [](CoreDB& d) {
         put(d, "c/1", R"({"_collection":"a","s":"qqq","tags":["new"],"loc":)" + point(1, 1) + "}");
       }},
      {"removal", [](CoreDB& d) { d.remove("a/3"); }},
      {"record rewrite", [](CoreDB& d) {
         ASSERT_TRUE(CoreDBTestAccess::rewrite_record_raw(d, node_id_of("loose"),
                                          R"({"s":"rewritten abc","loc":)" + point(5, 5) + "}")
                         .ok());
       }},
      {"record rewrite dropping the geometry", [](CoreDB& d) {
         ASSERT_TRUE(CoreDBTestAccess::rewrite_record_raw(d, node_id_of("loose"), R"({"s":"b c"})").ok());
       }},
      {"bulk", [](CoreDB& d) {
         std::vector<std::pair<std::string, Json>> rows;
         for (int i = 0; i < 5; ++i) {
           auto doc = Json::parse(R"({"_collection":"a","s":"bulk abc )" + std::to_string(i) +
                                  R"(","loc":)" + point(i, i) + "}");
           rows.emplace_back("bulk/" + std::to_string(i), *doc);
         }
         rows.emplace_back("a/1", *Json::parse(R"({"_collection":"a","s":"ABC again"})"));
         ASSERT_TRUE(CoreDBTestAccess::put_value_bulk(d, std::move(rows)).ok());
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.write(db);
    check();
    EXPECT_TRUE(db.indexes().pending().empty());
  }
}

TEST_F(KindUpkeep, DeferredWritesKeepTheKindsCurrentAndFlushToAFreshBuild) {
  CoreDBTestAccess::set_defer_index_upkeep(db, true);
  put(db, "a/9", R"({"_collection":"a","s":"new abc"})");
  for (int i = 0; i < 10; ++i) {
    put(db, "a/1", R"({"_collection":"a","s":"text abc )" + std::to_string(i) + R"("})");
  }
  db.remove("b/1");
  expect_gin_current(db, "s");
  // Half stale: the GIN index is built again with the writes, deferred or
  // not, and nothing is recorded for the flush; GiST and the grid stay
  // current at once.
  EXPECT_TRUE(db.indexes().pending().empty());
  expect_gist_current(db, gist_paths);
  expect_grid_current(db);
  CoreDBTestAccess::flush_deferred_indexes(db);
  EXPECT_TRUE(db.indexes().pending().empty());
  EXPECT_FALSE(CoreDBTestAccess::index_upkeep_deferred(db));
  check();
  // Updates, deferred, until the index is built again (at once, being
  // small) with nothing stale: it is then the fresh build's.
  CoreDBTestAccess::set_defer_index_upkeep(db, true);
  const GinKind& gin = *db.indexes().find<GinKind>();
  for (int i = 0; gin.stale_positions("s") > 0 || gin.rebuilding("s"); ++i) {
    ASSERT_LT(i, 100);
    put(db, "a/1", R"({"_collection":"a","s":"more abc )" + std::to_string(i) + R"("})");
  }
  EXPECT_TRUE(db.indexes().pending().empty());
  expect_gin_current(db, "s", /*exact=*/true);
  CoreDBTestAccess::flush_deferred_indexes(db);
  check();
  // A flush with nothing recorded only ends the deferral.
  CoreDBTestAccess::set_defer_index_upkeep(db, true);
  CoreDBTestAccess::flush_deferred_indexes(db);
  EXPECT_FALSE(CoreDBTestAccess::index_upkeep_deferred(db));
  check();
}

TEST_F(KindUpkeep, AGinFieldDroppedWhileDeferredIsNotRebuiltAtTheFlush) {
  CoreDBTestAccess::set_defer_index_upkeep(db, true);
  put(db, "a/1", R"({"_collection":"a","s":"changed"})");
  EXPECT_TRUE(CoreDBTestAccess::drop_index_raw(db, "a", IndexMethod::Gin, "s"));
  CoreDBTestAccess::flush_deferred_indexes(db);
  EXPECT_EQ(db.indexes().find<GinKind>()->find("s"), nullptr);
  // The GiST path indexes and the grid stay (a drop does not touch them).
  expect_gist_current(db, gist_paths);
  expect_grid_current(db);
}

TEST_F(KindUpkeep, TableStatementsKeepTheKindsCurrent) {
  struct Case {
    const char* sql;
    bool gin_kept;
  };
  // Each case on a fresh copy of the fixture's writes.
  const Case cases[] = {
      {"UPDATE a SET s = 'updated abc' WHERE _key = 'a/1'", true},
      {"DELETE FROM a WHERE _key = 'a/2'", true},
      {"INSERT INTO a (_key, s) VALUES ('a/7', 'seven abc'), ('a/8', 'eight')", true},
      {"ALTER TABLE a RENAME COLUMN s TO t", false},
      {"ALTER TABLE a DROP COLUMN s", false},
      {"DROP TABLE a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    CoreDB d;
    put(d, "a/1", R"({"_collection":"a","_key":"a/1","s":"xabcx"})");
    put(d, "a/2", R"({"_collection":"a","_key":"a/2","s":"abc","loc":)" + point(3, 4) + "}");
    put(d, "b/1", R"({"_collection":"b","s":"zzabc","loc":)" + point(5, 6) + "}");
    run(d, "CREATE TABLE a (s TEXT)");
    run(d, "CREATE INDEX ON a USING gin (s)");
    run(d, "CREATE INDEX ON a USING spatial (loc)");
    run(d, c.sql);
    EXPECT_TRUE(d.indexes().pending().empty());
    EXPECT_FALSE(CoreDBTestAccess::index_upkeep_deferred(d));
    expect_grid_current(d);
    // Undeclared, the field's index goes (b still holds s as a string).
    ASSERT_EQ(d.indexes().find<GinKind>()->find("s") != nullptr, c.gin_kept);
    if (c.gin_kept) expect_gin_current(d, "s");
  }
}

TEST(IndexKinds, RenamedColumnIsIndexedUnderItsNewName) {
  CoreDB db;
  put(db, "a/1", R"({"_collection":"a","s":"xabcx"})");
  run(db, "CREATE TABLE a (s TEXT)");
  run(db, "CREATE INDEX ON a USING gin (s)");
  EXPECT_EQ(run(db, "ALTER TABLE a RENAME COLUMN s TO t"), 1u);
  EXPECT_EQ(db.indexes().find<GinKind>()->find("s"), nullptr);
  expect_gin_current(db, "t", /*exact=*/true);
}

TEST(IndexKinds, GinIndexIsKeptWhileAnotherTableDeclaresTheField) {
  CoreDB db;
  put(db, "a/1", R"({"_collection":"a","s":"xabcx"})");
  put(db, "b/1", R"({"_collection":"b","s":"yabcy"})");
  run(db, "CREATE INDEX ON a USING gin (s)");
  run(db, "CREATE INDEX ON b USING gin (s)");
  run(db, "CREATE INDEX ON b USING gist (s)");
  EXPECT_EQ(run(db, "DROP INDEX ON a USING gin (s)"), 1u);
  // Still declared by b: rebuilt over every node holding s, not narrowed to b.
  expect_gin_current(db, "s", /*exact=*/true);
  EXPECT_EQ(db.indexes().find<GinKind>()->find("s")->doc_ids().size(), 2u);
  // A gist declaration is not a gin one: it does not keep the GIN index.
  EXPECT_EQ(run(db, "DROP INDEX ON b USING gin (s)"), 1u);
  EXPECT_EQ(db.indexes().find<GinKind>()->find("s"), nullptr);
  EXPECT_NE(db.indexes().find<GistKind>()->find("s"), nullptr);
  EXPECT_EQ(run(db, "DROP INDEX ON b USING gist (s)"), 1u);
  EXPECT_EQ(db.indexes().find<GistKind>()->size(), 0u);
}

TEST(IndexKinds, GinIndexOfAFieldNoNodeHoldsIsEmpty) {
  CoreDB db;
  put(db, "a/1", R"({"_collection":"a","s":"xabcx"})");
  run(db, "CREATE INDEX ON a USING gin (s)");
  // Every holder changes the field's type: the index is rebuilt empty, not kept stale.
  put(db, "a/1", R"({"_collection":"a","s":5})");
  ASSERT_NE(db.indexes().find<GinKind>()->find("s"), nullptr);
  EXPECT_TRUE(db.indexes().find<GinKind>()->find("s")->doc_ids().empty());
  run(db, "CREATE INDEX ON a USING gin (none)");
  ASSERT_NE(db.indexes().find<GinKind>()->find("none"), nullptr);
  EXPECT_TRUE(db.indexes().find<GinKind>()->find("none")->doc_ids().empty());
}

// ---------------------------------------------------------------- declarations

const TableSchema& schema_of(const CoreDB& db, const std::string& table) {
  return db.catalog().tables().find(table)->second;
}

TEST(IndexDeclarations, CreateIndexTwiceLeavesOneDeclaration) {
  CoreDB db;
  put(db, "t/1", R"({"_collection":"t","x":3,"s":"abc"})");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run(db, "CREATE INDEX ON t USING btree (x)"), 1u);
    EXPECT_EQ(run(db, "CREATE INDEX ix ON t USING gin (s, s)"), 1u);
  }
  const IndexHint& h = schema_of(db, "t").indexes;
  EXPECT_EQ(h.range, std::vector<std::string>{"x"});
  EXPECT_EQ(h.fulltext, std::vector<std::string>{"s"});
  EXPECT_EQ(h.hash, std::vector<std::string>{"_key"});
  EXPECT_EQ(h.build_versions, (std::map<std::string, uint32_t>{{"btree:x", 1}, {"gin:s", 2}}));
  EXPECT_NE(db.indexes().field_index(node_id_of("t"), "x"), nullptr);
}

TEST(IndexDeclarations, HashDeclarationsShareTheBtreeAndRecordNoVersion) {
  CoreDB db;
  put(db, "t/1", R"({"_collection":"t","h":1})");
  EXPECT_EQ(run(db, "CREATE INDEX ON t USING hash (h)"), 1u);
  const IndexHint& h = schema_of(db, "t").indexes;
  EXPECT_EQ(h.hash, (std::vector<std::string>{"_key", "h"}));
  EXPECT_TRUE(h.build_versions.empty());
  ASSERT_NE(db.indexes().field_index(node_id_of("t"), "h"), nullptr);
  // Dropping the hash declaration removes the b-tree it built.
  EXPECT_EQ(run(db, "DROP INDEX ON t USING hash (h)"), 1u);
  EXPECT_EQ(db.indexes().field_index(node_id_of("t"), "h"), nullptr);
  // A btree drop keeps the b-tree while hash still lists the field, and
  // writes keep it current; the last declaration's drop removes it.
  run(db, "CREATE INDEX ON t USING hash (h)");
  run(db, "CREATE INDEX ON t USING btree (h)");
  EXPECT_EQ(run(db, "DROP INDEX ON t USING btree (h)"), 1u);
  put(db, "t/2", R"({"_collection":"t","h":2})");
  const BTreeIndex* bt = db.indexes().field_index(node_id_of("t"), "h");
  ASSERT_NE(bt, nullptr);
  EXPECT_EQ(bt->entries.size(), 2u);
  EXPECT_EQ(schema_of(db, "t").indexes.hash, (std::vector<std::string>{"_key", "h"}));
  EXPECT_EQ(run(db, "DROP INDEX ON t USING hash (h)"), 1u);
  EXPECT_EQ(db.indexes().field_index(node_id_of("t"), "h"), nullptr);
}

TEST(IndexDeclarations, SearchDeclarationsAreFieldLists) {
  CoreDB db;
  run(db, "CREATE INDEX ON t USING search (a, b)");
  run(db, "CREATE INDEX ON t USING search (b, a)");
  run(db, "CREATE INDEX ON t USING search (a, b)");
  EXPECT_EQ(schema_of(db, "t").indexes.search.size(), 2u);
  EXPECT_EQ(run(db, "DROP INDEX ON t USING search (b)"), 1u);
  EXPECT_TRUE(schema_of(db, "t").indexes.search.empty());
  // bm25 records the declaration (and builds an index over no document);
  // hnsw over a field without vectors builds no graph.
  EXPECT_EQ(run(db, "CREATE INDEX ON t USING bm25 (body)"), 1u);
  EXPECT_EQ(run(db, "CREATE INDEX ON t USING hnsw (v)"), 1u);
  EXPECT_EQ(schema_of(db, "t").indexes.bm25, std::vector<std::string>{"body"});
  EXPECT_EQ(schema_of(db, "t").indexes.vector, std::vector<std::string>{"v"});
}

TEST(IndexDeclarations, RecordIndexVersionWritesOnlyTheKindsList) {
  CoreDB db;
  run(db, "CREATE INDEX ON t USING hash (f)");
  run(db, "CREATE INDEX ON t USING gist (g)");
  Catalog& catalog = CoreDBTestAccess::catalog(db);
  catalog.record_version("btree", "f", 1);
  catalog.record_version("gist", "g", 1);
  // A gist declaration is not a gin one either.
  catalog.record_version("gin", "g", 2);
  EXPECT_TRUE(schema_of(db, "t").indexes.build_versions.empty());
  run(db, "CREATE INDEX ON t USING gin (g)");
  EXPECT_EQ(schema_of(db, "t").indexes.build_versions,
            (std::map<std::string, uint32_t>{{"gin:g", 2}}));
}

TEST(IndexDeclarations, DropIndexOfAnUndeclaredIndex) {
  CoreDB db;
  run(db, "CREATE TABLE posts (body TEXT)");
  run(db, "CREATE INDEX ON posts USING gin (body)");
  const struct {
    const char* sql;
    const char* error;  // nullptr: returns 0
  } cases[] = {
      {"DROP INDEX IF EXISTS ON posts USING btree (body)", nullptr},
      {"DROP INDEX IF EXISTS ON ghost USING gin (body)", nullptr},
      {"DROP INDEX ON posts USING btree (body)",
       "invalid value: index on 'body' does not exist for table 'posts'"},
      {"DROP INDEX ON ghost USING gin (x)",
       "invalid value: index on 'x' does not exist for table 'ghost'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    if (c.error) {
      EXPECT_EQ(error_of(db, c.sql), c.error);
    } else {
      EXPECT_EQ(run(db, c.sql), 0u);
    }
  }
  EXPECT_EQ(schema_of(db, "posts").indexes.fulltext, std::vector<std::string>{"body"});
  EXPECT_EQ(db.catalog().tables().size(), 1u);
}

TEST(IndexDeclarations, DirtySetsAreEmptyAfterEveryBatchedStatement) {
  CoreDB db;
  run(db, "CREATE TABLE t (s TEXT)");
  run(db, "CREATE INDEX ON t USING gin (s)");
  const std::pair<const char*, bool> statements[] = {
      {"INSERT INTO t (_key, s) VALUES ('t/1', 'abc'), ('t/2', 'bcd')", true},
      {"UPDATE t SET s = 'zzz' WHERE _key = 't/1'", true},
      {"DELETE FROM t WHERE _key = 't/2'", true},
      {"BEGIN", true},
      {"INSERT INTO t (_key, s) VALUES ('t/3', 'abc'), ('t/4', 'abc')", true},
      {"DROP TABLE ghost", true},
      {"INSERT INTO t (_key, s) VALUES ('t/6', 'abc'), ('t/7', 'abc')", true},
      {"COMMIT", false},  // fails at the DROP TABLE
      {"INSERT INTO t (_key, s) VALUES ('t/5', 'x'), ('t/5', 1, 2)", false},
  };
  for (const auto& [sql, ok] : statements) {
    SCOPED_TRACE(sql);
    auto r = exec::execute(db, sql);
    EXPECT_EQ(r.ok(), ok) << (r.ok() ? "" : r.error().text);
    EXPECT_TRUE(db.indexes().pending().empty());
    EXPECT_FALSE(CoreDBTestAccess::index_upkeep_deferred(db));
    expect_gin_current(db, "s");
  }
}

// A kind that refuses every declaration of its method.
class RefusingKind final : public IndexKind {
 public:
  IndexMethod method() const override { return IndexMethod::Bm25; }
  void on_event(const StoredDocs&, const IndexEvent&, std::vector<std::string>&) override {}
  bool needs_old_text(std::string_view) const override { return false; }
  void rebuild(const StoredDocs&, std::string_view) override {}
  Status check_declaration(const StoredDocs&, std::string_view, std::span<const std::string>) const override {
    return Error::sql("too many fields");
  }
};

// ---------------------------------------------------------------- log entries

using IndexLogTest = test_support::StatementDirTest;

TEST_F(IndexLogTest, EntriesOfTheIndexStatements) {
  auto db = open_db();
  ASSERT_TRUE(db);
  put(*db, "t/1", R"({"_collection":"t","s":"xabcx","loc":)" + point(1, 2) + "}");
  const size_t base = log_kinds().size();
  const struct {
    const char* sql;
    const char* logged;  // nullptr: nothing
    uint64_t count;
  } cases[] = {
      {"CREATE INDEX ON t USING gin (s)", "CreateIndex", 1},
      {"CREATE INDEX ON t USING gin (s)", "CreateIndex", 1},
      {"DROP INDEX IF EXISTS ON t USING btree (s)", nullptr, 0},
      {"REINDEX ON t USING gin (s)", nullptr, 1},
      {"REINDEX ON t USING spatial (loc)", "CreateIndex", 1},
      {"REINDEX ON t USING spatial (loc)", nullptr, 1},
      {"DROP INDEX ON t USING spatial (loc)", "DropIndex", 1},
      {"CREATE INDEX ON t USING hash (h)", "CreateIndex", 1},
  };
  std::vector<std::string> expected = log_kinds();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(run(*db, c.sql), c.count);
    if (c.logged) expected.push_back(c.logged);
    EXPECT_EQ(log_kinds(), expected);
  }
  EXPECT_EQ(log_kinds().size(), base + 5);
  // A refused declaration logs nothing.
  db->indexes().add_kind(std::make_unique<RefusingKind>());
  EXPECT_EQ(error_of(*db, "CREATE INDEX ON t USING bm25 (s)"), "too many fields");
  EXPECT_EQ(error_of(*db, "REINDEX ON t USING bm25 (s)"), "too many fields");
  EXPECT_EQ(log_kinds(), expected);
  EXPECT_TRUE(schema_of(*db, "t").indexes.bm25.empty());
}

TEST_F(IndexLogTest, ReplayDeclaresDropsAndBuildsAfterTheReplay) {
  {
    auto db = open_db();
    ASSERT_TRUE(db);
    put(*db, "a/1", R"({"_collection":"a","s":"xabcx","h":1,"loc":)" + point(1, 2) + "}");
    put(*db, "b/1", R"({"_collection":"b","s":"yabcy"})");
    run(*db, "CREATE INDEX ON a USING gin (s)");
    run(*db, "CREATE INDEX ON a USING btree (h)");
    run(*db, "DROP INDEX ON a USING btree (h)");
    run(*db, "CREATE INDEX ON a USING hash (h)");
    run(*db, "CREATE INDEX ON a USING gist (s)");
    run(*db, "CREATE INDEX ON b USING gin (other)");
    run(*db, "DROP INDEX ON b USING gin (other)");
    // The last entry is the CREATE INDEX; its index is built at open.
    put(*db, "b/2", R"({"_collection":"b","s":"late abc"})");
    run(*db, "CREATE INDEX ON b USING gin (s2)");
  }
  auto db = open_db();
  ASSERT_TRUE(db);
  const IndexHint& a = schema_of(*db, "a").indexes;
  EXPECT_EQ(a.fulltext, std::vector<std::string>{"s"});
  EXPECT_EQ(a.hash, (std::vector<std::string>{"_key", "h"}));
  EXPECT_TRUE(a.range.empty());
  EXPECT_TRUE(schema_of(*db, "b").indexes.fulltext == std::vector<std::string>{"s2"});
  EXPECT_EQ(db->indexes().find<GinKind>()->fields(), (std::vector<std::string>{"s", "s2"}));
  expect_gin_current(*db, "s", /*exact=*/true);
  expect_gin_current(*db, "s2", /*exact=*/true);
  // The hash declaration's b-tree was built during the replay and stays.
  EXPECT_NE(db->indexes().field_index(node_id_of("a"), "h"), nullptr);
  // GiST has no image: built again at open while declared; the grid is
  // built at every open.
  EXPECT_NE(db->indexes().find<GistKind>()->find("s"), nullptr);
  expect_grid_current(*db);
  EXPECT_EQ(db->indexes().find<SpatialKind>()->grid()->size(), 1u);
}

// A half-stale GIN index is built again a step at a time over the writes
// that follow. Statements cross the half-stale point again and again
// (updates, deletes and inserts, some of the nodes the rebuild is reading):
// at every statement around the start and the end of each rebuild, every
// 2nd one during a rebuild and every 10th otherwise, the index answers as a fresh build does; a COMPACT
// and a reopen in the middle of a rebuild keep it so.
TEST_F(IndexLogTest, GinRebuildGoesStepByStepAcrossTheHalfStalePoint) {
  auto db = open_db();
  ASSERT_TRUE(db);
  run(*db, "CREATE TABLE a (s TEXT)");
  run(*db, "CREATE INDEX ON a USING gin (s)");
  std::mt19937_64 rng(0x6e1d);
  const std::vector<std::string> words = {"abc", "bcd", "xyzzy", "qwert", "lorem", "ipsum",
                                          "dolor", "amet", "zeta", "ab"};
  auto text = [&] {
    std::string t;
    for (size_t n = 1 + rng() % 4; n > 0; --n) t += words[rng() % words.size()] + " ";
    return t;
  };
  std::vector<int> live;
  int next_key = 0;
  auto insert = [&] {
    run(*db, "INSERT INTO a (_key, s) VALUES ('k" + std::to_string(next_key) + "', '" + text() + "')");
    live.push_back(next_key++);
  };
  for (int i = 0; i < 400; ++i) insert();
  const GinKind* gin = db->indexes().find<GinKind>();
  ASSERT_FALSE(gin->rebuilding("s"));
  size_t starts = 0, ends = 0, since_change = 0, checked_mid = 0;
  bool compacted = false, reopened = false;
  for (int w = 0; ends < 2 || !compacted || !reopened; ++w) {
    ASSERT_LT(w, 20000);
    const bool was = gin->rebuilding("s");
    const uint64_t r = rng() % 10;
    const size_t at = rng() % live.size();
    const std::string key = "'k" + std::to_string(live[at]) + "'";
    if (r < 6) {
      EXPECT_EQ(run(*db, "UPDATE a SET s = '" + text() + "' WHERE _key = " + key), 1u);
    } else if (r < 8 && live.size() > 300) {
      EXPECT_EQ(run(*db, "DELETE FROM a WHERE _key = " + key), 1u);
      live.erase(live.begin() + ptrdiff_t(at));
    } else {
      insert();
    }
    const bool is = gin->rebuilding("s");
    starts += !was && is;
    ends += was && !is;
    since_change = was == is ? since_change + 1 : 0;
    if (since_change < 3 || w % 10 == 0 || (is && w % 2 == 0)) {
      SCOPED_TRACE("write " + std::to_string(w));
      expect_gin_current(*db, "s");
      checked_mid += is;
    }
    if (!is || since_change != 5 || ends < 1) continue;
    // Five statements into a rebuild: a COMPACT, then at a later one a
    // reopen.
    if (!compacted) {
      run(*db, "COMPACT");
      compacted = true;
    } else if (!reopened) {
      db.reset();
      db = open_db();
      ASSERT_TRUE(db);
      gin = db->indexes().find<GinKind>();
      reopened = true;
    } else {
      continue;
    }
    expect_gin_current(*db, "s");
  }
  EXPECT_GE(starts, 2u);
  EXPECT_GT(checked_mid, 20u);
}

// A grid that a spatial declaration replaces (the open built one, filed
// node by node since) is freed a piece per later write. Writes of every
// kind go on while it is freed, with a COMPACT and a reopen midway of a
// second release: the grid in use answers as a fresh build at every step,
// and the release ends after a bounded number of writes.
TEST_F(IndexLogTest, AReplacedGridIsFreedAcrossTheWritesThatFollow) {
  auto db = open_db();
  ASSERT_TRUE(db);
  run(*db, "CREATE TABLE g (loc GEO, n INTEGER)");
  std::mt19937_64 rng(0x5a7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto random_point = [&] { return point(u(rng) * 340 - 170, u(rng) * 160 - 80); };
  std::vector<int> live;
  int next_key = 0;
  auto insert = [&] {
    run(*db, "INSERT INTO g (_key, loc) VALUES ('p" + std::to_string(next_key) +
                 "', ST_GeomFromGeoJSON('" + random_point() + "'))");
    live.push_back(next_key++);
  };
  for (int i = 0; i < 3000; ++i) insert();
  // The answers of the grid in use against a grid built afresh over the
  // stored nodes.
  auto expect_answers = [&](const char* when) {
    SCOPED_TRACE(when);
    expect_grid_current(*db);
    std::vector<SpatialGrid::Item> items;
    for (uint64_t id : db->all_hashes()) {
      if (const NodeData* nd = db->node_data(id); nd && nd->spatial) items.emplace_back(id, *nd->spatial);
    }
    const SpatialGrid fresh = SpatialGrid::build(items);
    const SpatialGrid* grid = db->indexes().find<SpatialKind>()->grid();
    for (int q = 0; q < 4; ++q) {
      const double lat = u(rng) * 160 - 80, lon = u(rng) * 340 - 170;
      EXPECT_EQ(grid->query_box(lat, lon, lat + 15, lon + 30), fresh.query_box(lat, lon, lat + 15, lon + 30));
      EXPECT_EQ(grid->query_dwithin(lat, lon, 800), fresh.query_dwithin(lat, lon, 800));
    }
  };
  const SpatialKind* kind = db->indexes().find<SpatialKind>();
  ASSERT_FALSE(kind->releasing());
  bool compacted = false, reopened = false;
  for (int round = 0; round < 2; ++round) {
    run(*db, round == 0 ? "CREATE INDEX ON g USING spatial (loc)" : "REINDEX ON g USING spatial (loc)");
    ASSERT_TRUE(kind->releasing()) << "round " << round;
    expect_answers("after the build");
    int writes = 0;
    for (; kind->releasing() || writes < 10; ++writes) {
      ASSERT_LT(writes, 400) << "round " << round;
      const uint64_t r = rng() % 10;
      const size_t at = rng() % live.size();
      const std::string key = "'p" + std::to_string(live[at]) + "'";
      if (r < 4) {
        EXPECT_EQ(run(*db, "UPDATE g SET loc = ST_GeomFromGeoJSON('" + random_point() +
                               "') WHERE _key = " + key), 1u);
      } else if (r < 5) {
        EXPECT_EQ(run(*db, "UPDATE g SET n = 1 WHERE _key = " + key), 1u);
      } else if (r < 7) {
        EXPECT_EQ(run(*db, "DELETE FROM g WHERE _key = " + key), 1u);
        live.erase(live.begin() + ptrdiff_t(at));
      } else {
        insert();
      }
      if (writes % 3 == 0) expect_answers("during the release");
      if (round == 1 && writes == 5) {
        run(*db, "COMPACT");
        compacted = true;
        expect_answers("after COMPACT");
      }
    }
    EXPECT_GT(writes, 10) << "round " << round;
    expect_answers("after the release");
    if (round == 0) {
      db.reset();
      db = open_db();
      ASSERT_TRUE(db);
      kind = db->indexes().find<SpatialKind>();
      reopened = true;
      expect_answers("after reopen");
    }
  }
  EXPECT_TRUE(compacted && reopened);
}

}  // namespace
}  // namespace tolvane
