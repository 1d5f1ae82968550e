#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "core/btree.h"
#include "util/huge_page_allocator.h"
#include "util/node_pool.h"

using namespace tolvane;

namespace {

struct Live {
  size_t bytes;
  unsigned char fill;
};

// Every live block still holds the bytes written into it when it was handed
// out: a block given twice, or overlapping another, has been overwritten.
void expect_intact(const std::map<uintptr_t, Live>& live) {
  for (const auto& [at, b] : live) {
    const auto* p = reinterpret_cast<const unsigned char*>(at);
    for (size_t i = 0; i < b.bytes; ++i) {
      ASSERT_EQ(p[i], b.fill) << "block at " << at << " byte " << i;
    }
  }
}

}  // namespace

// Random allocations and frees of every size class (and of sizes above the
// largest, which go to the heap) against a model of the live blocks: blocks
// are aligned, never overlap a live one, keep their bytes, and freed ones
// are handed out again.
TEST(NodePool, RandomAllocationsMatchAModelOfLiveBlocks) {
  NodePool pool;
  std::map<uintptr_t, Live> live;  // start -> block
  std::mt19937_64 rng(11);
  size_t reused = 0;
  std::vector<uintptr_t> freed;
  for (int step = 0; step < 40000; ++step) {
    if (!live.empty() && rng() % 5 < 2) {
      auto it = live.begin();
      std::advance(it, rng() % std::min<size_t>(live.size(), 64));
      const auto* p = reinterpret_cast<const unsigned char*>(it->first);
      for (size_t i = 0; i < it->second.bytes; ++i) ASSERT_EQ(p[i], it->second.fill);
      pool.deallocate(reinterpret_cast<void*>(it->first), it->second.bytes);
      freed.push_back(it->first);
      live.erase(it);
      continue;
    }
    const size_t bytes = rng() % 8 == 0 ? NodePool::kLargest + 1 + rng() % 3000
                                        : rng() % (NodePool::kLargest + 1);
    auto* p = static_cast<unsigned char*>(pool.allocate(bytes));
    const auto at = reinterpret_cast<uintptr_t>(p);
    ASSERT_EQ(at % NodePool::kAlign, 0u);
    // No overlap with the live neighbours on either side.
    auto next = live.lower_bound(at);
    if (next != live.end()) {
      ASSERT_LE(at + std::max<size_t>(bytes, 1), next->first);
    }
    if (next != live.begin()) {
      auto prev = std::prev(next);
      ASSERT_LE(prev->first + std::max<size_t>(prev->second.bytes, 1), at);
    }
    if (std::find(freed.begin(), freed.end(), at) != freed.end()) ++reused;
    const auto fill = static_cast<unsigned char>(rng());
    std::memset(p, fill, bytes);
    live.emplace(at, Live{bytes, fill});
  }
  expect_intact(live);
  EXPECT_GT(reused, 1000u);
  for (const auto& [at, b] : live) pool.deallocate(reinterpret_cast<void*>(at), b.bytes);
}

// A freed block is the next one handed out for its size class, so a steady
// churn of allocations and frees holds no more chunks than its peak.
TEST(NodePool, FreedBlocksAreReusedBeforeTheChunksGrow) {
  NodePool pool;
  void* a = pool.allocate(1000);
  pool.deallocate(a, 1000);
  EXPECT_EQ(pool.allocate(970), a);  // the same 1024-byte class
  const size_t held = pool.chunk_bytes();
  std::vector<void*> batch;
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 10; ++i) batch.push_back(pool.allocate(1000));
    for (void* p : batch) pool.deallocate(p, 1000);
    batch.clear();
  }
  EXPECT_LE(pool.chunk_bytes(), held + NodePool::kFirstChunk);
}

// Small pools stay on small heap chunks; a large one moves to huge-page
// chunks; every chunk goes back when the pool is destroyed.
TEST(NodePool, ChunksGrowToHugePagesAndGoBackWithThePool) {
  const size_t before = NodePool::total_chunk_bytes();
  {
    NodePool pool;
    pool.allocate(64);
    EXPECT_EQ(pool.chunk_bytes(), NodePool::kFirstChunk);
    EXPECT_EQ(NodePool::total_chunk_bytes(), before + NodePool::kFirstChunk);
    std::vector<void*> blocks;
    while (pool.chunk_bytes() < 3 * kHugePage) blocks.push_back(pool.allocate(1024));
    // Whole huge pages past the first 2 MiB.
    EXPECT_EQ(pool.chunk_bytes() % kHugePage, 0u);
    EXPECT_EQ(NodePool::total_chunk_bytes(), before + pool.chunk_bytes());
    // Blocks of every chunk are usable to their last byte.
    for (void* p : blocks) std::memset(p, 0xAB, 1024);
  }
  EXPECT_EQ(NodePool::total_chunk_bytes(), before);
}

// A b-tree index takes its nodes from a pool of its own: a copy gets a pool
// of its own and stays whole when the original goes, a moved index keeps its
// pool, and dropping an index gives all of it back.
TEST(NodePool, BTreeIndexOwnsItsNodesPool) {
  const size_t before = NodePool::total_chunk_bytes();
  {
    auto idx = std::make_unique<BTreeIndex>();
    for (int64_t i = 0; i < 200000; ++i) idx->insert(FieldKey::number(ExactNumber::of_i64(i * 3)), uint64_t(i));
    const size_t held = idx->entries.get_allocator().pool().chunk_bytes();
    EXPECT_GE(held, 2 * kHugePage);
    EXPECT_EQ(NodePool::total_chunk_bytes(), before + held);

    BTreeIndex copy = *idx;
    EXPECT_NE(&copy.entries.get_allocator().pool(), &idx->entries.get_allocator().pool());
    idx.reset();
    EXPECT_EQ(NodePool::total_chunk_bytes(), before + copy.entries.get_allocator().pool().chunk_bytes());
    ASSERT_EQ(copy.key_count(), 200000u);
    for (int64_t i = 0; i < 200000; i += 997) {
      const IdList* ids = copy.find(FieldKey::number(ExactNumber::of_i64(i * 3)));
      ASSERT_NE(ids, nullptr);
      EXPECT_EQ(ids->to_vector(), std::vector<uint64_t>{uint64_t(i)});
    }

    const NodePool* own = &copy.entries.get_allocator().pool();
    BTreeIndex moved = std::move(copy);
    EXPECT_EQ(&moved.entries.get_allocator().pool(), own);
    // The emptied original still takes writes.
    copy.insert(FieldKey::number(ExactNumber::of_i64(1)), 9);
    EXPECT_NE(copy.find(FieldKey::number(ExactNumber::of_i64(1))), nullptr);
    for (int64_t i = 0; i < 200000; ++i) moved.erase(FieldKey::number(ExactNumber::of_i64(i * 3)), uint64_t(i));
    EXPECT_EQ(moved.key_count(), 0u);
    moved = BTreeIndex();
  }
  EXPECT_EQ(NodePool::total_chunk_bytes(), before);
}
