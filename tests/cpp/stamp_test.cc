#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "core/id_list.h"
#include "core/stamp.h"

using namespace tolvane;

// Stamps drawn at once by several threads, and by lists changed on them, are
// never drawn twice; a list's stamp changes with every change.
TEST(Stamp, UniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;  // several blocks per thread
  std::vector<std::vector<uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      IdList list;
      uint64_t last = list.stamp();
      for (int i = 0; i < kEach; ++i) {
        drawn[t].push_back(fresh_stamp());
        list.push_back(uint64_t(i));
        EXPECT_NE(list.stamp(), last);
        last = list.stamp();
        drawn[t].push_back(last);
      }
    });
  }
  for (auto& th : threads) th.join();
  absl::flat_hash_set<uint64_t> seen;
  for (const auto& stamps : drawn) {
    for (uint64_t s : stamps) EXPECT_TRUE(seen.insert(s).second) << s;
  }
  EXPECT_EQ(seen.size(), size_t(2 * kThreads * kEach));
}
