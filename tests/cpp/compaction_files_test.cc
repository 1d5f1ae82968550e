// The file protocol of a compaction over the file layer: temporaries, the
// new log, the commit, the install and the repair that brings a directory
// back to one image whatever step failed or where the disk stopped, and
// that never renames a temporary over a live file unless the committed
// snapshot names its bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "engine/compaction_files.h"
#include "engine/snapshot.h"
#include "storage/wal.h"
#include "support/fault_env.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;

const std::string kBinaryHeader("TVWB\x01\x00\x00\x00", 8);
const std::string kJsonHeader("TVWJ\x01\x00\x00\x00", 8);
constexpr uint32_t kGeneration = 0x5eed1234;
// The new log's header, as create_new_log writes it.
const std::string kNewLogHeader("TVWB\x34\x12\xed\x5e", 8);

// The image before the compaction (with a leftover "wal.old" of an older
// version) and the one it writes.
const Files kOld = {{"snapshot.json", "old snapshot"}, {"payloads.bin", "old payloads"},
                    {"wal.log", kBinaryHeader + "old frames"},
                    {"nodes.bin", "old nodes"},     {"vectors_emb.bin", "old emb"},
                    {"gin.bin", "old gin"},         {"edge_meta.bin", "edge meta"},
                    {"wal.old", "older log"}};
const Files kNewImage = {{"payloads.bin", "new payloads"}, {"vectors_emb.bin", "new emb"},
                         {"vectors_a%2Fb.bin", "new a/b"}, {"nodes.bin", "new nodes"},
                         {"adj_fwd.bin", "new fwd"},       {"collections.bin", "new collections"},
                         {"gin.bin", "new gin"},           {"search.bin", "new search"}};

// The snapshot the compaction writes: it records every file of kNewImage
// (the payload file by blocks) and the log it folds, kOld's.
std::string new_snapshot(const std::string& folded_log = kOld.at("wal.log"),
                         bool with_checks = true) {
  Snapshot s;
  if (with_checks) {
    ImageChecks c;
    for (const auto& [n, b] : kNewImage) {
      if (n == "payloads.bin") {
        BlockCrcBuilder blocks;
        blocks.add(b);
        c.payload = blocks.finish();
      } else {
        c.set(n, check_of(b));
      }
    }
    c.log = LogCheck{folded_log.size(), check_of(folded_log).crc32c, kGeneration};
    s.checks = c;
  }
  return snapshot_file_bytes(*write_snapshot_body(s));
}

Files new_directory() {
  Files f = kNewImage;
  f["snapshot.json"] = new_snapshot();
  f["wal.log"] = kNewLogHeader;
  f["edge_meta.bin"] = "edge meta";
  return f;
}

class CompactionFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/compaction_files_XXXXXX";
    dir_ = mkdtemp(tmpl);
    env_ = std::make_shared<FaultEnv>();
    env_->record = true;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  void put_all(const Files& files) {
    for (const auto& [n, b] : files) put(n, b);
  }
  // The directory's files; a log loses the zero bytes reserved after its
  // frames (a writer that could not give them back leaves them).
  Files files() const {
    Files out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string bytes = ss.str();
      const std::string name = e.path().filename().string();
      if (name == "wal.log" || name == "wal.log.tmp")
        while (bytes.size() > 8 && bytes.back() == '\0') bytes.pop_back();
      out[name] = bytes;
    }
    return out;
  }
  // One file's bytes, exactly.
  std::string read_bytes(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [n, _] : files()) out.push_back(n);
    return out;
  }

  // What compact() does to the files, stopping at the first failure: the
  // repair, the mark, the temporaries, the new log, the commit, the
  // install. Sets `renamed` when the commit's rename happened.
  Status run_protocol(bool& renamed, std::unique_ptr<WalWriter>& log) {
    renamed = false;
    auto rep = repair(*env_, dir_);
    if (!rep.ok()) return rep.error();
    auto before_commit = [&]() -> Status {
      TV_TRY(begin_compaction(*env_, dir_));
      for (const auto& [n, b] : kNewImage) TV_TRY(write_synced_file(*env_, temp_path(dir_, n), b));
      TV_TRY(write_synced_file(*env_, temp_path(dir_, kSnapshotFileName), new_snapshot()));
      TV_TRY(env_->sync_dir(dir_));
      auto w = create_new_log(env_, dir_, true, kGeneration);
      if (!w.ok()) return w.error();
      log = std::move(*w);
      return {};
    };
    if (auto st = before_commit(); !st.ok()) {
      log.reset();
      (void)cleanup_uncommitted(*env_, dir_);
      return st;
    }
    CommitOutcome c = commit(*env_, dir_);
    renamed = c.renamed;
    if (!c.renamed) {
      log.reset();
      (void)cleanup_uncommitted(*env_, dir_);
      return c.status;
    }
    if (!c.dir_synced) return c.status;
    return install(*env_, dir_, targets());
  }

  static std::vector<std::string> targets() {
    std::vector<std::string> t;
    for (const auto& [n, _] : kNewImage) t.push_back(n);
    t.emplace_back("wal.log");
    return t;
  }

  // The directory after a commit whose install did not start: the new
  // snapshot, the old files, every temporary.
  void stage_committed() {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    put_all(kOld);
    put("snapshot.json", new_snapshot());
    for (const auto& [n, b] : kNewImage) put(temp_name(n), b);
    put("wal.log.tmp", kNewLogHeader);
  }

  std::string dir_;
  std::shared_ptr<FaultEnv> env_;
};

