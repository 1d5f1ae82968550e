// Statement execution: the batched-statement frame and its flags, the
// transaction buffer, the log entries of COMMIT and of the table DDL, and
// COMMIT under injected log failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "failure_text.h"
#include "statement_fixture.h"
#include "exec/execute.h"
#include "storage/file.h"
#include "storage/wal.h"
#include "core_access.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

using test_support::error_of;
using test_support::run;

bool has_schema(const CoreDB& db, const char* table) {
  return db.catalog().tables().contains(table);
}

TEST(WriteGroup, ClearsOnlyWhatItSet) {
  // (batching before, deferral before, frame defers upkeep)
  struct Case {
    bool batching, deferred, defer;
  };
  for (Case c : {Case{false, false, false}, Case{false, false, true}, Case{true, true, true},
                 Case{true, false, true}, Case{false, true, false}}) {
    SCOPED_TRACE(std::to_string(c.batching) + std::to_string(c.deferred) +
                 std::to_string(c.defer));
    for (bool throws : {false, true}) {
      CoreDB db;
      CoreDBTestAccess::set_batching(db, c.batching);
      CoreDBTestAccess::set_defer_index_upkeep(db, c.deferred);
      try {
        WriteGroup frame(db, WriteGroup::Kind::Statement, c.defer);
        EXPECT_TRUE(CoreDBTestAccess::is_batching(db));
        EXPECT_EQ(CoreDBTestAccess::index_upkeep_deferred(db), c.deferred || c.defer);
        if (throws) throw std::runtime_error("abandoned");
        frame.close();
      } catch (const std::runtime_error&) {
      }
      EXPECT_EQ(CoreDBTestAccess::is_batching(db), c.batching);
      EXPECT_EQ(CoreDBTestAccess::index_upkeep_deferred(db), c.deferred);
    }
  }
}

TEST(Transactions, FlagsAndBufferAfterEveryStatement) {
  CoreDB db;
  auto clear = [&] {
    EXPECT_FALSE(CoreDBTestAccess::is_batching(db));
    EXPECT_FALSE(CoreDBTestAccess::index_upkeep_deferred(db));
  };
  EXPECT_EQ(run(db, "BEGIN"), 0u);
  EXPECT_EQ(run(db, "CREATE TABLE a (x TEXT)"), 0u);
  EXPECT_FALSE(has_schema(db, "a"));  // buffered
  EXPECT_EQ(error_of(db, "BEGIN"),
            "transaction error: BEGIN inside an active transaction (nested BEGIN not supported)");
  EXPECT_NE(db.transaction(), nullptr);
  EXPECT_EQ(run(db, "COMMIT"), 1u);
  clear();
  EXPECT_TRUE(has_schema(db, "a"));
  EXPECT_EQ(db.transaction(), nullptr);

  // A failing statement inside COMMIT: the flags are cleared all the same.
  run(db, "BEGIN");
  run(db, "CREATE TABLE b (x TEXT)");
  run(db, "DROP TABLE ghost");
  run(db, "CREATE TABLE c (x TEXT)");
  EXPECT_EQ(error_of(db, "COMMIT"), "invalid value: table 'ghost' does not exist");
  clear();
  EXPECT_EQ(db.transaction(), nullptr);
  EXPECT_TRUE(has_schema(db, "b"));
  EXPECT_FALSE(has_schema(db, "c"));

  // Statements outside a transaction leave the flags as they find them.
  EXPECT_EQ(run(db, "DROP TABLE b"), 0u);
  EXPECT_EQ(error_of(db, "ALTER TABLE ghost ADD y TEXT"),
            "invalid value: table 'ghost' does not exist");
  clear();
  EXPECT_EQ(run(db, "SET WAL_MODE = logical"), 0u);
  EXPECT_TRUE(CoreDBTestAccess::wal_logical_mode(db));
  EXPECT_EQ(run(db, "SET WAL_SYNC = barrier"), 0u);
  EXPECT_EQ(CoreDBTestAccess::wal_sync_setting(db), WalSyncMode::Barrier);
}

using ExecDirTest = test_support::StatementDirTest;

