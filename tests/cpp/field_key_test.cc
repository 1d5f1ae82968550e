#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/btree.h"
#include "core/field_key.h"
#include "core/id_list.h"

using namespace tolvane;

namespace {

std::vector<FieldKey> ordered_keys() {
  // Strictly ascending.
  return {FieldKey::null(),
          FieldKey::boolean(false),
          FieldKey::boolean(true),
          FieldKey::number(-std::numeric_limits<double>::infinity()),
          FieldKey::number(-1e300),
          FieldKey::number(-1),
          FieldKey::number(-std::numeric_limits<double>::denorm_min()),
          FieldKey::number(-0.0),
          FieldKey::number(0.0),
          FieldKey::number(std::numeric_limits<double>::denorm_min()),
          FieldKey::number(1),
          FieldKey::number(1.5),
          FieldKey::number(std::numeric_limits<double>::infinity()),
          FieldKey::number(std::numeric_limits<double>::quiet_NaN()),
          FieldKey::string(""),
          FieldKey::string("a"),
          FieldKey::string("ab"),
          FieldKey::string("b"),
          FieldKey::string("\xc3\xa9")};
}

}  // namespace

TEST(FieldKey, OrderIsTotalAndMatchesTheVariants) {
  auto keys = ordered_keys();
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = 0; j < keys.size(); ++j) {
      EXPECT_EQ(keys[i] < keys[j], i < j) << i << " " << j;
      EXPECT_EQ(keys[i] == keys[j], i == j) << i << " " << j;
    }
  }
  // Strict weak order over a shuffled multiset: sort agrees with the ranks.
  std::vector<size_t> ranks;
  for (size_t i = 0; i < keys.size(); ++i) ranks.insert(ranks.end(), {i, i});
  std::mt19937 rng(7);
  std::shuffle(ranks.begin(), ranks.end(), rng);
  std::vector<FieldKey> shuffled;
  for (size_t r : ranks) shuffled.push_back(keys[r]);
  std::sort(shuffled.begin(), shuffled.end());
  for (size_t i = 0; i < shuffled.size(); ++i) EXPECT_EQ(shuffled[i], keys[i / 2]);
}

TEST(FieldKey, FromJson) {
  EXPECT_EQ(*field_key_from_json(Json(1)), *field_key_from_json(*Json::parse("1.0")));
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
    if (k.kind == FieldKey::Kind::Number && !std::isfinite(k.num)) continue;
    std::string text;
    field_key_json_to(text, k);
    EXPECT_EQ(text, field_key_to_json(k).dump());
    auto back = field_key_from_json_form(*Json::parse(text));
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, k) << text;
    // Same bits, -0.0 included.
    if (k.kind == FieldKey::Kind::Number) {
      EXPECT_EQ(std::signbit(back->num), std::signbit(k.num));
    }
  }
  EXPECT_EQ(field_key_to_json(FieldKey::number(18)).dump(), R"({"Number":18.0})");
  EXPECT_EQ(field_key_to_json(FieldKey::null()).dump(), R"("Null")");
  EXPECT_EQ(*field_key_from_json_form(*Json::parse(R"({"Null":null})")), FieldKey::null());
  EXPECT_EQ(*field_key_from_json_form(*Json::parse(R"({"Number":7})")), FieldKey::number(7));
  for (const char* bad : {R"("Nul")", R"({"Int":1})", R"({"Bool":1})", R"({"Str":1,"x":2})",
                          "[]", "3", R"({"Number":"1"})"}) {
    EXPECT_FALSE(field_key_from_json_form(*Json::parse(bad)).ok()) << bad;
  }
}

TEST(IdList, MatchesAVectorModelUnderRandomOperations) {
  IdList list;
  std::vector<uint64_t> model;
  std::mt19937_64 rng(42);
  for (int step = 0; step < 20000; ++step) {
    uint64_t id = rng() % 64;
    int op = int(rng() % 3);
    auto it = std::find(model.begin(), model.end(), id);
    if (op == 0) {
      EXPECT_EQ(list.push_back(id), it == model.end());
      if (it == model.end()) model.push_back(id);
    } else if (op == 1) {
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
