// Shared by the statement tests: statements run through the executor, and a
// directory database in a fresh temporary directory under a fault-injecting
// file layer that watches the log (its fdatasyncs counted, its writes and
// syncs failed on request), with the log read back entry by entry.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_db.h"
#include "core/index_kind.h"
#include "exec/execute.h"
#include "exec/open_database.h"
#include "storage/file.h"
#include "storage/wal.h"
#include "support/fault_env.h"

namespace tolvane::test_support {

// The count of a statement that must succeed (all ones when it fails).
inline uint64_t run(CoreDB& db, std::string_view sql) {
  auto r = exec::execute(db, sql);
  EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().text);
  return r.ok() ? *r : ~uint64_t{0};
}

// The error text of a statement; "(no error)" when it succeeds.
inline std::string error_of(CoreDB& db, std::string_view sql) {
  auto r = exec::execute(db, sql);
  return r.ok() ? "(no error)" : r.error().text;
}

// The name of a log entry's kind ("Put", "Update", "TxnEnd", ...).
inline std::string entry_kind(const WalEntry& e) {
  static const char* kinds[] = {"Put",       "Remove",      "Link",       "LinkMeta",
                                "Unlink",    "CreateTable", "PutVector",  "CreateIndex",
                                "DropTable", "DropIndex",   "AlterTable", "Update",
                                "TxnBegin",  "TxnEnd",      "Unknown"};
  return kinds[e.index()];
}

// The texts joined with single spaces.
inline std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// A rebuild kind that names "vec:<field>" for every vector written and
// records its rebuilds, so that the rebuilds of a vector index can be
// counted per statement.
class VectorRebuildKind final : public IndexKind {
 public:
  explicit VectorRebuildKind(std::vector<std::string>* rebuilds) : rebuilds_(rebuilds) {}
  IndexMethod method() const override { return IndexMethod::Hnsw; }
  bool rebuild_upkeep() const override { return true; }
  bool needs_old_text(std::string_view) const override { return false; }
  void on_event(const StoredDocs&, const IndexEvent& event,
                std::vector<std::string>& touched) override {
    if (const auto* p = std::get_if<VectorPut>(&event)) {
      touched.push_back("vec:" + std::string(p->field));
    }
  }
  void rebuild(const StoredDocs&, std::string_view index) override {
    rebuilds_->push_back(std::string(index));
  }

 private:
  std::vector<std::string>* rebuilds_;
};

class StatementDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolvane_statement_XXXXXX";
    dir_ = mkdtemp(tmpl);
    env_ = std::make_shared<FaultEnv>();
    env_->match = "wal.log";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Opens the directory (or `path`) through the statement layer (which
  // replays logical UPDATE entries); nullptr, with a failed expectation,
  // when it cannot.
  std::unique_ptr<CoreDB> open_db() { return open_db(dir_); }
  std::unique_ptr<CoreDB> open_db(const std::string& path) {
    auto db = exec::open_database(path, env_);
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().text);
    return db.ok() ? std::move(*db) : nullptr;
  }

  // The log's entries, in order.
  std::vector<WalEntry> logged() {
    auto r = WalReader::open(env_, dir_ + "/wal.log");
    EXPECT_TRUE(r.ok());
    std::vector<WalEntry> out;
    if (r.ok()) r->replay_all([&](WalEntry&& e, uint64_t) { out.push_back(std::move(e)); });
    return out;
  }

  // The kinds of the log's entries, in order.
  std::vector<std::string> log_kinds() {
    std::vector<std::string> out;
    for (const WalEntry& e : logged()) out.push_back(entry_kind(e));
    return out;
  }

  std::string dir_;
  std::shared_ptr<FaultEnv> env_;
};

}  // namespace tolvane::test_support