size_t index_of(const std::vector<FaultEnv::Op>& ops, const FaultEnv::Op& op, size_t from = 0) {
  for (size_t i = from; i < ops.size(); ++i)
    if (ops[i] == op) return i;
  return ops.size();
}

size_t last_index_of(const std::vector<FaultEnv::Op>& ops, const FaultEnv::Op& op) {
  for (size_t i = ops.size(); i-- > 0;)
    if (ops[i] == op) return i;
  return ops.size();
}

// Whether a directory sync lies strictly between two positions.
bool dir_synced_between(const std::vector<FaultEnv::Op>& ops, size_t a, size_t b) {
  for (size_t i = a + 1; i < b && i < ops.size(); ++i)
    if (ops[i].kind == "sync_dir") return true;
  return false;
}

}  // namespace

TEST(CompactionNames, TemporariesOfTheImage) {
  struct Case {
    const char* name;
    bool image_temp;
  };
  const Case cases[] = {
      {"payloads.bin.tmp", true},   {"vectors_emb.bin.tmp", true},  {"vectors_a%2Fb.bin.tmp", true},
      {"nodes.bin.tmp", true},      {"adj_fwd.bin.tmp", true},      {"adj_rev.bin.tmp", true},
      {"idx.bin.tmp", true},        {"slugs.bin.tmp", true},        {"dict.bin.tmp", true},
      {"spatial.bin.tmp", true},    {"edgemeta.bin.tmp", true},     {"collections.bin.tmp", true},
      {"gin.bin.tmp", true},        {"search.bin.tmp", true},       {"snapshot.json.tmp", false},
      {"wal.log.tmp", false},       {"payloads.bin", false},        {"vectors_.bin.tmp", false},
      {"vectors_emb.tmp", false},   {"edge_meta.bin.tmp", false},   {"other.bin.tmp", false},
      {"gin.bin.tmp.tmp", false},   {".tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_image_temp(c.name), c.image_temp) << c.name;
  EXPECT_EQ(temp_name("gin.bin"), "gin.bin.tmp");
  EXPECT_EQ(temp_path("/d", "wal.log"), "/d/wal.log.tmp");
}

TEST_F(CompactionFilesTest, RepairInEachState) {
  struct Case {
    const char* what;
    Files extra;  // beside the old image
    RepairState state;
    std::vector<std::string> ignored;
    Files after;  // what the directory holds then
  };
  auto with = [](Files f, const Files& more) {
    for (const auto& [n, b] : more) f[n] = b;
    return f;
  };
  const std::vector<Case> cases = {
      {"nothing pending", {{"foo.tmp", "not ours"}}, RepairState::kClean, {},
       with(kOld, {{"foo.tmp", "not ours"}})},
      // Left where they are: no compaction is pending.
      {"stray image temporaries", {{"adj_fwd.bin.tmp", "legacy"}, {"search.bin.tmp", "x"}},
       RepairState::kClean, {"adj_fwd.bin.tmp", "search.bin.tmp"},
       with(kOld, {{"adj_fwd.bin.tmp", "legacy"}, {"search.bin.tmp", "x"}})},
      {"lone snapshot.json.tmp", {{"snapshot.json.tmp", "half"}}, RepairState::kUncommitted, {},
       kOld},
      {"uncommitted with its new log",
       {{"snapshot.json.tmp", "new"}, {"wal.log.tmp", kNewLogHeader}, {"payloads.bin.tmp", "new"},
        {"nodes.bin.tmp", "new"}, {"vectors_emb.bin.tmp", "new"}, {"gin.bin.tmp", "new"}},
       RepairState::kUncommitted, {}, kOld},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    put_all(kOld);
    put_all(c.extra);
    auto r = repair(*env_, dir_);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->state, c.state);
    EXPECT_EQ(r->ignored, c.ignored);
    EXPECT_EQ(files(), c.after);
  }

  // Committed: the snapshot is new, the install did not finish. Every
  // temporary it records is installed, the log last.
  Files finished = new_directory();
  stage_committed();
  env_->ops.clear();
  auto r = repair(*env_, dir_);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->state, RepairState::kCommitted);
  EXPECT_EQ(r->ignored, std::vector<std::string>{});
  EXPECT_EQ(files(), finished);
  // The log last, then the directory sync, then the old log's removal.
  const auto& ops = env_->ops;
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(ops[ops.size() - 3], (FaultEnv::Op{"rename", path("wal.log.tmp"), path("wal.log")}));
  EXPECT_EQ(ops[ops.size() - 2].kind, "sync_dir");
  EXPECT_EQ(ops[ops.size() - 1], (FaultEnv::Op{"remove", path("wal.old"), ""}));

  // Part of the install done before the stop: the rest follows. Zero bytes
  // the folded log's writer had reserved are no difference.
  stage_committed();
  put("wal.log", kOld.at("wal.log") + std::string(4096, '\0'));
  for (const char* n : {"payloads.bin", "vectors_emb.bin"}) fs::rename(path(temp_name(n)), path(n));
  r = repair(*env_, dir_);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->state, RepairState::kCommitted);
  EXPECT_EQ(files(), finished);

  // A temporary whose bytes are not the recorded ones stays where it is,
  // beside its untouched target; the rest is installed.
  stage_committed();
  put("nodes.bin.tmp", "new nodes, but changed");
  r = repair(*env_, dir_);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->ignored, std::vector<std::string>{"nodes.bin.tmp"});
  Files partly = finished;
  partly["nodes.bin"] = kOld.at("nodes.bin");
  partly["nodes.bin.tmp"] = "new nodes, but changed";
  EXPECT_EQ(files(), partly);

  // Committed, the folded log still in place, but "wal.log.tmp" is not the
  // log the compaction started: refused, nothing changed.
  stage_committed();
  put("wal.log.tmp", kBinaryHeader);
  const Files before = files();
  r = repair(*env_, dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("is not the log that compaction started"), std::string::npos)
      << r.error().text;
  EXPECT_EQ(files(), before);
}

