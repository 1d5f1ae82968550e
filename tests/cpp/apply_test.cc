// CoreDB::apply and WriteGroup: the changes of a group apply in order, each
// seeing the earlier ones, reach the log in that order between the group's
// markers with one sync at its end; a storage failure inside a COMMIT group
// takes the whole group out of the log and memory; automatic compaction
// never runs inside a group.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/write_group.h"
#include "exec/execute.h"
#include "failure_text.h"
#include "storage/file.h"
#include "storage/wal.h"
#include "support/fault_env.h"
#include "core_access.h"
#include "files/database_files.h"
#include "core/describe.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/apply_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    env_ = std::make_shared<FaultEnv>();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::unique_ptr<CoreDB> open_db() {
    auto db = files::open_directory(dir_, env_);
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().text);
    return db.ok() ? std::move(*db) : nullptr;
  }
  // The log's entries as "<tag> <slug>" (the slug for node entries).
  std::vector<std::string> log_entries() {
    auto r = WalReader::open(env_, dir_ + "/wal.log");
    EXPECT_TRUE(r.ok());
    std::vector<std::string> out;
    (void)wal_replay_grouped(*r, [&](WalEntry&& e) {
      std::string line(wal_tag(e));
      if (auto* p = std::get_if<wal::Put>(&e)) line += " " + p->slug;
      if (auto* p = std::get_if<wal::Remove>(&e)) line += " " + p->slug;
      out.push_back(line);
    });
    return out;
  }
  std::string dir_;
  std::shared_ptr<FaultEnv> env_;
};

Json J(const char* text) { return *Json::parse(text); }

}  // namespace

TEST_F(ApplyTest, ChangesOfAGroupApplyInOrderWithOneSync) {
  auto db = open_db();
  const Json one = J(R"({"_collection":"t","n":1})");
  const Json two = J(R"({"_collection":"t","n":2})");
  const std::string one_text = one.dump(), two_text = two.dump();
  const std::string gone[] = {"t/2"};
  const EdgeWrite edge{"t/1", "t/2", "knows", std::nullopt, false};
  const uint64_t syncs = env_->syncs;
  {
    WriteGroup group(*db, WriteGroup::Kind::Commit, true);
    group.begin();
    std::vector<Change> batch;
    batch.push_back(change::Put{"t/1", one_text, &one});
    batch.push_back(change::Put{"t/2", two_text, &two});
    batch.push_back(change::Edges{std::span<const EdgeWrite>(&edge, 1)});
    ASSERT_EQ(*db->apply(batch, &group), 3u);
    // The rewrite needs the node the batch before it wrote.
    const RecordRewrite rewrite{node_id_of("t/1"), R"({"_collection":"t","n":10})"};
    ASSERT_EQ(*db->apply(change::Rewrite{std::span<const RecordRewrite>(&rewrite, 1)}, &group),
              1u);
    ASSERT_EQ(*db->apply(change::Remove{gone}, &group), 1u);
    // Nothing synced inside the group.
    EXPECT_EQ(env_->syncs, syncs);
    EXPECT_EQ(db->edge_store().edge_count(), 0u);  // the removal took the edge with its node
    group.end();
    group.close();
  }
  EXPECT_EQ(env_->syncs - syncs, 1u);
  // In order, as one closed group (the grouped replay drops the markers,
  // and an unclosed group whole).
  EXPECT_EQ(log_entries(),
            (std::vector<std::string>{"put t/1", "put t/2", "link", "put t/1", "remove t/2"}));
  EXPECT_EQ(J(db->get("t/1")->c_str()).get("n")->as_u64(), 10u);
  EXPECT_FALSE(db->contains("t/2"));

  // Outside a group every change syncs on its own (the Full mode).
  const uint64_t before = env_->syncs;
  ASSERT_TRUE(db->put("t/3", "{}").ok());
  ASSERT_TRUE(db->link("t/1", "t/3", "knows").ok());
  EXPECT_EQ(env_->syncs - before, 2u);

  db.reset();
  db = open_db();
  EXPECT_EQ(J(db->get("t/1")->c_str()).get("n")->as_u64(), 10u);
  EXPECT_FALSE(db->contains("t/2"));
  EXPECT_EQ(db->edge_store().edge_count(), 1u);
}

