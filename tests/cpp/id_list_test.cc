#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "resident_memory.h"
#include "core/id_list.h"
#include "core/id_places.h"

namespace tolvane::core {
namespace {

// The table alone, against a map, in the way IdList drives it: places are
// appended, erased ids leave their place behind, and the table is rebuilt
// from the id array (dead places left out) whenever it runs out of room.
// Small id ranges crowd a small table (long probe runs, erased slots in the
// middle of them, ids filed again after an erase).
TEST(IdPlaces, MatchesAMapThroughGrowthErasesAndRebuilds) {
  struct Case {
    uint64_t id_range;
    int steps;
  };
  for (const Case c : {Case{30, 4000}, Case{700, 20000}, Case{1u << 30, 20000}}) {
    SCOPED_TRACE(c.id_range);
    std::mt19937_64 rng(c.id_range);
    std::vector<uint64_t> ids;
    std::vector<uint8_t> dead;
    std::unordered_map<uint64_t, size_t> model;  // live id -> place
    IdPlaces table(ids.data(), nullptr, 0, 0);
    ASSERT_TRUE(table.fits(24));
    ASSERT_FALSE(table.fits(25));  // 3/4 of the least table, 32 slots
    auto rebuild = [&](size_t room) {
      table = IdPlaces(ids.data(), dead.data(), ids.size(), room);
      ASSERT_TRUE(table.fits(room));
    };
    for (int step = 0; step < c.steps; ++step) {
      const uint64_t id = rng() % c.id_range * 0x10001;  // spread over the high bits too
      const auto it = model.find(id);
      if (rng() % 3 != 0) {
        const size_t at = ids.size();
        if (!table.fits(at + 1)) rebuild(at + 1);
        const size_t got = table.insert(id, at, ids.data());
        if (it != model.end()) {
          ASSERT_EQ(got, it->second) << step;
          continue;
        }
        ASSERT_EQ(got, at) << step;
        ids.push_back(id);
        dead.push_back(0);
        model.emplace(id, at);
      } else {
        const size_t got = table.erase(id, ids.data());
        ASSERT_EQ(got, it == model.end() ? IdPlaces::kNone : it->second) << step;
        if (it != model.end()) {
          dead[it->second] = 1;
          model.erase(it);
        }
      }
      if (step % 500 == 0) {
        // Every live id is found past the erased slots, an erased one at its
        // later place when it was filed again, else not at all.
        for (size_t at = 0; at < ids.size(); ++at) {
          const auto it = model.find(ids[at]);
          ASSERT_EQ(table.find(ids[at], ids.data()), it == model.end() ? IdPlaces::kNone : it->second)
              << step;
          if (!dead[at]) {
            ASSERT_EQ(it->second, at);
          }
        }
        // Compaction: live ids keep their order in a fresh array.
        if (model.size() * 2 < ids.size()) {
          std::vector<uint64_t> kept;
          for (size_t at = 0; at < ids.size(); ++at) {
            if (!dead[at]) kept.push_back(ids[at]);
          }
          ids = kept;
          dead.assign(ids.size(), 0);
          for (size_t at = 0; at < ids.size(); ++at) model[ids[at]] = at;
          rebuild(ids.size());
        }
      }
    }
    // A copy answers alike and is independent of the original.
    IdPlaces copy = table;
    for (const auto& [id, at] : model) {
      ASSERT_EQ(copy.find(id, ids.data()), at);
      // The hint stops at the id's own slot at the latest.
      ASSERT_NE(table.guess(id), IdPlaces::kNone);
    }
    if (!model.empty()) {
      const auto [id, at] = *model.begin();
      EXPECT_EQ(copy.erase(id, ids.data()), at);
      EXPECT_EQ(copy.find(id, ids.data()), IdPlaces::kNone);
      EXPECT_EQ(table.find(id, ids.data()), at);
    }
    EXPECT_EQ(table.find(c.id_range * 0x10001 + 1, ids.data()), IdPlaces::kNone);
  }
}

// A live-id model of IdList: ids in order of their last append, with
// membership, places (ascending in iteration order, naming the id) and
// place lookups over runs agreeing, through the map's growth from below
// its threshold, tombstones and compaction, re-puts, room asked ahead,
// shrinking and copies.
TEST(IdList, MatchesAModelAcrossTheMapsGrowthAndCompaction) {
  struct Case {
    uint64_t id_range;
    int steps;
    int erase_weight;  // of 8 steps; the rest append or re-put
  };
  for (const Case c : {Case{24, 3000, 3}, Case{2000, 30000, 3}, Case{50000, 60000, 1},
                       Case{4000, 30000, 5}}) {
    SCOPED_TRACE(::testing::Message() << c.id_range << " " << c.erase_weight);
    std::mt19937_64 rng(c.id_range + c.erase_weight);
    IdList list;
    std::vector<uint64_t> order;  // every append, in order (stale entries skipped)
    std::unordered_map<uint64_t, size_t> live;  // id -> its entry in order
    auto check = [&](int step) {
      std::vector<uint64_t> want;
      for (size_t k = 0; k < order.size(); ++k) {
        if (auto it = live.find(order[k]); it != live.end() && it->second == k) want.push_back(order[k]);
      }
      ASSERT_EQ(list.to_vector(), want) << step;
      ASSERT_EQ(list.size(), want.size());
      std::optional<size_t> last;
      size_t n = 0;
      list.for_each_with_place([&](size_t place, uint64_t id) {
        ASSERT_LT(n, want.size());
        EXPECT_EQ(id, want[n++]);
        if (last) {
          EXPECT_GT(place, *last);
        }
        last = place;
        EXPECT_EQ(list.place(id), std::optional<size_t>(place));
        EXPECT_EQ(list.at_place(place), std::optional<uint64_t>(id));
        EXPECT_LT(place, list.place_count());
      });
      // A run of present and absent ids, looked up together.
      std::vector<uint64_t> asked;
      for (int k = 0; k < 64; ++k) asked.push_back(rng() % (c.id_range + 10));
      std::vector<std::pair<size_t, size_t>> got, want_places;
      list.for_each_place(asked, [&](size_t i, size_t at) { got.emplace_back(i, at); });
      for (size_t i = 0; i < asked.size(); ++i) {
        const bool in = live.count(asked[i]) != 0;
        EXPECT_EQ(list.contains(asked[i]), in) << asked[i];
        if (auto p = list.place(asked[i])) want_places.emplace_back(i, *p);
      }
      EXPECT_EQ(got, want_places) << step;
    };
    for (int step = 0; step < c.steps; ++step) {
      const uint64_t id = rng() % c.id_range;
      const int op = int(rng() % 8);
      const bool in = live.count(id) != 0;
      if (op < c.erase_weight) {
        list.prefetch(id);
        list.prefetch_erase(id);
        ASSERT_EQ(list.erase(id), in) << step;
        live.erase(id);
      } else if (op == 7) {
        // Re-put: to the end.
        list.erase(id);
        ASSERT_TRUE(list.push_back(id));
        live[id] = order.size();
        order.push_back(id);
      } else {
        ASSERT_EQ(list.push_back(id), !in) << step;
        if (!in) {
          live[id] = order.size();
          order.push_back(id);
        }
      }
      switch (rng() % 400) {
        case 0: list.reserve(rng() % 3000); break;
        case 1: list.shrink_to_fit(); break;
        case 2: {
          IdList copy = list;
          list = std::move(copy);
          break;
        }
        default: break;
      }
      if (step % 1000 == 0) {
        ASSERT_NO_FATAL_FAILURE(check(step));
      }
    }
    ASSERT_NO_FATAL_FAILURE(check(c.steps));
    // Emptied one by one, the list is empty and takes ids afresh.
    for (const uint64_t id : list.to_vector()) ASSERT_TRUE(list.erase(id));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.begin(), list.end());
    EXPECT_TRUE(list.push_back(5));
    EXPECT_EQ(list.to_vector(), std::vector<uint64_t>{5});
  }
}

// Appends alone never fill the position map past 5/8 of its slots: the
// larger map takes over long before the old one is full, so no append
// rebuilds the whole map. Meanwhile (and right after each takeover) erases
// on both sides of the places filed so far, re-puts and copies leave the
// list agreeing with a model.
TEST(IdList, TheMapGrowsBesideTheListLongBeforeItIsFull) {
  std::mt19937_64 rng(55);
  IdList list;
  std::vector<uint64_t> order;  // every append, in order
  std::unordered_map<uint64_t, size_t> live;  // id -> its entry in order
  auto push = [&](uint64_t id) {
    ASSERT_TRUE(list.push_back(id));
    live[id] = order.size();
    order.push_back(id);
  };
  auto check = [&](size_t step) {
    std::vector<uint64_t> want;
    for (size_t k = 0; k < order.size(); ++k) {
      if (auto it = live.find(order[k]); it != live.end() && it->second == k) want.push_back(order[k]);
    }
    ASSERT_EQ(list.to_vector(), want) << step;
    ASSERT_EQ(IdList(list).to_vector(), want) << step;
    for (uint64_t id : want) ASSERT_TRUE(list.place(id).has_value()) << step;
    std::vector<std::pair<size_t, size_t>> got;
    list.for_each_place(want, [&](size_t i, size_t at) { got.emplace_back(i, at); });
    ASSERT_EQ(got.size(), want.size()) << step;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(list.at_place(got[i].second), want[i]);
  };
  size_t capacity = 0;
  for (size_t step = 0; step < 100000; ++step) {
    ASSERT_NO_FATAL_FAILURE(push((step + 1) * 0x9E3779B97F4A7C15ull));
    if (step % 5 == 0 && !order.empty()) {
      // An erase among the first places and one among the last, then a re-put.
      const size_t last = order.size() - 1 - rng() % std::min<size_t>(8, order.size());
      for (size_t k : {size_t(rng() % (order.size() / 8 + 1)), last}) {
        const uint64_t id = order[k];
        const bool in = live.count(id) != 0;
        ASSERT_EQ(list.erase(id), in) << step;
        if (in) live.erase(id);
      }
      const uint64_t back = order[rng() % order.size()];
      if (live.count(back) == 0) {
        ASSERT_NO_FATAL_FAILURE(push(back));
      }
    }
    if (list.map_capacity() != 0) {
      ASSERT_LE(8 * list.place_count(), 5 * list.map_capacity()) << step;
    }
    const bool took_over = list.map_capacity() != capacity;
    capacity = list.map_capacity();
    if (took_over || step % 4096 == 2048) {
      ASSERT_NO_FATAL_FAILURE(check(step));
    }
  }
  ASSERT_NO_FATAL_FAILURE(check(100000));
}

// Lists whose length ends on each side of the sizes where the map starts
// and where it grows, built by appends alone or with room asked for first:
// every id is found at its place, and absent ones are not.
TEST(IdList, FindsEveryIdAtEachSizeAroundTheMapsStartAndGrowth) {
  for (size_t n : {IdList::kIndexAt, IdList::kIndexAt + 1, size_t(24), size_t(25), size_t(48),
                   size_t(49), size_t(96), size_t(97), size_t(3072), size_t(3073)}) {
    for (const bool reserved : {false, true}) {
      SCOPED_TRACE(::testing::Message() << n << (reserved ? " reserved" : ""));
      IdList list;
      if (reserved) list.reserve(n);
      for (uint64_t i = 0; i < n; ++i) ASSERT_TRUE(list.push_back(i << 40 | i));
      for (uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ(list.place(i << 40 | i), std::optional<size_t>(i));
        ASSERT_FALSE(list.push_back(i << 40 | i));
      }
      for (uint64_t i = n; i < n + 50; ++i) ASSERT_FALSE(list.contains(i << 40 | i));
      EXPECT_EQ(list.place_count(), n);
    }
  }
}

// A run of distinct ids appended at once gives the list that appending
// them one by one gives: the same ids at the same places, found by every
// lookup, and the list goes on taking pushes and erases as before. Lists
// start empty, with one id, below and above the size at which the position
// map starts, and with tombstones.
TEST(IdList, AppendingARunAtOnceMatchesAppendingItOneByOne) {
  struct Case {
    size_t before;  // ids pushed first
    size_t erased;  // of those, erased (every other one from the start)
    size_t run;     // ids appended at once
  };
  const Case cases[] = {{0, 0, 0},  {0, 0, 1},   {0, 0, 5},    {1, 0, 1},   {1, 0, 40},
                        {3, 1, 13}, {10, 0, 7},  {16, 0, 1},   {0, 0, 17},  {20, 6, 3},
                        {40, 15, 500}, {0, 0, 5000}, {300, 140, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " " << c.erased << " " << c.run);
    std::mt19937_64 rng(c.before * 1000 + c.run);
    std::vector<uint64_t> ids(c.before + c.run);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = (rng() | 1) * (i + 1);
    IdList bulk, single;
    for (size_t i = 0; i < c.before; ++i) {
      bulk.push_back(ids[i]);
      single.push_back(ids[i]);
    }
    for (size_t i = 0; i < c.erased; ++i) {
      bulk.erase(ids[2 * i]);
      single.erase(ids[2 * i]);
    }
    const std::vector<uint64_t> run(ids.begin() + ptrdiff_t(c.before), ids.end());
    bulk.append_distinct(run);
    for (uint64_t id : run) single.push_back(id);
    ASSERT_EQ(bulk.to_vector(), single.to_vector());
    ASSERT_EQ(bulk.size(), single.size());
    ASSERT_EQ(bulk.place_count(), single.place_count());
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(bulk.place(ids[i]), single.place(ids[i])) << i;
      ASSERT_EQ(bulk.contains(ids[i]), single.contains(ids[i])) << i;
    }
    ASSERT_FALSE(bulk.contains(7));
    // Later writes see every id of the run.
    for (uint64_t id : run) ASSERT_FALSE(bulk.push_back(id));
    if (!run.empty()) {
      ASSERT_TRUE(bulk.erase(run.back()));
      ASSERT_TRUE(single.erase(run.back()));
    }
    ASSERT_TRUE(bulk.push_back(9));
    ASSERT_TRUE(single.push_back(9));
    ASSERT_EQ(bulk.to_vector(), single.to_vector());
  }
}

