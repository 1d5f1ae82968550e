// A directory database through CoreDB: what was written survives reopening.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core_access.h"
#include "engine/snapshot_header.h"
#include "query/batch_read.h"
#include "storage/vecfile.h"
#include "files/database_files.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

// Each test gets its own fresh directory from mkdtemp, removed again in TearDown; open() opens
// that directory as a database and, when the open fails, records a failed expectation with the
// error text and returns null.
class DurableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name into the array in place, so the template has to be a
    // writable char array, not a string literal.
    char tmpl[] = "/tmp/durable_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  // Removes the directory together with every file the database wrote into it.
  void TearDown() override { fs::remove_all(dir_); }
  std::unique_ptr<CoreDB> open() {
    auto db = files::open_directory(dir_);
    // The error text is read only when the result is not ok; the ok branch streams an empty
    // string.
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().text);
    return db.ok() ? std::move(*db) : nullptr;
  }
  uint64_t size(const char* name) { return fs::file_size(dir_ + "/" + name); }
  // Returns empty both when the field has no store and when the node has no vector in it, so an
  // empty result cannot tell these two cases apart.
  std::vector<float> vec(CoreDB& db, const char* field, const char* slug) {
    auto it = CoreDBTestAccess::vector_stores(db).find(field);
    if (it == CoreDBTestAccess::vector_stores(db).end()) return {};
    auto v = it->second->get(node_id_of(slug));
    if (!v) return {};
    return {v->begin(), v->end()};
  }
  std::string dir_;
};

}  // namespace

// The first block writes and closes the database at scope exit; of the five links, the unlinked
// a→c "knows" edge is gone, leaving four, and three reopens in a row must each read the same.
TEST_F(DurableTest, EdgesWithMetadataAndColumnsSurviveReopen) {
  {
    auto db = open();
    ASSERT_TRUE(db->link_meta("p/a", "p/b", "knows", "{\"since\":2019,\"close\":true,\"note\":\"met\"}").ok());
    ASSERT_TRUE(db->link_meta("p/b", "p/c", "knows", "{\"since\":2.5}").ok());
    ASSERT_TRUE(db->link_meta("p/c", "p/a", "tag", "\"plain\"").ok());
    ASSERT_TRUE(db->link("p/a", "p/c", "knows").ok());
    db->unlink("p/a", "p/c", "knows");
    ASSERT_TRUE(db->link("p/a", "p/c", "likes").ok());
  }
  for (int round = 0; round < 3; ++round) {
    auto db = open();
    EXPECT_EQ(db->edge_store().edge_count(), 4u);
    // Node a keeps two forward edges, to b ("knows") and to c ("likes"); the test expects the b
    // edge first.
    auto ab = db->edge_store().forward(node_id_of("p/a")).to_vector();
    ASSERT_EQ(ab.size(), 2u);
    const Edge& e = ab[0];
    EXPECT_EQ(e.other, node_id_of("p/b"));
    // Only the string member "note" stays in the metadata record; the boolean and number members
    // come back as columns ordered by name, "close" before "since".
    EXPECT_EQ(db->edge_store().edge_meta(e)->dump(), "{\"note\":\"met\"}");
    auto cols = db->edge_store().edge_cols(e);
    ASSERT_EQ(cols.size(), 2u);
    EXPECT_EQ(cols[0].first, "close");
    EXPECT_EQ(cols[0].second, Json(true));
    EXPECT_EQ(cols[1].first, "since");
    EXPECT_EQ(cols[1].second.dump(), "2019");
    const Edge bc = *db->edge_store().forward(node_id_of("p/b")).begin();
    // The b→c metadata held only a number, so all of it went to a column.
    EXPECT_TRUE(db->edge_store().edge_meta(bc)->is_null());  // attributes only: a null record
    EXPECT_EQ(db->edge_store().edge_cols(bc)[0].second.dump(), "2.5");
    EXPECT_EQ(db->edge_store().edge_meta(*db->edge_store().forward(node_id_of("p/c")).begin())->str(), "plain");
    EXPECT_EQ(*db->edge_store().type_name(node_id_of("likes")), "likes");
    // The file holds exactly the three records back to back, so reopening three times appended
    // none of them again.
    EXPECT_EQ(size("edge_meta.bin"), std::string("{\"note\":\"met\"}null\"plain\"").size());
  }
}

