// An in-memory database reclaims the payload space of replaced and removed
// records: the store's bytes stay within a bound however many writes come,
// while every read, b-tree answer and collection list stays as it was. A
// directory database's payload file is left as written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/field_key.h"
#include "util/seahash.h"
#include "core_access.h"
#include "files/database_files.h"

using namespace tolvane;

namespace {

constexpr int kDocs = 5;
constexpr size_t kPad = 2000;

std::string slug(int d) { return "docs/" + std::to_string(d); }

std::string doc(int d, int round) {
  return "{\"_collection\":\"docs\",\"k\":\"v" + std::to_string(round) + "\",\"d\":" +
         std::to_string(d) + ",\"pad\":\"" + std::string(kPad, char('a' + round % 26)) + "\"}";
}

// Bytes the live records take.
uint64_t live_bytes(const CoreDB& db) {
  uint64_t n = 0;
  for (uint64_t id : db.all_hashes()) n += db.payload_loc(id)->len;
  return n;
}

// What a reclaiming store keeps: the live bytes, and at most as many dead
// ones again (or the floor).
void expect_bounded(const CoreDB& db, const std::string& where) {
  const uint64_t live = live_bytes(db);
  EXPECT_LE(db.payload_store().backend().end(),
            live + std::max(live, CoreDB::kPayloadReclaimFloor))
      << where;
}

// The node reads back as the round's document, and the index files it under
// the round's key only.
void expect_doc(const CoreDB& db, int d, int round, const std::string& where) {
  auto text = db.get(slug(d));
  ASSERT_TRUE(text.has_value()) << where;
  EXPECT_NE(text->find("\"k\":\"v" + std::to_string(round) + "\""), std::string::npos) << where;
  EXPECT_NE(text->find(std::string(kPad, char('a' + round % 26))), std::string::npos) << where;
  const BTreeIndex* idx = db.indexes().field_index(seahash("docs"), "k");
  ASSERT_NE(idx, nullptr);
  const IdList* under = idx->find(FieldKey::string("v" + std::to_string(round)));
  ASSERT_NE(under, nullptr) << where;
  EXPECT_TRUE(under->contains(seahash(slug(d)))) << where;
}

}  // namespace