// Temporaries that no pending compaction wrote (any text, a log header, a
// FIFO, an empty file), with and without a stray "payloads.bin.tmp", beside
// a compacted directory: no live file changes, every temporary stays and is
// reported (or, beside an older image, a header as its version's new logs
// had refuses the open).
TEST_F(CompactionFilesTest, StrayTemporariesNeverReplaceLiveFiles) {
  struct Log {
    const char* what;
    std::string bytes;  // "fifo": a FIFO
  };
  const Log logs[] = {{"text", "any text at all"}, {"header only", kBinaryHeader},
                      {"new log's header", kNewLogHeader}, {"fifo", "fifo"}, {"empty", ""}};
  // The directories a finished compaction leaves: the log it started, with
  // and without frames, and an older image without checksums.
  Files compacted = new_directory();
  Files written = compacted;
  written["wal.log"] = kNewLogHeader + "frames written since";
  Files older = compacted;
  older["snapshot.json"] = new_snapshot(kOld.at("wal.log"), false);
  older["wal.log"] = kOld.at("wal.log");
  // A compacted directory whose folded log was a bare header, beside a
  // stray of that header: the log is the new one, not the folded one.
  Files twice = compacted;
  twice["snapshot.json"] = new_snapshot(kBinaryHeader);
  const std::pair<const char*, Files> dirs[] = {
      {"compacted", compacted}, {"written since", written}, {"older image", older},
      {"compacted twice", twice}};
  for (const auto& [dir_what, live] : dirs) {
    for (const Log& log : logs) {
      for (bool stray_payload : {false, true}) {
        SCOPED_TRACE(std::string(dir_what) + ", wal.log.tmp " + log.what +
                     (stray_payload ? ", payloads.bin.tmp" : ""));
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        put_all(live);
        if (std::string(log.what) == "fifo") {
          ASSERT_EQ(::mkfifo(path("wal.log.tmp").c_str(), 0600), 0);
        } else {
          put("wal.log.tmp", log.bytes);
        }
        if (stray_payload) put("payloads.bin.tmp", "stray payloads");
        auto r = repair(*env_, dir_);
        if (std::string(dir_what) == "older image" && log.bytes == kBinaryHeader) {
          // The new log of an older version's compaction starts so: that
          // version would install it, and this one cannot tell it from a
          // stray. Refused, saying how to go on either way.
          ASSERT_FALSE(r.ok());
          EXPECT_NE(r.error().text.find("finish its install"), std::string::npos)
              << r.error().text;
          EXPECT_NE(r.error().text.find("otherwise remove " + path("wal.log.tmp")),
                    std::string::npos)
              << r.error().text;
        } else {
          ASSERT_TRUE(r.ok()) << r.error().text;
          EXPECT_EQ(r->state, RepairState::kClean);
          std::vector<std::string> ignored = {"wal.log.tmp"};
          if (stray_payload) ignored.insert(ignored.begin(), "payloads.bin.tmp");
          EXPECT_EQ(r->ignored, ignored);
          EXPECT_EQ(r->not_files, log.bytes == "fifo" ? std::vector<std::string>{"wal.log.tmp"}
                                                      : std::vector<std::string>{});
        }
        Files now;
        for (const auto& [n, b] : live) now[n] = read_bytes(n);
        EXPECT_EQ(now, live);
        EXPECT_TRUE(fs::exists(fs::symlink_status(path("wal.log.tmp"))));
        EXPECT_EQ(fs::exists(path("payloads.bin.tmp")), stray_payload);
      }
    }
  }
}