TEST_F(DurableTest, VectorsAndRemovedVectorsSurviveReopen) {
  {
    auto db = open();
    ASSERT_TRUE(db->put("v/1", "{}").ok());
    ASSERT_TRUE(db->put("v/2", "{}").ok());
    ASSERT_TRUE(CoreDBTestAccess::put_vector(*db, "v/1", "emb", {1, 2, 3}).ok());
    ASSERT_TRUE(CoreDBTestAccess::put_vector(*db, "v/2", "emb", {4, 5, 6}).ok());
    // A second put for the same node and field replaces the earlier {1,2,3}.
    ASSERT_TRUE(CoreDBTestAccess::put_vector(*db, "v/1", "emb", {7, 8, 9}).ok());
    ASSERT_TRUE(CoreDBTestAccess::put_vector(*db, "v/2", "other field", {1}).ok());
    EXPECT_TRUE(CoreDBTestAccess::vector_stores(*db).at("emb")->on_disk());
    EXPECT_EQ(vec(*db, "emb", "v/1"), (std::vector<float>{7, 8, 9}));
    // Removing the node also drops its vector, and that removal must survive every reopen below.
    db->remove("v/2");
    EXPECT_TRUE(vec(*db, "emb", "v/2").empty());
    // Refused before logging: a length other than the field's, or no values.
    uint64_t wal_size = CoreDBTestAccess::wal_writer(*db)->end();
    EXPECT_FALSE(CoreDBTestAccess::put_vector(*db, "v/1", "emb", {1, 2}).ok());
    EXPECT_FALSE(CoreDBTestAccess::put_vector(*db, "v/1", "emb", {}).ok());
    EXPECT_FALSE(CoreDBTestAccess::put_vector(*db, "v/1", "emb", std::vector<float>(65536, 1.0f)).ok());
    EXPECT_EQ(CoreDBTestAccess::wal_writer(*db)->end(), wal_size);
  }
  uint64_t file_size = 0;
  // From the second reopen on, the file size must stay equal to the one before, which shows that
  // restoring does not grow the file on each open.
  for (int round = 0; round < 4; ++round) {
    auto db = open();
    ASSERT_TRUE(CoreDBTestAccess::vector_stores(*db).contains("emb"));
    EXPECT_TRUE(CoreDBTestAccess::vector_stores(*db).at("emb")->on_disk());
    EXPECT_EQ(vec(*db, "emb", "v/1"), (std::vector<float>{7, 8, 9}));
    EXPECT_TRUE(vec(*db, "emb", "v/2").empty());  // removed stays removed
    EXPECT_TRUE(vec(*db, "other field", "v/2").empty());
    // Only v/1 is left in "emb" after v/2 was removed.
    EXPECT_EQ(CoreDBTestAccess::vector_stores(*db).at("emb")->size(), 1u);
    // The file holds what this open restored, not every earlier open's too.
    uint64_t now = size("vectors_emb.bin");
    if (round > 0) {
      EXPECT_EQ(now, file_size);
    }
    file_size = now;
  }
  EXPECT_TRUE(fs::exists(dir_ + "/" + vector_file_name("other field")));
}

TEST_F(DurableTest, UnterminatedTransactionIsDiscardedWithItsMessage) {
  {
    auto db = open();
    ASSERT_TRUE(db->put("t/0", "{}").ok());
    // A transaction begin and two puts are written straight to the log with no commit, so replay
    // sees an open group at the tail; t/0 was written before it and must survive.
    ASSERT_TRUE(CoreDBTestAccess::wal_write(*db, wal::TxnBegin{}).ok());
    ASSERT_TRUE(CoreDBTestAccess::wal_write(*db, wal::Put{"t/1", "{\"a\":1}"}).ok());
    ASSERT_TRUE(CoreDBTestAccess::wal_write(*db, wal::Put{"t/2", "{\"a\":2}"}).ok());
  }
  // Capturing starts before the open because the message is printed while the log is replayed.
  testing::internal::CaptureStderr();
  {
    auto db = open();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "tolvane: WAL at `" + dir_ + "/wal.log` had an incomplete transaction \xE2\x80\x94 "
                   "discarded uncommitted entries. The removed bytes are in `" + dir_ +
                   "/wal.log.cut`.\n");
    EXPECT_TRUE(db->contains("t/0"));
    EXPECT_FALSE(db->contains("t/1"));
    EXPECT_FALSE(db->contains("t/2"));
    ASSERT_TRUE(db->put("t/3", "{}").ok());  // lands outside the dead group
  }
  // After the cut, a further open finds no incomplete group and prints nothing, and t/3, written
  // after the cut, is kept.
  testing::internal::CaptureStderr();
  auto db = open();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(db->contains("t/3"));
  EXPECT_FALSE(db->contains("t/1"));
}

