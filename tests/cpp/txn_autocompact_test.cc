// Automatic compaction of workloads that only commit transactions or run
// batched statements: with the threshold lowered, the log never holds more
// than the threshold plus one COMMIT (or one statement), and every write
// survives the compactions and a reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "statement_fixture.h"
#include "core_access.h"

using namespace tolvane;
using test_support::run;

namespace {

class TxnAutocompactTest : public test_support::StatementDirTest {};

constexpr uint64_t kThreshold = 16 << 10;
constexpr int kRows = 50;

// Runs `step` `times` times and checks the log's length (what it holds,
// without the space reserved ahead) after each: it never exceeds the
// threshold by more than the largest growth of one step, and compaction
// ran more than once.
void expect_bounded(CoreDB& db, int times, const std::function<void(int)>& step) {
  uint64_t largest_step = 0, longest = 0;
  int compactions = 0;
  for (int c = 0; c < times; ++c) {
    const uint64_t before = *CoreDBTestAccess::log_end(db);
    step(c);
    const uint64_t after = *CoreDBTestAccess::log_end(db);
    if (after > before) {
      largest_step = std::max(largest_step, after - before);
    } else {
      ++compactions;
    }
    longest = std::max(longest, after);
  }
  EXPECT_GT(compactions, 1);
  EXPECT_LE(longest, kThreshold + largest_step);
}

// Each row's `n` after a reopen.
void expect_rows(const std::string& dir, const std::function<int64_t(int)>& n,
                 const std::function<std::unique_ptr<CoreDB>()>& open) {
  auto db = open();
  ASSERT_EQ(db->node_count(), size_t(kRows));
  for (int k = 0; k < kRows; ++k) {
    auto doc = Json::parse(*db->get("t/" + std::to_string(k))).value();
    EXPECT_EQ(doc.get("n")->number(), double(n(k))) << dir << " row " << k;
  }
}

// 200 COMMITs of 20 single-row UPDATEs each over 50 rows.
TEST_F(TxnAutocompactTest, CommittedUpdatesKeepTheLogBounded) {
  auto db = open_db();
  CoreDBTestAccess::set_autocompact_wal_bytes(*db, kThreshold);
  std::string rows = "INSERT INTO t (_key, n) VALUES ";
  for (int k = 0; k < kRows; ++k) rows += (k ? ", ('" : "('") + std::to_string(k) + "', 0)";
  run(*db, rows);
  expect_bounded(*db, 200, [&](int c) {
    run(*db, "BEGIN");
    for (int i = 0; i < 20; ++i) {
      const int v = c * 20 + i;
      auto r = exec::execute_params(*db, "UPDATE t SET n = $1 WHERE _key = $2",
                                    {Json(int64_t(v)), Json(std::to_string(v % kRows))});
      ASSERT_TRUE(r.ok());
    }
    EXPECT_EQ(run(*db, "COMMIT"), 20u);
  });
  db.reset();
  // The last value written to row k: 3950 + k.
  expect_rows(dir_, [](int k) { return int64_t(3950 + k); }, [&] { return open_db(); });
}

// 200 multi-row INSERTs that rewrite every row, outside any transaction.
TEST_F(TxnAutocompactTest, BatchedStatementsKeepTheLogBounded) {
  auto db = open_db();
  CoreDBTestAccess::set_autocompact_wal_bytes(*db, kThreshold);
  expect_bounded(*db, 200, [&](int c) {
    std::string rows = "INSERT INTO t (_key, n) VALUES ";
    for (int k = 0; k < kRows; ++k) {
      rows += (k ? ", ('" : "('") + std::to_string(k) + "', " + std::to_string(c) + ")";
    }
    EXPECT_EQ(run(*db, rows), uint64_t(kRows));
  });
  db.reset();
  expect_rows(dir_, [](int) { return int64_t(199); }, [&] { return open_db(); });
}

}  // namespace
