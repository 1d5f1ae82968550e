// spread_sort against std::sort: the same order for keys spread evenly,
// skewed, all equal, at the ends of the 64-bit range, and with ties that
// only the comparison breaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "util/spread_sort.h"

using namespace tolvane;

namespace {

struct Item {
  uint64_t key = 0;
  uint32_t tie = 0;  // orders equal keys
  uint32_t tag = 0;  // travels with the item
};

bool item_less(const Item& a, const Item& b) {
  return a.key != b.key ? a.key < b.key : a.tie < b.tie;
}

}  // namespace

TEST(SpreadSort, OrdersAsAComparisonSortDoes) {
  struct Case {
    const char* name;
    size_t n;
    uint64_t (*key)(std::mt19937_64&, size_t);
  };
  const Case cases[] = {
      {"spread over 64 bits", 100000, [](std::mt19937_64& r, size_t) { return r(); }},
      {"small input", 1000, [](std::mt19937_64& r, size_t) { return r(); }},
      {"all equal", 20000, [](std::mt19937_64&, size_t) { return uint64_t(42); }},
      {"few distinct", 50000, [](std::mt19937_64& r, size_t) { return r() % 3 * 1000; }},
      {"range ends", 30000,
       [](std::mt19937_64& r, size_t) { return r() % 2 ? UINT64_MAX - r() % 4 : r() % 4; }},
      {"skewed offsets", 60000,
       [](std::mt19937_64& r, size_t i) { return i < 59000 ? r() % 100 : r() % (uint64_t(1) << 40); }},
      {"ascending", 40000, [](std::mt19937_64&, size_t i) { return uint64_t(i) * 170; }},
  };
  for (const Case& c : cases) {
    std::mt19937_64 rng(7);
    std::vector<Item> items(c.n);
    for (size_t i = 0; i < c.n; ++i) {
      items[i] = {c.key(rng, i), uint32_t(rng() % 5), uint32_t(i)};
    }
    std::vector<Item> want = items;
    std::stable_sort(want.begin(), want.end(), item_less);
    spread_sort(items, [](const Item& e) { return e.key; }, item_less);
    ASSERT_EQ(items.size(), want.size()) << c.name;
    for (size_t i = 0; i < want.size(); ++i) {
      // Items equal under the comparison may come in any order; the keys
      // and ties may not, and every item is there once.
      ASSERT_EQ(items[i].key, want[i].key) << c.name << " at " << i;
      ASSERT_EQ(items[i].tie, want[i].tie) << c.name << " at " << i;
    }
    std::vector<uint32_t> tags;
    for (const Item& e : items) tags.push_back(e.tag);
    std::sort(tags.begin(), tags.end());
    for (size_t i = 0; i < tags.size(); ++i) ASSERT_EQ(tags[i], i) << c.name;
  }
}
