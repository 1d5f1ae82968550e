// Aggregate accumulator over mixed rows, and agg_inner.
#include <gtest/gtest.h>

#include <vector>

#include "scalar/agg_accum.h"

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
  const auto rows = mixed_rows();
  struct Case {
    const char* func;
    const char* field;
    const char* want;
  } cases[] = {
      {"SUM", "v", "12.5"},       {"sum", "v", "12.5"},   {"Avg", "v", "4.166666666666667"},
      {"MIN", "v", "-2.5"},       {"MAX", "v", "10.0"},   {"COUNT", "v", "3"},
      {"COUNT", "*", "9"},        {"COUNTD", "v", "6"},   {"countd", "v", "6"},
      {"MEDIAN", "v", "null"},    {"SUM", "*", "0.0"},    {"MIN", "*", "null"},
      {"COUNTD", "*", "0"},       {"AVG", "w", "1.0"},    {"AVG", "nothing", "null"},
      {"SUM", "nothing", "0.0"},  {"MAX", "nothing", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.func, c.field, rows), c.want) << c.func << " " << c.field;
}

TEST(AggAccum, IntegersGiveFloats) {
  std::vector<Json> rows = {parse(R"({"n":1})"), parse(R"({"n":2})")};
  EXPECT_EQ(run("SUM", "n", rows), "3.0");
  EXPECT_EQ(run("MAX", "n", rows), "2.0");
  EXPECT_EQ(run("AVG", "n", rows), "1.5");
}

TEST(AggAccum, CountDistinctByPrintedForm) {
  // "a" twice, 1, 1.0 and null: the text, the integer and the float differ.
  std::vector<Json> rows = {parse(R"({"v":"a"})"), parse(R"({"v":"a"})"), parse(R"({"v":1})"),
                            parse(R"({"v":1.0})"), parse(R"({"v":null})")};
  EXPECT_EQ(run("COUNTD", "v", rows), "3");
  std::vector<Json> text_and_int = {parse(R"({"v":"1"})"), parse(R"({"v":1})")};
  EXPECT_EQ(run("COUNTD", "v", text_and_int), "2");
  // Objects compare by their sorted compact text.
  std::vector<Json> objs = {parse(R"({"v":{"a":1,"b":2}})"), parse(R"({"v":{"b":2,"a":1}})")};
  EXPECT_EQ(run("COUNTD", "v", objs), "1");
}

TEST(AggAccum, DottedFieldIsOneKey) {
  std::vector<Json> rows = {parse(R"({"a.b":4,"a":{"b":100}})")};
  EXPECT_EQ(run("SUM", "a.b", rows), "4.0");
}

TEST(AggAccum, NonFiniteBecomesNull) {
  std::vector<Json> rows = {parse(R"({"v":1e308})"), parse(R"({"v":1e308})")};
  EXPECT_EQ(run("SUM", "v", rows), "null");
  EXPECT_EQ(run("AVG", "v", rows), "null");
  EXPECT_EQ(run("MAX", "v", rows), "1e+308");
}

TEST(AggAccum, PushNumberFromIndex) {
  AggAccum a = AggAccum::make("avg", "price");
  a.push_number(2);
  a.push_number(4);
  EXPECT_EQ(a.finalize().dump(), "3.0");
}

TEST(AggInner, FindsAggregate) {
  using scalar::agg_inner;
  const std::string wrapped = std::string("__AS__total\x01") + "__AGG__SUM__price";
  EXPECT_EQ(agg_inner(wrapped), "__AGG__SUM__price");
  EXPECT_EQ(agg_inner("__AGG__COUNT__*"), "__AGG__COUNT__*");
  EXPECT_FALSE(agg_inner("__AS__total__AGG__SUM__price"));  // no U+0001
  EXPECT_FALSE(agg_inner("price"));
  EXPECT_FALSE(agg_inner(std::string("__AS__a\x01") + "price"));
  EXPECT_FALSE(agg_inner(std::string("__AS__a\x01") + "__AGG_"));  // candidate too short
  // Only one wrapper is removed.
  EXPECT_FALSE(agg_inner(std::string("__AS__a\x01__AS__b\x01") + "__AGG__SUM__x"));
}

}  // namespace
}  // namespace tolvane
