// An in-memory database reclaims the payload space of replaced and removed
// records: the store's bytes stay within a bound however many writes come,
// while every read, b-tree answer and collection list stays as it was. A
// directory database's payload file is left as written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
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
  const auto& mem = dynamic_cast<const MemoryPayloads&>(db.payload_store().backend());
  EXPECT_LE(mem.end() - mem.begin(), live + std::max(live, CoreDB::kPayloadReclaimFloor))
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
  const auto& mem = dynamic_cast<const MemoryPayloads&>(db.payload_store().backend());
  EXPECT_EQ(mem.end() - mem.begin(), live_bytes(db));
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

namespace {

// A table of many nodes whose records are far more than one step copies.
constexpr int kMany = 2000;
constexpr size_t kManyPad = 2200;
// Both databases stamp their records with the same time.
constexpr int64_t kClockMs = 1700000000000;

std::string many_doc(int d, int round) {
  return "{\"_collection\":\"docs\",\"k\":\"v" + std::to_string(round % 7) + "\",\"d\":" +
         std::to_string(d) + ",\"r\":" + std::to_string(round) + ",\"pad\":\"" +
         std::string(kManyPad, char('a' + (d + round) % 26)) + "\"}";
}

// Every node of `db` reads back as in `want` (slug -> text, as a value), nothing else is
// stored, and the b-tree on k lists the same nodes under each key as a
// database freshly built from `want`.
void expect_same_as_fresh(const CoreDB& db, const std::map<std::string, std::string>& want,
                          const std::string& where) {
  CoreDB fresh;
  CoreDBTestAccess::set_clock_override_ms(fresh, kClockMs);
  fresh.indexes().find<BTreeKind>()->create(fresh, node_id_of("docs"), "k");
  for (const auto& [s, text] : want) ASSERT_TRUE(fresh.put(s, text).ok()) << where;
  ASSERT_EQ(db.node_count(), fresh.node_count()) << where;
  for (const auto& [s, text] : want) {
    // As values: a bulk upsert stores its rows' text in another form.
    auto got = db.get_payload(seahash(s));
    ASSERT_TRUE(got.has_value()) << where << " " << s;
    ASSERT_TRUE(*got == *fresh.get_payload(seahash(s))) << where << " " << s;
  }
  const BTreeIndex* idx = db.indexes().field_index(seahash("docs"), "k");
  const BTreeIndex* fresh_idx = fresh.indexes().field_index(seahash("docs"), "k");
  ASSERT_EQ(idx->key_count(), fresh_idx->key_count()) << where;
  for (int k = 0; k < 7; ++k) {
    const FieldKey key = FieldKey::string("v" + std::to_string(k));
    const IdList* got = idx->find(key);
    const IdList* exp = fresh_idx->find(key);
    ASSERT_EQ(got ? got->size() : 0, exp ? exp->size() : 0) << where << " v" << k;
    if (exp) {
      for (uint64_t id : fresh.all_hashes()) {
        if (exp->contains(id)) {
          EXPECT_TRUE(got->contains(id)) << where << " v" << k;
        }
      }
    }
  }
}

}  // namespace

