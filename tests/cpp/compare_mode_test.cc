// scalar::compare, the one comparison, in each of its modes: the rules
// where the modes part, and the routes that decide comparisons without
// calling it (graph conditions from integer columns and b-tree indexes,
// plain WHERE from b-tree seeds and filters), each run against it over
// every kind of value.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "exec/dispatch.h"
#include "exec/execute.h"
#include "query/result_set.h"
#include "scalar/compare.h"

using namespace tolvane;

namespace {

Json J(const std::string& text) {
  Result<Json> r = Json::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(r).value() : Json();
}

// One comparison, and whether it holds in each mode (Where, Pattern, Case,
// Score).
struct Case {
  std::optional<std::string> left;  // none: missing
  CmpOp op;
  std::string right;
  const char* holds;  // "WPCS": 1 holds, . does not
};

TEST(CompareMode, RulesOfEachMode) {
  const Case cases[] = {
      // Equality: the value order (Where, Case), one kind (Pattern).
      {"1", CmpOp::Eq, "1.0", "1111"},
      {"1", CmpOp::Neq, "\"1\"", "1.11"},
      {"1", CmpOp::Eq, "\"1\"", "...."},
      {"true", CmpOp::Neq, "1", "1.11"},
      {"[1]", CmpOp::Eq, "[1]", "1.11"},
      {"[1]", CmpOp::Neq, "[2]", "1.1."},
      {"[1]", CmpOp::Eq, "[1.0]", "...1"},
      {"{}", CmpOp::Neq, "null", "111."},
      {"null", CmpOp::Eq, "null", "1111"},
      {"null", CmpOp::Neq, "3", "1111"},
      // A score that is no number, or missing, is 0.
      {"\"1\"", CmpOp::Eq, "0", "...1"},
      {std::nullopt, CmpOp::Eq, "null", "1111"},
      {std::nullopt, CmpOp::Neq, "\"a\"", "111."},
      // Order: numbers (Where), numbers or strings (Pattern, Case).
      {"\"10\"", CmpOp::Lt, "\"2\"", ".11."},
      {"\"b\"", CmpOp::Gte, "\"b\"", ".111"},
      {"1", CmpOp::Lt, "\"2\"", "...."},
      {"false", CmpOp::Lt, "true", "...."},
      {"null", CmpOp::Lte, "null", "...1"},
      {std::nullopt, CmpOp::Lt, "1", "...1"},
      {"9007199254740993", CmpOp::Gt, "9007199254740992.0", "111."},
      {"-0.0", CmpOp::Gte, "0", "1111"},
      {"2.5", CmpOp::Lte, "2.5", "1111"},
      // ILIKE: two strings; never a score.
      {"\"Hello World\"", CmpOp::ILike, "\"%WORLD\"", "111."},
      {"1", CmpOp::ILike, "1", "...."},
  };
  const CmpMode modes[] = {CmpMode::Where, CmpMode::Pattern, CmpMode::Case, CmpMode::Score};
  for (const Case& c : cases) {
    const std::optional<Json> left = c.left ? std::optional(J(*c.left)) : std::nullopt;
    const Json right = J(c.right);
    for (size_t m = 0; m < 4; ++m) {
      EXPECT_EQ(scalar::compare(modes[m], c.op, left ? &*left : nullptr, right),
                c.holds[m] == '1')
          << (c.left ? *c.left : "missing") << " " << cmp_op_sql(c.op) << " " << c.right
          << " in mode " << "WPCS"[m];
    }
  }
  // NaN is equal to NaN in the value order, and unequal to it as a score.
  const Json nan(std::nan(""));
  EXPECT_TRUE(scalar::compare(CmpMode::Where, CmpOp::Eq, &nan, nan));
  EXPECT_TRUE(scalar::compare(CmpMode::Pattern, CmpOp::Eq, &nan, nan));
  EXPECT_FALSE(scalar::compare(CmpMode::Score, CmpOp::Eq, &nan, nan));
  EXPECT_TRUE(scalar::compare(CmpMode::Score, CmpOp::Neq, &nan, nan));
}

// ---- routes against compare ------------------------------------------------------

// Stored member texts: integers of both signs and forms around 2^53 and
// 2^63, doubles whole and not, strings, and the other kinds.
const std::vector<std::string> kTexts = {
    "null", "true", "false", "0", "-0.0", "1", "1.0", "-1", "-7", "2.5", "50", "50.0", "49.5",
    "9007199254740992", "9007199254740993", "-9007199254740993", "9223372036854775807",
    "9223372036854775808", "-9223372036854775808", "18446744073709551615", "1e300", "-1e300",
    "\"\"", "\"10\"", "\"2\"", "\"abc\"", "\"ABC\"", "\"caf\xc3\xa9\"", "[1]", "[]",
    "{\"a\":1}", "{}"};

// The right sides: every stored value, and patterns.
std::vector<Json> right_sides() {
  std::vector<Json> out;
  for (const std::string& t : kTexts) out.push_back(J(t));
  out.push_back(Json("%B%"));
  out.push_back(Json("a%"));
  out.push_back(Json(9007199254740992.0));
  out.push_back(Json(int64_t(-2)));
  return out;
}

std::string key(size_t i) { return "k" + std::to_string(i); }

// t/k<i> holds member v = kTexts[i], and t/k<n> none; src/s links to each.
void build(CoreDB& db, bool indexed) {
  ASSERT_TRUE(db.put("src/s", R"({"_collection":"src"})").ok());
  for (size_t i = 0; i <= kTexts.size(); ++i) {
    const std::string member = i < kTexts.size() ? ",\"v\":" + kTexts[i] : "";
    ASSERT_TRUE(db.put("t/" + key(i), "{\"_collection\":\"t\"" + member + "}").ok());
    ASSERT_TRUE(db.link("src/s", "t/" + key(i), "e").ok());
  }
  if (indexed) {
    ASSERT_TRUE(exec::execute(db, "CREATE INDEX ON t USING btree (v)").ok());
  }
}

// The keys (column k) a statement returns; none when it is refused.
std::optional<std::set<std::string>> keys(const CoreDB& db, const std::string& sql,
                                          const Json& param) {
  auto set = exec::read_query_params(db, sql, {param});
  if (!set.ok()) return std::nullopt;
  std::set<std::string> out;
  for (Hit& h : query::Set::collect(std::move(set.value()))) {
    const Json* k = h.payload ? h.payload->get("k") : nullptr;
    if (k && k->is_string()) out.insert(k->str());
  }
  return out;
}

// The keys whose member compares true with rhs in mode.
std::set<std::string> expected(CmpMode mode, CmpOp op, const Json& rhs) {
  std::set<std::string> out;
  for (size_t i = 0; i <= kTexts.size(); ++i) {
    const std::optional<Json> v = i < kTexts.size() ? std::optional(J(kTexts[i])) : std::nullopt;
    if (scalar::compare(mode, op, v ? &*v : nullptr, rhs)) out.insert(key(i));
  }
  return out;
}

const CmpOp kOps[] = {CmpOp::Eq, CmpOp::Neq, CmpOp::Lt, CmpOp::Gt,
                      CmpOp::Lte, CmpOp::Gte, CmpOp::ILike};

TEST(CompareMode, GraphConditionsAnswerAsPatternMode) {
  // A start's conditions, and a hop's node tested during the walk (from the
  // member's integer column where it holds one), with and without a b-tree
  // index of the member.
  const char* const forms[] = {
      "SELECT x._key AS k FROM MATCH (x:t) WHERE x.v {op} $1",
      "SELECT x._key AS k FROM MATCH (s:src)-[:e]->(x:t) WHERE x.v {op} $1",
  };
  for (const bool indexed : {false, true}) {
    CoreDB db;
    build(db, indexed);
    for (const char* form : forms) {
      for (const CmpOp op : kOps) {
        std::string sql = form;
        sql.replace(sql.find("{op}"), 4, cmp_op_sql(op));
        for (const Json& rhs : right_sides()) {
          const auto got = keys(db, sql, rhs);
          ASSERT_TRUE(got) << sql << " with " << rhs.dump();
          EXPECT_EQ(*got, expected(CmpMode::Pattern, op, rhs))
              << sql << " with " << rhs.dump() << (indexed ? " (indexed)" : "");
        }
      }
    }
  }
}

TEST(CompareMode, PlainWhereAnswersAsWhereMode) {
  // An order comparison with a value that is no number is refused, as is
  // ILIKE with one that is no string; every other answer is compare's, with
  // and without a b-tree index of the member.
  for (const bool indexed : {false, true}) {
    CoreDB db;
    build(db, indexed);
    for (const CmpOp op : kOps) {
      const std::string sql =
          std::string("SELECT _key AS k FROM t WHERE v ") + cmp_op_sql(op) + " $1";
      for (const Json& rhs : right_sides()) {
        const bool order = op != CmpOp::Eq && op != CmpOp::Neq && op != CmpOp::ILike;
        const bool refused =
            (order && !rhs.is_number()) || (op == CmpOp::ILike && !rhs.is_string());
        const auto got = keys(db, sql, rhs);
        if (refused) {
          EXPECT_FALSE(got) << sql << " with " << rhs.dump();
          continue;
        }
        ASSERT_TRUE(got) << sql << " with " << rhs.dump();
        EXPECT_EQ(*got, expected(CmpMode::Where, op, rhs))
            << sql << " with " << rhs.dump() << (indexed ? " (indexed)" : "");
      }
    }
  }
}

}  // namespace
