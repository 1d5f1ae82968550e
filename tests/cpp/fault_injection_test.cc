// Failures injected through the file layer: short writes are retried, and a
// failing write or sync leaves each store as it was before the call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "failure_text.h"
#include "storage/edge_meta_file.h"
#include "storage/payload_file.h"
#include "storage/vecfile.h"
#include "storage/wal.h"
#include "support/fault_env.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fault_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    env_ = std::make_shared<FaultEnv>();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) { return dir_ + "/" + name; }
  std::vector<std::string> replay_slugs() {
    auto r = WalReader::open(env_, path("wal.log"));
    EXPECT_TRUE(r.ok());
    std::vector<std::string> out;
    auto res = wal_replay_grouped(*r, [&](WalEntry&& e) {
      if (auto* p = std::get_if<wal::Put>(&e)) out.push_back(p->slug);
    });
    EXPECT_FALSE(res.corrupted);
    return out;
  }
  std::string dir_;
  std::shared_ptr<FaultEnv> env_;
};

wal::Put put(std::string slug) { return wal::Put{std::move(slug), std::string(300, 'p')}; }

}  // namespace

TEST_F(FaultTest, ShortWritesAreRetriedEverywhere) {
  env_->max_write_chunk = 7;
  {
    auto w = WalWriter::open_with_format(env_, path("wal.log"), true);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->append(put("s/1")).ok());
    ASSERT_TRUE((*w)->append_batch({put("s/2"), put("s/3")}).ok());
  }
  EXPECT_EQ(replay_slugs(), (std::vector<std::string>{"s/1", "s/2", "s/3"}));

  auto p = FilePayloads::open_file(env_, path("payloads.bin"));
  ASSERT_TRUE(p.ok());
  std::string doc(1000, 'd');
  uint64_t at = (*p)->append(doc);
  EXPECT_EQ(at, 0u);
  EXPECT_EQ((*p)->append_batch("0123456789"), 1000u);
  EXPECT_EQ((*p)->read(0, 1000), doc);
  EXPECT_EQ((*p)->read(1000, 10), "0123456789");

  auto v = VectorFile::open(env_, dir_, "emb");
  ASSERT_TRUE(v.ok());
  (*v)->put(1, std::vector<float>(40, 0.5f));
  (*v)->remap();
  EXPECT_EQ((*v)->get(1)->size(), 40u);
  EXPECT_GT(env_->writes, 100u);  // the caps really split the writes
}

TEST_F(FaultTest, FailedLogWriteLeavesNoFrameBehind) {
  env_->match = "wal.log";
  auto w = WalWriter::open_with_format(env_, path("wal.log"), true);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->append(put("ok/1")).ok());
  uint64_t size = (*w)->end();
  // The next write call fails after a short first chunk reached the file.
  env_->max_write_chunk = 5;
  env_->fail_write_at = env_->writes + 2;
  auto st = (*w)->append(put("lost"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "Input/output error");
  EXPECT_EQ(fs::file_size(path("wal.log")), size);
  env_->max_write_chunk = 0;
  ASSERT_TRUE((*w)->append(put("ok/2")).ok());
  w->reset();
  EXPECT_EQ(replay_slugs(), (std::vector<std::string>{"ok/1", "ok/2"}));
}

TEST_F(FaultTest, FailedLogSyncCanBeRolledBack) {
  env_->match = "wal.log";
  auto w = WalWriter::open_with_format(env_, path("wal.log"), true);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->append(put("ok/1")).ok());
  ASSERT_TRUE((*w)->sync().ok());
  uint64_t mark = (*w)->end();
  env_->fail_sync_at = env_->syncs + 1;
  ASSERT_TRUE((*w)->append(put("unsynced")).ok());
  auto st = (*w)->sync();
  ASSERT_FALSE(st.ok());
  // The frame reached the file before the sync failed ...
  EXPECT_GT((*w)->end(), mark);
  // ... and the caller that reports the failure takes it out again.
  ASSERT_TRUE((*w)->rollback_to(mark).ok());
  EXPECT_EQ(fs::file_size(path("wal.log")), mark);
  ASSERT_TRUE((*w)->append(put("ok/2")).ok());
  ASSERT_TRUE((*w)->sync().ok());
  w->reset();
  EXPECT_EQ(replay_slugs(), (std::vector<std::string>{"ok/1", "ok/2"}));
}