TEST_F(DurableTest, DamagedTailIsCutBackWithItsMessage) {
  {
    auto db = open();
    for (const char* slug : {"d/0", "d/1", "d/2"}) ASSERT_TRUE(db->put(slug, "{}").ok());
  }
  std::string wal = dir_ + "/wal.log";
  // The last frame belongs to d/2, so after 5 bytes are cut from its end replay stops after d/1.
  fs::resize_file(wal, fs::file_size(wal) - 5);  // the last frame torn
  testing::internal::CaptureStderr();
  {
    auto db = open();
    // What happened, and nothing beyond it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tolvane: WAL at `" + wal + "` had a corrupted frame \xE2\x80\x94 replayed up to "
              "last good entry. The removed bytes are in `" + wal + ".cut`.\n");
    EXPECT_TRUE(db->contains("d/0"));
    EXPECT_TRUE(db->contains("d/1"));
    EXPECT_FALSE(db->contains("d/2"));
  }
  testing::internal::CaptureStderr();
  auto db = open();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the tail was cut back
  EXPECT_TRUE(db->contains("d/1"));
}

TEST_F(DurableTest, ReplayKeepsTheOriginalTimestamps) {
  std::string first, second;
  {
    auto db = open();
    // The clock override gives each put a fixed time in milliseconds, which shows up in the stored
    // text.
    CoreDBTestAccess::set_clock_override_ms(*db, 1000);
    ASSERT_TRUE(db->put("c/1", "{\"a\" : 1}").ok());
    CoreDBTestAccess::set_clock_override_ms(*db, 2000);
    ASSERT_TRUE(db->put("c/1", "{\"a\":2}").ok());
    second = *db->get("c/1");
  }
  // The update keeps the first put's creation time of 1000 and takes 2000 as its update time;
  // replay on reopen must give the same text, so it does not take a fresh clock reading.
  EXPECT_EQ(second, "{\"a\":2,\"_updated_unix\":2000,\"_created_unix\":1000,\"_id\":\"c/1\",\"_key\":\"1\"}");
  auto db = open();
  EXPECT_EQ(*db->get("c/1"), second);
}

