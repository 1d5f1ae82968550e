// Dense node numbers (unique among the stored nodes, reused after removal)
// and the visited set over them, in its hash-set and its bitmap forms.
#include <gtest/gtest.h>

#include <string>

#include <absl/container/flat_hash_set.h>

#include "core/core_db.h"
#include "query/dense_visited.h"

namespace tolvane {
namespace {

std::string slug(int i) { return "c/n" + std::to_string(i); }

const NodeData& node(const CoreDB& db, int i) { return *db.node_data(node_id_of(slug(i))); }

TEST(DenseNumbers, UniqueAndReusedAfterRemoval) {
  CoreDB db;
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(db.put(slug(i), R"({"_collection":"c"})").ok());
  for (int i = 0; i < 300; i += 3) db.remove(slug(i));
  for (int i = 300; i < 400; ++i) ASSERT_TRUE(db.put(slug(i), R"({"_collection":"c"})").ok());
  // Updating a node keeps its number.
  const uint32_t before = node(db, 1).dense;
  ASSERT_TRUE(db.put(slug(1), R"({"_collection":"c","x":1})").ok());
  EXPECT_EQ(node(db, 1).dense, before);
  absl::flat_hash_set<uint32_t> seen;
  for (int i = 0; i < 400; ++i) {
    const NodeData* nd = db.node_data(node_id_of(slug(i)));
    if (!nd) continue;
    EXPECT_LT(nd->dense, db.dense_limit());
    EXPECT_TRUE(seen.insert(nd->dense).second) << slug(i);
  }
  EXPECT_EQ(seen.size(), db.node_count());
  // The removed nodes' numbers went to the new ones.
  EXPECT_EQ(db.dense_limit(), 300u);
}

TEST(DenseVisited, SameAnswersBeforeAndAfterTheBitmap) {
  CoreDB db;
  const int n = 2000;  // the bitmap comes after 2000 / 1024 + 16 nodes
  for (int i = 0; i < n; ++i) ASSERT_TRUE(db.put(slug(i), "{}").ok());
  // Told nothing or of a few nodes (a short list first), of 17 (a hash set
  // first), of many (the bitmap from the start).
  for (uint64_t expected : {uint64_t(0), uint64_t(5), uint64_t(17), uint64_t(n)}) {
    DenseVisited v(db, expected);
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < n; i += 2) EXPECT_TRUE(v.insert(node(db, i))) << i << " " << expected;
      for (int i = 0; i < n; ++i) EXPECT_EQ(v.insert(node(db, i)), i % 2 == 1) << i;
      for (int i = 0; i < n; ++i) EXPECT_FALSE(v.insert(node(db, i))) << i;
      v.clear();
    }
  }
}

TEST(DenseSlots, SameAnswersInEveryForm) {
  CoreDB db;
  const int n = 2000;  // the array comes after 2000 / 64 + 16 keys
  for (int i = 0; i < n; ++i) ASSERT_TRUE(db.put(slug(i), "{}").ok());
  // A few keys (the short list), more (the hash map), most (the array);
  // each filled twice over a clear.
  for (int keys : {5, 16, 17, 60, n}) {
    DenseSlots s(db.dense_limit());
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < keys; ++i) {
        auto [slot, fresh] = s.try_emplace(node(db, i).dense, uint32_t(i + round));
        EXPECT_TRUE(fresh) << keys << " " << i;
        EXPECT_EQ(*slot, uint32_t(i + round));
      }
      for (int i = 0; i < n; ++i) {
        EXPECT_EQ(s.contains(node(db, i).dense), i < keys) << keys << " " << i;
      }
      for (int i = 0; i < keys; ++i) {
        auto [slot, fresh] = s.try_emplace(node(db, i).dense, 9999);
        EXPECT_FALSE(fresh) << keys << " " << i;
        EXPECT_EQ(*slot, uint32_t(i + round)) << keys << " " << i;
        *slot += 1;  // the slot is the stored one
        EXPECT_EQ(*s.try_emplace(node(db, i).dense, 9999).first, uint32_t(i + round + 1));
        *slot -= 1;
      }
      s.clear();
      for (int i = 0; i < keys; ++i) EXPECT_FALSE(s.contains(node(db, i).dense));
    }
  }
}

// Frontiers swap their slot maps between levels: a map's keys, in every
// form, go with it.
TEST(DenseSlots, KeysGoWithASwap) {
  CoreDB db;
  const int n = 2000;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(db.put(slug(i), "{}").ok());
  for (int keys : {3, 16, 40, n / 2}) {
    DenseSlots a(db.dense_limit());
    DenseSlots b(db.dense_limit());
    for (int i = 0; i < keys; ++i) a.try_emplace(node(db, i).dense, uint32_t(i));
    b.try_emplace(node(db, n - 1).dense, 7);
    std::swap(a, b);
    for (int i = 0; i < n - 1; ++i) {
      EXPECT_FALSE(a.contains(node(db, i).dense)) << keys << " " << i;
      EXPECT_EQ(b.contains(node(db, i).dense), i < keys) << keys << " " << i;
    }
    EXPECT_EQ(*a.try_emplace(node(db, n - 1).dense, 0).first, 7u);
    for (int i = 0; i < keys; ++i) {
      auto [slot, fresh] = b.try_emplace(node(db, i).dense, 9999);
      EXPECT_FALSE(fresh);
      EXPECT_EQ(*slot, uint32_t(i)) << keys << " " << i;
    }
    EXPECT_TRUE(b.try_emplace(node(db, n - 1).dense, 1).second);
  }
}

}  // namespace
}  // namespace tolvane
