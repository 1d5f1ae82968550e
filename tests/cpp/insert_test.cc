// INSERT of rows: the log entries and syncs of each form, nothing logged for
// a refusal, the statement flags afterwards, and the vector upkeep of a
// multi-row INSERT (one rebuild per statement, one per COMMIT).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/index_kind.h"
#include "exec/execute.h"
#include "storage/file.h"
#include "storage/wal.h"
#include "util/overload.h"
#include "statement_fixture.h"
#include "core_access.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

using test_support::error_of;
using test_support::run;

class InsertDirTest : public test_support::StatementDirTest {
 protected:
  // The log's entries, in order: kind (and slug/field of row entries).
  std::string log_entries() {
    std::string out;
    for (const WalEntry& e : logged()) {
      if (!out.empty()) out += " ";
      std::visit(Overload{[&](const wal::Put& p) { out += "Put:" + p.slug; },
                          [&](const wal::PutVector& p) {
                            out += "PutVector:" + p.slug + "." + p.field;
                          },
                          [&](const wal::CreateTable&) { out += "CreateTable"; },
                          [&](const wal::TxnBegin&) { out += "TxnBegin"; },
                          [&](const wal::TxnEnd&) { out += "TxnEnd"; },
                          [&](const auto&) { out += "Other"; }},
                 e);
    }
    return out;
  }
};

// (statement, fdatasyncs of the log it costs, its log entries)
struct LoggedCase {
  const char* sql;
  uint64_t syncs;
  const char* entries;
};

TEST_F(InsertDirTest, EachStatementSyncsOnceAndRefusalsLogNothing) {
  const LoggedCase cases[] = {
      {"CREATE TABLE p (name TEXT)", 1, "CreateTable"},
      {"INSERT INTO t (_key, a) VALUES ('a', 1)", 1, "Put:t/a"},
      // A row with vectors: the row, then each vector, with one sync.
      {"INSERT INTO t (_key, v, w) VALUES ('b', [1, 0], [0, 1, 0])", 1,
       "Put:t/b PutVector:t/b.v PutVector:t/b.w"},
      {"INSERT INTO t (_key, v) VALUES ('c', [1, 1]), ('d', 'no vector'), ('e', [0, 1])", 1,
       "Put:t/c Put:t/d Put:t/e PutVector:t/c.v PutVector:t/e.v"},
      // Refusals: nothing logged, nothing synced.
      {"INSERT INTO t (a) VALUES (1)", 0, ""},
      {"INSERT INTO p (_key, name) VALUES ('x', 1)", 0, ""},
      {"INSERT INTO t (_key, v) VALUES ('x', [1, 2, 3])", 0, ""},
      {"INSERT INTO t (_key, v) VALUES ('x', [1, 2]), ('y', [1, 2, 3])", 0, ""},
      {"INSERT INTO p (_key, name) VALUES ('x', 'a'), ('y', 2)", 0, ""},
  };
  std::string all;
  {
    auto db = open_db();
    for (const LoggedCase& c : cases) {
      SCOPED_TRACE(c.sql);
      const uint64_t syncs = env_->syncs;
      auto r = exec::execute(*db, c.sql);
      EXPECT_EQ(r.ok(), c.syncs != 0);
      EXPECT_EQ(env_->syncs - syncs, c.syncs);
      EXPECT_FALSE(CoreDBTestAccess::is_batching(*db));
      EXPECT_FALSE(CoreDBTestAccess::index_upkeep_deferred(*db));
      if (*c.entries) all += (all.empty() ? "" : " ") + std::string(c.entries);
    }
    // Inside a COMMIT: one sync for the whole group.
    run(*db, "BEGIN");
    run(*db, "INSERT INTO t (_key, v) VALUES ('f', [1, 0])");
    run(*db, "INSERT INTO t (_key, v) VALUES ('g', [0, 1]), ('h', [1, 1])");
    const uint64_t syncs = env_->syncs;
    EXPECT_EQ(run(*db, "COMMIT"), 3u);
    EXPECT_EQ(env_->syncs - syncs, 1u);
    all += " TxnBegin Put:t/f PutVector:t/f.v Put:t/g Put:t/h PutVector:t/g.v PutVector:t/h.v "
           "TxnEnd";
  }
  EXPECT_EQ(log_entries(), all);
  auto db = open_db();
  EXPECT_EQ(db->node_count(), 8u);
  const VectorStore* v = db->vector_store("v");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->size(), 6u);  // b c e f g h
  auto e = v->get(node_id_of("t/e"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(std::vector<float>(e->begin(), e->end()), (std::vector<float>{0, 1}));
  ASSERT_NE(db->vector_store("w"), nullptr);
  EXPECT_EQ(db->vector_store("w")->size(), 1u);
}

using test_support::VectorRebuildKind;

TEST(InsertUpkeep, VectorIndexesRebuildOncePerStatement) {
  CoreDB db;
  std::vector<std::string> rebuilds;
  db.indexes().add_kind(std::make_unique<VectorRebuildKind>(&rebuilds));
  using List = std::vector<std::string>;

  // A single row keeps its vector index current at once.
  run(db, "INSERT INTO t (_key, v) VALUES ('a', [1, 0])");
  EXPECT_EQ(rebuilds, List{"vec:v"});
  rebuilds.clear();
  // Many rows: every vector goes through the registry, one rebuild per field.
  run(db, "INSERT INTO t (_key, v, w) VALUES ('b', [1, 0], [1]), ('c', [0, 1], [2]), "
          "('d', [1, 1], [3])");
  std::sort(rebuilds.begin(), rebuilds.end());
  EXPECT_EQ(rebuilds, (List{"vec:v", "vec:w"}));
  EXPECT_EQ(db.vector_store("v")->size(), 4u);
  rebuilds.clear();
  // A refused statement rebuilds nothing.
  EXPECT_NE(error_of(db, "INSERT INTO t (_key, v) VALUES ('e', [1, 0]), ('f', [1])"),
            "(no error)");
  EXPECT_TRUE(rebuilds.empty());
  // Inside a COMMIT: one rebuild at its end.
  run(db, "BEGIN");
  run(db, "INSERT INTO t (_key, v) VALUES ('e', [1, 0]), ('f', [0, 1])");
  run(db, "INSERT INTO t (_key, v) VALUES ('g', [1, 0]), ('h', [0, 1])");
  run(db, "INSERT INTO t (_key, v) VALUES ('i', [1, 0])");
  EXPECT_TRUE(rebuilds.empty());
  EXPECT_EQ(run(db, "COMMIT"), 5u);
  EXPECT_EQ(rebuilds, List{"vec:v"});
  EXPECT_FALSE(CoreDBTestAccess::is_batching(db));
  EXPECT_FALSE(CoreDBTestAccess::index_upkeep_deferred(db));
}

}  // namespace