// A failed sync leaves what was not durable when it failed unproven: a
// later sync that succeeds does not prove it, a rollback that keeps any of
// it keeps it unproven, and only a rollback to the last good sync's end (or
// below) takes it away.
TEST_F(FaultTest, FailedLogSyncLeavesUnsyncedBytesUnproven) {
  env_->match = "wal.log";
  auto w = WalWriter::open_with_format(env_, path("wal.log"), true);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->append(put("ok/1")).ok());
  ASSERT_TRUE((*w)->sync().ok());
  const uint64_t synced = (*w)->end();
  ASSERT_TRUE((*w)->append(put("unsynced/1")).ok());
  const uint64_t acknowledged = (*w)->end();
  ASSERT_TRUE((*w)->append(put("unsynced/2")).ok());
  EXPECT_EQ((*w)->unproven_from(), std::nullopt);
  env_->fail_sync_at = env_->syncs + 1;
  ASSERT_FALSE((*w)->sync().ok());
  EXPECT_EQ((*w)->unproven_from(), synced);
  ASSERT_TRUE((*w)->sync().ok());
  EXPECT_EQ((*w)->unproven_from(), synced);
  ASSERT_TRUE((*w)->rollback_to(acknowledged).ok());
  EXPECT_EQ((*w)->unproven_from(), synced);
  ASSERT_TRUE((*w)->rollback_to(synced).ok());
  EXPECT_EQ((*w)->unproven_from(), std::nullopt);
  ASSERT_TRUE((*w)->append(put("ok/2")).ok());
  ASSERT_TRUE((*w)->sync().ok());
  EXPECT_EQ((*w)->unproven_from(), std::nullopt);
  w->reset();
  EXPECT_EQ(replay_slugs(), (std::vector<std::string>{"ok/1", "ok/2"}));
}

TEST_F(FaultTest, FailedStoreWritesKeepTheirStores) {
  auto p = FilePayloads::open_file(env_, path("payloads.bin"));
  ASSERT_TRUE(p.ok());
  (*p)->append("{\"a\":1}");
  env_->fail_write_at = env_->writes + 1;
  EXPECT_EQ(failure_text([&] { (*p)->append("{\"b\":2}"); }),
            "tolvane: payload disk write failed: Input/output error");
  env_->fail_write_at = env_->writes + 1;
  EXPECT_EQ(failure_text([&] { (*p)->append_batch("{}{}"); }),
            "tolvane: payload batch write failed: Input/output error");
  EXPECT_EQ((*p)->end(), 7u);
  EXPECT_EQ((*p)->append("{\"c\":3}"), 7u);

  auto v = VectorFile::open(env_, dir_, "emb");
  ASSERT_TRUE(v.ok());
  (*v)->put(1, std::vector<float>{1, 2});
  env_->fail_write_at = env_->writes + 1;
  EXPECT_EQ(failure_text([&] { (*v)->put(1, std::vector<float>{3, 4}); }),
            "tolvane: vector disk write failed: Input/output error");
  (*v)->remap();
  EXPECT_EQ((*v)->end(), 20u);
  EXPECT_EQ((*(*v)->get(1))[0], 1.0f);

  auto m = EdgeMetaFile::open(env_, dir_);
  ASSERT_TRUE(m.ok());
  env_->fail_write_at = env_->writes + 1;
  EXPECT_EQ(failure_text([&] { (*m)->store(Json("x")); }),
            "tolvane: edge meta disk write failed: Input/output error");
  EXPECT_EQ((*m)->count(), 0u);
  EXPECT_EQ((*m)->store(Json("y")), 0);
}

// ---- renames, directory syncs, removals, the recorded sequence, crash mode