TEST_F(CompactionFilesTest, UncommittedRepairRemovesTheNewLogDurablyFirst) {
  put_all(kOld);
  put("payloads.bin.tmp", "new");
  put("snapshot.json.tmp", "new");
  put("wal.log.tmp", kBinaryHeader);
  auto r = repair(*env_, dir_);
  ASSERT_TRUE(r.ok());
  const auto& ops = env_->ops;
  const size_t log = index_of(ops, {"remove", path("wal.log.tmp"), ""});
  const size_t snap = index_of(ops, {"remove", path("snapshot.json.tmp"), ""});
  const size_t pay = index_of(ops, {"remove", path("payloads.bin.tmp"), ""});
  ASSERT_LT(snap, ops.size());
  ASSERT_LT(pay, ops.size());
  EXPECT_EQ(log, 0u);
  EXPECT_EQ(ops[1].kind, "sync_dir");
  EXPECT_GT(snap, 1u);
  EXPECT_GT(pay, 1u);
}

TEST_F(CompactionFilesTest, RepairThatCannotFinishFails) {
  // Committed, and a rename of the install fails: the error comes back and
  // the next repair finishes.
  stage_committed();
  env_->fail_rename_at = env_->renames + 2;
  auto r = repair(*env_, dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "renaming " + path("vectors_a%2Fb.bin.tmp") + " to " +
                                path("vectors_a%2Fb.bin") + ": Input/output error");
  EXPECT_EQ(files().at("payloads.bin"), "new payloads");
  EXPECT_EQ(files().at("wal.log"), kOld.at("wal.log"));
  r = repair(*env_, dir_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->state, RepairState::kCommitted);
  EXPECT_EQ(files(), new_directory());

  // Not committed, and the new log cannot be removed: the snapshot's
  // temporary stays, so the directory still reads as not committed.
  fs::remove_all(dir_);
  fs::create_directory(dir_);
  put_all(kOld);
  put("snapshot.json.tmp", "new");
  put("wal.log.tmp", kBinaryHeader);
  put("nodes.bin.tmp", "new");
  env_->fail_remove_at = env_->removes + 1;
  r = repair(*env_, dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(fs::exists(path("snapshot.json.tmp")));
  EXPECT_TRUE(fs::exists(path("wal.log.tmp")));
  r = repair(*env_, dir_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->state, RepairState::kUncommitted);
  EXPECT_EQ(files(), kOld);

  // A directory that cannot be listed.
  r = repair(*env_, dir_ + "/missing");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "listing " + dir_ + "/missing: No such file or directory");
}