// A list growing past the sizes where its position map grows into maps of
// 2, 4, 8 and 16 MiB, and its id array into mappings of as many, takes their
// memory from the kernel a little per append: no append near those sizes
// makes the resident memory grow by more than a step of the larger map
// (IdPlaces::kReadyStep) and a few small pages, where the places filed into
// a fresh map at random, or an id written to a fresh huge page of the
// array, would have the kernel back whole huge pages within one append.
// Every id is found at its place, and an absent one is not, at each stage
// of the last growth: while the larger map is backed, while places move
// into it, and after it took over.
TEST(IdList, GrowthTakesMemoryALittlePerAppend) {
  const int statm = open("/proc/self/statm", O_RDONLY);
  ASSERT_GE(statm, 0);
  auto id_of = [](size_t i) { return uint64_t(i + 1) * 0x9E3779B97F4A7C15ull; };
  IdList list;
  auto check = [&](const char* stage) {
    SCOPED_TRACE(stage);
    const size_t n = list.place_count();
    ASSERT_EQ(list.size(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(list.place(id_of(i)), std::optional<size_t>(i)) << i;
    ASSERT_FALSE(list.contains(id_of(n)));
    ASSERT_FALSE(list.push_back(id_of(n / 2)));
  };
  const size_t last = size_t(1) << 20;
  size_t worst = 0, worst_at = 0, capacity = 0;
  int takeovers = 0;
  for (size_t i = 0; list.size() < last + 200000; ++i) {
    // Near the sizes where the map starts to grow, and where the id array
    // moves to a larger mapping.
    const size_t low = i & ((size_t(1) << 16) - 1);
    const bool watch = i >= (size_t(1) << 17) && (low < 64 || low >= (size_t(1) << 16) - 8);
    const size_t before = watch ? resident_bytes(statm) : 0;
    ASSERT_TRUE(list.push_back(id_of(i)));
    if (watch) {
      const size_t now = resident_bytes(statm);
      if (now > before && now - before > worst) {
        worst = now - before;
        worst_at = i;
      }
    }
    if (list.map_capacity() != capacity) {
      if (capacity != 0 && i > last) {
        ASSERT_NO_FATAL_FAILURE(check("taken over"));
      }
      capacity = list.map_capacity();
      ++takeovers;
    }
    if (i == last + 3) {
      ASSERT_NO_FATAL_FAILURE(check("backed"));
    }
    if (i == last + 40000) {
      ASSERT_NO_FATAL_FAILURE(check("moving"));
    }
  }
  close(statm);
  EXPECT_GE(takeovers, 16);
  EXPECT_LE(worst, IdPlaces::kReadyStep + (size_t(256) << 10)) << "at " << worst_at << " ids";
  ASSERT_NO_FATAL_FAILURE(check("end"));
}

}  // namespace
}  // namespace tolvane::core
