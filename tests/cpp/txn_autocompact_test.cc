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
#include "files/database_files.h"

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

namespace {

// Puts `rows` documents of about `bytes` bytes each into collection `g`.
void fill(CoreDB& db, int from, int to, size_t bytes) {
  const std::string pad(bytes, 'x');
  for (int i = from; i < to; ++i) {
    const std::string key = std::to_string(i);
    ASSERT_TRUE(db.put("g/" + key, "{\"_collection\":\"g\",\"pad\":\"" + pad + key + "\"}").ok());
  }
}

// Rewrites 50 documents of about `bytes` bytes, in turn, until an automatic
// compaction folds the log (the log shrinks) or `limit` puts were made;
// returns the log's length just before that compaction (0: none ran).
uint64_t put_until_compacted(CoreDB& db, int limit, size_t bytes) {
  const std::string pad(bytes, 'y');
  for (int i = 0; i < limit; ++i) {
    const uint64_t before = *CoreDBTestAccess::log_end(db);
    const std::string key = std::to_string(i % 50);
    EXPECT_TRUE(db.put("h/" + key, "{\"_collection\":\"h\",\"pad\":\"" + pad + "\"}").ok());
    if (*CoreDBTestAccess::log_end(db) < before) return before;
  }
  return 0;
}

// The bytes of the directory's files but the log and the lock.
uint64_t image_size(const std::string& dir) {
  uint64_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != "wal.log" && name != "db.lock") total += e.file_size();
  }
  return total;
}

// With the image rule on, the log grows to the size of the image before it
// is folded (a larger image after proportionally more log), whether a
// compaction wrote the image or the open found it; with it off, the floor
// alone decides.
TEST_F(TxnAutocompactTest, ThresholdFollowsTheImageSize) {
  constexpr uint64_t kFloor = 4096;
  constexpr size_t kDoc = 200;
  constexpr uint64_t kSlack = 64 * (kDoc + 100);  // the 64 puts between checks
  for (const bool reopen : {false, true}) {
    SCOPED_TRACE(reopen ? "image found by the open" : "image written by a compaction");
    std::filesystem::remove_all(dir_);
    auto db = open_db();
    std::vector<uint64_t> points;
    int rows = 0;
    for (const int more : {500, 1500}) {
      fill(*db, rows, rows + more, kDoc);
      rows += more;
      ASSERT_TRUE(files::compact(*db).ok());
      if (reopen) {
        db.reset();
        db = open_db();
      }
      const uint64_t image = image_size(dir_);
      ASSERT_GT(image, uint64_t(rows) * kDoc);
      CoreDBTestAccess::set_autocompact_wal_bytes(*db, kFloor, true);
      const uint64_t at = put_until_compacted(*db, 4 * rows, kDoc);
      EXPECT_GT(at, image);
      EXPECT_LE(at, image + kSlack);
      points.push_back(at);
      // The image that compaction wrote is the next one's threshold.
      const uint64_t next_image = image_size(dir_);
      const uint64_t again = put_until_compacted(*db, 4 * rows, kDoc);
      EXPECT_GT(again, next_image);
      EXPECT_LE(again, next_image + kSlack);
      // The floor alone: folded at the first check past it.
      CoreDBTestAccess::set_autocompact_wal_bytes(*db, kFloor);
      const uint64_t floor_only = put_until_compacted(*db, 4 * rows, kDoc);
      EXPECT_GT(floor_only, kFloor);
      EXPECT_LE(floor_only, kFloor + kSlack);
      CoreDBTestAccess::set_autocompact_wal_bytes(*db, uint64_t(64) << 20);
    }
    // Four times the rows, about four times the log.
    EXPECT_GT(points[1], 3 * points[0]);
  }
}

// "wal.log" deleted under an open database: the next automatic compaction
// folds what memory holds and starts a new log, and every write, those
// acknowledged while the log was gone included, survives a reopen.
TEST_F(TxnAutocompactTest, AutomaticCompactionStartsANewLogInPlaceOfADeletedOne) {
  auto db = open_db();
  fill(*db, 0, 20, 100);
  std::filesystem::remove(dir_ + "/wal.log");
  fill(*db, 20, 40, 100);
  CoreDBTestAccess::set_autocompact_wal_bytes(*db, 4096);
  EXPECT_GT(put_until_compacted(*db, 400, 200), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/wal.log"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/wal.old"));
  fill(*db, 40, 60, 100);
  const size_t nodes = db->node_count();
  db.reset();
  auto again = open_db();
  EXPECT_EQ(again->node_count(), nodes);
  for (int i = 0; i < 60; ++i) EXPECT_TRUE(again->get("g/" + std::to_string(i)).has_value()) << i;
}

}  // namespace
