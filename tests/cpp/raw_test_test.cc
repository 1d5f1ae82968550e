// The field tests decided on stored text against parse-then-compare: every
// comparison over every value kind must give field_test's answer on the
// parsed value whenever the quick reading answers at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scalar/compare.h"
#include "scalar/raw_test.h"

namespace tolvane::scalar {
namespace {

// Member texts as they may stand in a stored record.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> t = {
      "0", "-0", "0.0", "-0.0", "1", "1.0", "1e0", "10E-1", "-1", "2.5", "-2.5", "1e300",
      "1e-320", "1e-400", "0e5", "1e400", "9007199254740992", "9007199254740993",
      "9007199254740993.0", "-9007199254740993", "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "123456789012345678",
      "500", "500.0", "499.99", "500.01", "0.1", "3.0000000000000001", "01", "1.", "-", "1e",
      "\"\"", "\"abc\"", "\"ab\\\"c\"", "\"a\\u0062c\"", "\"caf\xc3\xa9\"", "\"1\"",
      "\"null\"", "\"abd\"", "\"ab\"", "\"a\tb\"", "true", "false", "null", "nul", "tru",
      "[]", "[1]", "[1.0]", "{}", "{\"a\":1}", "[\"abc\"]",
      // Decimals read without the general parser when their digits and
      // exponent allow, and next to them those that do not.
      "499.99999999999999999", "500.00000000000000001", "4.9999999999999999e2", "5e2",
      "5.0E+2", "0.5e3", "50000e-2", "123456789012345.6", "1234567890123456.7", "1e22",
      "1e23", "1e-22", "0.000000000000000000001", "-1234.5678e-3", "2.5E-1", "0.25",
      "-0e0", "-0.000", "9007199254740993e0", "1.00000000000000000000000000001",
      "100000000000000000000000", "0.1e1",
  };
  return t;
}

// Constants the steps compare with.
std::vector<Json> constants() {
  std::vector<Json> c = {Json(nullptr), Json(true), Json(false), Json(0), Json(-0.0),
                         Json(1), Json(1.0), Json(-1), Json(2.5), Json(500), Json(500.0),
                         Json(uint64_t(9007199254740993ull)), Json(9007199254740992.0),
                         Json(""), Json("abc"), Json("ab\"c"), Json("1"), Json("null"),
                         Json("caf\xc3\xa9"), Json(499.99), Json(0.25), Json(1e22),
                         Json(123456789012345.6), Json(int64_t(-9007199254740993ll)),
                         Json(uint64_t(18446744073709551615ull))};
  c.push_back(*Json::parse("[1]"));
  c.push_back(*Json::parse("{\"a\":1}"));
  return c;
}

std::vector<Step> steps() {
  std::vector<Step> out;
  const auto cs = constants();
  for (const Json& v : cs) {
    out.push_back(Step::where_eq("f", v));
    out.push_back(Step::where_neq("f", v));
    if (v.is_number()) {
      out.push_back(Step::where_gt("f", v));
      out.push_back(Step::where_lt("f", v));
      out.push_back(Step::where_gte("f", v));
      out.push_back(Step::where_lte("f", v));
      out.push_back(Step::where_between("f", v, Json(500.005)));
      out.push_back(Step::where_between("f", Json(-1), v));
    }
  }
  out.push_back(Step::where_in("f", {Json(1), Json("abc"), Json(true)}));
  out.push_back(Step::where_in("f", {Json(nullptr), Json(2.5)}));
  out.push_back(Step::where_in("f", {Json("1"), *Json::parse("[1]")}));
  out.push_back(Step::where_in("f", {}));
  out.push_back(Step::like("f", "a%", false));
  out.push_back(Step::like("f", "A_C", true));
  out.push_back(Step::like("f", "%", false));
  out.push_back(Step::array_contains("f", {Json(1)}));
  return out;
}

// What the general path gives: the member's text parsed (a text that does
// not parse counts as a missing member), then field_test.
bool parsed_test(const Step& s, const std::optional<std::string>& text) {
  if (!text) return field_test(s, nullptr);
  auto v = Json::parse(*text);
  return field_test(s, v.ok() ? &*v : nullptr);
}