TEST_F(DurableTest, BulkUpsertLogsAndAppliesItsBatch) {
  {
    auto db = open();
    // t/1 is written at 100, then the batch runs at 5, so the stored update time of 5 shows it
    // came from the batch.
    CoreDBTestAccess::set_clock_override_ms(*db, 100);
    ASSERT_TRUE(db->put("t/1", "{\"x\":0}").ok());
    CoreDBTestAccess::set_clock_override_ms(*db, 5);
    uint64_t wal_before = CoreDBTestAccess::wal_writer(*db)->end();
    std::vector<std::pair<std::string, Json>> rows;
    rows.emplace_back("t/1", *Json::parse("{\"b\":1,\"a\":2,\"_created_unix\":7}"));
    rows.emplace_back("t/2", *Json::parse("{\"_collection\":\"things\"}"));
    auto n = CoreDBTestAccess::put_value_bulk(*db, std::move(rows));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 2u);
    EXPECT_GT(CoreDBTestAccess::wal_writer(*db)->end(), wal_before);
    // A caller-written _created_unix is kept, as the single upsert keeps it.
    EXPECT_EQ(*db->get("t/1"),
              "{\"_created_unix\":7,\"_id\":\"t/1\",\"_key\":\"1\",\"_updated_unix\":5,\"a\":2,\"b\":1}");
    // t/2 joined "things" through its _collection member.
    EXPECT_EQ(db->collection_members(node_id_of("things"))->size(), 1u);

    // A refused row rejects the whole batch before anything is logged.
    uint64_t wal_mid = CoreDBTestAccess::wal_writer(*db)->end();
    // Two valid rows come before the array row, yet neither t/3 nor t/4 is stored: a refused row
    // rejects the whole batch.
    std::vector<std::pair<std::string, Json>> bad;
    bad.emplace_back("t/3", Json::object());
    bad.emplace_back("t/4", Json::object());
    bad.emplace_back("t/5", *Json::parse("[1]"));
    auto r = CoreDBTestAccess::put_value_bulk(*db, std::move(bad));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "payload must be a JSON object");
    EXPECT_EQ(CoreDBTestAccess::wal_writer(*db)->end(), wal_mid);
    EXPECT_FALSE(db->contains("t/3"));
    // An empty batch counts zero rows and adds nothing to the log.
    EXPECT_EQ(*CoreDBTestAccess::put_value_bulk(*db, {}), 0u);
    EXPECT_EQ(CoreDBTestAccess::wal_writer(*db)->end(), wal_mid);
  }
  auto db = open();
  // Only t/1 and t/2 exist after replay, so no row of the refused batch was logged.
  EXPECT_EQ(db->node_count(), 2u);
  EXPECT_EQ(*db->get("t/1"),
            "{\"_created_unix\":7,\"_id\":\"t/1\",\"_key\":\"1\",\"_updated_unix\":5,\"a\":2,\"b\":1}");
  EXPECT_EQ(db->collection_members(node_id_of("things"))->size(), 1u);
}

// Records written since the payload file was opened lie outside its map and
// are read in runs: each shows its stored bytes whatever the order asked, a
// record far from the others in a run of its own, a missing id as none.
TEST_F(DurableTest, RecordsOutsideTheMapAreReadInRuns) {
  auto db = open();
  ASSERT_NE(db, nullptr);
  // More than a run may skip, also when stored compressed: letters that do
  // not repeat in any short pattern.
  std::string far_apart(60000, 'a');
  // A simple multiplicative step whose high bits pick each letter, giving text without short
  // repeats so that compression cannot shrink it below the size a run may skip.
  uint32_t state = 12345;
  for (char& c : far_apart) {
    state = state * 1103515245u + 12345u;
    c = char('a' + (state >> 16) % 26);
  }
  ASSERT_TRUE(db->put("r/1", R"({"a":1})").ok());
  ASSERT_TRUE(db->put("r/2", R"({"a":"two"})").ok());
  ASSERT_TRUE(db->put("r/skipped", "{\"pad\":\"" + far_apart + "\"}").ok());
  ASSERT_TRUE(db->put("r/3", R"({"a":[3]})").ok());
  // Ids out of storage order, one missing, and r/3 asked twice.
  const std::vector<std::string> slugs = {"r/3", "r/1", "r/missing", "r/3", "r/2"};
  std::vector<uint64_t> ids;
  std::vector<std::string> expected;  // the stored bytes; "" for none
  for (const std::string& s : slugs) {
    ids.push_back(node_id_of(s));
    auto loc = db->payload_loc(node_id_of(s));
    auto bytes = loc ? db->payload_store().get_raw_at(loc->offset, loc->len) : std::nullopt;
    // A missing id gets an empty string as its expected bytes.
    expected.push_back(bytes.value_or(""));
  }
  const PayloadLoc first = *db->payload_loc(ids[0]);
  // A record written after the file was opened has no view, which is the case read_payload_runs is
  // for.
  ASSERT_FALSE(db->payload_store().view(first.offset, first.len).has_value())
      << "the record should lie outside the map";

  std::vector<PayloadLoc> locs;
  // The missing id has no location and is left out, so the five ids give four locations.
  for (uint64_t id : ids) {
    if (auto loc = db->payload_loc(id)) locs.push_back(*loc);
  }
  // Buffers and views start out holding "stale" to show that the call resizes the buffers and
  // overwrites every view.
  std::vector<std::string> buffers = {"stale"};
  std::vector<std::optional<std::string_view>> views(locs.size(), std::string_view("stale"));
  db->read_payload_runs(locs, buffers, views);
  EXPECT_EQ(buffers.size(), 2u);  // r/1..r/2, then r/3 past the skipped record
  std::vector<std::string> got;
  for (const auto& v : views) got.push_back(v ? std::string(*v) : "<none>");
  // Views follow the locations in order, so they match the expected bytes at ids 0, 1, 3 and 4,
  // skipping the missing id at 2.
  EXPECT_EQ(got, (std::vector<std::string>{expected[0], expected[1], expected[3], expected[4]}));

  std::vector<std::string> seen;
  // Every id is visited in the order given, duplicates included; a missing one gets a null
  // pointer, recorded here as "".
  query::for_each_stored_record(*db, ids, [&](uint64_t, const std::string_view* bytes) {
    seen.push_back(bytes ? std::string(*bytes) : "");
  });
  EXPECT_EQ(seen, expected);
}

