// The value order: ranks over a table of tricky values, the strict weak order
// laws over every pair and triple, exact integer against double comparison
// against an exact reference, and key texts and canonical numbers that agree
// with the order's equality.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "util/value_order.h"

using namespace tolvane;

namespace {

using Value = std::optional<Json>;

// The text must parse, because the result is dereferenced without a check.
Json parse(const char* t) { return *Json::parse(t); }

// Ascending ranks; the values of one rank are equal.
std::vector<std::vector<Value>> ranked_values() {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double tiny = std::numeric_limits<double>::denorm_min();
  // Each inner list is one rank, in ascending order: absent, null, booleans, numbers, strings,
  // then arrays and objects. NaN of either sign sits above infinity. Arrays and objects order
  // bytewise by compact text, so "[1.0]" comes before "[1]" because '.' is below ']', and "[]"
  // comes after "[1]" because ']' is above '1'.
  return {
      {std::nullopt},
      {Json()},
      {Json(false)},
      {Json(true)},
      {Json(-inf)},
      {Json(-1e300)},
      {Json(INT64_MIN), Json(-0x1p63)},
      {Json(INT64_MIN + 1)},
      {Json(-1), Json(-1.0)},
      {Json(-0.5)},
      {Json(-tiny)},
      {Json(0), Json(0.0), Json(-0.0), parse("-0")},
      {Json(tiny)},
      {Json(0.5)},
      {Json(1), Json(1.0)},
      {Json(uint64_t(1) << 53), Json(0x1p53)},
      {Json((uint64_t(1) << 53) + 1)},
      {Json((uint64_t(1) << 53) + 2), Json(0x1p53 + 2)},
      {Json(uint64_t(1) << 63), Json(0x1p63)},
      {Json(UINT64_MAX)},
      {Json(0x1p64)},
      {Json(1e300)},
      {Json(inf)},
      {Json(nan), Json(-nan)},
      {Json("")},
      {Json("1")},
      {Json("a")},
      {Json("ab")},
      {Json("b")},
      // Arrays and objects by compact text, bytewise.
      {parse("[-0.0]")},
      {parse("[0.0]")},
      {parse("[1,2]")},
      {parse("[1.0]")},
      {parse("[1]"), parse("[ 1 ]")},
      {parse("[]")},
      {parse(R"({"a":1.0})")},
      {parse(R"({"a":1})"), parse(R"({ "a" : 1 })")},
      {parse(R"({"b":0})")},
      {parse("{}")},
  };
}

// A value paired with the index of its group in ranked_values, so any two entries can be given an
// expected order by comparing indices.
struct Ranked {
  Value v;
  size_t rank;
};

// Every value in group r gets rank r. For example, Json(-1) and Json(-1.0) both get rank 8.
std::vector<Ranked> flat() {
  std::vector<Ranked> out;
  auto ranks = ranked_values();
  for (size_t r = 0; r < ranks.size(); ++r) {
    for (auto& v : ranks[r]) out.push_back({v, r});
  }
  return out;
}

// An absent optional is passed as a null pointer, which compare_values ranks below null.
int cmp(const Value& a, const Value& b) {
  return compare_values(a ? &*a : nullptr, b ? &*b : nullptr);
}

// Reduces a comparison result to -1, 0 or 1, so only its sign is checked.
int sign(int c) { return (c > 0) - (c < 0); }

std::string describe(const Value& v) { return v ? v->dump() : std::string("absent"); }

}  // namespace

TEST(ValueOrder, RanksOfTrickyValues) {
  auto values = flat();
  for (const auto& a : values) {
    for (const auto& b : values) {
      // The expected sign follows from the ranks alone.
      int want = a.rank < b.rank ? -1 : (a.rank > b.rank ? 1 : 0);
      EXPECT_EQ(sign(cmp(a.v, b.v)), want) << describe(a.v) << " vs " << describe(b.v);
    }
  }
}

// Checks every pair and every triple: irreflexive less, opposite signs when the arguments swap,
// transitive less, and transitive equivalence. The cost grows with the cube of the value count.
TEST(ValueOrder, StrictWeakOrderLaws) {
  auto values = flat();
  auto less = [](const Value& a, const Value& b) { return cmp(a, b) < 0; };
  auto equiv = [&](const Value& a, const Value& b) { return !less(a, b) && !less(b, a); };
  for (const auto& [a, ra] : values) {
    EXPECT_FALSE(less(a, a)) << describe(a);  // irreflexive
    for (const auto& [b, rb] : values) {
      EXPECT_EQ(sign(cmp(a, b)), -sign(cmp(b, a))) << describe(a) << " " << describe(b);
      for (const auto& [c, rc] : values) {
        if (less(a, b) && less(b, c)) {
          EXPECT_TRUE(less(a, c)) << describe(a) << " " << describe(b) << " " << describe(c);
        }
        if (equiv(a, b) && equiv(b, c)) {
          EXPECT_TRUE(equiv(a, c)) << describe(a) << " " << describe(b) << " " << describe(c);
        }
      }
    }
  }
}

