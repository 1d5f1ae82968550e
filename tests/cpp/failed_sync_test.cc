// Every write path under a failing log sync or write, in every sync mode:
// a write that throws leaves nothing of itself in memory or in the log (a
// reopen shows what memory shows), and one that gets through is whole in
// both. After a failed sync that leaves acknowledged writes of unknown
// durability (unsynced writes before it, or a take-back whose own sync
// fails), every later write is refused until the database is reopened.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/describe.h"
#include "core_access.h"
#include "exec/execute.h"
#include "exec/open_database.h"
#include "failure_text.h"
#include "node_state.h"
#include "statement_fixture.h"
#include "support/fault_env.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

using Action = std::function<void(CoreDB&)>;

// A statement that must not be refused by a check (a storage failure may
// still throw out of it).
void run(CoreDB& db, const std::string& sql) {
  auto r = exec::execute(db, sql);
  EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().text);
}

Action sql(std::string text) {
  return [text](CoreDB& db) { run(db, text); };
}

const char* const kSlugs[] = {"t/0", "t/1", "t/2", "t/c", "t/n1", "t/n2", "t/new", "t/u",
                              "t/later"};

// Everything of the nodes in kSlugs: documents (with their time stamps
// when `stamps`), vectors, outgoing edges with types and metadata, the
// counts, and the schemas.
std::string state(const CoreDB& db, bool stamps) {
  std::string out;
  for (const char* slug : kSlugs) out += node_state(db, slug, stamps);
  for (const char* table : {"t", "g", "s"}) {
    out += std::string(table) + ": " + schema_ddl(db, table).value_or("-") + "\n";
  }
  out += "nodes=" + std::to_string(db.node_count()) +
         " edges=" + std::to_string(db.edge_store().edge_count());
  return out;
}

// Three rows of t with a ring of edges and a vector, and table g, which
// declares label GEO (an UPDATE of label then takes the row-by-row path).
void base(CoreDB& db) {
  run(db, "CREATE TABLE g (label GEO)");
  for (int i = 0; i < 3; ++i) {
    const std::string slug = "t/" + std::to_string(i);
    ASSERT_TRUE(db.put(slug, R"({"_collection":"t","n":)" + std::to_string(i) + "}").ok());
    ASSERT_TRUE(db.link(slug, "t/" + std::to_string((i + 1) % 3), "k").ok());
  }
  run(db, "UPDATE t SET emb = [1, 2] WHERE _key = '2'");
}

struct WritePath {
  const char* name;
  // Syncs the log once at its end under barrier too (a batched statement
  // or a COMMIT); otherwise only under full.
  bool batched;
  Action action;
  Action prepare = nullptr;  // run before the failure is armed
};

std::vector<WritePath> write_paths() {
  return {
      {"put", false, [](CoreDB& db) { ASSERT_TRUE(db.put("t/new", R"({"_collection":"t","n":5})").ok()); }},
      {"multi-row INSERT", true, sql("INSERT INTO t (_key, n) VALUES ('n1', 7), ('n2', 8)")},
      {"single-row INSERT", false, sql("INSERT INTO t (_key, n) VALUES ('n1', 7)")},
      {"single-row INSERT with vectors", false,
       sql("INSERT INTO t (_key, n, emb, emb2) VALUES ('n1', 7, [3, 4], [5])")},
      {"fast UPDATE", false, sql("UPDATE t SET n = 9, name = 'nine' WHERE n < 2")},
      {"fast UPDATE, logged logically", false, sql("UPDATE t SET n = 9, name = 'nine' WHERE n < 2"),
       sql("SET WAL_MODE = logical")},
      {"slow UPDATE", true, sql("UPDATE t SET label = 'x', n = 4 WHERE n < 2")},
      {"UPDATE setting a vector", true, sql("UPDATE t SET emb = [5, 6], m = 1 WHERE n < 2")},
      {"DELETE", true, sql("DELETE FROM t WHERE n < 2")},
      {"edge INSERT", true, sql("INSERT ('t/0')-[:a]->('t/1'), ('t/1')-[:b {w: 1}]->('t/2')")},
      {"edge DELETE", true, sql("DELETE ('t/0')-[:k]->('t/1'), ('t/1')-[:k]->('t/2')")},
      {"MATCH INSERT", true, sql("MATCH (p:t) WHERE p.n > 0 INSERT (p)-[:m {w: 2}]->(t/0)")},
      {"CREATE TABLE", false, sql("CREATE TABLE s (name TEXT)")},
      {"ALTER TABLE", false, sql("ALTER TABLE g ADD COLUMN c TEXT")},
      {"DROP TABLE", false, sql("DROP TABLE g")},
      {"COMMIT", true, sql("COMMIT"),
       [](CoreDB& db) {
         run(db, "BEGIN");
         run(db, "INSERT INTO t (_key, n) VALUES ('c', 3)");
         run(db, "UPDATE t SET n = 4 WHERE _key = '0'");
         run(db, "INSERT INTO t (_key, n) VALUES ('n1', 1), ('n2', 2)");
         run(db, "INSERT ('t/c')-[:k]->('t/0')");
         run(db, "DELETE FROM t WHERE _key = '1'");
       }},
  };
}