TEST_F(DurableTest, OversizedEdgeMetadataIsRefusedBeforeLogging) {
  auto db = open();
  uint64_t wal_size = CoreDBTestAccess::wal_writer(*db)->end();
  // About 70000 bytes of string, held in the record itself, which makes the metadata too large.
  std::string big = "{\"note\":\"" + std::string(70000, 'n') + "\"}";
  auto st = db->link_meta("a", "b", "t", big);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text.find("edge metadata too large"), std::string::npos);
  // The refusal leaves both the log and the edge store unchanged.
  EXPECT_EQ(CoreDBTestAccess::wal_writer(*db)->end(), wal_size);
  EXPECT_EQ(db->edge_store().edge_count(), 0u);
  // Numbers and booleans go to columns, not to the record: this one fits.
  ASSERT_TRUE(db->link_meta("a", "b", "t", "{\"w\":1,\"ok\":false}").ok());
}

TEST_F(DurableTest, LockAndImageRefusals) {
  {
    auto db = open();
    // A second open of a directory that is already open is refused.
    auto second = files::open_directory(dir_);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text, "database is locked by another process");
  }
  {
    std::ofstream out(dir_ + "/snapshot.json", std::ios::binary);
    // A snapshot whose header names format 4 makes the open fail with the refusal text
    // newer_format_msg builds from 4 and 3.
    out << snapshot_header_bytes(4) << "{}";
  }
  auto r = files::open_directory(dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, newer_format_msg("snapshot", 4, 3));
  fs::remove(dir_ + "/snapshot.json");
  EXPECT_TRUE(open() != nullptr);  // the failed open released the lock
}

TEST_F(DurableTest, JsonLogKeepsItsFormat) {
  {
    // A log created with the binary flag false; later opens must keep appending in that same
    // format.
    auto w = WalWriter::open_with_format(make_posix_env(), dir_ + "/wal.log", false);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->append(wal::Put{"j/1", "{\"a\":1}"}).ok());
  }
  {
    auto db = open();
    EXPECT_FALSE(CoreDBTestAccess::wal_is_binary(*db));
    EXPECT_TRUE(db->contains("j/1"));
    ASSERT_TRUE(db->put("j/2", "{\"b\":2}").ok());
    ASSERT_TRUE(CoreDBTestAccess::put_vector(*db, "j/2", "v", {0.1f, 2.5f}).ok());
  }
  std::ifstream in(dir_ + "/wal.log", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // The first four bytes mark the log's format, and the vector put appears as a plain JSON line.
  EXPECT_EQ(bytes.substr(0, 4), "TVWJ");
  EXPECT_NE(bytes.find("{\"op\":\"put_vector\",\"slug\":\"j/2\",\"field\":\"v\",\"data\":[0.1,2.5]}"),
            std::string::npos);
  auto db = open();
  EXPECT_TRUE(db->contains("j/2"));
  EXPECT_EQ(vec(*db, "v", "j/2"), (std::vector<float>{0.1f, 2.5f}));
}

