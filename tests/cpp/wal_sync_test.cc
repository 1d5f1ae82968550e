// SET WAL_SYNC, counted through the file layer: which writes fdatasync the
// log under each mode, what close syncs, that the setting outlives a failed
// COMMIT, and that a log the open creates is durable with its directory entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failure_text.h"
#include "statement_fixture.h"
#include "core_access.h"

using namespace tolvane;
using test_support::run;

namespace {

class WalSyncTest : public test_support::StatementDirTest {};

// The fdatasyncs of the log under each mode: per single write (puts, edges,
// removals, single-row INSERT, fast UPDATE, DDL) only under full; once per
// batched statement (multi-row INSERT, edge INSERT, DELETE, ...) and per
// COMMIT under full and barrier; never under os. Closing syncs what the mode left unsynced. Everything acknowledged is
// there after a reopen.
TEST_F(WalSyncTest, SyncsPerWriteBatchAndCloseUnderEachMode) {
  struct Mode {
    const char* name;
    uint64_t per_single_write;  // syncs of one single write
    uint64_t per_batch;         // syncs of one COMMIT or batched statement
  };
  const Mode modes[] = {{"full", 1, 1}, {"barrier", 0, 1}, {"os", 0, 0}};
  const int puts = 20;
  const char* const singles[] = {
      "INSERT INTO t (_key, n) VALUES ('one', 1)",
      "UPDATE t SET n = 2 WHERE _key = 'one'",
      "CREATE TABLE s (name TEXT)",
  };
  const char* const batched[] = {
      "INSERT INTO t (_key, n) VALUES ('m1', 1), ('m2', 2)",
      "INSERT ('t/one')-[:k]->('t/p0')",
      "DELETE FROM t WHERE _key = 'p18'",
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    std::filesystem::remove_all(dir_);
    auto db = open_db();
    EXPECT_EQ(run(*db, std::string("SET WAL_SYNC = ") + mode.name), 0u);

    uint64_t syncs = env_->syncs;
    for (int i = 0; i < puts; ++i) {
      ASSERT_TRUE(db->put("t/p" + std::to_string(i), R"({"_collection":"t","n":0})").ok());
    }
    ASSERT_TRUE(db->link("t/p0", "t/p1", "k").ok());
    db->remove("t/p19");
    EXPECT_EQ(env_->syncs - syncs, mode.per_single_write * (puts + 2));
    for (const char* sql : singles) {
      SCOPED_TRACE(sql);
      syncs = env_->syncs;
      run(*db, sql);
      EXPECT_EQ(env_->syncs - syncs, mode.per_single_write);
    }

    for (const char* sql : batched) {
      SCOPED_TRACE(sql);
      syncs = env_->syncs;
      run(*db, sql);
      EXPECT_EQ(env_->syncs - syncs, mode.per_batch);
    }
    syncs = env_->syncs;
    run(*db, "BEGIN");
    run(*db, "INSERT INTO t (_key, n) VALUES ('c1', 1)");
    run(*db, "UPDATE t SET n = 5 WHERE _key = 'c1'");
    run(*db, "DELETE FROM t WHERE _key = 'm2'");
    EXPECT_EQ(run(*db, "COMMIT"), 3u);
    EXPECT_EQ(env_->syncs - syncs, mode.per_batch);

    // Single writes after the last barrier: close makes them durable.
    ASSERT_TRUE(db->put("t/last", R"({"_collection":"t","n":9})").ok());
    syncs = env_->syncs;
    db.reset();
    EXPECT_EQ(env_->syncs - syncs, mode.per_single_write == 0 ? 1u : 0u);

    db = open_db();
    EXPECT_EQ(db->node_count(), size_t(puts - 2 + 4));
    for (const char* slug : {"t/p0", "t/p17", "t/one", "t/m1", "t/c1", "t/last"}) {
      EXPECT_TRUE(db->contains(slug)) << slug;
    }
    EXPECT_FALSE(db->contains("t/m2"));
    EXPECT_FALSE(db->contains("t/p18"));
    EXPECT_EQ(db->edge_store().edge_count(), 2u);
    db.reset();
  }
}

// The setting lasts as long as the database object: a COMMIT that fails
// with a storage failure brings memory back from the directory and keeps
// it (and the log mode).
TEST_F(WalSyncTest, SettingsOutliveAFailedCommit) {
  auto db = open_db();
  run(*db, "SET WAL_SYNC = os");
  run(*db, "SET WAL_MODE = logical");
  ASSERT_TRUE(db->put("t/a", R"({"_collection":"t","n":1})").ok());
  run(*db, "BEGIN");
  run(*db, "INSERT INTO t (_key, n) VALUES ('b', 2)");
  run(*db, "UPDATE t SET n = 3 WHERE _key = 'a'");
  env_->fail_write_at = env_->writes + 2;
  EXPECT_NE(failure_text([&] { (void)exec::execute(*db, "COMMIT"); }), "");
  EXPECT_FALSE(db->contains("t/b"));
  EXPECT_EQ(CoreDBTestAccess::wal_sync_setting(*db), WalSyncMode::Os);
  EXPECT_TRUE(CoreDBTestAccess::wal_logical_mode(*db));
  const uint64_t syncs = env_->syncs;
  ASSERT_TRUE(db->put("t/c", R"({"_collection":"t","n":4})").ok());
  EXPECT_EQ(env_->syncs, syncs);
}

// A log the open creates is synced, and so is the directory that names it,
// before the open returns; opening an existing log creates and syncs
// neither.
TEST_F(WalSyncTest, CreatedLogIsDurableWithItsName) {
  env_->match = "";
  env_->record = true;
  auto db = open_db();
  const std::string log = dir_ + "/wal.log";
  auto at = [&](const std::string& kind, const std::string& path) {
    for (size_t i = 0; i < env_->ops.size(); ++i) {
      if (env_->ops[i].kind == kind && env_->ops[i].path == path) return int(i);
    }
    return -1;
  };
  const int created = at("create", log);
  const int synced = at("sync", log);
  const int dir_synced = at("sync_dir", dir_);
  ASSERT_GE(created, 0);
  EXPECT_GT(synced, created);
  EXPECT_GT(dir_synced, synced);
  db.reset();
  env_->ops.clear();
  db = open_db();
  EXPECT_EQ(at("create", log), -1);
  EXPECT_EQ(at("sync_dir", dir_), -1);
}

}  // namespace