TEST_F(CompactionFilesTest, InstallOrderAndStopAtFirstFailure) {
  const std::vector<std::string> order = {
      "payloads.bin", "vectors_a%2Fb.bin", "vectors_emb.bin", "nodes.bin", "adj_fwd.bin",
      "collections.bin", "gin.bin", "search.bin", "wal.log"};
  auto stage = [&] {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    put_all(kOld);
    for (const auto& [n, b] : kNewImage) put(temp_name(n), b);
    put("wal.log.tmp", kNewLogHeader);
    put("idx.bin.tmp", "not this compaction's");
  };
  // Given in any order, installed in install order.
  std::vector<std::string> given = targets();
  std::reverse(given.begin(), given.end());
  stage();
  std::vector<std::string> installed;
  auto st = install(*env_, dir_, given, [&](std::string_view n) -> Status {
    installed.emplace_back(n);
    return {};
  });
  ASSERT_TRUE(st.ok()) << st.error().text;
  EXPECT_EQ(installed, order);
  Files expect = new_directory();
  expect["snapshot.json"] = "old snapshot";
  expect["idx.bin.tmp"] = "not this compaction's";  // not named: left alone
  EXPECT_EQ(files(), expect);

  for (size_t k = 1; k <= order.size(); ++k) {
    SCOPED_TRACE(k);
    stage();
    installed.clear();
    env_->fail_rename_at = env_->renames + k;
    st = install(*env_, dir_, given, [&](std::string_view n) -> Status {
      installed.emplace_back(n);
      return {};
    });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(installed, std::vector<std::string>(order.begin(), order.begin() + long(k - 1)));
    // What was not installed is still waiting under its temporary name.
    for (size_t i = k - 1; i < order.size(); ++i) EXPECT_TRUE(fs::exists(path(temp_name(order[i]))));
    EXPECT_TRUE(fs::exists(path("wal.old")));
  }
  env_->fail_rename_at = 0;

  // A callback's error stops the install too.
  stage();
  installed.clear();
  st = install(*env_, dir_, given, [&](std::string_view n) -> Status {
    installed.emplace_back(n);
    if (n == "nodes.bin") return Error::io("reopening nodes.bin failed");
    return {};
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "reopening nodes.bin failed");
  EXPECT_EQ(installed.back(), "nodes.bin");
  EXPECT_TRUE(fs::exists(path("adj_fwd.bin.tmp")));

  // The directory sync after the renames.
  stage();
  env_->fail_sync_dir_at = env_->dir_syncs + 1;
  st = install(*env_, dir_, given);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "syncing directory " + dir_ + ": Input/output error");
  EXPECT_TRUE(fs::exists(path("wal.old")));
}

