// Integers beyond 2^53 through SQL: conditions written as literals and as $n
// parameters, ORDER BY, GROUP BY and DISTINCT, on a database without indexes
// and on its twin with a b-tree index on the compared member. Every answer is
// checked against a reference that holds each value as an exact 128-bit
// integer (twice the value, so that halves stay whole).
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "exec/dispatch.h"
#include "query/result_set.h"
#include "util/json.h"

namespace tolvane::query {
namespace {

using Int128 = __int128;

// Twice the value of a decimal text of digits with an optional '-' and an
// optional ".0" or ".5" ending.
Int128 twice_of_text(std::string_view t) {
  bool neg = !t.empty() && t.front() == '-';
  if (neg) t.remove_prefix(1);
  Int128 half = 0;
  if (auto dot = t.find('.'); dot != std::string_view::npos) {
    half = t.substr(dot) == ".5" ? 1 : 0;
    t = t.substr(0, dot);
  }
  Int128 v = 0;
  for (char c : t) v = v * 10 + (c - '0');
  v = 2 * v + half;
  return neg ? -v : v;
}

// Twice the value of a JSON number the database hands back.
Int128 twice_of_json(const Json& v) {
  if (v.is_u64()) return 2 * Int128(v.as_u64());
  if (v.is_i64()) return 2 * Int128(v.as_i64());
  return Int128(v.as_double_raw() * 2);  // the values below are whole or halves
}

// Member texts of "n": integers and floats around 2^53, 2^63 and 2^64, a
// float and an integer of one value (2^53), and two halves.
const std::vector<std::string> kValues = {
    "9007199254740991",     "9007199254740992",     "9007199254740992.0",
    "9007199254740993",     "9007199254740994.0",   "9007199254740995",
    "-9007199254740993",    "-9007199254740992.0",  "9223372036854775807",
    "9223372036854775808",  "18446744073709551615", "18446744073709551616.0",
    "-9223372036854775808", "0.5",                  "-2.5",
};

// Thresholds, as SQL literals and as parameters.
const std::vector<std::string> kThresholds = {
    "9007199254740992",    "9007199254740993",     "9007199254740994", "-9007199254740993",
    "9223372036854775807", "9223372036854775808",  "18446744073709551615",
    "-9223372036854775808", "0",
};

Json param_of(const std::string& t) {
  if (t.front() == '-') {
    int64_t i = 0;
    std::from_chars(t.data(), t.data() + t.size(), i);
    return Json(static_cast<long long>(i));
  }
  uint64_t u = 0;
  std::from_chars(t.data(), t.data() + t.size(), u);
  return Json(static_cast<unsigned long long>(u));
}

bool holds(const std::string& op, Int128 a, Int128 b) {
  if (op == "=") return a == b;
  if (op == "!=") return a != b;
  if (op == ">") return a > b;
  if (op == ">=") return a >= b;
  if (op == "<") return a < b;
  return a <= b;
}

class LargeIntegers : public ::testing::Test {
 protected:
  void SetUp() override {
    indexed_.indexes().find<BTreeKind>()->create(indexed_, node_id_of("t"), "n");
    for (size_t i = 0; i < kValues.size(); ++i) {
      const std::string key = "k" + std::to_string(i);
      const std::string doc =
          R"({"_collection":"t","_key":")" + key + R"(","n":)" + kValues[i] + "}";
      ASSERT_TRUE(plain_.put("t/" + key, doc).ok()) << doc;
      ASSERT_TRUE(indexed_.put("t/" + key, doc).ok()) << doc;
      twice_["t/" + key] = twice_of_text(kValues[i]);
    }
  }

  static std::vector<Hit> run(const CoreDB& db, const std::string& sql,
                              const std::vector<Json>& params = {}) {
    auto set = read_query_params(db, sql, params);
    EXPECT_TRUE(set.ok()) << sql << ": " << (set.ok() ? "" : set.error().message());
    if (!set.ok()) return {};
    return Set::collect(std::move(set.value()));
  }