namespace {

// One file made durable and moved into place, then the leftover removed:
// create, write, sync, rename, sync_dir, remove. Stops at the first failure.
Status write_then_rename(Env& env, const std::string& dir, const std::string& bytes) {
  auto f = env.open(dir + "/a.tmp", O_WRONLY | O_CREAT | O_TRUNC);
  if (!f.ok()) return f.error();
  TV_TRY(env.write_at(*f, bytes.data(), bytes.size(), 0));
  TV_TRY(env.sync_all(*f));
  f->close();
  TV_TRY(env.rename(dir + "/a.tmp", dir + "/a"));
  TV_TRY(env.sync_dir(dir));
  return env.remove(dir + "/old");
}

std::string slurp(const std::string& p) {
  auto env = make_posix_env();
  auto f = env->open(p, O_RDONLY);
  if (!f.ok()) return "<missing>";
  std::string out(4096, '\0');
  out.resize(*env->read_at(*f, out.data(), out.size(), 0));
  return out;
}

}  // namespace

TEST_F(FaultTest, RenameDirSyncAndRemovalFailOnTheirTurn) {
  struct Case {
    const char* kind;
    uint64_t FaultEnv::*fail_at;
    std::string error;
    bool renamed;  // whether a.tmp became a before the failure
  };
  const std::vector<Case> cases = {
      {"rename", &FaultEnv::fail_rename_at,
       "renaming " + path("a.tmp") + " to " + path("a") + ": Input/output error", false},
      {"sync_dir", &FaultEnv::fail_sync_dir_at, "syncing directory " + dir_ + ": Input/output error",
       true},
      {"remove", &FaultEnv::fail_remove_at, "removing " + path("old") + ": Input/output error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    fs::remove(path("a"));
    auto env = std::make_shared<FaultEnv>();
    (*env).*c.fail_at = 1;
    std::ofstream(path("old")) << "x";
    auto st = write_then_rename(*env, dir_, "data");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, c.error);
    EXPECT_EQ(fs::exists(path("a")), c.renamed);
    EXPECT_EQ(fs::exists(path("a.tmp")), !c.renamed);
    EXPECT_TRUE(fs::exists(path("old")));
    // Only the first of each kind fails; the counters say how many were seen.
    fs::remove(path("a"));
    ASSERT_TRUE(write_then_rename(*env, dir_, "data").ok());
    EXPECT_EQ(slurp(path("a")), "data");
    EXPECT_EQ(env->renames, 2u);
    EXPECT_EQ(env->dir_syncs, c.renamed ? 2u : 1u);
    EXPECT_EQ(env->removes, std::string(c.kind) == "remove" ? 2u : 1u);
  }
  // `match` picks the paths (a rename by either name); fail_all_after keeps failing.
  auto env = std::make_shared<FaultEnv>();
  env->match = "/a";
  env->fail_remove_at = 1;
  env->fail_rename_at = 1;
  env->fail_all_after = true;
  std::ofstream(path("old")) << "x";
  EXPECT_FALSE(write_then_rename(*env, dir_, "data").ok());
  EXPECT_FALSE(write_then_rename(*env, dir_, "data").ok());
  EXPECT_EQ(env->renames, 2u);
  env->fail_rename_at = 0;
  EXPECT_TRUE(write_then_rename(*env, dir_, "data").ok());  // "old" does not match
  EXPECT_EQ(env->removes, 0u);
}

TEST_F(FaultTest, OperationsAreRecordedInOrder) {
  std::ofstream(path("old")) << "x";
  env_->record = true;
  env_->max_write_chunk = 3;
  ASSERT_TRUE(write_then_rename(*env_, dir_, "12345").ok());
  using Op = FaultEnv::Op;
  const std::vector<Op> expect = {
      {"create", path("a.tmp"), ""}, {"write", path("a.tmp"), ""}, {"write", path("a.tmp"), ""},
      {"sync", path("a.tmp"), ""},   {"rename", path("a.tmp"), path("a")},
      {"sync_dir", dir_, ""},        {"remove", path("old"), ""},
  };
  EXPECT_EQ(env_->ops, expect);
  // Failed operations did not reach the disk and are not recorded.
  env_->ops.clear();
  env_->fail_sync_at = env_->syncs + 1;
  ASSERT_FALSE(write_then_rename(*env_, dir_, "1").ok());
  EXPECT_EQ(env_->ops, (std::vector<Op>{{"create", path("a.tmp"), ""}, {"write", path("a.tmp"), ""}}));
  // Reads and read-only opens are not recorded; truncation and allocation are.
  env_->ops.clear();
  auto f = env_->open(path("a"), O_RDWR);
  ASSERT_TRUE(f.ok());
  char c;
  (void)env_->read_at(*f, &c, 1, 0);
  ASSERT_TRUE(env_->truncate(*f, 1).ok());
  ASSERT_TRUE(env_->allocate(*f, 0, 4096).ok());
  EXPECT_EQ(env_->ops, (std::vector<Op>{{"truncate", path("a"), ""}, {"allocate", path("a"), ""}}));
  // Off by default.
  FaultEnv quiet;
  (void)write_then_rename(quiet, dir_, "x");
  EXPECT_TRUE(quiet.ops.empty());
}