TEST(RawFieldTest, AgreesWithParseThenCompare) {
  std::vector<std::optional<std::string>> cases(texts().begin(), texts().end());
  cases.push_back(std::nullopt);  // a missing member
  size_t answered = 0;
  for (const Step& s : steps()) {
    for (const auto& t : cases) {
      std::optional<std::string_view> view;
      if (t) view = *t;
      auto quick = raw_field_test(s, view);
      if (!quick) continue;
      ++answered;
      EXPECT_EQ(*quick, parsed_test(s, t))
          << step_kind_name(s.kind) << " " << s.value.dump() << " on " << (t ? *t : "missing");
    }
  }
  // The quick reading settles most cases; a reading that gave up everywhere
  // would pass the loop above vacuously.
  EXPECT_GT(answered, steps().size() * cases.size() * 2 / 3);
}

// The step of `f op c` in a plain WHERE; none for an order comparison with a
// constant that is no number (refused before any step is made).
std::optional<Step> comparison_step(CmpOp op, const Json& c) {
  switch (op) {
    case CmpOp::Eq: return Step::where_eq("f", c);
    case CmpOp::Neq: return Step::where_neq("f", c);
    case CmpOp::ILike:
      if (!c.is_string()) return std::nullopt;
      return Step::like("f", c.str(), true);
    default: break;
  }
  if (!c.is_number()) return std::nullopt;
  switch (op) {
    case CmpOp::Lt: return Step::where_lt("f", c);
    case CmpOp::Gt: return Step::where_gt("f", c);
    case CmpOp::Lte: return Step::where_lte("f", c);
    default: return Step::where_gte("f", c);
  }
}

// The quick reading of every comparison is compare's in Where mode on the
// parsed value (a text that does not parse counts as a missing member).
TEST(RawFieldTest, ComparisonsAnswerAsWhereMode) {
  std::vector<std::optional<std::string>> cases(texts().begin(), texts().end());
  cases.push_back(std::nullopt);
  std::vector<Json> cs = constants();
  cs.push_back(Json("AB%"));
  size_t answered = 0, asked = 0;
  for (const CmpOp op : {CmpOp::Eq, CmpOp::Neq, CmpOp::Lt, CmpOp::Gt, CmpOp::Lte, CmpOp::Gte,
                         CmpOp::ILike}) {
    for (const Json& c : cs) {
      const std::optional<Step> s = comparison_step(op, c);
      if (!s) continue;
      for (const auto& t : cases) {
        ++asked;
        std::optional<std::string_view> view;
        if (t) view = *t;
        const auto quick = raw_field_test(*s, view);
        if (!quick) continue;
        ++answered;
        std::optional<Json> v;
        if (t) {
          if (auto parsed = Json::parse(*t); parsed.ok()) v = std::move(parsed).value();
        }
        EXPECT_EQ(*quick, compare(CmpMode::Where, op, v ? &*v : nullptr, c))
            << (t ? *t : "missing") << " " << cmp_op_sql(op) << " " << c.dump();
      }
    }
  }
  EXPECT_GT(answered, asked * 2 / 3);
}

TEST(RawFieldTest, NullTestsAndNumbers) {
  EXPECT_EQ(raw_is_null(std::nullopt), true);
  EXPECT_EQ(raw_is_null("null"), true);
  EXPECT_EQ(raw_is_null("0"), false);
  EXPECT_EQ(raw_is_null("\"\""), false);
  EXPECT_EQ(raw_is_null("[]"), false);
  EXPECT_FALSE(raw_is_null("nul").has_value());
  for (const auto& t : texts()) {
    auto n = raw_number(t);
    if (!n) continue;
    auto v = Json::parse(t);
    ASSERT_TRUE(v.ok() && v->is_number()) << t;
    EXPECT_EQ(compare_numbers(*n, ExactNumber::of(*v)), 0) << t;
    EXPECT_EQ(n->form == ExactNumber::Form::Double, v->is_double()) << t;
  }
  // Integers past 2^53 keep their exact value.
  EXPECT_GT(compare_numbers(*raw_number("9007199254740993"), *raw_number("9007199254740992")), 0);
}

}  // namespace
}  // namespace tolvane::scalar