const char* const kModes[] = {"full", "barrier", "os"};

// Each case opens fresh directories below dir_.
class FailedSyncTest : public test_support::StatementDirTest {
 protected:
  // A fresh directory with the base, synced, then the sync mode set.
  std::unique_ptr<CoreDB> fresh(const std::string& dir, const char* mode) {
    env_ = std::make_shared<FaultEnv>();
    auto db = open_db(dir);
    base(*db);
    run(*db, std::string("SET WAL_SYNC = ") + mode);
    return db;
  }
  void disarm() {
    env_->fail_write_at = env_->fail_sync_at = 0;
    env_->fail_all_after = false;
  }
  // What an open of the directory as it stands shows (of a copy: the
  // database keeps it locked).
  std::string reopened_state(const std::string& dir) {
    const std::string copy = dir + "_copy";
    fs::remove_all(copy);
    fs::copy(dir, copy);
    std::string out = "(no open)";
    {
      auto db = exec::open_database(copy, std::make_shared<FaultEnv>());
      EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().text);
      if (db.ok()) out = state(**db, true);
    }
    fs::remove_all(copy);
    return out;
  }
  // The database takes a write again, and keeps it over a reopen.
  void expect_later_write_survives(std::unique_ptr<CoreDB>& db, const std::string& dir) {
    run(*db, "INSERT INTO t (_key, n) VALUES ('later', 1)");
    const std::string before = state(*db, true);
    db.reset();
    db = open_db(dir);
    EXPECT_EQ(state(*db, true), before);
    EXPECT_TRUE(db->contains("t/later"));
  }

  int dirs_ = 0;
};

class WritePathTest : public FailedSyncTest, public ::testing::WithParamInterface<WritePath> {};

