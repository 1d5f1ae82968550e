#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/btree.h"
#include "core/field_key.h"
#include "core/id_list.h"

using namespace tolvane;

namespace {

FieldKey u64_key(uint64_t u) { return FieldKey::number(ExactNumber::of_u64(u)); }
FieldKey i64_key(int64_t i) { return FieldKey::number(ExactNumber::of_i64(i)); }

// Strictly ascending ranks; the keys of one rank are equal (the same number
// in other forms, or the two zeros).
std::vector<std::vector<FieldKey>> ranked_keys() {
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  return {{FieldKey::null()},
          {FieldKey::boolean(false)},
          {FieldKey::boolean(true)},
          {FieldKey::number(-inf)},
          {FieldKey::number(-1e300)},
          {i64_key(INT64_MIN), FieldKey::number(-0x1p63)},
          {i64_key(INT64_MIN + 1)},
          {FieldKey::number(-1), i64_key(-1)},
          {FieldKey::number(-tiny)},
          {FieldKey::number(-0.0), FieldKey::number(0.0), u64_key(0), i64_key(0)},
          {FieldKey::number(tiny)},
          {FieldKey::number(1), u64_key(1)},
          {FieldKey::number(1.5)},
          {u64_key(9007199254740992), FieldKey::number(0x1p53)},
          {u64_key(9007199254740993)},
          {FieldKey::number(0x1p53 + 2), u64_key(9007199254740994)},
          {u64_key(UINT64_MAX)},
          {FieldKey::number(0x1p64)},
          {FieldKey::number(inf)},
          {FieldKey::number(std::numeric_limits<double>::quiet_NaN()),
           FieldKey::number(-std::numeric_limits<double>::quiet_NaN())},
          {FieldKey::string("")},
          {FieldKey::string("a")},
          {FieldKey::string(std::string("a\0", 2))},
          {FieldKey::string("ab")},
          // Around the length kept inline (8 bytes) and past it.
          {FieldKey::string("abcdefg")},
          {FieldKey::string("abcdefgh")},
          {FieldKey::string(std::string("abcdefgh\0", 9))},
          {FieldKey::string("abcdefghi")},
          {FieldKey::string("abcdefghij-long-text")},
          {FieldKey::string("abcdefgi")},
          {FieldKey::string("b")},
          {FieldKey::string("\xc3\xa9")}};
}

std::vector<FieldKey> ordered_keys() {
  std::vector<FieldKey> out;
  for (const auto& rank : ranked_keys()) out.insert(out.end(), rank.begin(), rank.end());
  return out;
}

}  // namespace

