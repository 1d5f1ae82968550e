// The map of ids to HNSW slots: it grows in steps beside the table in use,
// which never fills past 5/8, and answers every id right meanwhile, across
// reserves and copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <unordered_set>
#include <vector>

#include "vector/hnsw_slot_map.h"

using namespace tolvane;

namespace {

// Every id held answers its slot; the probes not held answer none.
void expect_answers(const HnswSlotMap& map, const std::vector<uint64_t>& ids,
                    const std::unordered_set<uint64_t>& held,
                    const std::vector<uint64_t>& probes, size_t step) {
  ASSERT_EQ(map.size(), ids.size()) << step;
  for (size_t s = 0; s < ids.size(); ++s) {
    auto got = map.find(ids[s], ids);
    ASSERT_TRUE(got.has_value()) << step << " id " << ids[s];
    ASSERT_EQ(*got, s) << step;
  }
  for (uint64_t id : probes) {
    if (!held.count(id)) {
      ASSERT_FALSE(map.find(id, ids).has_value()) << step << " id " << id;
    }
  }
}

}  // namespace

TEST(HnswSlotMap, GrowsBesideTheTableInUseAndAnswersMeanwhile) {
  struct Case {
    const char* what;
    uint64_t (*id)(size_t i, std::mt19937_64& rng);
  } cases[] = {
      {"ascending", [](size_t i, std::mt19937_64&) { return uint64_t(i); }},
      {"strided", [](size_t i, std::mt19937_64&) { return uint64_t(i) * 4096 + 7; }},
      {"random", [](size_t, std::mt19937_64& rng) { return uint64_t(rng()); }},
      {"top bits", [](size_t i, std::mt19937_64&) { return ~uint64_t(0) - uint64_t(i) * 3; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937_64 rng(91);
    HnswSlotMap map;
    std::vector<uint64_t> ids;
    std::unordered_set<uint64_t> held;
    // Ids near the ones filed, and anywhere.
    std::vector<uint64_t> probes = {0, 1, 4096 + 6, 4096 + 8, ~uint64_t(0) - 1};
    for (int k = 0; k < 64; ++k) probes.push_back(rng());
    size_t growths = 0, longest = 0, run = 0;
    bool was_growing = false;
    for (size_t i = 0; i < 40000; ++i) {
      const uint64_t id = c.id(i, rng);
      if (!held.insert(id).second) continue;
      ids.push_back(id);
      map.insert(id, std::span<const uint64_t>(ids));
      ASSERT_LE(8 * map.size(), 5 * map.table_size()) << i;
      run = map.growing() ? run + 1 : 0;
      longest = std::max(longest, run);
      if (map.growing() != was_growing) {
        growths += map.growing();
        // Right after a growth starts and right after a takeover.
        ASSERT_NO_FATAL_FAILURE(expect_answers(map, ids, held, probes, i));
      }
      was_growing = map.growing();
      if (map.growing() && run == 5) {
        // Mid-growth: lookups, a copy, and a reserve that refiles at once.
        ASSERT_NO_FATAL_FAILURE(expect_answers(map, ids, held, probes, i));
        HnswSlotMap copy = map;
        ASSERT_NO_FATAL_FAILURE(expect_answers(copy, ids, held, probes, i));
        if (growths == 6) {
          copy.reserve(2 * ids.size(), std::span<const uint64_t>(ids));
          ASSERT_FALSE(copy.growing());
          ASSERT_GE(copy.table_size(), 4 * ids.size());
          ASSERT_NO_FATAL_FAILURE(expect_answers(copy, ids, held, probes, i));
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(expect_answers(map, ids, held, probes, ids.size()));
    EXPECT_GE(growths, 10u);
    // A growth spans many insertions: a few slots are filed per insertion.
    EXPECT_GE(longest, 1000u);
  }
}

TEST(HnswSlotMap, HoldsFewBytesPerId) {
  // The map beside a graph's per-slot arrays: filed one id at a time (a
  // growth under way or not) or reserved for all at once, it holds at most
  // 24 bytes per id while a growth is under way (two tables), 16 otherwise.
  struct Case {
    const char* what;
    size_t count;
    bool reserve;
    bool growing;  // when the last id is filed
  } cases[] = {{"filed, mid-growth", 9000, false, true},
               {"filed, settled", 40000, false, false},
               {"reserved", 100000, true, false},
               {"reserved, small", 300, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HnswSlotMap map;
    std::vector<uint64_t> ids;
    ids.reserve(c.count);
    for (size_t i = 0; i < c.count; ++i) ids.push_back(uint64_t(i) * 977 + 5);
    if (c.reserve) map.reserve(c.count, std::span<const uint64_t>(ids.data(), 0));
    for (size_t i = 0; i < c.count; ++i)
      map.insert(ids[i], std::span<const uint64_t>(ids.data(), i + 1));
    ASSERT_EQ(map.size(), c.count);
    for (size_t i = 0; i < c.count; i += 97) ASSERT_EQ(map.find(ids[i], ids), i);
    ASSERT_EQ(map.growing(), c.growing);
    EXPECT_LE(map.bytes(), (c.growing ? 24 : 16) * c.count);
  }
}
