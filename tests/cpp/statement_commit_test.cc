// COMMIT of row and edge statements under injected storage failures:
// whatever write or sync fails, the transaction is whole or absent: the
// COMMIT that fails leaves nothing of itself in the log, memory shows
// exactly what a reopen shows, and later writes are never lost; when memory
// cannot be brought back to the log, every later call is refused. Also the
// statement flags after each batched row statement, inside and outside
// COMMIT, on success and on error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/core_db.h"
#include "exec/execute.h"
#include "exec/open_database.h"
#include "failure_text.h"
#include "node_state.h"
#include "storage/file.h"
#include "support/fault_env.h"
#include "core_access.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

Json J(const char* text) { return *Json::parse(text); }

struct Stmt {
  std::string sql;
  std::vector<Json> params;
};

// The transaction: every row statement kind, both UPDATE paths (table g
// declares label GEO, which sends an UPDATE of label the slow way). Each
// statement writes one log append, so that a failing write stops the COMMIT
// exactly between two statements.
std::vector<Stmt> txn_statements() {
  return {
      {"INSERT INTO t (_key, n, inner) VALUES ($1, $2, $3)",
       {Json("a"), Json(1), Json(R"({"name": "inner a"})")}},
      {"INSERT INTO t (_key, n) VALUES ('b', 2), ($1, $2)", {Json("c"), Json(3)}},
      {"UPDATE t SET n = $1, name = $2 WHERE n < $3", {Json(10), Json("x \"name\": y"), Json(3)}},
      {"UPDATE t SET label = $1, m = $2 WHERE _key = 'c'", {Json("by c"), Json(true)}},
      {"DELETE FROM t WHERE _key = $1", {Json("b")}},
      {"INSERT ('t/a')-[:knows {w: $1}]->('t/c')", {Json(1)}},
      {"DELETE ('t/x')-[:knows]->('t/a')", {}},
  };
}

const char* const kSlugs[] = {"t/a", "t/b", "t/c", "t/x", "t/later"};

// The visible state: each document (with or without its time stamps), the
// edges the transaction touches, and the counts.
std::string state(const CoreDB& db, bool stamps) {
  std::string out;
  for (const char* slug : kSlugs) {
    out += slug;
    out += "=";
    auto text = db.get(slug);
    if (!text) {
      out += "-\n";
      continue;
    }
    Json doc = *Json::parse(*text);
    if (!stamps) {
      doc.erase("_created_unix");
      doc.erase("_updated_unix");
    }
    out += doc.dump() + "\n";
  }
  for (auto [from, to] : {std::pair{"t/x", "t/a"}, std::pair{"t/a", "t/c"}}) {
    out += std::string(from) + "->" + to + "=" +
           (CoreDBTestAccess::edge_locate(db, node_id_of(from), node_id_of(to), 0) ? "yes\n" : "no\n");
  }
  out += "nodes=" + std::to_string(db.node_count());
  out += " edges=" + std::to_string(db.edge_store().edge_count());
  return out;
}

// The documents of the padding rows of the large COMMIT, time stamps and all.
std::string full_docs(const CoreDB& db) {
  std::string out;
  for (int i = 0; i < 80; ++i) {
    out += db.get("t/p" + std::to_string(i)).value_or("-");
    out += "\n";
  }
  return out;
}

uint64_t run(CoreDB& db, const Stmt& s) {
  auto r = exec::execute_params(db, s.sql, s.params);
  EXPECT_TRUE(r.ok()) << s.sql << ": " << (r.ok() ? "" : r.error().text);
  return r.ok() ? *r : ~uint64_t{0};
}

uint64_t run(CoreDB& db, const char* sql) { return run(db, Stmt{sql, {}}); }

void base(CoreDB& db) {
  ASSERT_TRUE(db.put("t/x", R"({"_collection":"t","n":0})").ok());
  ASSERT_TRUE(db.link("t/x", "t/a", "knows").ok());
  run(db, "CREATE TABLE g (label GEO)");
}

// The start of the refusal of every call once memory could not be brought
// back to the log after a failed COMMIT.
const char* const kUnusable = "tolvane: ";
const char* const kReopen = "; close the database and open it again";

