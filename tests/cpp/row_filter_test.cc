// HAVING-style filters over computed group rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plan/field_names.h"
#include "scalar/row_filter.h"

namespace tolvane::query {
namespace {

// Group rows as the result layer builds them: output column names as keys.
std::vector<Json> groups() {
  const char* rows[] = {
      R"({"city":"Oslo","count":5,"sum":120.5,"tags":[1,2],"note":null})",
      R"({"city":"Bergen","count":2,"sum":7.0,"tags":[3]})",
      R"({"city":"oslo fjord","count":9,"sum":"n/a","tags":{"a":1}})",
      R"({"city":"Tromsø","count":0,"avg":null,"tags":[]})",
  };
  std::vector<Json> out;
  for (const char* r : rows) out.push_back(*Json::parse(r));
  return out;
}

// The indexes of the groups that pass.
std::string kept(const Step& s) {
  std::string out;
  const auto rows = groups();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (eval_step_on_payload(s, rows[i])) out += std::to_string(i);
  }
  return out;
}

TEST(RowFilter, Comparisons) {
  struct Case {
    Step step;
    const char* want;
  } cases[] = {
      {Step::where_eq("count", Json(5.0)), "0"},  // integer 5 equals 5.0
      {Step::where_eq("count", Json("5")), ""},   // a text is not a number
      {Step::where_eq("city", Json("Bergen")), "1"},
      {Step::where_eq("missing", Json(1)), ""},  // missing fails Eq
      // In an equality with null a missing member counts as null.
      {Step::where_eq("missing", Json(nullptr)), "0123"},
      {Step::where_eq("note", Json(nullptr)), "0123"},
      {Step::where_neq("note", Json(nullptr)), ""},
      {Step::where_neq("count", Json(5)), "123"},
      {Step::where_neq("missing", Json(1)), "0123"},  // missing passes Neq
      {Step::where_gt("count", 2), "02"},
      {Step::where_gte("count", 2), "012"},
      {Step::where_lt("sum", 100), "1"},  // "n/a" and missing are no numbers
      {Step::where_lte("sum", 120.5), "01"},
      {Step::where_gt("city", 0), ""},
      {Step::where_is_null("avg", false), "0123"},
      {Step::where_is_null("avg", true), ""},
      {Step::where_is_null("note", false), "0123"},
      {Step::where_is_null("sum", true), "012"},
  };
  for (const auto& c : cases) EXPECT_EQ(kept(c.step), c.want) << step_kind_name(c.step.kind);
}

TEST(RowFilter, BetweenInLikeFilter) {
  struct Case {
    Step step;
    const char* want;
  } cases[] = {
      {Step::where_between("count", 2, 5), "01"},
      {Step::where_between("count", 5, 2), ""},
      {Step::where_between("sum", 0, 1000), "01"},
      {Step::where_in("count", {Json(2.0), Json(9)}), "12"},
      {Step::where_in("city", {Json("Oslo"), Json("Tromsø")}), "03"},
      {Step::where_in("city", {}), ""},
      {Step::where_in("missing", {Json(nullptr)}), "0123"},
      {Step::where_in("missing", {Json(1)}), ""},
      {Step::like("city", "%slo%", false), "02"},
      {Step::like("city", "Oslo", false), "0"},
      {Step::like("city", "OSLO%", true), "02"},
      {Step::like("count", "5", false), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kept(c.step), c.want) << step_kind_name(c.step.kind);
}

TEST(RowFilter, ArrayContains) {
  struct Case {
    Step step;
    const char* want;
  } cases[] = {
      {Step::array_contains("tags", {Json(1)}), "0"},
      {Step::array_contains("tags", {Json(1.0)}), "0"},  // 1.0 finds the integer 1, as = does
      {Step::array_contains("tags", {Json(3.0)}), "1"},
      {Step::array_contains("tags", {Json("1")}), ""},  // a string is no number
      {Step::array_contains("tags", {Json(true)}), ""},  // nor a boolean
      {Step::array_contains("tags", {Json(2), Json(1)}), "0"},
      {Step::array_contains("tags", {}), "013"},  // any array; an object is none
      {Step::array_contains("missing", {}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kept(c.step), c.want);
}

TEST(RowFilter, NotAndOr) {
  EXPECT_EQ(kept(Step::where_not(Step::where_eq("missing", Json(1)))), "0123");
  EXPECT_EQ(kept(Step::where_not(Step::where_gt("count", 2))), "13");
  EXPECT_EQ(kept(Step::where_not(Step::where_not(Step::where_gt("count", 2)))), "02");
  EXPECT_EQ(kept(Step::where_not(Step::where_between("count", 2, 5))), "23");
  EXPECT_EQ(kept(Step::where_or({{Step::where_eq("city", Json("Bergen"))},
                                 {Step::where_gt("count", 4), Step::where_lt("sum", 200)}})),
            "01");
  EXPECT_EQ(kept(Step::where_or({})), "");
  EXPECT_EQ(kept(Step::where_or({{Step::where_eq("city", Json("none"))}, {}})), "0123");
  // Steps bound to stored nodes filter no group, and their negation removes all.
  EXPECT_EQ(kept(Step::st_dwithin(1, 2, 3)), "0123");
  EXPECT_EQ(kept(Step::where_not(Step::search_filter("x"))), "");
}

// s reading the computed item its field prints (as a step read from JSON).
Step computed(Step s) {
  s.items.assign(1, field_name_item(s.field));
  return s;
}

TEST(RowFilter, ComputedAndPathFields) {
  Json row = *Json::parse(R"({"city":"Oslo","meta":{"k":"v"},"__FUNC__UPPER__city":"mine"})");
  EXPECT_TRUE(eval_step_on_payload(computed(Step::where_eq("__FUNC__UPPER__city", Json("OSLO"))),
                                   row));
  EXPECT_TRUE(eval_step_on_payload(computed(Step::where_eq("__FUNC__LEN__city", Json(4.0))), row));
  EXPECT_FALSE(
      eval_step_on_payload(computed(Step::where_eq("__FUNC__UPPER__city", Json("Oslo"))), row));
  EXPECT_TRUE(eval_step_on_payload(computed(Step::where_eq("__JP_OBJ__meta__k", Json("v"))), row));
  EXPECT_TRUE(eval_step_on_payload(
      computed(Step::where_eq("__JP_TEXT__meta", Json(R"({"k":"v"})"))), row));
  EXPECT_TRUE(eval_step_on_payload(computed(Step::like("__JP_TEXT__meta__k", "v", false)), row));
  // Without the item, the field is the member of that name.
  EXPECT_TRUE(eval_step_on_payload(Step::where_eq("__FUNC__UPPER__city", Json("mine")), row));
  EXPECT_FALSE(eval_step_on_payload(Step::where_eq("__FUNC__UPPER__city", Json("OSLO")), row));
}

}  // namespace
}  // namespace tolvane::query