TEST_F(CompactionFilesTest, ProtocolOrderOnDisk) {
  put_all(kOld);
  bool renamed = false;
  std::unique_ptr<WalWriter> log;
  auto st = run_protocol(renamed, log);
  ASSERT_TRUE(st.ok()) << st.error().text;
  EXPECT_TRUE(renamed);
  // The writer took the new log with it and keeps appending there.
  ASSERT_TRUE(log->append(wal::Put{"n/1", "{}"}).ok());
  ASSERT_TRUE(log->sync().ok());
  log.reset();
  Files now = files();
  EXPECT_EQ(now.at("wal.log").substr(0, 8), kNewLogHeader);
  EXPECT_GT(now.at("wal.log").size(), 8u);
  now["wal.log"] = kNewLogHeader;
  EXPECT_EQ(now, new_directory());

  const auto& ops = env_->ops;
  // The mark comes first and is durable before any other temporary exists.
  const size_t marked = index_of(ops, {"create", path("snapshot.json.tmp"), ""});
  EXPECT_EQ(marked, 0u);
  for (const auto& [n, _] : kNewImage) {
    const size_t created = index_of(ops, {"create", path(temp_name(n)), ""});
    EXPECT_TRUE(dir_synced_between(ops, marked, created)) << n;
  }
  // Every replaced file was synced under its temporary name before its rename
  // (the log's writer keeps its first name, so its later syncs come after).
  size_t renames = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].kind != "rename") continue;
    ++renames;
    EXPECT_LT(index_of(ops, {"sync", ops[i].path, ""}), i) << ops[i].path;
  }
  EXPECT_EQ(renames, kNewImage.size() + 2);
  const size_t snap_synced = last_index_of(ops, {"sync", path("snapshot.json.tmp"), ""});
  const size_t log_created = index_of(ops, {"create", path("wal.log.tmp"), ""});
  const size_t log_synced = index_of(ops, {"sync", path("wal.log.tmp"), ""}, log_created);
  const size_t committed = index_of(ops, {"rename", path("snapshot.json.tmp"), path("snapshot.json")});
  const size_t first_install = index_of(ops, {"rename", path("payloads.bin.tmp"), path("payloads.bin")});
  const size_t log_installed = index_of(ops, {"rename", path("wal.log.tmp"), path("wal.log")});
  ASSERT_LT(log_installed, ops.size());
  // Every temporary of the image is synced before the new log exists.
  for (const auto& [n, _] : kNewImage)
    EXPECT_LT(last_index_of(ops, {"sync", path(temp_name(n)), ""}), log_created) << n;
  EXPECT_LT(snap_synced, log_created);
  EXPECT_TRUE(dir_synced_between(ops, snap_synced, log_created));
  EXPECT_LT(log_synced, committed);
  EXPECT_TRUE(dir_synced_between(ops, log_synced, committed));
  EXPECT_TRUE(dir_synced_between(ops, committed, first_install));
  EXPECT_LT(committed, first_install);
  // The log is installed last, then the directory is synced and wal.old goes.
  for (size_t i = log_installed + 1; i < ops.size(); ++i) EXPECT_NE(ops[i].kind, "rename");
  EXPECT_TRUE(dir_synced_between(ops, log_installed, index_of(ops, {"remove", path("wal.old"), ""})));
}

TEST_F(CompactionFilesTest, NewLogIsCreatedAfresh) {
  for (bool binary : {true, false}) {
    put("wal.log.tmp", std::string(100, 'x'));  // a stale file of that name
    auto w = create_new_log(env_, dir_, binary, kGeneration);
    ASSERT_TRUE(w.ok()) << w.error().text;
    EXPECT_EQ((*w)->binary(), binary);
    w->reset();
    EXPECT_EQ(files().at("wal.log.tmp"), (binary ? "TVWB" : "TVWJ") + kNewLogHeader.substr(4));
    EXPECT_EQ(log_header_word(*env_, path("wal.log.tmp")), kGeneration);
  }
  env_->ops.clear();
  fs::remove(path("wal.log.tmp"));
  auto w = create_new_log(env_, dir_, true, kGeneration);
  ASSERT_TRUE(w.ok());
  // Created, synced, then the directory synced.
  EXPECT_EQ(env_->ops.front(), (FaultEnv::Op{"create", path("wal.log.tmp"), ""}));
  EXPECT_EQ(env_->ops.back(), (FaultEnv::Op{"sync_dir", dir_, ""}));
  EXPECT_LT(index_of(env_->ops, {"sync", path("wal.log.tmp"), ""}), env_->ops.size() - 1);
}

TEST_F(CompactionFilesTest, CommitOutcomes) {
  put_all(kOld);
  put("snapshot.json.tmp", "new snapshot");
  env_->fail_rename_at = env_->renames + 1;
  CommitOutcome c = commit(*env_, dir_);
  EXPECT_FALSE(c.renamed);
  EXPECT_FALSE(c.committed());
  ASSERT_FALSE(c.status.ok());
  EXPECT_EQ(files().at("snapshot.json"), "old snapshot");

  env_->fail_sync_dir_at = env_->dir_syncs + 1;
  c = commit(*env_, dir_);
  EXPECT_TRUE(c.renamed);
  EXPECT_TRUE(c.committed());
  EXPECT_FALSE(c.dir_synced);
  ASSERT_FALSE(c.status.ok());
  EXPECT_EQ(c.status.error().text, "syncing directory " + dir_ + ": Input/output error");
  EXPECT_EQ(files().at("snapshot.json"), "new snapshot");

  put("snapshot.json.tmp", "newer snapshot");
  c = commit(*env_, dir_);
  EXPECT_TRUE(c.renamed && c.dir_synced && c.status.ok());
}