// The states after the base and after each statement of the transaction,
// time stamps left out, from an in-memory database.
std::vector<std::string> prefix_states() {
  CoreDB db;
  base(db);
  std::vector<std::string> out{state(db, false)};
  for (const Stmt& s : txn_statements()) {
    run(db, s);
    out.push_back(state(db, false));
  }
  return out;
}

class StatementCommitTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/statement_commit_XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::unique_ptr<CoreDB> open_db(const std::string& dir) {
    auto db = exec::open_database(dir, env_);
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().text);
    return db.ok() ? std::move(*db) : nullptr;
  }
  // A fresh directory with the base, the log mode of the test, and the
  // transaction buffered (nothing run yet).
  std::unique_ptr<CoreDB> buffered(const std::string& dir) {
    env_ = std::make_shared<FaultEnv>();
    env_->match = "wal.log";
    auto db = open_db(dir);
    base(*db);
    if (GetParam()) run(*db, "SET WAL_MODE = logical");
    run(*db, "BEGIN");
    for (const Stmt& s : txn_statements()) EXPECT_EQ(run(*db, s), 0u);
    return db;
  }
  struct FailedCommits {
    size_t failures = 0;       // COMMITs that failed
    uint64_t clean_writes = 0;  // writes of the COMMIT that got through, no sync failing
  };
  // Runs COMMIT on a database `prepare(dir)` gives (its transaction
  // buffered) in a fresh directory, with each write of the COMMIT failing
  // once in turn, then each sync, until it gets through. A failed COMMIT
  // leaves memory as `snapshot` saw it before; a COMMIT that gets through is
  // passed to `done` with its count. Either way a reopen shows what memory
  // showed, and a write after it survives the next reopen.
  template <class Prepare, class Snapshot, class Done>
  FailedCommits fail_each_commit_write(const std::string& tag, Prepare prepare,
                                       Snapshot snapshot, Done done) {
    FailedCommits out;
    for (bool sync : {false, true}) {
      for (uint64_t at = 1;; ++at) {
        SCOPED_TRACE(std::string(sync ? "failing sync " : "failing write ") + std::to_string(at));
        if (at >= 64u) {
          ADD_FAILURE() << "the COMMIT never got through";
          return out;
        }
        const std::string dir = root_ + "/" + tag + (sync ? "s" : "w") + std::to_string(at);
        auto db = prepare(dir);
        const std::string untouched = snapshot(*db);
        const uint64_t writes_before = env_->writes;
        (sync ? env_->fail_sync_at : env_->fail_write_at) =
            (sync ? env_->syncs : env_->writes) + at;
        uint64_t count = 0;
        const std::string failure = failure_text([&] {
          auto r = exec::execute(*db, "COMMIT");
          ASSERT_TRUE(r.ok()) << r.error().text;
          count = *r;
        });
        env_->fail_write_at = env_->fail_sync_at = 0;
        expect_flags_clear(*db);
        EXPECT_TRUE(db->check_usable().ok());
        const std::string live = snapshot(*db);
        if (failure.empty()) {
          done(*db, count);
          if (!sync) out.clean_writes = env_->writes - writes_before;
        } else {
          ++out.failures;
          EXPECT_EQ(live, untouched);
        }
        db.reset();
        db = open_db(dir);
        EXPECT_EQ(snapshot(*db), live);
        run(*db, Stmt{"INSERT INTO t (_key, n) VALUES ('later', $1)", {Json(int64_t(at))}});
        const std::string before = snapshot(*db);
        db.reset();
        db = open_db(dir);
        EXPECT_EQ(snapshot(*db), before);
        if (failure.empty()) break;
      }
    }
    return out;
  }
  void expect_flags_clear(const CoreDB& db) {
    EXPECT_FALSE(CoreDBTestAccess::is_batching(db));
    EXPECT_FALSE(CoreDBTestAccess::index_upkeep_deferred(db));
    EXPECT_EQ(CoreDBTestAccess::open_transaction(db), nullptr);
  }
  std::string root_;
  std::shared_ptr<FaultEnv> env_;
};