namespace {

// A COMMIT of many single-row INSERTs gives each table's member list room
// for its new rows up front. A row refused at the COMMIT stops it there: the
// rows before it stay, and the member lists hold exactly them (no list is
// left behind for a table that gained no row).
TEST(InsertCommitRoom, RefusedCommitLeavesOnlyTheRowsApplied) {
  struct Case {
    size_t stored_before;  // rows of p stored before the COMMIT
    size_t refused_at;     // the buffered row refused (a number for a text column)
  };
  const Case cases[] = {{0, 0}, {0, 70}, {3, 0}, {3, 40}};
  constexpr size_t kRows = 100;  // enough for the COMMIT to run its rows as bulk writes
  for (const Case& c : cases) {
    SCOPED_TRACE("stored " + std::to_string(c.stored_before) + ", refused at " +
                 std::to_string(c.refused_at));
    CoreDB db;
    run(db, "CREATE TABLE p (name TEXT)");
    std::vector<uint64_t> expected;
    for (size_t i = 0; i < c.stored_before; ++i) {
      run(db, "INSERT INTO p (_key, name) VALUES ('s" + std::to_string(i) + "', 'a')");
      expected.push_back(node_id_of("p/s" + std::to_string(i)));
    }
    run(db, "BEGIN");
    for (size_t i = 0; i < kRows; ++i) {
      const std::string key = "'k" + std::to_string(i) + "'";
      const std::string name = i == c.refused_at ? "2" : "'n'";
      run(db, "INSERT INTO p (_key, name) VALUES (" + key + ", " + name + ")");
      if (i < c.refused_at) expected.push_back(node_id_of("p/k" + std::to_string(i)));
    }
    EXPECT_NE(error_of(db, "COMMIT"), "(no error)");
    EXPECT_EQ(db.node_count(), expected.size());
    const IdList* members = db.collection_members(node_id_of("p"));
    if (expected.empty()) {
      EXPECT_EQ(members, nullptr);
    } else {
      ASSERT_NE(members, nullptr);
      EXPECT_EQ(members->to_vector(), expected);
    }
    // The table takes rows afterwards as before.
    run(db, "INSERT INTO p (_key, name) VALUES ('after', 'a')");
    expected.push_back(node_id_of("p/after"));
    members = db.collection_members(node_id_of("p"));
    ASSERT_NE(members, nullptr);
    EXPECT_EQ(members->to_vector(), expected);
  }
}

}  // namespace