TEST(FieldKey, OrderIsAStrictWeakOrderMatchingTheRanks) {
  std::vector<std::pair<FieldKey, size_t>> keys;
  auto ranks = ranked_keys();
  for (size_t r = 0; r < ranks.size(); ++r) {
    for (const auto& k : ranks[r]) keys.emplace_back(k, r);
  }
  for (const auto& [a, ra] : keys) {
    for (const auto& [b, rb] : keys) {
      EXPECT_EQ(a < b, ra < rb) << ra << " " << rb;
      EXPECT_EQ(a == b, ra == rb) << ra << " " << rb;
    }
  }
  // A shuffled multiset sorts into rank order.
  std::vector<std::pair<FieldKey, size_t>> shuffled;
  for (const auto& e : keys) shuffled.insert(shuffled.end(), {e, e});
  std::mt19937 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::stable_sort(shuffled.begin(), shuffled.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  for (size_t i = 1; i < shuffled.size(); ++i) EXPECT_LE(shuffled[i - 1].second, shuffled[i].second);
}

TEST(FieldKey, CopiesAndMovesKeepTheValue) {
  // Every key copied, copy-assigned over keys of each length, moved and
  // move-assigned: each result holds the original value, and the source of
  // a copy is untouched.
  const std::vector<FieldKey> keys = ordered_keys();
  for (const FieldKey& k : keys) {
    FieldKey copy = k;
    EXPECT_EQ(FieldKey::compare(copy, k), 0);
    EXPECT_EQ(copy.kind, k.kind);
    EXPECT_EQ(copy.str(), k.str());
    for (const FieldKey& other : keys) {
      FieldKey target = other;
      target = copy;
      EXPECT_EQ(FieldKey::compare(target, k), 0);
      EXPECT_EQ(target.str(), k.str());
      FieldKey moved_into = other;
      FieldKey source = k;
      moved_into = std::move(source);
      EXPECT_EQ(FieldKey::compare(moved_into, k), 0);
      EXPECT_EQ(moved_into.str(), k.str());
    }
    FieldKey moved(std::move(copy));
    EXPECT_EQ(FieldKey::compare(moved, k), 0);
    if (k.kind == FieldKey::Kind::Number) {
      EXPECT_EQ(moved.num().form, k.num().form);
      EXPECT_EQ(moved.num().bits, k.num().bits);
    }
  }
  EXPECT_EQ(FieldKey::string("abcdefghijklmnop").str(), "abcdefghijklmnop");
  EXPECT_EQ(FieldKey::string(std::string("a\0b", 3)).str(), std::string_view("a\0b", 3));
}

TEST(FieldKey, EqualNumbersShareOneIndexKey) {
  // -0.0 and 0, 1 and 1.0 file under one key; 2^53 and 2^53 + 1 do not.
  BTreeIndex idx;
  idx.insert(FieldKey::number(-0.0), 1);
  idx.insert(u64_key(0), 2);
  idx.insert(FieldKey::number(1.0), 3);
  idx.insert(u64_key(1), 4);
  idx.insert(u64_key(9007199254740992), 5);
  idx.insert(u64_key(9007199254740993), 6);
  EXPECT_EQ(idx.key_count(), 4u);
  EXPECT_EQ(idx.find(FieldKey::number(0.0))->to_vector(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(idx.find(i64_key(1))->to_vector(), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(idx.find(FieldKey::number(0x1p53))->to_vector(), std::vector<uint64_t>{5});
  EXPECT_EQ(idx.find(u64_key(9007199254740993))->to_vector(), std::vector<uint64_t>{6});
  // Range bounds compare exactly: 2^53 as a bound keeps 2^53 + 1 above it.
  EXPECT_EQ(idx.number_range(NumBound{0x1p53, false}, std::nullopt), std::vector<uint64_t>{6});
  EXPECT_EQ(idx.number_range(std::nullopt, NumBound{0x1p53, true}),
            (std::vector<uint64_t>{1, 2, 3, 4, 5}));
}

TEST(FieldKey, FromJson) {
  EXPECT_EQ(*field_key_from_json(Json(1)), *field_key_from_json(*Json::parse("1.0")));
  EXPECT_EQ(*field_key_from_json(*Json::parse("-0.0")), *field_key_from_json(Json(0)));
  // Integers keep their form, so those above 2^53 stay apart.
  EXPECT_NE(*field_key_from_json(*Json::parse("9007199254740993")),
            *field_key_from_json(*Json::parse("9007199254740992")));
  EXPECT_LT(*field_key_from_json(*Json::parse("9007199254740992.0")),
            *field_key_from_json(*Json::parse("9007199254740993")));
  EXPECT_EQ(*field_key_from_json(Json(-3)), FieldKey::number(-3));
  EXPECT_EQ(*field_key_from_json(Json()), FieldKey::null());
  EXPECT_EQ(*field_key_from_json(Json(true)), FieldKey::boolean(true));
  EXPECT_EQ(*field_key_from_json(Json("x")), FieldKey::string("x"));
  EXPECT_FALSE(field_key_from_json(*Json::parse("[1]")).has_value());
  EXPECT_FALSE(field_key_from_json(*Json::parse("{}")).has_value());
  EXPECT_EQ(field_key_of_member(nullptr), FieldKey::null());
}

TEST(FieldKey, JsonFormRoundTripsAndRefusesOtherShapes) {
  for (const auto& k : ordered_keys()) {
    if (k.kind == FieldKey::Kind::Number && !std::isfinite(k.num().to_double())) continue;
    std::string text;
    field_key_json_to(text, k);
    EXPECT_EQ(text, field_key_to_json(k).dump());
    auto back = field_key_from_json_form(*Json::parse(text));
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, k) << text;
    // Same form and bits, -0.0 included.
    if (k.kind == FieldKey::Kind::Number) {
      EXPECT_EQ(back->num().form, k.num().form) << text;
      EXPECT_EQ(back->num().bits, k.num().bits) << text;
    }
  }
  EXPECT_EQ(field_key_to_json(FieldKey::number(18)).dump(), R"({"Number":18.0})");
  EXPECT_EQ(field_key_to_json(u64_key(18)).dump(), R"({"Number":18})");
  EXPECT_EQ(field_key_to_json(i64_key(-18)).dump(), R"({"Number":-18})");
  EXPECT_EQ(field_key_to_json(FieldKey::null()).dump(), R"("Null")");
  EXPECT_EQ(*field_key_from_json_form(*Json::parse(R"({"Null":null})")), FieldKey::null());
  EXPECT_EQ(*field_key_from_json_form(*Json::parse(R"({"Number":7})")), FieldKey::number(7));
  for (const char* bad : {R"("Nul")", R"({"Int":1})", R"({"Bool":1})", R"({"Str":1,"x":2})",
                          "[]", "3", R"({"Number":"1"})"}) {
    EXPECT_FALSE(field_key_from_json_form(*Json::parse(bad)).ok()) << bad;
  }
}

TEST(IdList, MatchesAVectorModelUnderRandomOperations) {
  // Each run also asks for room now and then (before appends of a batch),
  // from empty, below and above the size where the position map starts.
  for (const bool reserving : {false, true}) {
    SCOPED_TRACE(reserving ? "with reserve" : "without reserve");
    IdList list;
    std::vector<uint64_t> model;
    std::mt19937_64 rng(42);
    for (int step = 0; step < 20000; ++step) {
      uint64_t id = rng() % 64;
      int op = int(rng() % 3);
      if (reserving && rng() % 50 == 0) list.reserve(rng() % 40);
      auto it = std::find(model.begin(), model.end(), id);
      if (op == 0) {
        EXPECT_EQ(list.push_back(id), it == model.end());
        if (it == model.end()) model.push_back(id);
      } else if (op == 1) {
        // The hint ahead of an erase changes nothing (the stamp would move).
        const uint64_t stamp = list.stamp();
        list.prefetch_erase(id);
        ASSERT_EQ(list.stamp(), stamp);
        EXPECT_EQ(list.erase(id), it != model.end());
        if (it != model.end()) model.erase(it);
      } else {
        // Re-put: move to the end.
        list.erase(id);
        list.push_back(id);
        if (it != model.end()) model.erase(it);
        model.push_back(id);
      }
      ASSERT_EQ(list.size(), model.size());
      if (step % 97 == 0) {
        ASSERT_EQ(list.to_vector(), model) << step;
      }
    }
    EXPECT_EQ(list.to_vector(), model);
    for (uint64_t id = 0; id < 64; ++id) {
      EXPECT_EQ(list.contains(id), std::find(model.begin(), model.end(), id) != model.end());
    }
  }
}

TEST(IdList, ReserveKeepsMembershipAndOrder) {
  // A list of each size around the map's threshold, given room for a batch,
  // then the batch appended: membership, duplicates and order as without.
  for (size_t before : {size_t(0), size_t(3), IdList::kIndexAt - 1, IdList::kIndexAt,
                        IdList::kIndexAt + 5, size_t(100)}) {
    IdList list;
    std::vector<uint64_t> model;
    for (uint64_t i = 0; i < before; ++i) {
      list.push_back(i * 7);
      model.push_back(i * 7);
    }
    if (before > 2) {
      list.erase(7);  // a tombstone before the room is made
      model.erase(model.begin() + 1);
    }
    list.reserve(50);
    for (uint64_t i = 0; i < 50; ++i) {
      const uint64_t id = i * 3;  // some already present
      const bool fresh = std::find(model.begin(), model.end(), id) == model.end();
      EXPECT_EQ(list.push_back(id), fresh) << before << " " << id;
      if (fresh) model.push_back(id);
    }
    EXPECT_EQ(list.to_vector(), model) << before;
    for (uint64_t id = 0; id < 400; ++id) {
      EXPECT_EQ(list.contains(id), std::find(model.begin(), model.end(), id) != model.end())
          << before << " " << id;
    }
    // 0 is in every list (the first of the batch when not before).
    EXPECT_TRUE(list.erase(0));
    EXPECT_FALSE(list.contains(0));
    EXPECT_EQ(list.size(), model.size() - 1);
  }
}

TEST(BTreeIndex, UpkeepAndNumericRanges) {
  BTreeIndex idx;
  idx.insert(FieldKey::null(), 1);
  idx.insert(FieldKey::boolean(true), 2);
  for (uint64_t v = 1; v <= 10; ++v) idx.insert(FieldKey::number(double(v)), 100 + v);
  idx.insert(FieldKey::number(5), 205);  // a second node under 5
  idx.insert(FieldKey::string("7"), 3);
  idx.insert(FieldKey::number(-0.0), 300);
  idx.insert(FieldKey::number(0.0), 301);

  using B = std::optional<NumBound>;
  struct Case {
    B lo, hi;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {NumBound{5, false}, NumBound{9, true}, {106, 107, 108, 109}},
      {NumBound{10, false}, NumBound{5, false}, {}},
      {NumBound{5, false}, NumBound{5, false}, {}},
      {NumBound{5, true}, NumBound{5, true}, {105, 205}},
      {NumBound{9, true}, NumBound{1, true}, {}},
      {NumBound{9, false}, std::nullopt, {110}},
      {std::nullopt, NumBound{1, false}, {300, 301}},
      {NumBound{0, true}, NumBound{0, true}, {300, 301}},
      {NumBound{0, false}, NumBound{2, false}, {101}},
  };
  for (const auto& c : cases) EXPECT_EQ(idx.number_range(c.lo, c.hi), c.want);

  // The walks visit the same keys, from either end, and stop when asked.
  for (const auto& c : cases) {
    std::vector<std::vector<uint64_t>> up, down;
    idx.walk_number_keys(c.lo, c.hi, false, [&](const FieldKey&, const IdList& l) {
      up.push_back(l.to_vector());
      return true;
    });
    idx.walk_number_keys(c.lo, c.hi, true, [&](const FieldKey&, const IdList& l) {
      down.push_back(l.to_vector());
      return true;
    });
    std::vector<uint64_t> flat;
    for (const auto& l : up) flat.insert(flat.end(), l.begin(), l.end());
    EXPECT_EQ(flat, c.want);
    std::reverse(down.begin(), down.end());
    EXPECT_EQ(down, up);
    size_t visits = 0;
    idx.walk_number_keys(c.lo, c.hi, true, [&](const FieldKey&, const IdList&) {
      ++visits;
      return false;
    });
    EXPECT_EQ(visits, up.empty() ? 0u : 1u);
  }

  // Re-filing under the same key moves the id to the end of that key's list.
  idx.erase(FieldKey::number(5), 105);
  idx.insert(FieldKey::number(5), 105);
  EXPECT_EQ(idx.find(FieldKey::number(5))->to_vector(), (std::vector<uint64_t>{205, 105}));
  // A key whose list empties is dropped.
  idx.erase(FieldKey::string("7"), 3);
  EXPECT_EQ(idx.find(FieldKey::string("7")), nullptr);
  auto all = idx.all_ids();
  EXPECT_EQ(all.front(), 1u);
  EXPECT_EQ(all.back(), 110u);
  auto desc = idx.all_ids(true, 3);
  EXPECT_EQ(desc, (std::vector<uint64_t>{110, 109, 108}));
}

// Many levels of nodes: inserts and erases of keys drawn from every rank
// (equal keys in other forms included) keep the same keys, in order, with
// the same id lists, as an ordered model; lookups by each form agree.
TEST(BTreeIndex, MatchesAnOrderedModelAcrossManyNodes) {
  struct Less {
    bool operator()(const FieldKey& a, const FieldKey& b) const {
      return FieldKey::compare(a, b) < 0;
    }
  };
  std::vector<FieldKey> pool = ordered_keys();
  for (int64_t i = -3000; i < 3000; ++i) {
    pool.push_back(i64_key(i * 7));
    pool.push_back(FieldKey::number(double(i) * 7));  // the same value as a double
    pool.push_back(FieldKey::string("s" + std::to_string(i * 13)));
  }
  BTreeIndex idx;
  std::map<FieldKey, std::vector<uint64_t>, Less> model;
  std::map<uint64_t, FieldKey> filed;  // id -> the key it sits under
  std::mt19937_64 rng(7);
  for (int step = 0; step < 60000; ++step) {
    const uint64_t id = rng() % 20000;
    if (auto at = filed.find(id); at != filed.end() && rng() % 3 == 0) {
      idx.erase(at->second, id);
      auto m = model.find(at->second);
      m->second.erase(std::find(m->second.begin(), m->second.end(), id));
      if (m->second.empty()) model.erase(m);
      filed.erase(at);
    } else if (at == filed.end()) {
      const FieldKey& key = pool[rng() % pool.size()];
      idx.insert(key, id);
      model[key].push_back(id);
      filed.emplace(id, key);
    }
  }
  ASSERT_EQ(idx.key_count(), model.size());
  auto it = idx.entries.begin();
  for (const auto& [key, ids] : model) {
    ASSERT_EQ(FieldKey::compare(it->first, key), 0);
    EXPECT_EQ(it->second.to_vector(), ids);
    ++it;
  }
  for (const FieldKey& key : pool) {
    const IdList* found = idx.find(key);
    auto m = model.find(key);
    ASSERT_EQ(found != nullptr, m != model.end());
    if (found) {
      EXPECT_EQ(found->to_vector(), m->second);
    }
  }
}

TEST(IdList, PlacesAndStampsAcrossSizes) {
  // From empty to one id (held inline), to many, and back to one and none:
  // places follow the order of appending, and every change takes a stamp no
  // earlier state of the list had.
  IdList list;
  std::vector<uint64_t> stamps{list.stamp()};
  auto changed = [&] {
    for (uint64_t s : stamps) EXPECT_NE(list.stamp(), s);
    stamps.push_back(list.stamp());
  };
  EXPECT_EQ(list.place_count(), 0u);
  EXPECT_FALSE(list.erase(9));
  ASSERT_TRUE(list.push_back(9));
  changed();
  EXPECT_FALSE(list.push_back(9));
  EXPECT_EQ(list.place(9), std::optional<size_t>(0));
  EXPECT_EQ(list.at_place(0), std::optional<uint64_t>(9));
  EXPECT_EQ(list.place_count(), 1u);
  ASSERT_TRUE(list.push_back(4));
  changed();
  EXPECT_EQ(list.to_vector(), (std::vector<uint64_t>{9, 4}));
  EXPECT_EQ(list.place(4), std::optional<size_t>(1));
  ASSERT_TRUE(list.erase(9));
  changed();
  EXPECT_EQ(list.at_place(0), std::nullopt);
  EXPECT_EQ(list.at_place(1), std::optional<uint64_t>(4));
  std::vector<std::pair<size_t, uint64_t>> seen;
  list.for_each_with_place([&](size_t at, uint64_t id) { seen.emplace_back(at, id); });
  EXPECT_EQ(seen, (std::vector<std::pair<size_t, uint64_t>>{{1, 4}}));
  const std::vector<uint64_t> asked{7, 4, 9};
  std::vector<std::pair<size_t, size_t>> found;
  list.for_each_place(asked, [&](size_t i, size_t at) { found.emplace_back(i, at); });
  EXPECT_EQ(found, (std::vector<std::pair<size_t, size_t>>{{1, 1}}));
  ASSERT_TRUE(list.erase(4));
  changed();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());
  EXPECT_EQ(list.place_count(), 0u);
  ASSERT_TRUE(list.push_back(4));
  changed();
  EXPECT_EQ(list.to_vector(), (std::vector<uint64_t>{4}));

  // A moved list carries its ids and stamp; the source is left empty and
  // usable.
  const uint64_t stamp = list.stamp();
  IdList moved = std::move(list);
  EXPECT_EQ(moved.stamp(), stamp);
  EXPECT_EQ(moved.to_vector(), (std::vector<uint64_t>{4}));
  EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(list.push_back(5));
  EXPECT_EQ(list.to_vector(), (std::vector<uint64_t>{5}));
  for (uint64_t i = 0; i < 30; ++i) moved.push_back(100 + i);
  list = std::move(moved);
  EXPECT_EQ(list.size(), 31u);
  EXPECT_EQ(list.place(129), std::optional<size_t>(30));
  moved = list;  // a copy into a moved-from list
  EXPECT_EQ(moved.to_vector(), list.to_vector());
}

TEST(IdList, CopiesAreIndependent) {
  IdList a;
  for (uint64_t i = 0; i < 40; ++i) a.push_back(i);
  a.erase(3);
  IdList b = a;
  b.erase(4);
  b.push_back(3);
  EXPECT_TRUE(a.contains(4));
  EXPECT_FALSE(a.contains(3));
  EXPECT_EQ(b.to_vector().back(), 3u);
  EXPECT_EQ(a.size(), 39u);
  EXPECT_EQ(b.size(), 39u);
}
