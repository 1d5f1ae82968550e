// Each node's collection as the node map keeps it (by hash, named through the
// database's names): through every write that sets or changes it (upsert,
// bulk upsert, a move between collections, removal of a collection's last
// member and a refill, a table rename) and through every way back from disk
// (the log alone, a compacted image, an image followed by more log).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/core_db.h"
#include "core_access.h"
#include "files/database_files.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

uint64_t id(std::string_view s) { return node_id_of(s); }

// slug -> collection name ("" for none).
using Expected = std::map<std::string, std::string>;

class NodeCollectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/node_collection_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::unique_ptr<CoreDB> open() {
    auto db = files::open_directory(dir_);
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().text);
    return db.ok() ? std::move(*db) : nullptr;
  }

  std::string dir_;
};

void put(CoreDB& db, const std::string& slug, const std::string& json) {
  ASSERT_TRUE(db.put(slug, json).ok()) << slug;
}

// As the statement executor does: log the entry, then run the operation.
void rename_table(CoreDB& db, const std::string& from, const std::string& to) {
  const AlterTableOp op{AlterTableOp::RenameTable{to}};
  ASSERT_TRUE(CoreDBTestAccess::wal_write(db, wal::AlterTable{from, op.to_json()}).ok());
  ASSERT_TRUE(CoreDBTestAccess::alter_table_raw(db, from, op).ok());
}

// Every node's collection reads back as expected; every member list holds
// exactly the nodes naming its collection; no other node is stored.
void check(const CoreDB& db, const Expected& want) {
  EXPECT_EQ(db.node_count(), want.size());
  std::map<std::string, std::vector<uint64_t>> by_collection;
  for (const auto& [slug, coll] : want) {
    SCOPED_TRACE(slug);
    const NodeData* nd = db.node_data(id(slug));
    ASSERT_NE(nd, nullptr);
    EXPECT_EQ(db.collection_of(*nd), coll);
    EXPECT_EQ(nd->collection_hash, coll.empty() ? 0 : id(coll));
    if (!coll.empty()) by_collection[coll].push_back(id(slug));
  }
  for (auto& [coll, ids] : by_collection) {
    SCOPED_TRACE(coll);
    const IdList* members = db.collection_members(id(coll));
    ASSERT_NE(members, nullptr);
    std::vector<uint64_t> listed = members->to_vector();
    std::sort(listed.begin(), listed.end());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(listed, ids);
    EXPECT_EQ(db.collection_name(id(coll)), std::optional<std::string_view>(coll));
  }
}