TEST_F(FaultTest, CrashStopsTheDiskForGood) {
  // Each N: the first N-1 changes happen, the N-th and all later ones fail
  // and leave the disk as it was; reads still work.
  for (uint64_t n = 1; n <= 7; ++n) {
    SCOPED_TRACE(n);
    fs::remove(path("a"));
    fs::remove(path("a.tmp"));
    std::ofstream(path("old")) << "x";
    auto env = std::make_shared<FaultEnv>();
    env->record = true;
    env->crash_at = n;
    env->match = "nothing matches this";  // crash mode ignores the match
    const bool done = write_then_rename(*env, dir_, "data").ok();
    EXPECT_EQ(done, n == 7);
    EXPECT_EQ(env->crashed(), n <= 6);
    EXPECT_EQ(env->ops.size(), std::min<uint64_t>(n - 1, 6));
    EXPECT_EQ(fs::exists(path("a.tmp")), n >= 2 && n <= 4);
    EXPECT_EQ(fs::exists(path("a")), n >= 5);
    EXPECT_EQ(fs::exists(path("old")), n <= 6);
    if (n == 3) {
      EXPECT_EQ(slurp(path("a.tmp")), "data");  // written, not synced
    }
    if (!done) {
      // Every later change fails too, whatever its kind.
      const uint64_t before = env->ops.size();
      auto f = env->open(path("b"), O_WRONLY | O_CREAT);
      EXPECT_FALSE(f.ok());
      EXPECT_FALSE(fs::exists(path("b")));
      EXPECT_FALSE(env->rename(path("old"), path("c")).ok());
      EXPECT_FALSE(env->sync_dir(dir_).ok());
      EXPECT_EQ(env->ops.size(), before);
      if (fs::exists(path("old"))) {
        EXPECT_EQ(slurp(path("old")), "x");
      }
    }
  }
}

// ---- through the database: the call fails with the unrecoverable error, and
// memory (and what a reopen shows) is pinned.

#include "core/core_db.h"
#include "core_access.h"
#include "files/database_files.h"

namespace {

class DbFaultTest : public FaultTest {
 protected:
  std::unique_ptr<CoreDB> open_db() {
    auto db = files::open_directory(dir_, env_);
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().text);
    return db.ok() ? std::move(*db) : nullptr;
  }
  // Arms the next matching write or sync to fail (once).
  void fail_next_write(const char* file) {
    env_->match = file;
    env_->fail_write_at = env_->writes + 1;
  }
  void fail_next_sync(const char* file) {
    env_->match = file;
    env_->fail_sync_at = env_->syncs + 1;
  }
};

}  // namespace

TEST_F(DbFaultTest, FailedLogWriteChangesNothing) {
  auto db = open_db();
  ASSERT_TRUE(db->put("n/1", "{\"v\":1}").ok());
  fail_next_write("wal.log");
  EXPECT_EQ(failure_text([&] { (void)db->put("n/2", "{\"v\":2}"); }),
            "tolvane: WAL write failed \xE2\x80\x94 disk error: Input/output error");
  EXPECT_FALSE(db->contains("n/2"));
  fail_next_write("wal.log");
  EXPECT_EQ(failure_text([&] { (void)db->link("n/1", "n/2", "e"); }),
            "tolvane: WAL write failed \xE2\x80\x94 disk error: Input/output error");
  EXPECT_EQ(db->edge_store().edge_count(), 0u);
  fail_next_write("wal.log");
  EXPECT_NE(failure_text([&] { db->remove("n/1"); }), "");
  EXPECT_TRUE(db->contains("n/1"));
  // The database stays usable.
  ASSERT_TRUE(db->put("n/3", "{}").ok());
  db.reset();
  db = open_db();
  EXPECT_TRUE(db->contains("n/1"));
  EXPECT_FALSE(db->contains("n/2"));
  EXPECT_TRUE(db->contains("n/3"));
  EXPECT_EQ(db->edge_store().edge_count(), 0u);
}