TEST_F(ApplyTest, StorageFailureInsideACommitGroupUndoesTheGroup) {
  for (const char* failing : {"payloads.bin", "wal.log"}) {
    SCOPED_TRACE(failing);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = open_db();
    ASSERT_TRUE(db->put("t/0", R"({"_collection":"t"})").ok());
    const uint64_t log_before = CoreDBTestAccess::wal_writer(*db)->end();
    const std::string text = R"({"_collection":"t"})";
    const Json doc = J(text.c_str());
    const std::string failure = failure_text([&] {
      WriteGroup group(*db, WriteGroup::Kind::Commit, true);
      group.begin();
      ASSERT_TRUE(db->apply(change::Put{"t/1", text, &doc}, &group).ok());
      EXPECT_TRUE(db->contains("t/1"));
      env_->match = failing;
      env_->fail_write_at = env_->writes + 1;
      (void)db->apply(change::Put{"t/2", text, &doc}, &group);
      group.end();
    });
    env_->fail_write_at = 0;
    EXPECT_NE(failure, "");
    // The first change of the group is gone too: the log was cut back to
    // where the group began and memory read back from it.
    EXPECT_TRUE(db->contains("t/0"));
    EXPECT_FALSE(db->contains("t/1"));
    EXPECT_FALSE(db->contains("t/2"));
    EXPECT_EQ(fs::file_size(dir_ + "/wal.log"), log_before);
    EXPECT_FALSE(CoreDBTestAccess::is_batching(*db));
    EXPECT_FALSE(CoreDBTestAccess::index_upkeep_deferred(*db));
    // Usable afterwards, and a reopen agrees.
    ASSERT_TRUE(db->put("t/3", text).ok());
    db.reset();
    db = open_db();
    EXPECT_TRUE(db->contains("t/0"));
    EXPECT_FALSE(db->contains("t/1"));
    EXPECT_TRUE(db->contains("t/3"));
  }
}

TEST_F(ApplyTest, NoAutomaticCompactionInsideAGroup) {
  auto db = open_db();
  CoreDBTestAccess::set_autocompact_wal_bytes(*db, 1024);
  const std::string text = R"({"_collection":"t","pad":")" + std::string(100, 'x') + "\"}";
  const Json doc = J(text.c_str());
  {
    WriteGroup group(*db, WriteGroup::Kind::Statement, true);
    uint64_t end = CoreDBTestAccess::wal_writer(*db)->end();
    // Far beyond the threshold and beyond the 64 writes a lone write counts.
    for (int i = 0; i < 200; ++i) {
      const std::string slug = "t/" + std::to_string(i);
      ASSERT_TRUE(db->apply(change::Put{slug, text, &doc}, &group).ok());
      ASSERT_GT(CoreDBTestAccess::wal_writer(*db)->end(), end);  // never folded inside the group
      end = CoreDBTestAccess::wal_writer(*db)->end();
    }
    EXPECT_FALSE(fs::exists(dir_ + "/snapshot.json"));
    group.close();
  }
  // The group's end compacted: the log starts over.
  EXPECT_TRUE(fs::exists(dir_ + "/snapshot.json"));
  EXPECT_LT(CoreDBTestAccess::wal_writer(*db)->end(), 1024u);
  EXPECT_EQ(db->node_count(), 200u);

  // Lone changes are counted: the 64th write compacts.
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(db->put("u/" + std::to_string(i), text).ok());
  }
  EXPECT_LT(CoreDBTestAccess::wal_writer(*db)->end(), 1024u);
  db.reset();
  db = open_db();
  EXPECT_EQ(db->node_count(), 264u);
}

// A table statement whose stores fail after its entry was logged is taken
// back out of the log, as a node write is: the next open does not apply
// what the caller was told failed.
TEST_F(ApplyTest, FailedAlterTableLeavesNoEntryBehind) {
  auto db = open_db();
  ASSERT_TRUE(exec::execute(*db, "CREATE TABLE t (a TEXT, b INTEGER)").ok());
  ASSERT_TRUE(exec::execute(*db, "INSERT INTO t (_key, a, b) VALUES ('1', 'x', 7)").ok());
  const std::string ddl = *schema_ddl(*db, "t");
  const uint64_t log_before = CoreDBTestAccess::wal_writer(*db)->end();
  env_->match = "payloads.bin";
  env_->fail_write_at = env_->writes + 1;
  EXPECT_EQ(failure_text([&] { (void)exec::execute(*db, "ALTER TABLE t DROP COLUMN b"); }),
            "tolvane: payload batch write failed: Input/output error");
  env_->fail_write_at = 0;
  EXPECT_EQ(CoreDBTestAccess::wal_writer(*db)->end(), log_before);
  EXPECT_EQ(*schema_ddl(*db, "t"), ddl);
  db.reset();
  db = open_db();
  EXPECT_EQ(*schema_ddl(*db, "t"), ddl);
  EXPECT_EQ(J(db->get("t/1")->c_str()).get("b")->as_u64(), 7u);
}