  // The slugs a condition keeps, on both databases (each must agree).
  std::set<std::string> kept(const std::string& where, const std::vector<Json>& params = {}) {
    const std::string sql = "SELECT _key FROM t WHERE " + where;
    std::set<std::string> plain, indexed;
    for (const Hit& h : run(plain_, sql, params)) plain.insert(h.slug);
    for (const Hit& h : run(indexed_, sql, params)) indexed.insert(h.slug);
    EXPECT_EQ(plain, indexed) << where;
    return plain;
  }

  template <class Pred>
  std::set<std::string> expected(Pred keep) const {
    std::set<std::string> out;
    for (const auto& [slug, v] : twice_) {
      if (keep(v)) out.insert(slug);
    }
    return out;
  }

  CoreDB plain_, indexed_;
  std::map<std::string, Int128> twice_;
};

TEST_F(LargeIntegers, ComparisonsByLiteralAndParameter) {
  for (const std::string op : {"=", "!=", ">", ">=", "<", "<="}) {
    for (const std::string& t : kThresholds) {
      const Int128 x = twice_of_text(t);
      auto want = expected([&](Int128 v) { return holds(op, v, x); });
      EXPECT_EQ(kept("n " + op + " " + t), want) << "n " << op << " " << t;
      EXPECT_EQ(kept("n " + op + " $1", {param_of(t)}), want) << "n " << op << " $1 = " << t;
    }
  }
}

TEST_F(LargeIntegers, BetweenAndIn) {
  for (const std::string& lo : kThresholds) {
    for (const std::string& hi : kThresholds) {
      const Int128 a = twice_of_text(lo), b = twice_of_text(hi);
      auto want = expected([&](Int128 v) { return a <= v && v <= b; });
      EXPECT_EQ(kept("n BETWEEN " + lo + " AND " + hi), want) << lo << " .. " << hi;
      EXPECT_EQ(kept("n BETWEEN $1 AND $2", {param_of(lo), param_of(hi)}), want)
          << lo << " .. " << hi;
    }
    const std::string other = "9007199254740995";
    const Int128 a = twice_of_text(lo), b = twice_of_text(other);
    auto want = expected([&](Int128 v) { return v == a || v == b; });
    EXPECT_EQ(kept("n IN (" + lo + ", " + other + ")"), want) << lo;
    EXPECT_EQ(kept("n IN ($1, $2)", {param_of(lo), param_of(other)}), want) << lo;
  }
}

TEST_F(LargeIntegers, OrderGroupAndDistinct) {
  std::vector<Int128> sorted;
  for (const auto& [slug, v] : twice_) sorted.push_back(v);
  std::sort(sorted.begin(), sorted.end());
  std::vector<Int128> unique = sorted;
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());

  for (const CoreDB* db : {&plain_, &indexed_}) {
    for (bool asc : {true, false}) {
      std::vector<Int128> got;
      for (const Hit& h : run(*db, std::string("SELECT _key FROM t ORDER BY n ") +
                                       (asc ? "ASC" : "DESC"))) {
        got.push_back(twice_.at(h.slug));
      }
      std::vector<Int128> want = sorted;
      if (!asc) std::reverse(want.begin(), want.end());
      EXPECT_TRUE(got == want) << (asc ? "ASC" : "DESC");
    }

    // One group per exact value, counting every document of that value.
    std::map<Int128, uint64_t> want_counts, got_counts;
    for (const auto& [slug, v] : twice_) ++want_counts[v];
    for (const Hit& h : run(*db, "SELECT n, COUNT(*) AS c FROM t GROUP BY n")) {
      const Int128 v = twice_of_json(*h.payload->get("n"));
      EXPECT_EQ(got_counts.count(v), 0u) << "two groups of one value: " << h.payload->dump();
      got_counts[v] = h.payload->get("c")->as_u64();
    }
    EXPECT_TRUE(got_counts == want_counts);

    std::vector<Int128> distinct;
    for (const Hit& h : run(*db, "SELECT DISTINCT n FROM t ORDER BY n")) {
      distinct.push_back(twice_of_json(*h.payload->get("n")));
    }
    EXPECT_TRUE(distinct == unique);
  }
}

}  // namespace
}  // namespace tolvane::query