// Each node write path replaces records many times over the floor: reads
// between writes, the b-tree index (which is told the old text of each
// replaced record) and the store's size all stay right, and reclaiming
// actually ran.
TEST(PayloadReclaim, ReplacedRecordsAcrossWritePaths) {
  struct Case {
    const char* name;
    std::function<void(CoreDB&, int d, int round)> write;
  };
  const Case cases[] = {
      {"put",
       [](CoreDB& db, int d, int round) { ASSERT_TRUE(db.put(slug(d), doc(d, round)).ok()); }},
      {"bulk upsert",
       [](CoreDB& db, int d, int round) {
         std::vector<std::pair<std::string, Json>> rows;
         rows.emplace_back(slug(d), *Json::parse(doc(d, round)));
         ASSERT_TRUE(CoreDBTestAccess::put_value_bulk(db, std::move(rows)).ok());
       }},
      {"record rewrite",
       [](CoreDB& db, int d, int round) {
         ASSERT_TRUE(CoreDBTestAccess::rewrite_record_raw(db, seahash(slug(d)), doc(d, round)).ok());
       }},
  };
  const int rounds = int(3 * CoreDB::kPayloadReclaimFloor / kPad);
  for (const Case& c : cases) {
    CoreDB db;
    db.indexes().find<BTreeKind>()->create(db, node_id_of("docs"), "k");
    for (int d = 0; d < kDocs; ++d) ASSERT_TRUE(db.put(slug(d), doc(d, 0)).ok());
    std::vector<int> last(kDocs, 0);
    int reclaims = 0;
    for (int round = 1; round <= rounds; ++round) {
      const int d = round % kDocs;
      const uint64_t dead_before = CoreDBTestAccess::dead_payload_bytes(db);
      c.write(db, d, round);
      last[d] = round;
      if (CoreDBTestAccess::dead_payload_bytes(db) < dead_before) ++reclaims;
      const std::string where = std::string(c.name) + " round " + std::to_string(round);
      expect_doc(db, d, round, where);
      expect_doc(db, (d + 1) % kDocs, last[(d + 1) % kDocs], where);
      expect_bounded(db, where);
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GE(reclaims, 2) << c.name;
    for (int d = 0; d < kDocs; ++d) expect_doc(db, d, last[d], c.name);
    // Only the current keys are left in the index, each with its node.
    const BTreeIndex* idx = db.indexes().field_index(seahash("docs"), "k");
    EXPECT_EQ(idx->key_count(), size_t(kDocs)) << c.name;
    EXPECT_EQ(db.collection_members(seahash("docs"))->size(), size_t(kDocs)) << c.name;
  }
}

// Put-and-remove cycles beside nodes that stay: the store stays bounded, the
// removed nodes are gone, and the others read as they were written.
TEST(PayloadReclaim, PutAndRemoveCycles) {
  CoreDB db;
  db.indexes().find<BTreeKind>()->create(db, node_id_of("docs"), "k");
  for (int d = 0; d < kDocs; ++d) ASSERT_TRUE(db.put(slug(d), doc(d, d)).ok());
  std::vector<std::string> kept;
  for (int d = 0; d < kDocs; ++d) kept.push_back(*db.get(slug(d)));
  const int cycles = int(3 * CoreDB::kPayloadReclaimFloor / kPad);
  for (int i = 0; i < cycles; ++i) {
    const std::string s = "tmp/" + std::to_string(i % 3);
    ASSERT_TRUE(db.put(s, doc(9, i)).ok());
    ASSERT_TRUE(db.contains(s));
    db.remove(s);
    ASSERT_FALSE(db.contains(s));
    expect_bounded(db, "cycle " + std::to_string(i));
    EXPECT_EQ(*db.get(slug(i % kDocs)), kept[size_t(i % kDocs)]);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_EQ(db.node_count(), size_t(kDocs));
  for (int d = 0; d < kDocs; ++d) expect_doc(db, d, d, "end");
}

// One bulk upsert that writes each node many times reclaims only after its
// last row: every node holds its last row.
TEST(PayloadReclaim, BulkUpsertReclaimsAfterItsRows) {
  CoreDB db;
  db.indexes().find<BTreeKind>()->create(db, node_id_of("docs"), "k");
  std::vector<std::pair<std::string, Json>> rows;
  const int n = int(3 * CoreDB::kPayloadReclaimFloor / kPad);
  for (int i = 0; i < n; ++i) rows.emplace_back(slug(i % kDocs), *Json::parse(doc(i % kDocs, i)));
  ASSERT_TRUE(CoreDBTestAccess::put_value_bulk(db, std::move(rows)).ok());
  EXPECT_EQ(CoreDBTestAccess::dead_payload_bytes(db), 0u);
  EXPECT_EQ(db.payload_store().backend().end(), live_bytes(db));
  for (int d = 0; d < kDocs; ++d) expect_doc(db, d, n - 1 - (n - 1 - d) % kDocs, "bulk");
}

// A directory database counts the dead bytes but leaves its payload file to
// compaction: every record written is still there.
TEST(PayloadReclaim, DirectoryDatabaseKeepsItsFile) {
  char tmpl[] = "/tmp/payload_reclaim_test_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  {
    auto opened = files::open_directory(dir);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    CoreDB& db = **opened;
    CoreDBTestAccess::set_batching(db, true);  // one sync at the end
    const int rounds = int(2 * CoreDB::kPayloadReclaimFloor / kPad);
    for (int round = 0; round < rounds; ++round) {
      ASSERT_TRUE(db.put(slug(0), doc(0, round)).ok());
    }
    CoreDBTestAccess::wal_flush(db);
    EXPECT_GT(CoreDBTestAccess::dead_payload_bytes(db), CoreDB::kPayloadReclaimFloor);
    EXPECT_EQ(db.payload_store().backend().end(), CoreDBTestAccess::dead_payload_bytes(db) + live_bytes(db));
    EXPECT_NE(db.get(slug(0))->find("\"k\":\"v" + std::to_string(rounds - 1) + "\""),
              std::string::npos);
  }
  std::filesystem::remove_all(dir);
}
