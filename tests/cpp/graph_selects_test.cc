// The condition filter over binding rows, the cross product of row sets,
// and the budget of the multi-source join.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_db.h"
#include "query/multi_from.h"
#include "query/row_filter.h"
#include "query/shortest_select.h"
#include "sql/select_parse.h"

using namespace tolvane;

namespace {

Json parse_json(const char* text) { return *Json::parse(text); }

Cond cond(const char* var, const char* field, CmpOp op, Json v) {
  return Cond::pattern(var, field, op, std::move(v));
}

// The same comparison under another rule than the pattern's.
Cond in_mode(Cond c, CmpMode mode) {
  c.mode = mode;
  return c;
}

Cond ref_cond(const char* var, const char* field, CmpOp op, const char* column) {
  return Cond::pattern_column(var, field, op, column);
}

MultiFromStmt parse_multi(const std::string& sql) {
  auto parsed = sql::parse_match_or_agg_inner(sql, {});
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().message());
  EXPECT_EQ(parsed->kind, sql::MatchOrAgg::Kind::MultiFrom);
  return std::move(parsed->multi);
}

// Thirty members of "g" whose member i is 0 .. 29, in member order.
void put_thirty(CoreDB& db) {
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(db.put("g/n" + std::to_string(i),
                       R"({"_collection":"g","i":)" + std::to_string(i) + "}")
                    .ok());
  }
}

}  // namespace

TEST(RowFilter, ConditionsOnRowObjects) {
  // a: an object with a null member and a number; t: a text; w: the row a
  // reference reads.
  const Json row = parse_json(R"({"a":{"n":3,"z":null,"s":"x"},"t":"text"})");
  const Json refs = parse_json(R"({"three":3,"x":"x"})");
  struct Case {
    Cond w;
    bool holds;
  };
  const std::vector<Case> cases = {
      {cond("a", "n", CmpOp::Eq, Json(3)), true},
      {cond("a", "n", CmpOp::Eq, Json(3.0)), true},
      {cond("a", "n", CmpOp::Gt, Json(2)), true},
      {cond("a", "n", CmpOp::Lt, Json(2)), false},
      // A missing member is null in = and != and fails the rest.
      {cond("a", "missing", CmpOp::Eq, Json()), true},
      {cond("a", "missing", CmpOp::Neq, Json("x")), true},
      {cond("a", "missing", CmpOp::Neq, Json()), false},
      {cond("a", "missing", CmpOp::Lt, Json(5)), false},
      {cond("a", "z", CmpOp::Eq, Json()), true},
      // An unbound variable, or one bound to no object, fails.
      {cond("nope", "n", CmpOp::Eq, Json()), false},
      {cond("nope", "n", CmpOp::Neq, Json(1)), false},
      {cond("t", "n", CmpOp::Eq, Json()), false},
      // References read the reference row; a column it lacks fails.
      {ref_cond("a", "n", CmpOp::Eq, "three"), true},
      {ref_cond("a", "s", CmpOp::Eq, "x"), true},
      {ref_cond("a", "s", CmpOp::Neq, "x"), false},
      {ref_cond("a", "n", CmpOp::Eq, "absent"), false},
      // The condition's mode decides: a number is unequal to a text under
      // the Case rule, neither equal nor unequal under the Pattern rule.
      {cond("a", "n", CmpOp::Neq, Json("3")), false},
      {in_mode(cond("a", "n", CmpOp::Neq, Json("3")), CmpMode::Case), true},
      {in_mode(ref_cond("a", "s", CmpOp::Neq, "three"), CmpMode::Case), true},
      {in_mode(cond("a", "missing", CmpOp::Neq, Json(1)), CmpMode::Case), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_string(c.w));
    EXPECT_EQ(query::row_object_passes(row, std::span(&c.w, 1), &refs), c.holds);
  }
  // Without a reference row the row itself is read.
  const Json self = parse_json(R"({"a":{"n":3},"k":3})");
  const Cond to_k = ref_cond("a", "n", CmpOp::Eq, "k");
  EXPECT_TRUE(query::row_object_passes(self, std::span(&to_k, 1)));
  // Every condition must hold; the filter keeps order.
  std::vector<Json> rows = {parse_json(R"({"a":{"n":1}})"), parse_json(R"({"a":{"n":2}})"),
                            parse_json(R"({"a":{"n":3}})"), parse_json(R"({"b":{}})")};
  const std::vector<Cond> both = {cond("a", "n", CmpOp::Gte, Json(2)),
                                       cond("a", "n", CmpOp::Neq, Json(5))};
  query::filter_row_objects(rows, both);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].dump(), R"({"a":{"n":2}})");
  EXPECT_EQ(rows[1].dump(), R"({"a":{"n":3}})");
}