// Each write path in each sync mode, with each write of the call failing
// once in turn, then each sync, until the call gets through. A call that
// throws leaves memory exactly as it was (time stamps and all), an open of
// the directory shows the same, and the call tried again does what it does
// once; one that gets through is whole, live and after a reopen. Either way
// the database keeps taking writes. The syncs that fail are the ones the
// mode makes: every path syncs once under full, batched statements and
// COMMIT once under barrier, nothing under os.
TEST_P(WritePathTest, LeavesNothingOrEverything) {
  const WritePath& path = GetParam();
  // What the call does, from a database in memory.
  CoreDB oracle;
  base(oracle);
  if (path.prepare) path.prepare(oracle);
  path.action(oracle);
  const std::string done = state(oracle, false);
  for (const char* mode : kModes) {
    for (bool sync : {false, true}) {
      int failures = 0;
      for (uint64_t at = 1;; ++at) {
        SCOPED_TRACE(std::string(mode) + ", failing " + (sync ? "sync " : "write ") +
                     std::to_string(at));
        ASSERT_LT(at, 32u) << "the call never got through";
        const std::string dir = dir_ + "/" + std::to_string(dirs_++);
        auto db = fresh(dir, mode);
        if (path.prepare) path.prepare(*db);
        const std::string untouched = state(*db, true);
        (sync ? env_->fail_sync_at : env_->fail_write_at) = (sync ? env_->syncs : env_->writes) + at;
        const std::string failure = failure_text([&] { path.action(*db); });
        disarm();
        EXPECT_TRUE(db->check_usable().ok());
        EXPECT_FALSE(CoreDBTestAccess::is_batching(*db));
        if (failure.empty()) {
          EXPECT_EQ(state(*db, false), done);
        } else {
          ++failures;
          EXPECT_EQ(state(*db, true), untouched) << failure;
        }
        EXPECT_EQ(reopened_state(dir), state(*db, true));
        if (!failure.empty()) {
          // Tried again, the call does what it does once.
          if (path.prepare) path.prepare(*db);
          EXPECT_EQ(failure_text([&] { path.action(*db); }), "");
          EXPECT_EQ(state(*db, false), done);
          EXPECT_EQ(reopened_state(dir), state(*db, true));
        }
        expect_later_write_survives(db, dir);
        if (failure.empty()) break;
      }
      SCOPED_TRACE(mode);
      if (sync) {
        const bool syncs = std::string(mode) == "full" || (std::string(mode) == "barrier" && path.batched);
        EXPECT_EQ(failures, syncs ? 1 : 0);
      } else {
        EXPECT_GE(failures, 1);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FailedSync, WritePathTest, ::testing::ValuesIn(write_paths()),
                         [](const ::testing::TestParamInfo<WritePath>& info) {
                           // Words joined by underscores.
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) {
                               name += *c;
                             } else if (!name.empty() && name.back() != '_') {
                               name += '_';
                             }
                           }
                           return name;
                         });

// After a failed sync the kernel may have dropped what it could not write
// back: when writes acknowledged before were not yet synced, or the sync
// that takes the failed write back out of the log fails too, the database
// cannot tell what the disk holds. The call throws and leaves nothing of
// itself, in memory or in the log as the process reads it; every later
// write is refused with one text, even once the disk works again, and
// changes nothing, while reads still answer; a reopen shows what memory
// showed and takes writes again. A failed write (not a sync) is taken back
// and the database goes on.
TEST_F(FailedSyncTest, UnprovenLogRefusesWritesUntilReopen) {
  struct Case {
    const char* name;
    const char* mode;
    bool unsynced_before;  // a put acknowledged, not synced, before the call
    Action action;
    std::function<void(FaultEnv&)> arm;
    const char* refusal;  // the text every later write throws; none: writes go on
  };
  auto fail_sync = [](bool for_good) {
    return [for_good](FaultEnv& env) {
      env.fail_sync_at = env.syncs + 1;
      env.fail_all_after = for_good;
    };
  };
  const Action rows = sql("INSERT INTO t (_key, n) VALUES ('n1', 7), ('n2', 8)");
  const Action commit = [](CoreDB& db) {
    run(db, "BEGIN");
    run(db, "INSERT INTO t (_key, n) VALUES ('c', 3)");
    run(db, "INSERT ('t/c')-[:k]->('t/0')");
    run(db, "COMMIT");
  };
  const Action put = [](CoreDB& db) {
    ASSERT_TRUE(db.put("t/new", R"({"_collection":"t","n":5})").ok());
  };
  const char* const lost =
      "tolvane: a sync of the log failed after writes that had not been synced yet, so they "
      "may not be on disk; close the database and open it again";
  const char* const unsynced_cut =
      "tolvane: the log could not be synced after a failed write was taken back out of it "
      "(Input/output error); close the database and open it again";
  const Case cases[] = {
      {"a batched statement after unsynced writes", "barrier", true, rows, fail_sync(false), lost},
      {"an edge INSERT after unsynced writes", "barrier", true,
       sql("INSERT ('t/0')-[:a]->('t/1')"), fail_sync(false), lost},
      {"a COMMIT after unsynced writes", "barrier", true, commit, fail_sync(false), lost},
      {"a put whose take-back does not sync", "full", false, put, fail_sync(true), unsynced_cut},
      {"a batched statement whose take-back does not sync", "full", false, rows,
       fail_sync(true), unsynced_cut},
      {"a put whose payload fails and whose take-back does not sync", "os", true, put,
       [](FaultEnv& env) {
         // The put's log append, then its record.
         env.fail_write_at = env.writes + 2;
         env.fail_sync_at = env.syncs + 1;
       },
       unsynced_cut},
      {"a batched statement whose log write fails after unsynced writes", "barrier", true, rows,
       [](FaultEnv& env) { env.fail_write_at = env.writes + 1; }, nullptr},
      {"a put whose payload fails after unsynced writes", "os", true, put,
       [](FaultEnv& env) { env.fail_write_at = env.writes + 2; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " under " + c.mode);
    const std::string dir = dir_ + "/" + std::to_string(dirs_++);
    auto db = fresh(dir, c.mode);
    if (c.unsynced_before) {
      ASSERT_TRUE(db->put("t/u", R"({"_collection":"t","n":6})").ok());
      ASSERT_TRUE(CoreDBTestAccess::wal_writer(*db)->unsynced());
    }
    const std::string untouched = state(*db, true);
    c.arm(*env_);
    EXPECT_NE(failure_text([&] { c.action(*db); }), "");
    disarm();
    EXPECT_EQ(state(*db, true), untouched);
    EXPECT_EQ(reopened_state(dir), untouched);
    // Reads answer.
    EXPECT_TRUE(db->check_usable().ok());
    EXPECT_EQ(db->contains("t/u"), c.unsynced_before);
    const std::vector<Action> writes = {
        put,
        sql("INSERT INTO t (_key, n) VALUES ('later', 1)"),
        sql("INSERT INTO t (_key, n) VALUES ('n1', 7), ('n2', 8)"),
        sql("UPDATE t SET n = 9 WHERE n < 2"),
        sql("DELETE FROM t WHERE n < 2"),
        sql("INSERT ('t/0')-[:a]->('t/1')"),
        sql("CREATE TABLE s (name TEXT)"),
        commit,
        [](CoreDB& db) { db.remove("t/0"); },
        [](CoreDB& db) { (void)db.link("t/0", "t/2", "z"); },
    };
    if (c.refusal) {
      for (const Action& w : writes) EXPECT_EQ(failure_text([&] { w(*db); }), c.refusal);
      EXPECT_EQ(state(*db, true), untouched);
      EXPECT_FALSE(CoreDBTestAccess::is_batching(*db));
      db.reset();
      db = open_db(dir);
      EXPECT_EQ(state(*db, true), untouched);
    }
    expect_later_write_survives(db, dir);
  }
}

}  // namespace