INSTANTIATE_TEST_SUITE_P(LogMode, StatementCommitTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "logical" : "physical"; });

// Each log write of the COMMIT in turn fails once, then its sync: the
// COMMIT throws, and memory holds exactly what it held before the COMMIT,
// time stamps and all, as does a reopen; a write after the failure survives
// the next reopen. The failures hit the group's start, every statement, the
// group's end and the sync.
TEST_P(StatementCommitTest, StorageFailureMidCommitLeavesNothing) {
  const std::vector<std::string> prefixes = prefix_states();
  const size_t n = txn_statements().size();
  const FailedCommits runs = fail_each_commit_write(
      "", [&](const std::string& dir) { return buffered(dir); },
      [](const CoreDB& db) { return state(db, true); },
      [&](const CoreDB& db, uint64_t count) {
        EXPECT_EQ(state(db, false), prefixes[n]);
        EXPECT_EQ(count, 1u + 2 + 3 + 1 + 1 + 1 + 1);
      });
  EXPECT_EQ(runs.failures, n + 2 + 1);
}

// A COMMIT of many statements, whose log frames and records wait in memory
// and reach the files in a few writes: each write (of the log or of
// "payloads.bin") and the sync in turn fails once; the COMMIT is then absent
// from memory and from every reopen, and a write after it survives.
// Otherwise everything is there, live and after a reopen.
TEST_P(StatementCommitTest, StorageFailureInALargeCommitLeavesNothing) {
  auto many = txn_statements();
  // Padding rows before and after the slow UPDATE, whose batch write comes
  // after held records.
  std::vector<Stmt> padded(many.begin(), many.begin() + 2);
  for (int i = 0; i < 80; ++i) {
    padded.push_back({"INSERT INTO t (_key, n, pad) VALUES ($1, $2, $3)",
                      {Json("p" + std::to_string(i)), Json(i), Json(std::string(i, 'q'))}});
    if (i == 40) padded.insert(padded.end(), many.begin() + 2, many.end());
  }
  uint64_t nodes_before = 0;
  const FailedCommits runs = fail_each_commit_write(
      "large",
      [&](const std::string& dir) {
        env_ = std::make_shared<FaultEnv>();
        auto db = open_db(dir);
        base(*db);
        if (GetParam()) run(*db, "SET WAL_MODE = logical");
        run(*db, "BEGIN");
        for (const Stmt& s : padded) EXPECT_EQ(run(*db, s), 0u);
        nodes_before = db->node_count();
        return db;
      },
      [](const CoreDB& db) { return state(db, true) + full_docs(db); },
      [&](const CoreDB& db, uint64_t count) {
        // The transaction's own count, the padding rows, and the three of
        // them (n 0 to 2) that its first UPDATE also sets.
        EXPECT_EQ(count, (1u + 2 + 3 + 1 + 1 + 1 + 1) + 80 + 3);
        EXPECT_EQ(db.node_count(), nodes_before + 80 + 2);
        EXPECT_EQ(full_docs(db).find("-\n"), std::string::npos);
      });
  // Every write the COMMIT makes failed once, and its sync; they are few.
  EXPECT_EQ(runs.failures, runs.clean_writes + 1);
  EXPECT_GE(runs.clean_writes, 2u);
  EXPECT_LT(runs.clean_writes, padded.size() / 4);
}

// The log keeps failing from some write of the COMMIT on: the group is taken
// out all the same (cutting the log back writes nothing), memory is the state
// before the COMMIT, and the writes refused meanwhile change nothing; once
// the disk works again the database takes writes without being reopened.
TEST_P(StatementCommitTest, LogFailingForGoodMidCommitLeavesNothing) {
  for (uint64_t at : {2, 3, 4, 6}) {
    SCOPED_TRACE("failing from write " + std::to_string(at));
    const std::string dir = root_ + "/" + std::to_string(at);
    auto db = buffered(dir);
    const std::string untouched = state(*db, true);
    env_->fail_write_at = env_->writes + at;
    env_->fail_all_after = true;
    EXPECT_NE(failure_text([&] { (void)exec::execute(*db, "COMMIT"); }), "");
    expect_flags_clear(*db);
    EXPECT_EQ(state(*db, true), untouched);
    EXPECT_NE(failure_text([&] {
                (void)exec::execute(*db, "INSERT INTO t (_key, n) VALUES ('later', 1)");
              }),
              "");
    EXPECT_NE(failure_text([&] { (void)exec::execute(*db, "DELETE FROM t"); }), "");
    EXPECT_EQ(state(*db, true), untouched);
    env_->fail_write_at = 0;
    env_->fail_all_after = false;
    run(*db, "INSERT INTO t (_key, n) VALUES ('later', 1)");
    const std::string before = state(*db, true);
    db.reset();
    db = open_db(dir);
    EXPECT_EQ(state(*db, true), before);
    EXPECT_TRUE(db->contains("t/later"));
  }
}

