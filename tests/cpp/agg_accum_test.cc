// Aggregate accumulator over mixed rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "scalar/agg_accum.h"
#include "scalar/number_fold.h"

namespace tolvane {
namespace {

Json parse(const char* t) { return *Json::parse(t); }

// Rows with the field v holding mixed kinds, missing once, and one non-object.
std::vector<Json> mixed_rows() {
  return {parse(R"({"v":5})"),     parse(R"({"v":"5"})"),  parse(R"({"v":null})"),
          parse(R"({"w":1})"),     parse(R"({"v":-2.5})"), parse(R"({"v":10})"),
          parse(R"({"v":[1]})"),   parse(R"({"v":true})"), parse("7")};
}

std::string run(const char* func, const char* field, const std::vector<Json>& rows) {
  AggAccum a = AggAccum::make(func, field);
  for (const Json& r : rows) a.push(r);
  std::string once = a.finalize().dump();
  EXPECT_EQ(a.finalize().dump(), once) << "finalize changed the accumulator";
  return once;
}

TEST(AggAccum, MixedValues) {
  // v: 5, "5", null, missing, -2.5, 10, [1], true, and a row that is no object.
  const auto rows = mixed_rows();
  struct Case {
    const char* func;
    const char* field;
    const char* want;
  } cases[] = {
      {"SUM", "v", "12.5"},     {"sum", "v", "12.5"},    {"Avg", "v", "4.166666666666667"},
      {"MIN", "v", "-2.5"},     {"MAX", "v", "10"},      {"COUNT", "*", "9"},
      // COUNT(v) counts every present non-null value, whatever its kind.
      {"COUNT", "v", "6"},      {"COUNTD", "v", "6"},    {"countd", "v", "6"},
      {"MEDIAN", "v", "null"},  {"SUM", "*", "0"},       {"MIN", "*", "null"},
      {"COUNTD", "*", "0"},     {"AVG", "w", "1.0"},     {"AVG", "nothing", "null"},
      {"SUM", "nothing", "0"},  {"MAX", "nothing", "null"}, {"COUNT", "nothing", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.func, c.field, rows), c.want) << c.func << " " << c.field;
}

TEST(AggAccum, NumbersKeepTheirForm) {
  struct Case {
    std::vector<const char*> values;  // the member n of each row
    const char* sum;
    const char* avg;
    const char* min;
    const char* max;
  } cases[] = {
      {{"1", "2"}, "3", "1.5", "1", "2"},
      {{"1", "2.0"}, "3.0", "1.5", "1", "2.0"},
      // Between equal values the integer wins, whatever the order.
      {{"2.0", "2", "1.0", "1"}, "6.0", "1.5", "1", "2"},
      {{"1", "1.0", "2", "2.0"}, "6.0", "1.5", "1", "2"},
      {{"-3", "5"}, "2", "1.0", "-3", "5"},
      // An exact integer sum past 2^53, and one past 64 bits as a float.
      {{"9007199254740993", "1"}, "9007199254740994", "4503599627370497.0", "1",
       "9007199254740993"},
      {{"18446744073709551615", "1"}, "18446744073709551616.0", "9223372036854775808.0", "1",
       "18446744073709551615"},
      {{"-9223372036854775808", "-1"}, "-9223372036854775808.0", "-4611686018427387904.0",
       "-9223372036854775808", "-1"},
      // A sum starts at 0.0: -0.0 only as itself.
      {{"-0.0"}, "0.0", "0.0", "-0.0", "-0.0"},
  };
  for (const auto& c : cases) {
    std::vector<Json> rows;
    for (const char* v : c.values) rows.push_back(parse((std::string(R"({"n":)") + v + "}").c_str()));
    SCOPED_TRACE(c.values.front());
    EXPECT_EQ(run("SUM", "n", rows), c.sum);
    EXPECT_EQ(run("AVG", "n", rows), c.avg);
    EXPECT_EQ(run("MIN", "n", rows), c.min);
    EXPECT_EQ(run("MAX", "n", rows), c.max);
  }
}

TEST(AggAccum, CountDistinctByTheValueOrder) {
  // "a" twice, 1, 1.0 and null: 1 and 1.0 are one value; null is skipped.
  std::vector<Json> rows = {parse(R"({"v":"a"})"), parse(R"({"v":"a"})"), parse(R"({"v":1})"),
                            parse(R"({"v":1.0})"), parse(R"({"v":null})")};
  EXPECT_EQ(run("COUNTD", "v", rows), "2");
  std::vector<Json> text_and_int = {parse(R"({"v":"1"})"), parse(R"({"v":1})")};
  EXPECT_EQ(run("COUNTD", "v", text_and_int), "2");
  // 2^53 and 2^53 + 1 stay apart; -0.0 and 0 are one.
  std::vector<Json> big = {parse(R"({"v":9007199254740992})"), parse(R"({"v":9007199254740993})"),
                           parse(R"({"v":9007199254740992.0})"), parse(R"({"v":-0.0})"),
                           parse(R"({"v":0})")};
  EXPECT_EQ(run("COUNTD", "v", big), "3");
  // Objects compare by their sorted compact text.
  std::vector<Json> objs = {parse(R"({"v":{"a":1,"b":2}})"), parse(R"({"v":{"b":2,"a":1}})")};
  EXPECT_EQ(run("COUNTD", "v", objs), "1");
}

TEST(AggAccum, DottedFieldIsOneKey) {
  std::vector<Json> rows = {parse(R"({"a.b":4,"a":{"b":100}})")};
  EXPECT_EQ(run("SUM", "a.b", rows), "4");
}

TEST(AggAccum, NonFiniteBecomesNull) {
  std::vector<Json> rows = {parse(R"({"v":1e308})"), parse(R"({"v":1e308})")};
  EXPECT_EQ(run("SUM", "v", rows), "null");
  EXPECT_EQ(run("AVG", "v", rows), "null");
  EXPECT_EQ(run("MAX", "v", rows), "1e+308");
}

TEST(AggAccum, PushNumberFromIndex) {
  AggAccum a = AggAccum::make("avg", "price");
  a.push_number(ExactNumber::of_u64(2));
  a.push_number(ExactNumber::of_u64(4));
  EXPECT_EQ(a.finalize().dump(), "3.0");
  AggAccum s = AggAccum::make("sum", "price");
  s.push_number(ExactNumber::of_u64(2));
  s.push_number(ExactNumber::of_i64(-4));
  EXPECT_EQ(s.finalize().dump(), "-2");
  AggAccum c = AggAccum::make("count", "price");
  c.push_number(ExactNumber::of_double(0.5));
  EXPECT_EQ(c.finalize().dump(), "1");
}

// A typed column's doubles folded as plain numbers, interleaved with
// numbers of every form, give what folding each as its number gives.
TEST(NumberFold, PlainDoublesAsTheirNumbers) {
  const double doubles[] = {0,      -0.0,    1,          -1,     2.5,     0.1,
                            -7.25,  1e308,   -1e308,     0x1p52, 0x1p53,  -0x1p53,
                            3e-9,   0x1p63,  -0x1p63,    0x1p64, 3,       0x1p53 + 2};
  const ExactNumber others[] = {
      ExactNumber::of_u64(std::numeric_limits<uint64_t>::max()),
      ExactNumber::of_i64(std::numeric_limits<int64_t>::min()),
      ExactNumber::of_i64(3),
      ExactNumber::of_double(3.0),
      ExactNumber::of_double(-0.0),
      ExactNumber::of_double(2.5),
      ExactNumber::of_double(std::nan("")),
      ExactNumber::of_double(0x1p53),
  };
  EXPECT_EQ(NumberFold::whole_or_double(-0.0).to_json().dump(), "0");
  EXPECT_EQ(NumberFold::whole_or_double(0x1p53 - 1).to_json().dump(), "9007199254740991");
  EXPECT_EQ(NumberFold::whole_or_double(0x1p53).to_json().dump(), "9007199254740992.0");
  EXPECT_EQ(NumberFold::whole_or_double(-2.5).to_json().dump(), "-2.5");
  auto text = [](const NumberFold& f) {
    return f.sum_value().dump() + " " + f.avg_value().dump() + " " + f.min_value().dump() + " " +
           f.max_value().dump() + " " + std::to_string(f.count);
  };
  std::mt19937 rng(11);
  for (int run = 0; run < 400; ++run) {
    NumberFold plain, whole;
    const size_t len = rng() % 12;
    const int others_share = int(rng() % 3);  // none, some, most
    for (size_t i = 0; i < len; ++i) {
      if (int(rng() % 4) < others_share) {
        const ExactNumber& n = others[rng() % std::size(others)];
        plain.add(n);
        whole.add(n);
      } else {
        // Mostly small integers, so that integer runs and ties are common.
        const double v =
            rng() % 2 ? double(int(rng() % 7) - 3) : doubles[rng() % std::size(doubles)];
        plain.add_whole_or_double(v);
        whole.add(NumberFold::whole_or_double(v));
      }
    }
    EXPECT_EQ(text(plain), text(whole)) << "run " << run;
  }
}

}  // namespace
}  // namespace tolvane