TEST_F(ExecDirTest, LogEntriesOfEachStatement) {
  {
    auto db = open_db();
    ASSERT_TRUE(db->put("loose/1", R"({"_collection":"loose"})").ok());
    run(*db, "CREATE TABLE a (x TEXT)");
    run(*db, "ALTER TABLE a ADD y TEXT");
    // Refusals log nothing.
    error_of(*db, "ALTER TABLE a ADD y TEXT");
    error_of(*db, "DROP TABLE ghost");
    run(*db, "DROP TABLE IF EXISTS ghost");
    error_of(*db, "DROP INDEX ON a USING btree (x)");
    error_of(*db, "INSERT INTO a (_key, x) VALUES ('k', 5)");
    run(*db, "SET WAL_MODE = logical");
    // The entries above are folded into the image; the log starts empty.
    run(*db, "COMPACT");
    // One fdatasync for the whole COMMIT.
    run(*db, "BEGIN");
    run(*db, "CREATE TABLE b (x TEXT)");
    run(*db, "DROP TABLE loose");
    run(*db, "ALTER TABLE b RENAME COLUMN x TO z");
    const uint64_t syncs = env_->syncs;
    EXPECT_EQ(run(*db, "COMMIT"), 2u);  // 1 + 1 dropped row + 0 rewritten rows
    EXPECT_EQ(env_->syncs, syncs + 1);
    // A COMMIT stopped by a failing statement still closes its group.
    run(*db, "BEGIN");
    run(*db, "CREATE TABLE c (x TEXT)");
    run(*db, "DROP TABLE ghost");
    run(*db, "CREATE TABLE d (x TEXT)");
    EXPECT_NE(error_of(*db, "COMMIT"), "(no error)");
    run(*db, "BEGIN");
    run(*db, "COMMIT");
    run(*db, "DROP TABLE a");
  }
  EXPECT_EQ(test_support::joined(log_kinds()),
            "TxnBegin CreateTable DropTable AlterTable TxnEnd "
            "TxnBegin CreateTable TxnEnd "
            "TxnBegin TxnEnd DropTable");
  auto db = open_db();
  EXPECT_FALSE(has_schema(*db, "a"));
  EXPECT_TRUE(has_schema(*db, "b"));
  EXPECT_TRUE(has_schema(*db, "c"));
  EXPECT_FALSE(has_schema(*db, "d"));
  EXPECT_EQ(db->node_count(), 0u);
}

// A log write failing inside a COMMIT: the failing statement changes
// nothing, the group is closed with the statements before it, and later
// writes are kept.
TEST_F(ExecDirTest, LogWriteFailingMidCommitClosesTheGroup) {
  {
    auto db = open_db();
    run(*db, "BEGIN");
    run(*db, "CREATE TABLE a (x TEXT)");
    run(*db, "CREATE TABLE b (x TEXT)");
    env_->fail_write_at = env_->writes + 2;  // TxnBegin passes, a fails
    EXPECT_NE(failure_text([&] { (void)exec::execute(*db, "COMMIT"); }), "");
    EXPECT_FALSE(CoreDBTestAccess::is_batching(*db));
    EXPECT_FALSE(CoreDBTestAccess::index_upkeep_deferred(*db));
    EXPECT_EQ(db->transaction(), nullptr);
    EXPECT_FALSE(has_schema(*db, "a"));
    EXPECT_FALSE(has_schema(*db, "b"));
    run(*db, "CREATE TABLE later (x TEXT)");
  }
  auto db = open_db();
  EXPECT_FALSE(has_schema(*db, "a"));
  EXPECT_FALSE(has_schema(*db, "b"));
  EXPECT_TRUE(has_schema(*db, "later"));
}

// A storage failure after a statement of the COMMIT ran takes the whole
// group out: the statement before it is gone from memory and the log.
TEST_F(ExecDirTest, LogWriteFailingAfterAStatementTakesTheGroupOut) {
  {
    auto db = open_db();
    run(*db, "BEGIN");
    run(*db, "CREATE TABLE a (x TEXT)");
    run(*db, "CREATE TABLE b (x TEXT)");
    env_->fail_write_at = env_->writes + 3;  // TxnBegin, a, then b fails
    EXPECT_NE(failure_text([&] { (void)exec::execute(*db, "COMMIT"); }), "");
    EXPECT_FALSE(has_schema(*db, "a"));
    EXPECT_FALSE(has_schema(*db, "b"));
    run(*db, "CREATE TABLE later (x TEXT)");
  }
  auto db = open_db();
  EXPECT_FALSE(has_schema(*db, "a"));
  EXPECT_FALSE(has_schema(*db, "b"));
  EXPECT_TRUE(has_schema(*db, "later"));
}

// When the log keeps failing, the group is taken out all the same and the
// writes meanwhile are refused with nothing changed; once the disk works
// again, writes are taken without a reopen and survive one.
TEST_F(ExecDirTest, LogFailingForGoodTakesTheGroupOut) {
  {
    auto db = open_db();
    ASSERT_TRUE(db->put("n/1", "{}").ok());
    run(*db, "BEGIN");
    run(*db, "CREATE TABLE a (x TEXT)");
    run(*db, "CREATE TABLE b (x TEXT)");
    env_->fail_write_at = env_->writes + 3;
    env_->fail_all_after = true;
    EXPECT_NE(failure_text([&] { (void)exec::execute(*db, "COMMIT"); }), "");
    EXPECT_NE(failure_text([&] { (void)exec::execute(*db, "CREATE TABLE c (x TEXT)"); }), "");
    EXPECT_NE(failure_text([&] { (void)db->put("n/2", "{}"); }), "");
    EXPECT_FALSE(db->contains("n/2"));
    EXPECT_FALSE(has_schema(*db, "a"));
    EXPECT_FALSE(has_schema(*db, "c"));
    env_->fail_write_at = 0;
    env_->fail_all_after = false;
    run(*db, "CREATE TABLE c (x TEXT)");
  }
  auto db = open_db();
  EXPECT_FALSE(has_schema(*db, "a"));
  EXPECT_FALSE(has_schema(*db, "b"));
  EXPECT_TRUE(has_schema(*db, "c"));
  EXPECT_TRUE(db->contains("n/1"));
}

}  // namespace
