// The id map that grows a few slots per insert or erasure: through every
// growth, whatever the ids and however inserts, reassignments and erasures
// interleave with the drain, it holds exactly what a plain map given the same
// writes holds (nothing lost, nothing twice), and its table in use never
// fills past half.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "util/stepped_id_map.h"

using namespace tolvane;

namespace {

// The map holds the oracle's entries and no others: every entry is found
// with its value, for_each visits each once, and the probes not held are
// absent.
void expect_same(const SteppedIdMap<uint64_t>& map, const std::unordered_map<uint64_t, uint64_t>& oracle,
                 const std::vector<uint64_t>& probes, size_t step) {
  ASSERT_EQ(map.size(), oracle.size()) << step;
  for (const auto& [id, v] : oracle) {
    const uint64_t* got = map.find(id);
    ASSERT_NE(got, nullptr) << step << " id " << id;
    ASSERT_EQ(*got, v) << step << " id " << id;
  }
  std::unordered_map<uint64_t, uint64_t> seen;
  map.for_each([&](uint64_t id, uint64_t v) { seen[id] += 1 + 0 * v; });
  ASSERT_EQ(seen.size(), oracle.size()) << step;
  for (const auto& [id, times] : seen) {
    ASSERT_EQ(times, 1u) << step << " id " << id << " visited more than once";
    ASSERT_TRUE(oracle.count(id)) << step << " id " << id << " not held";
  }
  for (uint64_t id : probes) {
    if (!oracle.count(id)) {
      ASSERT_FALSE(map.contains(id)) << step << " id " << id;
    }
  }
}

}  // namespace

TEST(SteppedIdMap, HoldsWhatAPlainMapHoldsAcrossEveryGrowth) {
  struct Case {
    const char* what;
    uint64_t (*id)(size_t i, std::mt19937_64& rng);
    int erase_percent;  // of the writes
    int assign_percent;  // writes to an id already held
  } cases[] = {
      {"ascending, inserts only", [](size_t i, std::mt19937_64&) { return uint64_t(i); }, 0, 0},
      {"ascending, erasures", [](size_t i, std::mt19937_64&) { return uint64_t(i); }, 30, 20},
      {"strided, erasures", [](size_t i, std::mt19937_64&) { return uint64_t(i) * 4096 + 7; }, 40, 10},
      {"random, erasures", [](size_t, std::mt19937_64& rng) { return uint64_t(rng()); }, 30, 30},
      {"top bits", [](size_t i, std::mt19937_64&) { return ~uint64_t(0) - uint64_t(i) * 3; }, 10, 10},
      // Few distinct homes: long probe runs that erasures shift back.
      {"clustered", [](size_t i, std::mt19937_64&) { return uint64_t(i) << 40; }, 25, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937_64 rng(17);
    SteppedIdMap<uint64_t> map;
    std::unordered_map<uint64_t, uint64_t> oracle;
    std::vector<uint64_t> held;  // the oracle's ids, for picking one
    std::vector<uint64_t> probes = {0, 1, 7, 4096 + 6, ~uint64_t(0), ~uint64_t(0) - 1};
    for (int k = 0; k < 32; ++k) probes.push_back(rng());
    size_t growths = 0, next = 0;
    bool was_growing = false;
    for (size_t i = 0; i < 60000; ++i) {
      const int roll = int(rng() % 100);
      if (roll < c.erase_percent && !held.empty()) {
        const size_t at = rng() % held.size();
        const uint64_t id = held[at];
        held[at] = held.back();
        held.pop_back();
        oracle.erase(id);
        ASSERT_TRUE(map.erase(id)) << i;
        ASSERT_FALSE(map.erase(id)) << i;
      } else if (roll < c.erase_percent + c.assign_percent && !held.empty()) {
        const uint64_t id = held[rng() % held.size()];
        oracle[id] = i;
        ASSERT_FALSE(map.insert_or_assign(id, i)) << i;
      } else {
        const uint64_t id = c.id(next++, rng);
        const bool fresh = !oracle.count(id);
        if (fresh) held.push_back(id);
        oracle[id] = i;
        ASSERT_EQ(map.insert_or_assign(id, i), fresh) << i;
      }
      ASSERT_LE(2 * map.size(), map.table_size()) << i;
      if (map.growing() != was_growing) {
        growths += map.growing();
        // Right after a growth starts and right after the old table goes.
        ASSERT_NO_FATAL_FAILURE(expect_same(map, oracle, probes, i));
      } else if (map.growing() && i % 7 == 0) {
        ASSERT_NO_FATAL_FAILURE(expect_same(map, oracle, probes, i));
      }
      was_growing = map.growing();
    }
    ASSERT_GE(growths, 5u);
    ASSERT_NO_FATAL_FAILURE(expect_same(map, oracle, probes, 0));
    // A reserve refiles at once, also in the middle of a growth.
    map.reserve(4 * map.size());
    ASSERT_FALSE(map.growing());
    ASSERT_NO_FATAL_FAILURE(expect_same(map, oracle, probes, 1));
    // Emptied entry by entry, it answers none of them.
    for (uint64_t id : held) ASSERT_TRUE(map.erase(id));
    oracle.clear();
    ASSERT_NO_FATAL_FAILURE(expect_same(map, oracle, probes, 2));
  }
}

TEST(SteppedIdMap, GrowsInStepsNotAtOnce) {
  // The insert that crosses half the table starts a growth; the old table
  // stays until the later writes have walked it, kMoveStep slots each.
  SteppedIdMap<uint64_t> map;
  map.reserve(1000);
  const size_t slots = map.table_size();
  uint64_t id = 0;
  while (!map.growing()) map.insert_or_assign(id++, 0);
  ASSERT_EQ(map.table_size(), 2 * slots);
  size_t writes = 0;
  while (map.growing()) {
    map.insert_or_assign(id++, 0);
    ++writes;
  }
  // About slots / kMoveStep writes walk the old table (the first of them
  // took two steps).
  ASSERT_GE(writes + 2, slots / SteppedIdMap<uint64_t>::kMoveStep);
  ASSERT_LE(writes, slots / SteppedIdMap<uint64_t>::kMoveStep + 1);
  for (uint64_t k = 0; k < id; ++k) ASSERT_TRUE(map.contains(k)) << k;
}

TEST(SteppedIdMap, DrainingLookupsReadOnlyTheRunAroundTheirHome) {
  // The walked part of the draining table is all moved markers; a lookup
  // that probed through it would read as many slots as the drain has walked
  // past its home (the whole table near the drain's end) for every id not
  // held, which each insert of a new id asks about.
  for (const bool sequential : {false, true}) {
    SCOPED_TRACE(sequential ? "sequential ids" : "random ids");
    std::mt19937_64 rng(5);
    SteppedIdMap<uint64_t> map;
    uint64_t next = 0;
    auto fresh = [&] { return sequential ? next++ : rng(); };
    while (!map.growing() || map.table_size() < (size_t(1) << 16)) map.insert_or_assign(fresh(), 1);
    size_t writes = 0, checks = 0;
    while (map.growing()) {
      map.insert_or_assign(fresh(), 2);
      if (++writes % 128 != 0) continue;
      size_t total = 0, most = 0;
      for (int k = 0; k < 200; ++k) {
        const size_t probes = map.draining_probes(rng() | (uint64_t(1) << 63));
        total += probes;
        most = std::max(most, probes);
      }
      ASSERT_LE(total, 200u * 8) << "after " << writes << " writes of the drain";
      ASSERT_LE(most, 128u) << "after " << writes << " writes of the drain";
      ++checks;
    }
    ASSERT_GE(checks, 12u);
  }
}