TEST_F(DbFaultTest, FailedLogSyncChangesNothingAndTheFrameIsTakenBack) {
  auto db = open_db();
  ASSERT_TRUE(db->put("n/1", "{\"v\":1}").ok());
  uint64_t wal_size = CoreDBTestAccess::wal_writer(*db)->end();
  fail_next_sync("wal.log");
  EXPECT_EQ(failure_text([&] { (void)db->put("n/1", "{\"v\":2}"); }),
            "tolvane: WAL fsync failed \xE2\x80\x94 disk error: Input/output error");
  EXPECT_EQ(Json::parse(*db->get("n/1"))->get("v")->as_u64(), 1u);
  // The frame reached the file before the sync failed; it was taken out again,
  // so a reopen agrees with what the caller was told.
  EXPECT_EQ(fs::file_size(path("wal.log")), wal_size);
  fail_next_sync("wal.log");
  EXPECT_NE(failure_text([&] { (void)CoreDBTestAccess::put_vector(*db, "n/1", "emb", {1, 2}); }), "");
  EXPECT_FALSE(CoreDBTestAccess::vector_stores(*db).contains("emb") && CoreDBTestAccess::vector_stores(*db).at("emb")->size() > 0);
  db.reset();
  db = open_db();
  EXPECT_EQ(Json::parse(*db->get("n/1"))->get("v")->as_u64(), 1u);
  EXPECT_FALSE(CoreDBTestAccess::vector_stores(*db).contains("emb"));
}

TEST_F(DbFaultTest, FailedPayloadWriteAfterTheLogEntry) {
  auto db = open_db();
  ASSERT_TRUE(db->put("n/1", "{\"_collection\":\"c\",\"v\":1}").ok());
  const uint64_t wal_size = CoreDBTestAccess::wal_writer(*db)->end();
  fail_next_write("payloads.bin");
  EXPECT_EQ(failure_text([&] { (void)db->put("n/1", "{\"_collection\":\"d\",\"v\":2}"); }),
            "tolvane: payload disk write failed: Input/output error");
  // Memory is as before the call: record, collection membership and all.
  EXPECT_EQ(Json::parse(*db->get("n/1"))->get("v")->as_u64(), 1u);
  EXPECT_EQ(db->collection_members(node_id_of("c"))->size(), 1u);
  EXPECT_EQ(db->collection_members(node_id_of("d")), nullptr);
  fail_next_write("payloads.bin");
  std::vector<std::pair<std::string, Json>> rows;
  rows.emplace_back("n/9", Json::object());
  EXPECT_EQ(failure_text([&] { (void)CoreDBTestAccess::put_value_bulk(*db, std::move(rows)); }),
            "tolvane: payload batch write failed: Input/output error");
  EXPECT_FALSE(db->contains("n/9"));
  // The entries were logged (and synced) before the payloads failed; they
  // were taken back, so the log agrees with memory.
  EXPECT_EQ(fs::file_size(path("wal.log")), wal_size);
  // The database stays usable: the next write lands where the failed one would have.
  ASSERT_TRUE(db->put("n/2", "{}").ok());
  db.reset();
  db = open_db();
  EXPECT_EQ(Json::parse(*db->get("n/1"))->get("v")->as_u64(), 1u);
  EXPECT_EQ(db->collection_members(node_id_of("d")), nullptr);
  EXPECT_FALSE(db->contains("n/9"));
  EXPECT_TRUE(db->contains("n/2"));
  EXPECT_EQ(db->node_count(), 2u);
}

TEST_F(DbFaultTest, FailedBulkLogBatchChangesNothing) {
  auto db = open_db();
  fail_next_write("wal.log");
  std::vector<std::pair<std::string, Json>> rows;
  for (int i = 0; i < 3; ++i) rows.emplace_back("b/" + std::to_string(i), Json::object());
  EXPECT_EQ(failure_text([&] { (void)CoreDBTestAccess::put_value_bulk(*db, std::move(rows)); }),
            "tolvane: WAL batch append failed: Input/output error");
  EXPECT_EQ(db->node_count(), 0u);
  EXPECT_EQ(fs::file_size(path("wal.log")), 8u);
}