// A reclaim over many records is spread over the writes that follow the
// one that starts it: no write copies more than a small part of the
// records, and at every write of a run every record and every index answer
// is the same as in a database built afresh from the documents. During the
// runs the writes update and remove records not yet copied, put removed
// nodes back, or add so many new nodes that the node map grows (and moves
// its entries) under the walk. Runs end, and the store stays bounded.
TEST(PayloadReclaim, RunsAreSpreadOverWritesAndAnswerMidRun) {
  struct Case {
    const char* name;
    int runs;
    int added_per_write;  // new nodes put in one bulk upsert by each write of a run
  };
  const Case cases[] = {{"updates and removals", 2, 0}, {"map growth", 1, 100}};
  for (const Case& c : cases) {
    CoreDB db;
    CoreDBTestAccess::set_clock_override_ms(db, kClockMs);
    db.indexes().find<BTreeKind>()->create(db, node_id_of("docs"), "k");
    std::map<std::string, std::string> want;
    for (int d = 0; d < kMany; ++d) {
      want[slug(d)] = many_doc(d, 0);
      ASSERT_TRUE(db.put(slug(d), want[slug(d)]).ok());
    }
    uint64_t rng = 12345;
    auto next = [&rng](uint64_t n) {
      rng = rng * 6364136223846793005ull + 1442695040888963407ull;
      return (rng >> 33) % n;
    };
    int reclaims = 0;     // writes after which the dead bytes fell
    int moving = 0;       // writes that copied records they did not write
    int most_moved = 0;
    int added = 0;
    bool in_run = false;  // the last write copied records
    std::vector<std::pair<uint64_t, uint64_t>> before;  // (id, offset) of every node
    for (int w = 1; w <= 40000 && reclaims < c.runs; ++w) {
      const std::string where = std::string(c.name) + " write " + std::to_string(w);
      before.clear();
      for (uint64_t id : db.all_hashes()) before.emplace_back(id, db.payload_loc(id)->offset);
      const int d = int(next(kMany + 200));
      const std::string s = slug(d);
      std::vector<uint64_t> written = {seahash(s)};
      const uint64_t dead_before = CoreDBTestAccess::dead_payload_bytes(db);
      if (in_run && c.added_per_write > 0) {
        std::vector<std::pair<std::string, Json>> rows;
        for (int i = 0; i < c.added_per_write; ++i, ++added) {
          const std::string a = "new/" + std::to_string(added);
          want[a] = many_doc(kMany + added, w);
          rows.emplace_back(a, *Json::parse(want[a]));
          written.push_back(seahash(a));
        }
        want[s] = many_doc(d, w);
        rows.emplace_back(s, *Json::parse(want[s]));
        ASSERT_TRUE(CoreDBTestAccess::put_value_bulk(db, std::move(rows)).ok()) << where;
      } else if (in_run && w % 4 == 0 && want.count(s)) {
        db.remove(s);
        want.erase(s);
      } else {
        want[s] = many_doc(d, w);
        ASSERT_TRUE(db.put(s, want[s]).ok()) << where;
      }
      int moved = 0;
      for (const auto& [id, offset] : before) {
        if (std::find(written.begin(), written.end(), id) != written.end()) continue;
        if (auto loc = db.payload_loc(id); loc && loc->offset != offset) ++moved;
      }
      const bool reclaimed = CoreDBTestAccess::dead_payload_bytes(db) < dead_before;
      if (moved > 0 || in_run || reclaimed) {
        // Every record reads back whole at every write of a run (its round
        // and its pad), and all is the same as afresh at most of them.
        for (const auto& [ws, text] : want) {
          auto got = db.get(ws);
          ASSERT_TRUE(got.has_value()) << where << " " << ws;
          const size_t r = text.find("\"r\":");
          const std::string round = text.substr(r, text.find(',', r) - r);
          ASSERT_TRUE(got->find(round + ",") != std::string::npos ||
                      got->find(round + "}") != std::string::npos)
              << where << " " << ws;
          ASSERT_NE(got->find(text.substr(text.find("\"pad\":"), kManyPad + 8)), std::string::npos)
              << where << " " << ws;
        }
        if (c.added_per_write == 0 || w % 4 == 0 || reclaimed) expect_same_as_fresh(db, want, where);
        if (::testing::Test::HasFailure()) return;
      }
      if (moved > 0) ++moving;
      if (reclaimed) {
        ++reclaims;
        // Everything below the copies went: the store holds what is live
        // and what died since.
        const auto& mem = dynamic_cast<const MemoryPayloads&>(db.payload_store().backend());
        EXPECT_EQ(mem.end() - mem.begin(), live_bytes(db) + CoreDBTestAccess::dead_payload_bytes(db))
            << where;
      }
      most_moved = std::max(most_moved, moved);
      in_run = moved > 0;
    }
    EXPECT_EQ(reclaims, c.runs) << c.name;
    // Each run took many writes, and no write copied a tenth of the records.
    EXPECT_GT(moving, c.runs * 10) << c.name;
    EXPECT_LT(most_moved, kMany / 10) << c.name;
    if (c.added_per_write > 0) {
      EXPECT_GT(db.node_count(), size_t(2 * kMany)) << c.name;
    }
    expect_bounded(db, c.name);
  }
}