// A file layer whose opens for reading of "wal.log" fail while `fail_reads`
// is set: the directory cannot be opened again.
class UnreadableLogEnv : public FaultEnv {
 public:
  bool fail_reads = false;

 protected:
  int sys_open(const File* dir, const std::string& path, const std::string& shown, int flags,
               mode_t mode, int& err) override {
    if (fail_reads && shown.ends_with("/wal.log") && (flags & O_ACCMODE) == O_RDONLY) {
      err = EIO;
      return -1;
    }
    return FaultEnv::sys_open(dir, path, shown, flags, mode, err);
  }
};

// When memory cannot be brought back to the log after a failed COMMIT (the
// log cannot be cut back, or the directory cannot be read again), every
// later call is refused with a text that says to reopen, nothing more is
// written, and a reopen shows nothing of the transaction.
TEST_P(StatementCommitTest, UnrestorableCommitRefusesEveryCall) {
  const std::vector<std::string> prefixes = prefix_states();
  for (bool cut_fails : {true, false}) {
    SCOPED_TRACE(cut_fails ? "the cut fails" : "the reopen fails");
    const std::string dir = root_ + (cut_fails ? "/cut" : "/open");
    auto env = std::make_shared<UnreadableLogEnv>();
    env_ = env;
    auto db = open_db(dir);
    base(*db);
    if (GetParam()) run(*db, "SET WAL_MODE = logical");
    run(*db, "BEGIN");
    for (const Stmt& s : txn_statements()) EXPECT_EQ(run(*db, s), 0u);
    if (cut_fails) {
      // The disk stops at the third statement's write: nothing after it
      // reaches the disk, the cut included.
      env->crash_at = env->mutations + 4;
    } else {
      env->match = "wal.log";
      env->fail_write_at = env->writes + 4;
      env->fail_reads = true;
    }
    EXPECT_NE(failure_text([&] { (void)exec::execute(*db, "COMMIT"); }), "");
    const Status usable = db->check_usable();
    ASSERT_FALSE(usable.ok());
    EXPECT_TRUE(usable.error().text.starts_with(kUnusable)) << usable.error().text;
    EXPECT_TRUE(usable.error().text.ends_with(kReopen)) << usable.error().text;
    const std::string refused = failure_text([&] { (void)db->put("t/later", "{}"); });
    EXPECT_EQ(refused, usable.error().text);
    db.reset();
    env_ = std::make_shared<FaultEnv>();
    db = open_db(dir);
    EXPECT_EQ(state(*db, false), prefixes[0]);
    run(*db, "INSERT INTO t (_key, n) VALUES ('later', 1)");
    const std::string before = state(*db, true);
    db.reset();
    db = open_db(dir);
    EXPECT_EQ(state(*db, true), before);
  }
}

// Everything a reopen must bring back of the nodes in `slugs`: documents
// with their time stamps, the vectors of emb and emb2, and the outgoing
// edges with their types and metadata.
std::string full_state(const CoreDB& db, const std::vector<std::string>& slugs) {
  std::string out;
  for (const std::string& slug : slugs) out += node_state(db, slug);
  out += "nodes=" + std::to_string(db.node_count()) +
         " edges=" + std::to_string(db.edge_store().edge_count());
  return out;
}