// A batch applies as its rows would one at a time: slugs new and stored
// before, a slug written twice in the batch (new, then rewritten, moving to
// another collection), in two collections. Texts, dense numbers and member
// lists (their order included) match a database given the same rows one
// batch each, and a reopen reads the same.
TEST_F(DurableTest, BulkUpsertMatchesItsRowsOneAtATime) {
  auto rows_of = [] {
    std::vector<std::pair<std::string, Json>> rows;
    for (int i = 0; i < 60; ++i) {
      // Slugs repeat every 23 rows and switch prefix every third row; for example i=0 gives u/0 in
      // "units", i=23 gives t/0 in "things", and i=3 gives u/3 in "things", moving it out of the
      // "units" collection where prepare put it.
      const std::string slug = (i % 3 ? "t/" : "u/") + std::to_string(i % 23);
      const char* coll = i % 4 ? "things" : "units";
      rows.emplace_back(slug, *Json::parse("{\"_collection\":\"" + std::string(coll) +
                                            "\",\"i\":" + std::to_string(i) + "}"));
    }
    return rows;
  };
  auto prepare = [](CoreDB& db) {
    // Both databases get the same fixed clock, 100 for the prepared nodes and 200 for the rows, so
    // their texts can be compared byte for byte.
    CoreDBTestAccess::set_clock_override_ms(db, 100);
    ASSERT_TRUE(db.put("t/1", "{\"_collection\":\"things\",\"old\":true}").ok());
    ASSERT_TRUE(db.put("u/3", "{\"_collection\":\"units\",\"old\":true}").ok());
    ASSERT_TRUE(db.put("t/99", "{\"_collection\":\"things\"}").ok());
    CoreDBTestAccess::set_clock_override_ms(db, 200);
  };
  // Everything the model answers, in one text; member lists in their order,
  // or sorted (a reopen lists members in node order).
  auto state = [](CoreDB& db, bool member_order = true) {
    std::string out = "nodes " + std::to_string(db.node_count()) + "\n";
    std::vector<std::pair<std::string, uint32_t>> docs;
    for (uint64_t id : db.all_hashes()) {
      const NodeData* nd = db.node_data(id);
      docs.emplace_back(nd->slug + " " + std::string(db.collection_of(*nd)) + " " + db.get(nd->slug).value_or("?"),
                        nd->dense);
    }
    std::sort(docs.begin(), docs.end());
    for (const auto& [doc, dense] : docs) out += doc + " dense " + std::to_string(dense) + "\n";
    for (const char* coll : {"things", "units"}) {
      std::vector<std::string> members;
      if (const IdList* m = db.collection_members(node_id_of(coll))) {
        for (uint64_t id : *m) members.push_back(db.node_data(id)->slug);
      }
      if (!member_order) std::sort(members.begin(), members.end());
      out += coll;
      for (const std::string& slug : members) out += " " + slug;
      out += "\n";
    }
    return out;
  };

  // An in-memory database fed one row per batch is the model the batched directory database must
  // match.
  CoreDB one_by_one;
  prepare(one_by_one);
  for (auto& row : rows_of()) {
    std::vector<std::pair<std::string, Json>> one;
    one.push_back(std::move(row));
    ASSERT_TRUE(CoreDBTestAccess::put_value_bulk(one_by_one, std::move(one)).ok());
  }
  const std::string expected = state(one_by_one);
  const std::string expected_sorted = state(one_by_one, false);
  {
    auto db = open();
    prepare(*db);
    auto n = CoreDBTestAccess::put_value_bulk(*db, rows_of());
    ASSERT_TRUE(n.ok()) << n.error().text;
    EXPECT_EQ(*n, 60u);
    // Member order and dense numbers must match too, not just the texts.
    EXPECT_EQ(state(*db), expected);
  }
  auto db = open();
  // Dense numbers are the open's own; texts and members are the batch's.
  auto without_dense = [](std::string s) {
    std::string out;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) {
      out += line.substr(0, line.find(" dense ")) + "\n";
    }
    return out;
  };
  // After reopen, members are compared sorted and dense numbers dropped, as the lambda's comment
  // explains.
  EXPECT_EQ(without_dense(state(*db, false)), without_dense(expected_sorted));
}
