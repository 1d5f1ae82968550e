// The row and edge statements: the slow UPDATE path, DELETE, INSERT and
// DELETE of edges and MATCH ... INSERT. Their log entries in order (nothing
// for a refusal), the flags and syncs after each inside and outside a frame
// that a COMMIT holds, the vectors of the slow UPDATE and their one deferred
// rebuild, and MATCH ... INSERT on hand-made mutations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/index_kind.h"
#include "exec/execute.h"
#include "failure_text.h"
#include "storage/file.h"
#include "sql/mutation_parse.h"
#include "storage/wal.h"
#include "util/overload.h"
#include "util/seahash.h"
#include "statement_fixture.h"
#include "core_access.h"

using namespace tolvane;
namespace fs = std::filesystem;
using sql::CompiledMutation;

namespace {

uint64_t id(std::string_view slug) { return node_id_of(slug); }

// The result of a statement as text: its count, or its error.
std::string outcome(CoreDB& db, CompiledMutation m) {
  auto r = exec::execute_mutation(db, std::move(m));
  return r.ok() ? std::to_string(*r) : r.error().text;
}
std::string outcome(CoreDB& db, const std::string& sql) {
  auto r = exec::execute(db, sql);
  return r.ok() ? std::to_string(*r) : r.error().text;
}

CompiledMutation match_insert(StepList steps, std::string target, std::string type,
                              std::optional<std::string> meta) {
  return CompiledMutation{CompiledMutation::MatchInsertEdges{
      std::move(steps), std::move(target), std::move(type), std::move(meta), std::nullopt}};
}

CompiledMutation insert_edges(std::vector<sql::EdgeInsert> edges) {
  return CompiledMutation{CompiledMutation::InsertEdges{std::move(edges)}};
}

// The parse error of a metadata text as an edge statement reports it.
std::string bad_meta_error(std::string_view text) {
  return "invalid value: " + Json::parse(text).error().text;
}

std::vector<float> vector_of(const CoreDB& db, std::string_view field, std::string_view slug) {
  const VectorStore* store = db.vector_store(field);
  if (!store) return {};
  auto v = store->get(id(slug));
  if (!v) return {};
  return {v->begin(), v->end()};
}

void put(CoreDB& db, std::string_view slug, std::string_view json) {
  auto st = db.put(slug, json);
  ASSERT_TRUE(st.ok()) << st.error().text;
}

const std::string kLongType(70000, 't');
const std::string kBadMeta = R"({"w":)";

class RowStatementsDirTest : public test_support::StatementDirTest {
 protected:
  // The log's entries in order, one line each, with their slugs and names.
  std::vector<std::string> log_entries() {
    std::vector<std::string> out;
    for (const WalEntry& e : logged()) {
      out.push_back(std::visit(
          Overload{
              [](const wal::Put& p) { return "Put " + p.slug; },
              [](const wal::Remove& p) { return "Remove " + p.slug; },
              [](const wal::PutVector& p) {
                std::string s = "PutVector " + p.slug + " " + p.field;
                for (float x : p.data) s += " " + std::to_string(int(x));
                return s;
              },
              [](const wal::Link& p) { return "Link " + p.from + ">" + p.to + ":" + p.edge_type; },
              [](const wal::LinkMeta& p) {
                return "LinkMeta " + p.from + ">" + p.to + ":" + p.edge_type + " " + p.meta;
              },
              [](const wal::Unlink& p) {
                return "Unlink " + p.from + ">" + p.to + ":" + p.edge_type;
              },
              [](const wal::CreateTable& p) { return "CreateTable " + p.collection; },
              [](const wal::TxnBegin&) { return std::string("TxnBegin"); },
              [](const wal::TxnEnd&) { return std::string("TxnEnd"); },
              [](const auto&) { return std::string("other"); },
          },
          e));
    }
    return out;
  }
};

TEST_F(RowStatementsDirTest, LogEntriesInOrderAndNothingForARefusal) {
  {
    auto db = open_db();
    put(*db, "a/1", R"({"_collection":"a","n":1})");
    put(*db, "a/2", R"({"_collection":"a","n":2})");
    EXPECT_EQ(outcome(*db, "CREATE TABLE a (n INTEGER)"), "1");
    // Slow UPDATE: every row's Put, then the vectors.
    EXPECT_EQ(outcome(*db, "UPDATE a SET emb = [1, 2], m = 'x', _key = 'k'"), "2");
    // Refusals (a column type, a vector's dimension, an edge's metadata or
    // type name, whichever edge it is) log nothing.
    EXPECT_EQ(outcome(*db, "UPDATE a SET n = 'no'"),
              "invalid value: field 'n': expected Integer, got \"no\"");
    EXPECT_EQ(outcome(*db, "UPDATE a SET emb = [1, 2, 3]"),
              "invalid value: vector for field 'emb' has 3 values but the field's dimension is 2");
    EXPECT_EQ(outcome(*db, insert_edges({{"a/1", "a/2", "knows", std::nullopt},
                                         {"a/1", "a/2", "knows", kBadMeta},
                                         {"a/2", "a/1", "knows", std::nullopt}})),
              bad_meta_error(kBadMeta));
    EXPECT_EQ(outcome(*db, insert_edges({{"a/1", "a/2", "knows", R"({"w":1})"},
                                         {"a/1", "a/2", kLongType, std::nullopt}})),
              "invalid value: edge type name too long: 70000 bytes (limit 65535 bytes)");
    EXPECT_EQ(outcome(*db, match_insert({Step::collection(seahash("a"))}, "hub", "in", kBadMeta)),
              bad_meta_error(kBadMeta));
    EXPECT_EQ(outcome(*db, "UPDATE a SET emb = [3, 4] WHERE n = 9"), "0");
    EXPECT_EQ(db->edge_store().edge_count(), 0u);

    EXPECT_EQ(outcome(*db, "INSERT ('a/1')-[:knows]->('a/2'), ('a/2')-[:knows {w: 'x'}]->('a/1')"),
              "2");
    // Counted as the edges removed; the pattern that names none is logged too.
    EXPECT_EQ(outcome(*db, "DELETE ('a/1')-[:knows]->('a/2'), ('a/1')-[:gone]->('a/2')"), "1");
    EXPECT_EQ(outcome(*db, match_insert({Step::collection(seahash("a")), Step::where_eq("n", 1)},
                                        "hub", "in", R"({"k":true})")),
              "1");
    EXPECT_EQ(outcome(*db, "DELETE FROM a"), "2");
    EXPECT_EQ(outcome(*db, "DELETE FROM a"), "0");
  }
  EXPECT_EQ(log_entries(), (std::vector<std::string>{
                               "Put a/1", "Put a/2", "CreateTable a",
                               "Put a/1", "Put a/2",
                               "PutVector a/1 emb 1 2", "PutVector a/2 emb 1 2",
                               "Link a/1>a/2:knows", R"(LinkMeta a/2>a/1:knows {"w":"x"})",
                               "Unlink a/1>a/2:knows", "Unlink a/1>a/2:gone",
                               R"(LinkMeta a/1>hub:in {"k":true})",
                               "Remove a/1", "Remove a/2"}));
  auto db = open_db();
  EXPECT_EQ(db->node_count(), 0u);
  EXPECT_EQ(db->edge_store().edge_count(), 0u);
  EXPECT_TRUE(vector_of(*db, "emb", "a/1").empty());
}

// Each statement, outside any frame and inside one that a COMMIT holds, on
// success and on refusal: outside, it leaves both flags clear and syncs the
// log once when it wrote; inside, it leaves both set and syncs nothing, and
// the held frame syncs once when it closes (nothing after a refusal, which
// wrote nothing).
TEST_F(RowStatementsDirTest, FlagsAndSyncsAfterEachStatement) {
  auto db = open_db();
  EXPECT_EQ(outcome(*db, "CREATE TABLE a (n INTEGER)"), "1");
  put(*db, "a/1", R"({"_collection":"a","n":1})");
  put(*db, "a/2", R"({"_collection":"a","n":2})");
  struct Case {
    std::string name;
    std::function<CompiledMutation()> make;
    bool writes;  // false: refused
  };
  auto sql = [](const std::string& text) {
    return [text] { return std::move(sql::parse_mutation_inner(text, {}).value()); };
  };
  const std::vector<Case> cases = {
      {"slow update", sql("UPDATE a SET emb = [1, 2]"), true},
      {"refused slow update", sql("UPDATE a SET n = 'no', emb = [1, 2]"), false},
      {"delete", sql("DELETE FROM a WHERE n = 9"), true},
      {"insert edges", sql("INSERT ('a/1')-[:knows {w: 2}]->('a/2')"), true},
      {"refused insert edges",
       [] {
         return insert_edges(
             {{"a/1", "a/2", "knows", std::nullopt}, {"a/1", "x", "k", kBadMeta}});
       },
       false},
      {"delete edges", sql("DELETE ('a/1')-[:knows]->('a/2')"), true},
      {"match insert",
       [] { return match_insert({Step::collection(seahash("a"))}, "hub", "in", std::nullopt); },
       true},
      {"refused match insert",
       [] {
         return match_insert({Step::collection(seahash("a"))}, "hub", kLongType, std::nullopt);
       },
       false},
  };
  for (const Case& c : cases) {
    for (bool held : {false, true}) {
      SCOPED_TRACE(c.name + (held ? " inside a held frame" : ""));
      // DELETE needs a row to remove each time.
      put(*db, "a/9", R"({"_collection":"a","n":9})");
      const uint64_t syncs = env_->syncs;
      std::optional<WriteGroup> frame;
      if (held) frame.emplace(*db, WriteGroup::Kind::Statement, true);
      auto r = exec::execute_mutation(*db, c.make());
      EXPECT_EQ(r.ok(), c.writes);
      EXPECT_EQ(CoreDBTestAccess::is_batching(*db), held);
      EXPECT_EQ(CoreDBTestAccess::index_upkeep_deferred(*db), held);
      EXPECT_EQ(env_->syncs - syncs, (c.writes && !held) ? 1u : 0u);
      if (held) {
        frame->close();
        EXPECT_FALSE(CoreDBTestAccess::is_batching(*db));
        EXPECT_FALSE(CoreDBTestAccess::index_upkeep_deferred(*db));
        EXPECT_EQ(env_->syncs - syncs, c.writes ? 1u : 0u);
      }
    }
  }
}

// The log write of a DELETE failing (its removals go to the log with one
// append): the statement is abandoned with the storage failure, removes
// nothing, and no flag outlives it.
TEST_F(RowStatementsDirTest, FlagsClearWhenALogWriteFails) {
  auto db = open_db();
  for (const char* slug : {"a/1", "a/2", "a/3"}) put(*db, slug, R"({"_collection":"a"})");
  env_->fail_write_at = env_->writes + 1;
  EXPECT_NE(failure_text([&] { (void)exec::execute(*db, "DELETE FROM a"); }), "");
  EXPECT_FALSE(CoreDBTestAccess::is_batching(*db));
  EXPECT_FALSE(CoreDBTestAccess::index_upkeep_deferred(*db));
  env_->fail_write_at = 0;
  EXPECT_EQ(db->node_count(), 3u);
  db.reset();
  db = open_db();
  EXPECT_EQ(db->node_count(), 3u);
}

using test_support::VectorRebuildKind;

TEST(SlowUpdate, VectorsGoToTheStoreAndTheirIndexIsRebuiltOnce) {
  CoreDB db;
  std::vector<std::string> rebuilds;
  db.indexes().add_kind(std::make_unique<VectorRebuildKind>(&rebuilds));
  ASSERT_EQ(outcome(db, "CREATE TABLE g (loc GEO)"), "1");
  for (int i = 1; i <= 3; ++i) {
    put(db, "a/" + std::to_string(i), R"({"_collection":"a","n":)" + std::to_string(i) + "}");
  }
  put(db, "g/1", R"({"_collection":"g"})");

  EXPECT_EQ(outcome(db, "UPDATE a SET emb = [0.5, 2], loc = [1, 2]"), "3");
  std::sort(rebuilds.begin(), rebuilds.end());
  EXPECT_EQ(rebuilds, (std::vector<std::string>{"vec:emb", "vec:loc"}));
  for (const char* slug : {"a/1", "a/2", "a/3"}) {
    EXPECT_EQ(vector_of(db, "emb", slug), (std::vector<float>{0.5f, 2.0f})) << slug;
    EXPECT_EQ(vector_of(db, "loc", slug), (std::vector<float>{1.0f, 2.0f})) << slug;
    auto doc = Json::parse(*db.get(slug)).value();
    EXPECT_EQ(doc.get("emb"), nullptr);
    EXPECT_EQ(doc.get("loc"), nullptr);
  }
  // The table that declares loc Geo refuses the array (no geometry), and
  // keeps a geometry in the document.
  rebuilds.clear();
  EXPECT_EQ(outcome(db, "UPDATE g SET loc = [1, 2]"),
            "invalid value: field 'loc': expected Geo, got [1.0,2.0]");
  EXPECT_EQ(outcome(db, R"(UPDATE g SET loc = '{"type":"Point","coordinates":[1,2]}')"), "1");
  EXPECT_TRUE(rebuilds.empty());
  EXPECT_EQ(*Json::parse(*db.get("g/1")).value().get("loc"),
            Json::parse(R"({"type":"Point","coordinates":[1,2]})").value());
  EXPECT_TRUE(vector_of(db, "loc", "g/1").empty());

  // Inside a COMMIT, once for the whole transaction.
  ASSERT_EQ(outcome(db, "BEGIN"), "0");
  outcome(db, "UPDATE a SET emb = [1, 1] WHERE n = 1");
  outcome(db, "UPDATE a SET emb = [2, 2] WHERE n = 2");
  EXPECT_EQ(outcome(db, "COMMIT"), "2");
  EXPECT_EQ(rebuilds, (std::vector<std::string>{"vec:emb"}));
  EXPECT_EQ(vector_of(db, "emb", "a/2"), (std::vector<float>{2.0f, 2.0f}));
}

TEST(MatchInsert, LinksEveryMatchedNodeToTheTarget) {
  CoreDB db;
  for (int i = 1; i <= 3; ++i) {
    put(db, "src/" + std::to_string(i), R"({"_collection":"src","n":)" + std::to_string(i) + "}");
  }
  put(db, "other/1", R"({"_collection":"other","n":3})");
  auto from_src = [](double min_n) {
    return StepList{Step::collection(seahash("src")), Step::where_gte("n", min_n)};
  };

  EXPECT_EQ(outcome(db, match_insert(from_src(2), "hub", "points", R"({"tag":"x","w":2})")), "2");
  EXPECT_EQ(db.edge_store().edge_count(), 2u);
  for (const char* slug : {"src/2", "src/3"}) {
    auto edges = db.edge_store().forward(id(slug)).to_vector();
    ASSERT_EQ(edges.size(), 1u) << slug;
    EXPECT_EQ(edges[0].other, id("hub"));
    EXPECT_EQ(edges[0].type_id, seahash("points"));
    EXPECT_EQ(*db.edge_all_attrs(edges[0]), Json::parse(R"({"tag":"x","w":2})").value());
  }
  EXPECT_TRUE(db.edge_store().forward(id("src/1")).empty());

  // No match: nothing linked; without metadata: plain edges.
  EXPECT_EQ(outcome(db, match_insert(from_src(10), "hub", "points", std::nullopt)), "0");
  EXPECT_EQ(outcome(db, match_insert(from_src(3), "hub", "plain", std::nullopt)), "1");
  EXPECT_EQ(db.edge_store().edge_count(), 3u);
  EXPECT_FALSE(db.edge_all_attrs(db.edge_store().forward(id("src/3")).to_vector().back()).has_value());

  // Refused before anything is linked, whether or not rows match.
  EXPECT_EQ(outcome(db, match_insert(from_src(1), "hub", "points", kBadMeta)),
            bad_meta_error(kBadMeta));
  EXPECT_EQ(outcome(db, match_insert(from_src(10), "hub", kLongType, std::nullopt)),
            "invalid value: edge type name too long: 70000 bytes (limit 65535 bytes)");
  EXPECT_EQ(db.edge_store().edge_count(), 3u);

  // Buffered inside a transaction, selected at COMMIT.
  ASSERT_EQ(outcome(db, "BEGIN"), "0");
  EXPECT_EQ(outcome(db, match_insert(from_src(1), "hub2", "points", std::nullopt)), "0");
  put(db, "src/4", R"({"_collection":"src","n":4})");
  EXPECT_EQ(db.edge_store().edge_count(), 3u);
  EXPECT_EQ(outcome(db, "COMMIT"), "4");
  EXPECT_EQ(db.edge_store().edge_count(), 7u);
}

}  // namespace