TEST_F(CompactionFilesTest, CleanupBeforeTheCommit) {
  put_all(kOld);
  for (const auto& [n, b] : kNewImage) put(temp_name(n), b);
  put("snapshot.json.tmp", "new");
  put("wal.log.tmp", kBinaryHeader);
  // The new log cannot be removed: nothing else goes.
  env_->fail_remove_at = env_->removes + 1;
  ASSERT_FALSE(cleanup_uncommitted(*env_, dir_).ok());
  EXPECT_TRUE(fs::exists(path("snapshot.json.tmp")));
  EXPECT_TRUE(fs::exists(path("payloads.bin.tmp")));
  // Another removal fails: the rest still go, the error comes back.
  env_->fail_remove_at = env_->removes + 3;
  ASSERT_FALSE(cleanup_uncommitted(*env_, dir_).ok());
  EXPECT_FALSE(fs::exists(path("wal.log.tmp")));
  EXPECT_FALSE(fs::exists(path("snapshot.json.tmp")));
  ASSERT_TRUE(cleanup_uncommitted(*env_, dir_).ok());
  EXPECT_EQ(files(), kOld);

  // A directory that reads as committed is left to the repair.
  put("payloads.bin.tmp", "new");
  put("wal.log.tmp", kBinaryHeader);
  auto st = cleanup_uncommitted(*env_, dir_);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(fs::exists(path("wal.log.tmp")));
  EXPECT_TRUE(fs::exists(path("payloads.bin.tmp")));
}

// For every N until the protocol succeeds: the N-th operation of one kind
// fails (or, in crash mode, the disk stops at the N-th change). The caller
// cleans up what it can; then a repair with the plain file layer (the next
// open) leaves exactly the old image or exactly the new one, the new one
// whenever the commit's rename happened.
TEST_F(CompactionFilesTest, EveryFailureLeavesOneImage) {
  Files old_dir = kOld;
  old_dir.erase("wal.old");  // nothing reads it; a failed removal may leave it
  Files new_dir = new_directory();
  const char* kinds[] = {"write", "sync", "rename", "sync_dir", "remove", "crash"};
  auto plain = make_posix_env();
  for (const char* kind : kinds) {
    size_t failures = 0, committed_failures = 0;
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(kind) + " " + std::to_string(n));
      ASSERT_LT(n, 1000u);
      fs::remove_all(dir_);
      fs::create_directory(dir_);
      put_all(kOld);
      put("adj_fwd.bin.tmp", "legacy leftover");
      env_ = std::make_shared<FaultEnv>();
      const std::string k = kind;
      (k == "write" ? env_->fail_write_at
       : k == "sync" ? env_->fail_sync_at
       : k == "rename" ? env_->fail_rename_at
       : k == "sync_dir" ? env_->fail_sync_dir_at
       : k == "remove" ? env_->fail_remove_at
                       : env_->crash_at) = n;
      bool renamed = false;
      std::unique_ptr<WalWriter> log;
      Status st = run_protocol(renamed, log);
      log.reset();
      auto r = repair(*plain, dir_);
      ASSERT_TRUE(r.ok()) << r.error().text;
      Files now = files();
      now.erase("wal.old");
      // The stray is left by a repair, and removed once a compaction marks
      // itself under way.
      if (auto it = now.find("adj_fwd.bin.tmp"); it != now.end()) {
        EXPECT_EQ(it->second, "legacy leftover");
        now.erase(it);
      }
      if (st.ok()) {
        EXPECT_EQ(now, new_dir);
        EXPECT_FALSE(fs::exists(path("wal.old")));
        break;
      }
      ++failures;
      committed_failures += renamed;
      if (renamed) EXPECT_EQ(now, new_dir);
      else EXPECT_TRUE(now == old_dir || now == new_dir);
      // The directory serves a second compaction.
      env_ = std::make_shared<FaultEnv>();
      put_all({{"payloads.bin", "again"}});
      ASSERT_TRUE(run_protocol(renamed, log).ok());
    }
    // The sweep met failures before and (but for writes, syncs and removals,
    // which all happen before the commit or at its very end) after the commit.
    EXPECT_GT(failures, 0u) << kind;
    if (std::string(kind) == "rename" || std::string(kind) == "crash") {
      EXPECT_GT(committed_failures, 1u) << kind;
    }
  }
}