TEST(ValueOrder, IntegersAgainstDoublesExactly) {
  // long double holds every 64-bit integer and every double exactly here.
  ASSERT_GE(std::numeric_limits<long double>::digits, 64);
  // A fixed seed makes failures repeat.
  std::mt19937_64 rng(20240611);
  auto reference = [](long double a, long double b) { return a < b ? -1 : (a > b ? 1 : 0); };
  for (int i = 0; i < 200000; ++i) {
    // Integers of every size, and doubles at, next to and between them.
    int bits = int(rng() % 65);
    // bits runs from 0 to 64. A 64-bit shift is not allowed, so 64 bits takes a whole draw. For
    // example, bits = 3 masks the draw to 0..7.
    uint64_t mag = bits == 64 ? rng() : (rng() & ((uint64_t(1) << bits) - 1));
    // Only magnitudes up to 2^63 can be negated into int64, where 2^63 becomes INT64_MIN.
    bool negative = rng() % 2 && mag <= uint64_t(INT64_MAX) + 1;
    // 0 - mag wraps in unsigned arithmetic, and the int64 conversion yields -mag. For mag = 2^63
    // this gives INT64_MIN.
    Json integer = negative ? Json(int64_t(0 - mag)) : Json(mag);
    long double exact = negative ? -(long double)mag : (long double)mag;
    // Above 2^53 this conversion may round, so d need not equal exact.
    double d = double(exact);
    // d stays at the nearest double, moves one step up or down, or moves by a multiple of 0.25
    // from -0.75 to 0.75.
    switch (rng() % 4) {
      case 0: break;
      case 1: d = std::nextafter(d, INFINITY); break;
      case 2: d = std::nextafter(d, -INFINITY); break;
      default: d += double(int64_t(rng() % 7) - 3) * 0.25; break;
    }
    // Both argument orders are checked, each against long double arithmetic.
    ASSERT_EQ(compare_number_to_double(integer, d), reference(exact, (long double)d))
        << integer.dump() << " vs " << d;
    ASSERT_EQ(compare_numbers(Json(d), integer), reference((long double)d, exact))
        << d << " vs " << integer.dump();
  }
}

TEST(ValueOrder, IntegersOfEitherFormExactly) {
  std::mt19937_64 rng(20261214);
  // Returns a random integer in either form and writes its exact value to the out-parameter.
  auto integer = [&](long double& exact) {
    int bits = int(rng() % 65);
    uint64_t mag = bits == 64 ? rng() : (rng() & ((uint64_t(1) << bits) - 1));
    bool negative = rng() % 2 && mag <= uint64_t(INT64_MAX) + 1;
    exact = negative ? -(long double)mag : (long double)mag;
    return negative ? Json(int64_t(0 - mag)) : Json(mag);
  };
  auto reference = [](long double a, long double b) { return a < b ? -1 : (a > b ? 1 : 0); };
  for (int i = 0; i < 200000; ++i) {
    long double x = 0, y = 0;
    Json a = integer(x);
    // Equal values and neighbours as often as far ones.
    Json b = rng() % 2 ? integer(y) : a;
    // An equal pair is sometimes nudged to a neighbour exactly one apart. A positive unsigned
    // value moves down by one; a value below -1 moves up by one.
    if (b == a) {
      y = x;
      if (rng() % 2 && a.is_u64() && a.as_u64() > 0) {
        b = Json(a.as_u64() - 1);
        y = x - 1;
      } else if (rng() % 2 && a.is_i64() && a.as_i64() < -1) {
        b = Json(int64_t(a.as_i64() + 1));
        y = x + 1;
      }
    }
    ASSERT_EQ(compare_numbers(a, b), reference(x, y)) << a.dump() << " vs " << b.dump();
    // The ExactNumber path must give the same answer as the direct comparison.
    ASSERT_EQ(compare_numbers(a, b), compare_numbers(ExactNumber::of(a), ExactNumber::of(b)));
  }
}

TEST(ValueOrder, KeyTextsAndCanonicalNumbersFollowEquality) {
  auto values = flat();
  for (const auto& [a, ra] : values) {
    if (!a) continue;  // callers key a missing member as null
    std::string ka;
    append_value_key(ka, *a);
    for (const auto& [b, rb] : values) {
      if (!b) continue;
      std::string kb;
      append_value_key(kb, *b);
      // Two key texts match exactly when their values share a rank.
      EXPECT_EQ(ka == kb, ra == rb) << ka << " " << kb;
      // NaN is left out of the canonical check.
      if (a->is_number() && b->is_number() && ra == rb && !std::isnan(a->number())) {
        EXPECT_TRUE(canonical_number(*a) == canonical_number(*b)) << ka;
      }
    }
  }
  // An integral double within 64-bit range becomes an integer, and -0.0 becomes 0. 0x1p64 is above
  // UINT64_MAX, so it stays a double. A non-number passes through unchanged.
  struct Case {
    Json in;
    const char* out;
  } cases[] = {
      {Json(-0.0), "0"},           {Json(3.0), "3"},
      {Json(-3.0), "-3"},          {Json(0x1p63), "9223372036854775808"},
      {Json(-0x1p63), "-9223372036854775808"}, {Json(0x1p64), "18446744073709551616.0"},
      {Json(2.5), "2.5"},          {parse("-0"), "0"},
      {Json("x"), "\"x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_number(c.in).dump(), c.out) << c.in.dump();
}
