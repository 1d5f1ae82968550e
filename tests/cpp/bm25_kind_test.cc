// The BM25 kind on the index registry: after every kind of write (put,
// update, record rewrite, bulk, table statement, deferred writes and their
// flush) the field's index scores as one built from scratch over the stored
// nodes; a removal takes the node out at once, its scores again those of a
// fresh build; declarations, drops, renames and reopens build, narrow and
// rebuild the index.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bm25/index.h"
#include "core/core_db.h"
#include "core/gin_kind.h"
#include "exec/execute.h"
#include "statement_fixture.h"
#include "core_access.h"

namespace tolvane {
namespace {

using test_support::run;

// The queries reach case-folded ASCII, accented Latin, Greek with a final sigma, CJK, a term that
// only table b's text holds, and a word no text holds, so each kind of token is compared.
const char* const kQueries[] = {"fox", "quick fox", "café crème", "ΟΔΟΣ", "東京", "zeta", "nothing"};

// An ASSERT inside this void helper ends only the helper, not the calling test, so later checks
// still run after a failed put.
void put(CoreDB& db, std::string_view slug, std::string_view json) {
  auto s = db.put(slug, json);
  ASSERT_TRUE(s.ok()) << s.error().text;
}

// The index a fresh build makes over the stored nodes.
Bm25Index fresh_build(const CoreDB& db, std::string_view field) {
  // Every stored node is scanned whatever its collection, and a node counts only when
  // GinKind::string_member finds the field in its text. That is why b/1 counts in an index
  // declared on table a.
  std::vector<std::pair<uint64_t, std::string>> docs;
  std::string scratch;
  for (uint64_t id : db.all_hashes()) {
    auto text = db.stored_text(id, scratch);
    // An id whose stored text cannot be read is left out of the reference build.
    if (!text) continue;
    if (auto s = GinKind::string_member(*text, field)) docs.emplace_back(id, *s);
  }
  return Bm25Index::build(std::string(field), docs);
}

// Every answer as a fresh build's, over the same documents.
void expect_bm25_current(const CoreDB& db, std::string_view field) {
  // Dereferences the kind lookup directly, so a Bm25Kind must be registered on the registry.
  const Bm25Index* kept = db.indexes().find<Bm25Kind>()->find(field);
  ASSERT_NE(kept, nullptr) << field;
  const Bm25Index fresh = fresh_build(db, field);
  // Ids, document count and token total are compared first, so a mismatch in bookkeeping shows up
  // apart from a mismatch in scores.
  EXPECT_EQ(kept->ids(), fresh.ids());
  EXPECT_EQ(kept->n_docs(), fresh.n_docs());
  EXPECT_EQ(kept->total_tokens(), fresh.total_tokens());
  for (const char* q : kQueries) {
    EXPECT_EQ(kept->scores(q), fresh.scores(q)) << q;
    // The limit of 2 cuts a longer hit list, so the order and tie-breaking of the best hits are
    // checked, not only the set of scores.
    EXPECT_EQ(kept->search(q, 2), fresh.search(q, 2)) << q;
  }
}

// Of the four nodes, a/1, a/2 and b/1 carry a string body and b/2 has none; the index is declared
// on table a only.
struct Bm25Upkeep : ::testing::Test {
  Bm25Upkeep() {
    put(db, "a/1", R"({"_collection":"a","body":"The quick brown FOX"})");
    put(db, "a/2", R"({"_collection":"a","body":"café crème ΟΔΟΣ 東京"})");
    put(db, "b/1", R"({"_collection":"b","body":"zeta zeta fox"})");
    put(db, "b/2", R"({"_collection":"b","title":"no body"})");
    run(db, "CREATE INDEX ON a USING bm25 (body)");
  }
  CoreDB db;
};

TEST_F(Bm25Upkeep, DeclarationBuildsOverEveryCollectionAndRecordsItsVersion) {
  const Bm25Index* idx = db.indexes().find<Bm25Kind>()->find("body");
  ASSERT_NE(idx, nullptr);
  EXPECT_EQ(idx->n_docs(), 3u);  // b/1 counts: one index per field
  // The first build of the declaration is recorded under the key "bm25:body" with version 1.
  EXPECT_EQ(db.catalog().tables().at("a").indexes.build_versions.at("bm25:body"), 1u);
  // Old text is needed for table c too, which declares nothing, because the index covers the field
  // across all tables.
  EXPECT_TRUE(db.indexes().needs_old_text("a"));
  EXPECT_TRUE(db.indexes().needs_old_text("c"));
  expect_bm25_current(db, "body");
}

TEST_F(Bm25Upkeep, EveryWriteLeavesTheIndexAsAFreshBuild) {
  struct Step {
    const char* what;
    std::function<void(CoreDB&)> write;
  };
  // The steps run in order on one database and depend on one another. For example, the step
  // removing the member acts on a/3 from the first step, and the move to another table acts on c/1
  // from the second.
  const std::vector<Step> steps = {
      {"new node in the declaring table", [](CoreDB& d) { put(d, "a/3", R"({"_collection":"a","body":"fox fox"})"); }},
      {"new node in another table", [](CoreDB& d) { put(d, "c/1", R"({"_collection":"c","body":"zeta"})"); }},
      {"node without a collection", [](CoreDB& d) { put(d, "loose", R"({"body":"quick"})"); }},
      {"update changing the text", [](CoreDB& d) { put(d, "a/1", R"({"_collection":"a","body":"other words"})"); }},
      {"update removing the member", [](CoreDB& d) { put(d, "a/3", R"({"_collection":"a"})"); }},
      {"update retyping the member", [](CoreDB& d) { put(d, "b/1", R"({"_collection":"b","body":12})"); }},
      {"update giving a string to a node without one", [](CoreDB& d) {
         put(d, "b/2", R"({"_collection":"b","body":"fox crème"})");
       }},
      {"update moving the node to another table", [](CoreDB& d) {
         put(d, "c/1", R"({"_collection":"a","body":"zeta fox"})");
       }},
      {"record rewrite", [](CoreDB& d) {
         // A raw record rewrite goes around put; its JSON has no _collection, so the node is
         // matched by field alone.
         ASSERT_TRUE(CoreDBTestAccess::rewrite_record_raw(d, node_id_of("loose"), R"({"body":"rewritten fox"})").ok());
       }},
      {"record rewrite dropping the member", [](CoreDB& d) {
         ASSERT_TRUE(CoreDBTestAccess::rewrite_record_raw(d, node_id_of("loose"), R"({"x":1})").ok());
       }},
      {"bulk", [](CoreDB& d) {
         std::vector<std::pair<std::string, Json>> rows;
         for (int i = 0; i < 5; ++i) {
           rows.emplace_back("bulk/" + std::to_string(i),
                             *Json::parse(R"({"_collection":"a","body":"bulk fox )" +
                                          std::to_string(i) + R"("})"));
         }
         // An existing key in the same batch makes the bulk write an update as well as an insert.
         rows.emplace_back("a/1", *Json::parse(R"({"_collection":"a","body":"quick again"})"));
         ASSERT_TRUE(CoreDBTestAccess::put_value_bulk(d, std::move(rows)).ok());
       }},
      {"fast update", [](CoreDB& d) { run(d, "UPDATE a SET body = 'updated zeta' WHERE _key = 'a/2'"); }},
      {"multi-row insert", [](CoreDB& d) {
         run(d, "INSERT INTO a (_key, body) VALUES ('i1', 'fox one'), ('i2', 'ΟΔΟΣ two')");
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.write(db);
    expect_bm25_current(db, "body");
    // With deferral off, no write may leave work queued.
    EXPECT_TRUE(db.indexes().pending().empty());
  }
}

TEST_F(Bm25Upkeep, AWriteThatLeavesTheFieldAloneTouchesNothing) {
  const Bm25Index* idx = db.indexes().find<Bm25Kind>()->find("body");
  // The count of recent slots serves as the measure of whether the index was written to.
  const size_t slots = idx->recent_slots();
  // Each write keeps body's string unchanged or still absent: an extra member, a title change, a
  // number where no string was, an identical raw rewrite, and an update of n only.
  const std::vector<std::function<void(CoreDB&)>> writes = {
      [](CoreDB& d) { put(d, "a/1", R"({"_collection":"a","body":"The quick brown FOX","n":1})"); },
      [](CoreDB& d) { put(d, "b/2", R"({"_collection":"b","title":"another title"})"); },
      [](CoreDB& d) { put(d, "b/2", R"({"_collection":"b","body":7})"); },
      [](CoreDB& d) {
        ASSERT_TRUE(CoreDBTestAccess::rewrite_record_raw(d, node_id_of("b/1"), R"({"_collection":"b","body":"zeta zeta fox","x":2})").ok());
      },
      [](CoreDB& d) { run(d, "UPDATE a SET n = 5"); },
  };
  for (const auto& write : writes) {
    write(db);
    // The same object must still be registered; it has been neither replaced nor rebuilt.
    EXPECT_EQ(db.indexes().find<Bm25Kind>()->find("body"), idx);
    EXPECT_EQ(idx->recent_slots(), slots);
  }
  expect_bm25_current(db, "body");
  // Changing the text itself must add exactly one recent slot, 1 more than before.
  put(db, "a/1", R"({"_collection":"a","body":"The quick brown dog","n":1})");
  EXPECT_EQ(idx->recent_slots(), slots + 1);
  expect_bm25_current(db, "body");
}

TEST_F(Bm25Upkeep, RemovalTakesTheNodeOutAtOnceAndTheNextBuildForgetsIt) {
  const uint64_t gone = node_id_of("a/1");
  const uint64_t before = db.indexes().find<Bm25Kind>()->find("body")->n_docs();
  db.remove("a/1");
  const Bm25Index* idx = db.indexes().find<Bm25Kind>()->find("body");
  // Right after the removal, with no rebuild in between, the node is gone from contains and from
  // every score list.
  EXPECT_FALSE(idx->contains(gone));
  EXPECT_EQ(idx->n_docs(), before - 1);
  for (const char* q : kQueries) {
    for (const Bm25Hit& h : idx->scores(q)) EXPECT_NE(h.id, gone) << q;
  }
  expect_bm25_current(db, "body");
  // A removal of a node the index never held changes nothing.
  db.remove("b/2");
  EXPECT_EQ(db.indexes().find<Bm25Kind>()->find("body")->n_docs(), before - 1);
  // b/1 belongs to table b but is held by the index, so removing it does change the index.
  db.remove("b/1");
  expect_bm25_current(db, "body");
  put(db, "a/9", R"({"_collection":"a","body":"later"})");
  expect_bm25_current(db, "body");
}

TEST_F(Bm25Upkeep, DeferredWritesAreRecordedOnceAndFlushedToAFreshBuild) {
  // With deferral on, writes queue the index as pending instead of updating it.
  CoreDBTestAccess::set_defer_index_upkeep(db, true);
  const Bm25Index* idx = db.indexes().find<Bm25Kind>()->find("body");
  const uint64_t before = idx->n_docs();
  for (int i = 0; i < 10; ++i) {
    put(db, "a/" + std::to_string(10 + i), R"({"_collection":"a","body":"fox )" + std::to_string(i) + R"("})");
  }
  put(db, "b/2", R"({"_collection":"b","title":"still no body"})");  // touches nothing
  // Ten new nodes with a body, yet the count is unchanged until the flush.
  EXPECT_EQ(db.indexes().find<Bm25Kind>()->find("body")->n_docs(), before);  // not rebuilt yet
  // Ten writes to the field leave exactly one entry, the pair of method and field, with no
  // duplicates.
  EXPECT_EQ(db.indexes().pending(),
            (std::vector<std::pair<IndexMethod, std::string>>{{IndexMethod::Bm25, "body"}}));
  // The flush empties the queue, and the index then matches a reference build over all ten new
  // nodes.
  CoreDBTestAccess::flush_deferred_indexes(db);
  EXPECT_TRUE(db.indexes().pending().empty());
  expect_bm25_current(db, "body");
}

TEST(Bm25Kind, DeclarationsDropsAndRenames) {
  struct Case {
    const char* what;
    std::vector<std::string> sql;
    const char* field;  // the field whose index exists after, or nullptr
    const char* gone;   // a field without an index after, or nullptr
  };
  const Case cases[] = {
      {"drop of the only declaration", {"DROP INDEX ON a USING bm25 (body)"}, nullptr, "body"},
      {"drop while another table declares the field",
       {"CREATE INDEX ON b USING bm25 (body)", "DROP INDEX ON a USING bm25 (body)"}, "body", nullptr},
      {"drop of another method keeps it", {"DROP INDEX IF EXISTS ON a USING gin (body)"}, "body", nullptr},
      {"dropped table", {"DROP TABLE a"}, nullptr, "body"},
      {"renamed column", {"ALTER TABLE a RENAME COLUMN body TO text"}, "text", "body"},
      {"dropped column", {"ALTER TABLE a DROP COLUMN body"}, nullptr, "body"},
      {"reindex", {"REINDEX ON a USING bm25 (body)"}, "body", nullptr},
  };
  // Each case starts from its own empty database, so drops in one case cannot reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoreDB db;
    put(db, "a/1", R"({"_collection":"a","_key":"a/1","body":"quick fox"})");
    put(db, "b/1", R"({"_collection":"b","body":"fox zeta"})");
    // The table declares body as a column, which gives the column rename and drop their target.
    run(db, "CREATE TABLE a (body TEXT)");
    run(db, "CREATE INDEX ON a USING bm25 (body)");
    for (const std::string& sql : c.sql) run(db, sql);
    EXPECT_TRUE(db.indexes().pending().empty());
    if (c.field) expect_bm25_current(db, c.field);
    // After a drop or rename, the named field must have no index registered.
    if (c.gone) {
      EXPECT_EQ(db.indexes().find<Bm25Kind>()->find(c.gone), nullptr);
    }
  }
}

class Bm25ReopenTest : public test_support::StatementDirTest {};

TEST_F(Bm25ReopenTest, EveryOpenRebuildsTheDeclaredIndex) {
  {
    auto db = open_db();
    ASSERT_TRUE(db);
    put(*db, "a/1", R"({"_collection":"a","body":"quick fox"})");
    run(*db, "CREATE INDEX ON a USING bm25 (body)");
    put(*db, "a/2", R"({"_collection":"a","body":"fox zeta"})");
    put(*db, "b/1", R"({"_collection":"b","body":"zeta"})");
    db->remove("a/1");  // scores as a fresh build's already
    EXPECT_EQ(db->indexes().find<Bm25Kind>()->find("body")->scores("fox"),
              fresh_build(*db, "body").scores("fox"));
  }
  auto db = open_db();
  ASSERT_TRUE(db);
  expect_bm25_current(*db, "body");
  // Two documents remain after a/1 is removed, a/2 and b/1; b/1 is counted even though it sits in
  // table b.
  EXPECT_EQ(db->indexes().find<Bm25Kind>()->find("body")->n_docs(), 2u);
}

}  // namespace
}  // namespace tolvane