// A statement whose log write fails, alone and inside a COMMIT: memory and
// the log agree (the statement is whole or absent, in memory and after the
// reopen; inside a COMMIT absent), no flag stays set, and the next write
// survives the reopen.
TEST_P(StatementCommitTest, LogWriteFailingMidStatementKeepsMemoryAndLogAgreeing) {
  const std::vector<std::string> slugs = {"t/0", "t/1", "t/2", "t/n", "t/m", "t/later"};
  const std::vector<Stmt> statements = {
      {"DELETE FROM t", {}},
      {"UPDATE t SET label = $1", {Json("x")}},
      {"UPDATE t SET emb = $1, m = 1", {J("[1, 2]")}},
      {"UPDATE t SET n = 7, name = 'seven'", {}},
      {"INSERT INTO t (_key, emb, emb2) VALUES ('n', $1, $2)", {J("[3, 4]"), J("[5]")}},
      {"INSERT INTO t (_key, emb) VALUES ('n', $1), ('m', $2)", {J("[3, 4]"), J("[5, 6]")}},
      {"INSERT ('t/0')-[:a]->('t/1'), ('t/1')-[:b {w: 1}]->('t/2'), ('t/2')-[:c]->('t/n')", {}},
      {"DELETE ('t/0')-[:k]->('t/1'), ('t/1')-[:k]->('t/2')", {}},
  };
  int dir_no = 0;
  for (const Stmt& stmt : statements) {
    for (bool in_commit : {false, true}) {
      int failures = 0;
      for (uint64_t at = 1;; ++at) {
        SCOPED_TRACE(stmt.sql + (in_commit ? " in COMMIT" : "") + ", failing write " +
                     std::to_string(at));
        ASSERT_LT(at, 64u) << "the statement never got through";
        const std::string dir = root_ + "/m" + std::to_string(dir_no++);
        env_ = std::make_shared<FaultEnv>();
        env_->match = "wal.log";
        auto db = open_db(dir);
        run(*db, "CREATE TABLE g (label GEO)");
        for (int i = 0; i < 3; ++i) {
          const std::string slug = "t/" + std::to_string(i);
          ASSERT_TRUE(db->put(slug, R"({"_collection":"t","n":)" + std::to_string(i) + "}").ok());
          ASSERT_TRUE(db->link(slug, "t/" + std::to_string((i + 1) % 3), "k").ok());
        }
        if (GetParam()) run(*db, "SET WAL_MODE = logical");
        const std::string untouched = full_state(*db, slugs);
        if (in_commit) {
          run(*db, "BEGIN");
          EXPECT_EQ(run(*db, stmt), 0u);
        }
        env_->fail_write_at = env_->writes + at;
        const std::string failure = failure_text([&] {
          auto r = in_commit ? exec::execute(*db, "COMMIT")
                             : exec::execute_params(*db, stmt.sql, stmt.params);
          EXPECT_TRUE(r.ok()) << r.error().text;
        });
        env_->fail_write_at = 0;
        expect_flags_clear(*db);
        if (!failure.empty()) {
          EXPECT_EQ(full_state(*db, slugs), untouched);
        }
        run(*db, Stmt{"INSERT INTO t (_key, n) VALUES ('later', 1)", {}});
        const std::string before = full_state(*db, slugs);
        db.reset();
        db = open_db(dir);
        EXPECT_EQ(full_state(*db, slugs), before);
        EXPECT_TRUE(db->contains("t/later"));
        if (failure.empty()) break;
        ++failures;
      }
      EXPECT_GE(failures, 1);
    }
  }
}

// One fdatasync of the log for a whole COMMIT of batched row statements.
TEST_P(StatementCommitTest, CommitSyncsOnce) {
  auto db = buffered(root_ + "/once");
  const uint64_t syncs = env_->syncs;
  EXPECT_EQ(run(*db, "COMMIT"), 1u + 2 + 3 + 1 + 1 + 1 + 1);
  EXPECT_EQ(env_->syncs, syncs + 1);
  expect_flags_clear(*db);
}