TEST(MultiFrom, CartesianProductOrderAndShadowing) {
  // Three sets: {x} with 2 rows, {x, y} with 2 rows (the second without x),
  // {z} with 3 rows.
  std::vector<Json> values;
  values.reserve(16);
  auto val = [&](int i) { return &values.emplace_back(Json(i)); };
  auto set = [](std::vector<std::string> names) {
    query::BindingLayout l;
    for (const auto& n : names) l.bind(n);
    return query::BindingRows(std::move(l));
  };
  std::vector<query::BindingRows> sets;
  sets.push_back(set({"x"}));
  for (int i : {1, 2}) sets[0].set(sets[0].add_row(), 0, val(i));
  sets.push_back(set({"x", "y"}));
  uint32_t r = sets[1].add_row();
  sets[1].set(r, 0, val(10));
  sets[1].set(r, 1, val(11));
  r = sets[1].add_row();
  sets[1].set(r, 1, val(21));  // no x: the earlier set's x stays
  sets.push_back(set({"z"}));
  for (int i : {100, 200, 300}) sets[2].set(sets[2].add_row(), 0, val(i));

  MatchBudget budget;
  auto joined = query::cartesian_product(sets, budget);
  ASSERT_TRUE(joined.ok());
  ASSERT_EQ(joined->size(), 12u);
  std::vector<std::string> got, want;
  for (uint32_t i = 0; i < joined->size(); ++i) {
    got.push_back(joined->get(i, "x")->dump() + "," + joined->get(i, "y")->dump() + "," +
                  joined->get(i, "z")->dump());
  }
  for (int x : {1, 2}) {
    for (auto [sx, y] : {std::pair{10, 11}, std::pair{x, 21}}) {
      for (int z : {100, 200, 300}) {
        want.push_back(std::to_string(sx) + "," + std::to_string(y) + "," + std::to_string(z));
      }
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(budget.used, 12u);

  // An empty set empties the product; no set gives one empty row.
  sets.push_back(set({"w"}));
  auto none = query::cartesian_product(sets, budget);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->size(), 0u);
  auto one = query::cartesian_product({}, budget);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 1u);

  // Past the budget: its error.
  MatchBudget small;
  small.limit = 5;
  sets.pop_back();
  auto refused = query::cartesian_product(sets, small);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text,
            "FROM sources too large to join: more than 5 rows formed; add WHERE conditions, "
            "narrow a source, or use LIMIT without ORDER BY");
}

TEST(MultiFrom, JoinStopsAtTheBudgetOrEarlyAtLimit) {
  CoreDB db;
  put_thirty(db);
  const std::string join = "SELECT a.i, b.i, c.i FROM g AS a, g AS b, g AS c";
  // 27,000 joined rows: refused under a budget of 5,000.
  {
    MatchBudget budget;
    budget.limit = 5000;
    auto rows = query::execute_multi_from(db, parse_multi(join), budget);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().kind, sql::SqlErrorKind::Execution);
    EXPECT_EQ(rows.error().message(),
              "FROM sources too large to join: more than 5000 rows formed; add WHERE "
              "conditions, narrow a source, or use LIMIT without ORDER BY");
  }
  // LIMIT without ORDER BY stops the join: the same budget answers.
  {
    MatchBudget budget;
    budget.limit = 5000;
    auto rows = query::execute_multi_from(db, parse_multi(join + " WHERE c.i >= 28 LIMIT 3"),
                                          budget);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ(rows->back().payload->dump(), R"({"a.i":0,"b.i":1,"c.i":28})");
    EXPECT_LT(budget.used, 200u);
  }
  // With ORDER BY the whole join would be formed: refused before its first
  // row, having read only the three sources (30 rows each).
  {
    MatchBudget budget;
    budget.limit = 5000;
    auto rows = query::execute_multi_from(db, parse_multi(join + " ORDER BY a.i DESC LIMIT 3"),
                                          budget);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().message(),
              "FROM sources too large to join: more than 5000 rows formed; add WHERE "
              "conditions, narrow a source, or use LIMIT without ORDER BY");
    EXPECT_EQ(budget.used, 90u);
  }
}

TEST(MultiFrom, SingleSourceConditionsNarrowTheJoinFirst) {
  CoreDB db;
  put_thirty(db);
  const std::string join = "SELECT a.i, b.i, c.i FROM g AS a, g AS b, g AS c";
  struct Case {
    std::string where;
    size_t rows;
    uint64_t used;  // 90 source rows, then one unit per joined and per kept row
  };
  const std::vector<Case> cases = {
      // 27,000 rows unfiltered: refused at once.
      {"", 0, 90},
      {" WHERE c.i < 0", 0, 90},  // an empty source: no join at all
      {" WHERE zz.i = 1", 0, 90},  // a name no source binds holds on no row
      // 2 * 3 * 30 rows formed, each kept.
      {" WHERE a.i >= 28 AND b.i < 3", 180, 90 + 2 * 180},
      {" WHERE a.i = 1 AND b.i = 2 AND c.i = 3", 1, 92},
  };
  for (const Case& c : cases) {
    MatchBudget budget;
    budget.limit = 5000;
    auto rows = query::execute_multi_from(db, parse_multi(join + c.where + " ORDER BY c.i"),
                                          budget);
    EXPECT_EQ(budget.used, c.used) << c.where;
    if (c.where.empty()) {
      EXPECT_FALSE(rows.ok());
      continue;
    }
    ASSERT_TRUE(rows.ok()) << c.where << ": " << rows.error().message();
    EXPECT_EQ(rows->size(), c.rows) << c.where;
  }
  // The filtered join keeps the join order of the unfiltered one.
  MatchBudget budget;
  auto rows = query::execute_multi_from(
      db, parse_multi("SELECT a.i, b.i FROM g AS a, g AS b WHERE b.i < 2 AND a.i > 27"), budget);
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> got;
  for (const auto& h : *rows) got.push_back(h.payload->dump());
  EXPECT_EQ(got, (std::vector<std::string>{R"({"a.i":28,"b.i":0})", R"({"a.i":28,"b.i":1})",
                                           R"({"a.i":29,"b.i":0})", R"({"a.i":29,"b.i":1})"}));
}

TEST(ShortestSelect, ControlCharactersAreEscaped) {
  EXPECT_EQ(query::escape_control_chars("a\x1b[31mb\n\x7f\xc3\xa9"), "a\\x1b[31mb\\x0a\\x7f\xc3\xa9");
}