// The writes, each followed by what every node's collection must then be.
// Long names (beyond a short string's inline buffer) and short ones both.
void write_history(CoreDB& db, Expected& want) {
  const std::string longname = "a_collection_named_well_beyond_sixteen_bytes";
  auto put = [&](const std::string& slug, const std::string& json, const std::string& coll) {
    ASSERT_TRUE(db.put(slug, json).ok()) << slug;
    want[slug] = coll;
  };
  put("a/1", R"({"_collection":"a","v":1})", "a");
  put("a/2", R"({"_collection":"a","v":2})", "a");
  put("b/1", R"({"_collection":"b"})", "b");
  put("free", R"({"v":0})", "");
  put("odd", R"({"_collection":7})", "");
  put("empty", R"({"_collection":""})", "");
  put("l/1", R"({"_collection":")" + longname + R"("})", longname);
  check(db, want);

  // Moves: into another collection, out of any, into one from none.
  put("a/2", R"({"_collection":"b","v":3})", "b");
  put("b/1", R"({"v":4})", "");
  put("free", R"({"_collection":")" + longname + R"("})", longname);
  check(db, want);

  // The last member of "a" goes; "a" is refilled; "c" is filled and emptied.
  db.remove("a/1");
  want.erase("a/1");
  EXPECT_EQ(db.collection_name(id("a")), std::nullopt);
  put("c/1", R"({"_collection":"c"})", "c");
  db.remove("c/1");
  want.erase("c/1");
  put("a/3", R"({"_collection":"a"})", "a");
  check(db, want);

  // A bulk write: new nodes, a new collection, a move, and a node written
  // twice in the batch (the later write wins).
  std::vector<std::pair<std::string, Json>> rows;
  rows.emplace_back("d/1", *Json::parse(R"({"_collection":"d"})"));
  rows.emplace_back("d/2", *Json::parse(R"({"_collection":"d"})"));
  rows.emplace_back("a/3", *Json::parse(R"({"_collection":"d"})"));
  rows.emplace_back("d/1", *Json::parse(R"({"_collection":"a"})"));
  ASSERT_TRUE(CoreDBTestAccess::put_value_bulk(db, std::move(rows)).ok());
  want["d/1"] = "a";
  want["d/2"] = "d";
  want["a/3"] = "d";
  check(db, want);

  // A table renamed: each member follows, the old name is gone.
  TableSchema t;
  t.collection = "t";
  ASSERT_TRUE(CoreDBTestAccess::wal_write(db, wal::CreateTable{t.collection, t.to_json()}).ok());
  CoreDBTestAccess::create_table_raw(db, std::move(t));
  put("t/1", R"({"_collection":"t"})", "t");
  put("t/2", R"({"_collection":"t"})", "t");
  rename_table(db, "t", longname + "_renamed");
  want["t/1"] = want["t/2"] = longname + "_renamed";
  EXPECT_EQ(db.collection_name(id("t")), std::nullopt);
  // A write after the rename into the new name, and one back into the old.
  put("t/3", R"({"_collection":")" + longname + R"(_renamed"})", longname + "_renamed");
  put("t/1", R"({"_collection":"t"})", "t");
  check(db, want);
}

TEST_F(NodeCollectionTest, LiveWritesLogReplayImageAndImagePlusLog) {
  Expected want;
  {
    auto db = open();
    ASSERT_NE(db, nullptr);
    write_history(*db, want);
    if (HasFatalFailure()) return;
  }
  {
    SCOPED_TRACE("reopened from the log alone");
    auto db = open();
    ASSERT_NE(db, nullptr);
    check(*db, want);
    ASSERT_TRUE(files::compact(*db).ok());
    check(*db, want);
  }
  {
    SCOPED_TRACE("reopened from the image");
    auto db = open();
    ASSERT_NE(db, nullptr);
    check(*db, want);
    // More writes over the image: a move, an emptied collection, a new one.
    put(*db, "d/2", R"({"_collection":"e"})");
    want["d/2"] = "e";
    db->remove("b/1");
    want.erase("b/1");
    db->remove("a/2");  // the last of "b"
    want.erase("a/2");
    EXPECT_EQ(db->collection_name(id("b")), std::nullopt);
    check(*db, want);
  }
  {
    SCOPED_TRACE("reopened from the image and the log after it");
    auto db = open();
    ASSERT_NE(db, nullptr);
    check(*db, want);
  }
}

// In memory, the payload store reclaims space as records are replaced: the
// names must still read back after many rewrites that move nodes around.
TEST_F(NodeCollectionTest, ManyMovesInMemory) {
  CoreDB db;
  Expected want;
  const std::vector<std::string> names = {"x", "y", "z_with_a_name_longer_than_inline"};
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 40; ++i) {
      const std::string slug = "n/" + std::to_string(i);
      const std::string& coll = names[size_t(i * 7 + round) % names.size()];
      put(db, slug, R"({"_collection":")" + coll + R"(","r":)" + std::to_string(round) + "}");
      want[slug] = coll;
    }
    // Every third node leaves, and comes back in the next round.
    for (int i = round % 3; i < 40; i += 3) {
      const std::string slug = "n/" + std::to_string(i);
      db.remove(slug);
      want.erase(slug);
    }
    SCOPED_TRACE(round);
    check(db, want);
  }
}

}  // namespace