// Batched statements (multi-row INSERT, DELETE, slow UPDATE, edge INSERT and
// DELETE) clear only the flags they set: outside a COMMIT both flags are off
// after them, on success and on error; with both flags held (as inside a
// COMMIT) both stay on.
TEST(StatementFlags, BatchedStatementsClearOnlyWhatTheySet) {
  const std::string long_type(70000, 'e');
  const std::vector<std::pair<Stmt, bool>> cases = {
      {{"INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2)", {}}, true},
      {{"INSERT INTO t (n) VALUES (1), (2)", {}}, false},
      {{"INSERT INTO s (_key, name) VALUES ('x', 'ok'), ('y', $1)", {Json(3)}}, false},
      {{"UPDATE t SET emb = $1, n = 5", {J("[1, 2]")}}, true},
      {{"INSERT INTO t (_key, emb) VALUES ('v', $1), ('w', $2)", {J("[1, 2]"), J("[1]")}}, false},
      {{"UPDATE t SET emb = $1", {J("[1, 2, 3]")}}, false},
      {{"UPDATE s SET name = $1, emb = $2", {Json(4), J("[1, 2]")}}, false},
      {{"UPDATE t SET n = 6 WHERE n = 5", {}}, true},
      {{"UPDATE s SET name = 7", {}}, false},
      {{"INSERT ('t/a')-[:k]->('t/b'), ('t/b')-[:k {w: 1}]->('t/a')", {}}, true},
      {{"INSERT ('t/a')-[:k]->('t/b'), ('t/b')-[:" + long_type + "]->('t/a')", {}}, false},
      {{"DELETE ('t/a')-[:k]->('t/b')", {}}, true},
      {{"DELETE FROM t WHERE _key = 'b'", {}}, true},
      {{"INSERT INTO t (_key, n) VALUES ('one', 1)", {}}, true},
  };
  for (bool held : {false, true}) {
    CoreDB db;
    run(db, "CREATE TABLE s (name TEXT)");
    ASSERT_TRUE(db.put("s/s0", R"({"_collection":"s","name":"n"})").ok());
    for (const auto& [stmt, ok] : cases) {
      SCOPED_TRACE(stmt.sql.substr(0, 80) + (held ? " (flags held)" : ""));
      CoreDBTestAccess::set_batching(db, held);
      CoreDBTestAccess::set_defer_index_upkeep(db, held);
      auto r = exec::execute_params(db, stmt.sql, stmt.params);
      EXPECT_EQ(r.ok(), ok) << (r.ok() ? "" : r.error().text);
      EXPECT_EQ(CoreDBTestAccess::is_batching(db), held);
      EXPECT_EQ(CoreDBTestAccess::index_upkeep_deferred(db), held);
    }
    CoreDBTestAccess::set_batching(db, false);
    CoreDBTestAccess::set_defer_index_upkeep(db, false);
    CoreDBTestAccess::flush_deferred_indexes(db);
  }
}

// COMMIT of row statements: both flags off afterwards, on success and when
// a statement stops it.
TEST(StatementFlags, CommitClearsTheFlags) {
  CoreDB db;
  run(db, "CREATE TABLE s (name TEXT)");
  for (const char* stop : {"", "INSERT INTO t (n) VALUES (1)", "UPDATE s SET name = 1",
                           "INSERT INTO s (_key, name) VALUES ('p', 'q'), ('r', 2)"}) {
    SCOPED_TRACE(stop);
    run(db, "BEGIN");
    run(db, "INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2)");
    run(db, "INSERT INTO s (_key, name) VALUES ('x', 'y')");
    run(db, "UPDATE t SET n = 3 WHERE n = 1");
    if (*stop) run(db, stop);
    run(db, "UPDATE t SET emb = [1, 2]");
    run(db, "DELETE FROM t WHERE _key = 'a'");
    run(db, "INSERT ('t/a')-[:k]->('t/b')");
    auto r = exec::execute(db, "COMMIT");
    EXPECT_EQ(r.ok(), !*stop);
    EXPECT_FALSE(CoreDBTestAccess::is_batching(db));
    EXPECT_FALSE(CoreDBTestAccess::index_upkeep_deferred(db));
    EXPECT_EQ(CoreDBTestAccess::open_transaction(db), nullptr);
  }
}

}  // namespace