TEST_F(DbFaultTest, FailedVectorAndEdgeMetaWritesAfterTheLogEntry) {
  auto db = open_db();
  ASSERT_TRUE(CoreDBTestAccess::put_vector(*db, "n/1", "emb", {1, 2}).ok());
  const uint64_t wal_size = CoreDBTestAccess::wal_writer(*db)->end();
  fail_next_write("vectors_emb.bin");
  EXPECT_EQ(failure_text([&] { (void)CoreDBTestAccess::put_vector(*db, "n/1", "emb", {3, 4}); }),
            "tolvane: vector disk write failed: Input/output error");
  EXPECT_EQ((*CoreDBTestAccess::vector_stores(*db).at("emb")->get(node_id_of("n/1")))[0], 1.0f);
  fail_next_write("edge_meta.bin");
  EXPECT_EQ(failure_text([&] { (void)db->link_meta("a", "b", "t", "{\"s\":\"x\"}"); }),
            "tolvane: edge meta disk write failed: Input/output error");
  EXPECT_EQ(db->edge_store().edge_count(), 0u);
  // Both entries were taken back out of the log: a reopen agrees.
  EXPECT_EQ(fs::file_size(path("wal.log")), wal_size);
  db.reset();
  db = open_db();
  EXPECT_EQ((*CoreDBTestAccess::vector_stores(*db).at("emb")->get(node_id_of("n/1")))[0], 1.0f);
  EXPECT_EQ(db->edge_store().edge_count(), 0u);
}

// Held appends stay in memory, read back from there (whole, and as the tail
// of a range that starts in the file), reach the file in order when a batch
// comes or the hold ends, and in few writes; a failing write of held
// records throws and leaves the store ending where the file does.
TEST_F(FaultTest, HeldPayloadAppendsReadBackAndLandInOrder) {
  env_->match = "payloads.bin";
  auto opened = FilePayloads::open_file(env_, path("payloads.bin"));
  ASSERT_TRUE(opened.ok());
  FilePayloads& p = **opened;
  std::string expected;
  auto add = [&](const std::string& rec) {
    EXPECT_EQ(p.append(rec), expected.size());
    expected += rec;
  };
  add("{\"first\":0}");
  const uint64_t writes = env_->writes;
  p.hold_appends(true);
  std::vector<std::pair<uint64_t, std::string>> records;
  for (int i = 0; i < 200; ++i) {
    const std::string rec = "{\"i\":" + std::to_string(i) + ",\"pad\":\"" + std::string(i, 'x') + "\"}";
    records.emplace_back(expected.size(), rec);
    add(rec);
  }
  EXPECT_EQ(env_->writes, writes);  // nothing written yet
  EXPECT_EQ(fs::file_size(path("payloads.bin")), 11u);
  for (const auto& [at, rec] : records) {
    EXPECT_EQ(p.read(at, uint32_t(rec.size())), rec);
    EXPECT_EQ(p.view(at, uint32_t(rec.size())), std::optional<std::string_view>(rec));
  }
  EXPECT_EQ(p.read(0, uint32_t(expected.size())), expected);  // file part, then held part
  EXPECT_EQ(p.read(uint64_t(expected.size()) - 2, 5), std::nullopt);  // past the end
  // A batch goes after the held records.
  EXPECT_EQ(p.append_batch("{\"b\":1}{\"b\":2}"), expected.size());
  expected += "{\"b\":1}{\"b\":2}";
  EXPECT_EQ(env_->writes, writes + 2);
  add("{\"last\":true}");
  p.hold_appends(false);
  EXPECT_EQ(env_->writes, writes + 3);
  EXPECT_EQ(p.end(), expected.size());
  std::ifstream in(path("payloads.bin"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected);

  // A failure while writing held records.
  p.hold_appends(true);
  add("{\"lost\":1}");
  env_->fail_write_at = env_->writes + 1;
  EXPECT_EQ(failure_text([&] { p.hold_appends(false); }),
            "tolvane: payload disk write failed: Input/output error");
  expected.resize(expected.size() - 10);
  EXPECT_EQ(p.end(), expected.size());
  EXPECT_EQ(p.append("{\"c\":3}"), expected.size());
}
