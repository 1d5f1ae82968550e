// Kept statements: a text run again with new parameter values gives exactly
// the compiled form (or the error) that a fresh parse of it gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plan/step_json.h"
#include "query/planner.h"
#include "sql/mutation_parse.h"
#include "sql/select_parse.h"
#include "sql/statement_cache.h"

namespace tolvane::sql {
namespace {

using Params = std::vector<Json>;

struct Case {
  std::string sql;
  std::vector<Params> runs;  // the first list runs twice first, so its form is kept
};

std::string describe(const SqlResult<MatchOrAgg>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  std::string out = "kind " + std::to_string(int(r->kind)) + " " + steps_to_json(r->steps);
  for (const MatchAggStmt& m : r->arms) out += " | " + debug_string(m);
  if (r->kind == MatchOrAgg::Kind::ShortestPath) out += " | " + debug_string(r->shortest);
  return out;
}

bool same(const SqlResult<MatchOrAgg>& a, const SqlResult<MatchOrAgg>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.error().message() == b.error().message();
  return a->kind == b->kind && a->steps == b->steps && a->arms == b->arms &&
         a->shortest == b->shortest;
}

// A copy of a cached form (it is shared with the cache).
SqlResult<MatchOrAgg> copy_of(const SqlResult<std::shared_ptr<const MatchOrAgg>>& r) {
  if (!r.ok()) return r.error();
  return **r;
}

Json arr(std::vector<Json> v) { return Json(JsonArray(std::move(v))); }

const std::vector<Case> kReads = {
    {"SELECT * FROM t WHERE _key = $1",
     {{"k1"}, {"k2"}, {"other key"}, {""}, {nullptr}, {3}, {-3}, {2.5}, {true}, {arr({"a"})},
      {}, {"k1", "k2"}}},
    {"SELECT * FROM t WHERE _id = $1", {{"t/k1"}, {"t/k2"}, {"k2"}, {7}}},
    {"SELECT _key FROM t WHERE _key IN ($1, $2, 'k9') ORDER BY _key",
     {{"k1", "k2"}, {"k3", "k4"}, {"k3", nullptr}, {1, "k4"}, {"k5"}}},
    {"SELECT _key FROM t WHERE n = ANY($1)", {{arr({1, 2})}, {arr({3})}, {4}, {"4"}}},
    {"SELECT n FROM t WHERE n > $1 AND name = $2 ORDER BY n LIMIT $3",
     {{3, "a", 5}, {4, "b", 5}, {4.5, "c", 2}, {-1, "d", 0}, {"3", "a", 5}, {3, nullptr, 5},
      {3, "a", -1}, {3, "a", 2.5}}},
    {"SELECT * FROM t WHERE NOT (name = $1) OR (n BETWEEN $2 AND $3)",
     {{"a", 1, 5}, {"b", 2, 9}, {"c", 2.5, 3}, {"d", "x", 3}}},
    {"SELECT * FROM t WHERE name LIKE $1", {{"a%"}, {"b_"}, {"%"}, {4}}},
    {"SELECT $1 AS p, n FROM t WHERE n = $2", {{"x", 1}, {"y", 2}, {3, 3}}},
    {"SELECT * FROM t WHERE SEARCH($1)", {{"graph"}, {"other words"}, {""}, {3}}},
    {"SELECT n FROM t WHERE VECTOR_NEAR(e, $1, 3) ORDER BY e <-> $2 OFFSET $3",
     {{arr({1, 0}), arr({0.5, 2}), 2}, {arr({0, 1.5}), arr({}), 4}, {arr({1, "x"}), arr({1}), 1},
      {arr({1}), arr({nullptr}), -1}, {arr({1}), arr({1}), -1}, {arr({1}), 3, 1},
      {"x", arr({1}), 1}, {arr({2.5, -1e300}), arr({1, 2, 3}), 0}}},
    {"SELECT n FROM t WHERE e = $1 OR VECTOR_NEAR(e, $1, 2)",
     {{arr({1, 0})}, {arr({0, 1})}, {arr({1})}, {arr({"a"})}}},
    {"SELECT * FROM t WHERE n > 1 AND (name LIKE $1 OR name ILIKE $2) AND BM25(name, $1) > 1",
     {{"a%", "b"}, {"c_", "%d"}, {"", "x"}, {"a", 2}, {3, "x"}}},
    {"SELECT b._key FROM MATCH (a:t)-[:next]->(b:t) WHERE BM25(b.name, $1) > $2",
     {{"word", 1}, {"other", 2}, {"", 1}, {3, 1}, {"x", "1"}}},
    {"SELECT b._key FROM MATCH (a:t)-[:next]->(b:t) WHERE a._key = $1",
     {{"k1"}, {"k2"}, {"missing"}, {nullptr}, {5}, {""}}},
    {"SELECT b._key FROM MATCH (a)-[:next]->(b) WHERE a._key = $1", {{"t/k1"}, {"t/k2"}, {3}}},
    {"SELECT b._key FROM MATCH (a:t)-[:next]->(b:t {n: $2}) WHERE a._key = $1 AND b.name = $3",
     {{"k1", 2, "x"}, {"k4", 5, "y"}, {"k4", "5", nullptr}, {"k4", 5.5, 7}}},
    {"SELECT a._key FROM MATCH (a:t) WHERE a.n >= $1 LIMIT $2",
     {{1, 3}, {2, 4}, {2.5, 4}, {1, -1}, {1, 0}, {1, 1e300}, {1, "2"}}},
    {"SELECT p FROM MATCH SHORTEST (a:t)-[p*]->(b:t) WHERE a._key = $1 AND b._key = 'k2' "
     "LIMIT $2", {{"k1", 1}, {"k3", 0}, {"k1", -2}, {3, -2}, {"k1", 2.5}}},
    {"SELECT b._key FROM MATCH (a:t)-[:next]->(b:t) WHERE a._key = $1 UNION "
     "SELECT b._key FROM MATCH (a:t)<-[:next]-(b:t) WHERE a._key = $2",
     {{"k1", "k2"}, {"k3", "k4"}, {"k3", 4}}},
    {"SELECT p FROM MATCH SHORTEST (a:t)-[p*]->(b:t) WHERE a._key = $1 AND b._key = $2",
     {{"k1", "k5"}, {"k2", "k9"}, {"k1", "k1"}, {"", "k2"}, {3, "k2"}, {"k1", nullptr}, {"k1"}}},
    {"SELECT a, p.length AS n FROM MATCH SHORTEST (a)-[p:next*1..4]->(b) "
     "WHERE b._key = $2 AND a._key = $1 AND ALL(x IN NODES(p) WHERE x.n < $3) "
     "AND NONE(x IN NODES(p) WHERE x.name = $4) ORDER BY a.n DESC LIMIT $5",
     {{"t/k1", "t/k3", 9, "z", 1}, {"t/k2", "t/k4", 2.5, "y", 1}, {"t/k2", "t/k4", "9", "y", 1},
      {"t/k2", "t/k4", 9, nullptr, 1}, {"t/k2", "t/k4", 9, "y", 0}}},
    // Slots in every place a condition lowers to: an IN list, NOT, an OR of
    // groups, a parenthesised AND, HAVING; a literal equal to a parameter's
    // value stays the literal.
    {"SELECT n FROM t WHERE name = 'x' OR (name = $1 AND NOT (n IN (1, $2, $3))) OR n < $4 "
     "GROUP BY n HAVING COUNT(*) > $5 AND SUM(n) != $2",
     {{"x", 2, "3", 4.5, 1}, {"y", 3, "x", 1, 0}, {"x", 2, 3, 4.5, 1}, {"x", 2, "3", "4", 1}}},
    {"SELECT * FROM t WHERE tags @> $1 AND n = ANY($2) AND name != $1",
     {{"a", 1}, {"b", 2}, {"b", arr({1, 2})}, {arr({"a"}), 1}}},
    {"SELECT * FROM t WHERE n = $1 AND m = $1", {{1}, {2}, {"1"}}},
    // Counts checked at bind, the first refused in the text's order.
    {"SELECT n FROM t WHERE n > $3 ORDER BY n OFFSET $2 LIMIT $1",
     {{3, 1, 0}, {5, 0, 1}, {-1, 2, 0}, {2, -5, 0}, {-1, -5, 0}, {2.5, 1e300, 0}, {0, 0, 0},
      {"3", 1, 0}, {3, 1, "x"}, {3, 3, 3}}},
    {"SELECT n FROM t WHERE n = $1 LIMIT $1", {{3}, {-1}, {0}, {2.5}, {"3"}}},
    // Numbers of conditions: thresholds, points, distances, k, BETWEEN
    // bounds (kept exactly beyond 2^53), in every place a condition lowers to.
    {"SELECT n FROM t WHERE BM25(name, 'w') > $1 AND VECTOR_NEAR(e, [1, 0], $2) "
     "AND NOT (ST_DWITHIN(loc, POINT($3 $4), $5))",
     {{0.5, 3, 1, 2, 10}, {2, 0, -1.5, 7, 0.25}, {1, -1, 1, 2, 3}, {1, 1000001, 1, 2, 3},
      {1, 1e300, 1, 2, 3}, {1, 2.5, 1, 2, 3}, {"1", 3, 1, 2, 3}, {1, 3, 1, nullptr, 3}}},
    {"SELECT n FROM t WHERE ST_CONTAINS(loc, POINT($1 $2)) OR ST_AREA(loc, $3) OR "
     "ST_LENGTH(loc, $3) OR ST_DISTANCE(loc, POINT(1 $2), $1)",
     {{1, 2, 3}, {4.5, -2, 0}, {1, 2, "3"}}},
    {"SELECT n FROM t WHERE n BETWEEN $1 AND $2 OR (m BETWEEN 1 AND $2 AND m BETWEEN $1 AND 3)",
     {{1, 2}, {-2.5, 9}, {Json(9007199254740993ull), Json(18446744073709551615ull)},
      {Json(-9007199254740993ll), 4}, {1, "2"}}},
    {"SELECT n FROM t WHERE ST_DWITHIN(loc, POINT($1 $2), $3) AND n > $4",
     {{1, 2, 3, 4}, {5, 6, 7.5, 8}, {1, 2, -3, 4}}},
    {"SELECT b._key FROM MATCH (a:t)-[:next]->(b:t) WHERE BM25(b.name, 'w') != $1 "
     "AND ST_DWITHIN(a, POINT($2 $3), $4)",
     {{1, 2, 3, 4}, {0.5, -2, 3.5, 0}, {1, "2", 3, 4}}},
    // Score expressions: queries, vectors, numbers and points, in items and
    // in ORDER BY; an expression an ORDER BY alias copies is bound in both.
    {"SELECT n, BM25_NORM(name, $1, $2) * $3 + VECTOR_COSINE(e, $4) AS s, "
     "ST_DISTANCE_KM(loc, POINT($5 $6)) AS d, SEARCH_SCORE($1) - -$3 AS q FROM t LIMIT $2",
     {{"w", 2, 0.5, arr({1, 0}), 1, 2}, {"v x", 3, 1.5, arr({0.5, 2}), 5, 9},
      {"w", 2, 0.5, arr({1, "x"}), 1, 2}, {"w", -2, 0.5, arr({1}), 1, 2},
      {"w", 2, "0.5", arr({1}), 1, 2}, {"", 2, 0.5, arr({1}), 1, 2}}},
    {"SELECT n, BM25(name, $1) AS b FROM t ORDER BY b DESC LIMIT 2", {{"w"}, {"v"}, {3}}},
    {"SELECT n FROM t ORDER BY VECTOR_L2(e, $1) * $2",
     {{arr({1, 0}), 2}, {arr({3}), 4}, {arr({"a"}), 2}, {arr({1}), "2"}}},
    {"SELECT BM25(name, $1) AS b, COUNT(*) AS c FROM t GROUP BY b", {{"w"}, {"v"}, {3}}},
    {"SELECT CASE WHEN n > 1 THEN $1 ELSE 'b' END AS c FROM t WHERE n = $2",
     {{"a", 1}, {"a", 2}, {"z", 2}, {3, 2}}},
    {"SELECT b._key FROM MATCH (a {_key: $1})-[:next]->(b {name: $2}) WHERE b.n <= $3",
     {{"t/k1", "x", 2}, {"t/k2", "y", 3.5}, {"t/k2", 1, 3}, {4, "x", 3}}},
    {"SELECT d.n, m FROM MATCH (a:t)-[:next]->(b:t) WHERE a._key = $1 "
     "WITH b.n AS m MATCH (c:t WHERE _key = $2)-[:next]->(d:t {n: $3}) WHERE d.n > $3",
     {{"k1", "k2", 1}, {"k3", "k4", 2.5}, {"k3", 4, 2}}},
    {"SELECT d.n, m FROM MATCH (a:t)-[:next]->(b:t) WITH b.n AS m "
     "MATCH (c:t WHERE n = $1 AND _key = $2 AND n > m)-[:next]->(d:t)",
     {{1, "k1"}, {2, "k2"}, {"2", "k2"}, {2, 3}}},
    // Hop depths checked at bind: each bound alone (*$n gives both), the
    // range as a whole, in main patterns and WITH stages; the arithmetic of
    // items; the node a stage starts from.
    {"SELECT b._key FROM MATCH (a:t)-[:next*$1..$2]->(b)-[:next*$3]->(c) "
     "WITH c AS x MATCH (x)-[:next*$1..$4]->(d) WHERE d.n > $3",
     {{1, 2, 1, 3}, {0, 5, 2, 2}, {3, 1, 1, 3}, {1, 2, 100001, 3}, {2, 2, 1, 1}, {1, 2, -1, 3},
      {1.5, 2.5, 1, 3}, {1, 2, 1e300, 3}, {1, "2", 1, 3}, {1, 2, 1}}},
    {"SELECT b._key FROM MATCH (a:t)-[:next*$1..$1]->(b) LIMIT $2",
     {{1, 3}, {2, 0}, {-1, 1}, {100001, 1}, {100001, -1}}},
    {"SELECT SUM(b.n * $1 + $2) AS s, MIN(b.n / $1) AS m FROM MATCH (a:t)-[:next]->(b)",
     {{2, 1}, {0.5, -3}, {2, "1"}, {1}}},
    {"SELECT d._key, y FROM MATCH (a:t)-[:next]->(b) WITH b AS x, b.n * $1 + ($2 - x.n) AS y, "
     "SUM(x.n * $2) AS z MATCH ($3)-[:next]->(d)",
     {{2, 1, "t/k1"}, {0.5, 3, "t/k2"}, {2, 1, ""}, {2, 1, 3}, {"2", 1, "t/k1"}}},
    {"SELECT p FROM MATCH SHORTEST (a:t)-[p:next*$1..$2]->(b:t) WHERE a._key = 'k1' "
     "AND b._key = $3",
     {{1, 4, "k3"}, {2, 2, "k4"}, {3, 1, "k3"}, {0, 100001, "k3"}, {1, "4", "k3"}}},
    // One endpoint named twice: the kept form must not join two values that
    // a fresh parse refuses.
    {"SELECT p FROM MATCH SHORTEST (a:t)-[p*]->(b:t) "
     "WHERE a._key = $1 AND a._key = $2 AND b._key = $3",
     {{"k1", "k1", "k2"}, {"k3", "k3", "k4"}, {"k1", "k3", "k4"}}},
    {"SELECT n FROM t WHERE ST_WITHIN(loc, POLYGON(($1 $2, 10 0, $3 4, $1 $2))) "
     "OR ST_INTERSECTS(loc, POLYGON((0 0, $3 0, 0 $3, 0 0)))",
     {{0, 0, 10}, {1.5, -2, 8}, {"x", 0, 10}, {0, 0, nullptr}, {0, 0}, {-0.0, 1e300, 1}}},
    {"SELECT b._key FROM MATCH (a:t)-[:next]->(b:t) ORDER BY VECTOR_COSINE(b.e, $1) * $2 DESC",
     {{arr({1, 0}), 2}, {arr({}), 1}, {arr({"x"}), 1}, {"v", 1}, {arr({1}), "2"}, {arr({3})}}},
    {"SELECT b._key FROM MATCH (a:t)-[:next]->(b:t) ORDER BY BM25(b.name, $1) + "
     "ST_DISTANCE_KM(b.loc, POINT($2 $3))",
     {{"w", 1, 2}, {"v", 3, 4}, {"", 3, 4}, {"w", "3", 4}, {2, 3, 4}}},
    {"SELECT n, BM25_NORM(name, $1, $2) * $3 AS s FROM t ORDER BY s DESC, n",
     {{"w", 2, 0.5}, {"v", 3, 2}, {"w", -1, 2}, {"", 1, 1}, {"w", 1, "x"}, {3, 1, 1}}},
};

TEST(StatementCache, ReadsBindNewValuesAsFreshParses) {
  for (const Case& c : kReads) {
    EXPECT_TRUE(parse_read_cached(c.sql, c.runs.front()).ok()) << c.sql;
    for (int round = 0; round < 2; ++round) {
      for (const Params& p : c.runs) {
        auto kept = copy_of(parse_read_cached(c.sql, p));
        auto fresh = parse_match_or_agg_inner(c.sql, p);
        EXPECT_TRUE(same(kept, fresh))
            << c.sql << " with " << Json(JsonArray(p)).dump() << "\n kept:  " << describe(kept)
            << "\n fresh: " << describe(fresh);
      }
    }
  }
}

// The cache binds its kept form in place: a form a caller still holds keeps
// its own values while later calls run with others.
TEST(StatementCache, HeldReadFormsKeepTheirValues) {
  for (const Case& c : kReads) {
    ASSERT_GE(c.runs.size(), 2u) << c.sql;
    const Params& first = c.runs[0];
    EXPECT_TRUE(parse_read_cached(c.sql, first).ok()) << c.sql;
    EXPECT_TRUE(parse_read_cached(c.sql, first).ok()) << c.sql;  // kept now, when it can be
    auto held = parse_read_cached(c.sql, first);
    for (const Params& p : c.runs) {
      auto later = copy_of(parse_read_cached(c.sql, p));
      EXPECT_TRUE(same(later, parse_match_or_agg_inner(c.sql, p)))
          << c.sql << " with " << Json(JsonArray(p)).dump() << " while an earlier form is held";
    }
    EXPECT_TRUE(same(copy_of(held), parse_match_or_agg_inner(c.sql, first)))
        << c.sql << " held with " << Json(JsonArray(first)).dump() << "\n held:  "
        << describe(copy_of(held));
    held = parse_read_cached(c.sql, c.runs[1]);
    EXPECT_TRUE(same(copy_of(held), parse_match_or_agg_inner(c.sql, c.runs[1]))) << c.sql;
  }
}

// A text run again with values of the same kinds reuses its kept form,
// bound with the new values, wherever a parameter stands.
TEST(StatementCache, ReadFormsAreKeptWhereverAParameterStands) {
  const std::vector<Case> kept = {
      {"SELECT * FROM t WHERE _key = $1", {{"k1"}, {"k2"}}},
      {"SELECT n FROM t ORDER BY n LIMIT $1 OFFSET $2", {{3, 1}, {5, 0}}},
      {"SELECT n FROM t WHERE name LIKE $1 OR NOT (name ILIKE $2) OR SEARCH($3)",
       {{"a%", "%b", "x y"}, {"c_", "d", "z"}}},
      {"SELECT n FROM t WHERE BM25(name, $1) > 0.5", {{"word"}, {"other words"}}},
      {"SELECT n FROM t WHERE BM25(name, 'w') > $1 AND VECTOR_NEAR(e, [1, 0], $2) "
       "AND ST_DWITHIN(loc, POINT($3 $4), $5) AND n BETWEEN $6 AND $7",
       {{0.5, 3, 1.5, 2, 10, 1, 5.5}, {2.0, 0, -1.5, 7, 2, 3, 2.5}}},
      {"SELECT n FROM t WHERE ST_CONTAINS(loc, POINT($1 $2)) OR ST_AREA(loc, $3)",
       {{1.5, 2, 3}, {4.5, 5, 0}}},
      {"SELECT n, BM25_NORM(name, $1, $2) * $3 + VECTOR_COSINE(e, $4) AS s, "
       "ST_DISTANCE_KM(loc, POINT($5 $6)) AS d, SEARCH_SCORE($7) AS q FROM t",
       {{"w", 2, 0.5, arr({1, 0}), 1, 2, "x"}, {"v x", 3, 1.5, arr({0.5, 2}), 5, 9, "y"}}},
      {"SELECT n FROM t ORDER BY BM25(name, $1) * $2 DESC", {{"w", 2}, {"v", 3}}},
      {"SELECT b._key FROM MATCH (a:t)-[:next]->(b:t) WHERE BM25(b.name, 'w') > $1 "
       "AND ST_DWITHIN(a, POINT($2 $3), $4)",
       {{1, 2, 3.5, 4}, {5, 7, 0.5, 0}}},
      {"SELECT n FROM t WHERE VECTOR_NEAR(e, $1, 3) ORDER BY e <-> $2 LIMIT $3",
       {{arr({1, 0}), arr({0.5, 2}), 2}, {arr({0, 1.5}), arr({}), 4}}},
      {"SELECT b._key FROM MATCH (a:t)-[:next]->(b:t) WHERE BM25(b.name, $1) >= 1",
       {{"word"}, {"other"}}},
      {"SELECT b._key FROM MATCH (a:t)-[:next]->(b:t) LIMIT $1", {{3}, {0}}},
      {"SELECT p FROM MATCH SHORTEST (a:t)-[p*]->(b:t) WHERE a._key = 'k1' AND b._key = 'k2' "
       "LIMIT $1", {{1}, {4}}},
      {"SELECT n FROM t WHERE (name = $1 OR NOT n IN (1, $2)) GROUP BY n HAVING COUNT(*) > $3",
       {{"x", 2, 1}, {"y", 3, 0}}},
      {"SELECT b._key FROM MATCH (a)-[:next]->(b) WHERE a._key = $1", {{"t/k1"}, {"t/k2"}}},
      {"SELECT b._key FROM MATCH (a:t)-[:next]->(b:t {n: $2}) WHERE a._key = $1",
       {{"k1", 2}, {"k4", 5}}},
      {"SELECT d.n, m FROM MATCH (a:t)-[:next]->(b:t) WITH b.n AS m "
       "MATCH (c:t WHERE n = $1 AND _key = $2 AND n > m)-[:next]->(d:t)",
       {{1, "k1"}, {2, "k2"}}},
      {"SELECT a, p.length AS n FROM MATCH SHORTEST (a)-[p:next*1..4]->(b) "
       "WHERE b._key = $2 AND a._key = $1 AND ALL(x IN NODES(p) WHERE x.n < $3)",
       {{"t/k1", "t/k3", 9}, {"t/k2", "t/k4", 3}}},
      {"SELECT b._key FROM MATCH (a:t)-[:next*$1..$2]->(b:t)", {{1, 3}, {0, 2}}},
      {"SELECT p FROM MATCH SHORTEST (a:t)-[p:next*1..$1]->(b:t) WHERE a._key = 'k1' "
       "AND b._key = 'k3'", {{4}, {1}}},
      {"SELECT SUM(b.n * $1 + $2) AS s FROM MATCH (a:t)-[:next*$3]->(b:t)",
       {{2, 1.5, 1}, {3, 0.25, 2}}},
      {"SELECT d._key, y FROM MATCH (a:t)-[:next]->(b:t) WITH b AS x, b.n * $1 AS y "
       "MATCH ($2)-[:next*1..$3]->(d)",
       {{2, "t/k1", 1}, {3, "t/k3", 2}}},
      // A polygon's vertices, a parameter written twice among them.
      {"SELECT n FROM t WHERE ST_WITHIN(loc, POLYGON(($1 $2, 10 0, $3 $4, 0 10, $1 $2))) "
       "OR NOT ST_INTERSECTS(loc, POLYGON((0 0, $5 0, 5 5, 0 0)))",
       {{0.5, 0.5, 10.5, 10.5, 5}, {1.5, -2.5, 8.5, 9.5, 6}}},
      {"SELECT n FROM t WHERE ST_CONTAINS(loc, POLYGON(($1 0, 4 0, 4 $2, $1 0))) AND n > $3",
       {{0.5, 4.5, 1}, {-1.5, 3.5, 2}}},
      // The score ordering of a graph query, each arm of a UNION.
      {"SELECT b._key FROM MATCH (a:t)-[:next]->(b:t) "
       "ORDER BY BM25_NORM(b.name, $1, $2) * $3 - ST_DISTANCE_KM(b.loc, POINT($4 $5)) DESC",
       {{"w", 2, 0.5, 1, 2}, {"v x", 3, 1.5, 5, 9}}},
      {"SELECT b._key FROM MATCH (a:t)-[:next]->(b:t) ORDER BY VECTOR_L2(b.e, $1) + $2 "
       "UNION SELECT c._key FROM MATCH (c:t)-[:next]->(d:t) ORDER BY SEARCH_SCORE($3) DESC",
       {{arr({1, 0}), 2, "x"}, {arr({0.5, 2}), 3, "y z"}}},
      // ORDER BY the alias of a score item sorts by a copy of its expression.
      {"SELECT n, BM25(name, $1) * $2 AS s, VECTOR_DOT(e, $3) AS v FROM t ORDER BY v, s DESC",
       {{"w", 2, arr({1, 0})}, {"v", 3, arr({0, 2})}}},
      // A parameter copied where no slot reaches (a select item) is part of
      // the key: the form is kept for that value.
      {"SELECT $1 AS p, n FROM t WHERE n = $2", {{"x", 1}, {"x", 2}}},
  };
  for (const Case& c : kept) {
    ASSERT_EQ(c.runs.size(), 2u) << c.sql;
    EXPECT_TRUE(parse_read_cached(c.sql, c.runs[0]).ok()) << c.sql;
    EXPECT_TRUE(parse_read_cached(c.sql, c.runs[0]).ok()) << c.sql;  // kept now
    auto later = parse_read_cached(c.sql, c.runs[1]);
    ASSERT_TRUE(later.ok()) << c.sql;
    // Shared with the cache: the kept form, not a parse of this call's own.
    EXPECT_EQ(later->use_count(), 2) << c.sql << ": parsed afresh";
    EXPECT_TRUE(same(copy_of(later), parse_match_or_agg_inner(c.sql, c.runs[1]))) << c.sql;
  }
}

// A kept MATCH form is planned for the values bound into it: a plan made
// for an earlier call's LIMIT is not taken for a LIMIT that plans otherwise.
TEST(StatementCache, KeptMatchFormsArePlannedForTheirBoundLimit) {
  auto plan_of = [](const MatchOrAgg& f) {
    const MatchPlan& p = plan_match(f.arms.front(), PlanOptions{}, false).plan;
    return std::make_pair(p.shortcut, p.path.read_last);
  };
  const std::vector<std::string> texts = {
      "SELECT SUM(r.w) AS s FROM MATCH (a:t)-[r:e]->(b) LIMIT $1",
      "SELECT b.n FROM MATCH (a:t)-[:e]->(b) LIMIT $1",
  };
  for (const std::string& sql : texts) {
    const auto plan_one = plan_of(*parse_match_or_agg_inner(sql, {1}));
    const auto plan_zero = plan_of(*parse_match_or_agg_inner(sql, {0}));
    ASSERT_NE(plan_one, plan_zero) << sql;
    for (const auto& [first, second] : {std::pair{1, 0}, std::pair{0, 1}}) {
      const std::string text = sql + std::string(size_t(first) + 1, ' ');
      EXPECT_TRUE(parse_read_cached(text, Params{first}).ok());
      {
        auto kept = parse_read_cached(text, Params{first});
        ASSERT_TRUE(kept.ok());
        EXPECT_EQ(plan_of(**kept), first == 1 ? plan_one : plan_zero) << text;
      }
      auto later = parse_read_cached(text, Params{second});
      ASSERT_TRUE(later.ok());
      EXPECT_EQ(later->use_count(), 2) << text << ": parsed afresh";
      EXPECT_EQ(plan_of(**later), second == 1 ? plan_one : plan_zero) << text;
    }
  }
}

// A kept MATCH form whose hop depths parameters give is planned for the
// depths bound into it: a plan made for an earlier call's depths (a short-cut
// that walks one edge, a count by fixed depth, a reverse anchor) is not
// taken for depths that plan otherwise, whichever call came first.
TEST(StatementCache, KeptMatchFormsArePlannedForTheirBoundDepths) {
  auto plan_of = [](const MatchOrAgg& f) {
    const MatchPlan& p = plan_match(f.arms.front(), PlanOptions{}, false).plan;
    return std::make_tuple(p.shortcut, p.grouped, p.anchor, p.path.one_step_count);
  };
  const std::vector<std::pair<std::string, std::pair<Params, Params>>> cases = {
      {"SELECT SUM(r.w) AS s FROM MATCH (a:t)-[r:e*1..$1]->(b)", {{1}, {2}}},
      {"SELECT SUM(r.w) AS s FROM MATCH (a:t)-[r:e*$1]->(b)", {{1}, {2}}},
      {"SELECT a.n, COUNT(*) AS c FROM MATCH (a:t)-[:e*1..$1]->(b) GROUP BY a.n", {{1}, {2}}},
      {"SELECT a.n, COUNT(*) AS c FROM MATCH (a:t)-[:e*$1..2]->(b) GROUP BY a.n", {{2}, {1}}},
      {"SELECT a.n FROM MATCH (a:t)-[:e*$1..$2]->(b:t) WHERE b._key = 'c'", {{0, 1}, {1, 2}}},
      {"SELECT COUNT(*) AS c FROM MATCH (a:t)-[:e*$1]->(b) WHERE b.n > 1", {{1}, {2}}},
  };
  for (const auto& [sql, values] : cases) {
    const auto& [one, other] = values;
    const auto plan_one = plan_of(*parse_match_or_agg_inner(sql, one));
    const auto plan_other = plan_of(*parse_match_or_agg_inner(sql, other));
    ASSERT_NE(plan_one, plan_other) << sql;
    for (const auto& [first, second] : {std::pair{one, other}, std::pair{other, one}}) {
      const std::string text = sql + std::string(first == one ? 1 : 2, ' ');
      EXPECT_TRUE(parse_read_cached(text, first).ok());
      {
        auto kept = parse_read_cached(text, first);
        ASSERT_TRUE(kept.ok());
        EXPECT_EQ(plan_of(**kept), first == one ? plan_one : plan_other) << text;
      }
      for (int round = 0; round < 2; ++round) {
        auto later = parse_read_cached(text, second);
        ASSERT_TRUE(later.ok());
        EXPECT_EQ(later->use_count(), 2) << text << ": parsed afresh";
        EXPECT_EQ(plan_of(**later), second == one ? plan_one : plan_other) << text;
        const auto hops = (**later).arms.front().hops;
        const auto fresh_hops = parse_match_or_agg_inner(sql, second)->arms.front().hops;
        EXPECT_EQ(hops, fresh_hops) << text;
      }
      auto back = parse_read_cached(text, first);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(plan_of(**back), first == one ? plan_one : plan_other) << text;
    }
  }
}

std::string describe(const SqlResult<CompiledMutation>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  std::string out = "variant " + std::to_string(r->v.index());
  if (r->is<CompiledMutation::Delete>()) out += " " + steps_to_json(r->as<CompiledMutation::Delete>().steps);
  if (r->is<CompiledMutation::Update>()) {
    const auto& u = r->as<CompiledMutation::Update>();
    out += " " + steps_to_json(u.steps);
    for (const auto& [name, v] : u.assignments) out += " " + name + "=" + v.dump();
  }
  auto row_text = [&](const std::string& table, const CompiledRow& row) {
    out += " | " + table + " " + row.slug + " " + row.payload + " " + row.doc.dump();
    for (const auto& [name, v] : row.vectors) out += " vec " + name + "=" + v.dump();
    for (const auto& [name, text] : row.json_strings) out += " str " + name + "=" + text;
  };
  if (r->is<CompiledMutation::InsertRow>()) {
    const auto& i = r->as<CompiledMutation::InsertRow>();
    row_text(i.table, i.row);
  }
  if (r->is<CompiledMutation::InsertRows>()) {
    const auto& i = r->as<CompiledMutation::InsertRows>();
    for (const CompiledRow& row : i.rows) row_text(i.table, row);
  }
  if (r->is<CompiledMutation::InsertEdges>()) {
    for (const EdgeInsert& e : r->as<CompiledMutation::InsertEdges>().edges) {
      out += " | " + e.from + " " + e.edge_type + " " + e.to + " " + e.meta.value_or("-");
    }
  }
  if (r->is<CompiledMutation::DeleteEdges>()) {
    for (const EdgeDelete& e : r->as<CompiledMutation::DeleteEdges>().edges) {
      out += " | " + e.from + " " + e.edge_type + " " + e.to;
    }
  }
  if (r->is<CompiledMutation::MatchInsertEdges>()) {
    const auto& m = r->as<CompiledMutation::MatchInsertEdges>();
    out += " " + steps_to_json(m.steps) + " | " + m.edge_type + " " + m.target + " " +
           m.meta.value_or("-");
    if (m.target_key) out += " key " + m.target_key->first + " " + m.target_key->second;
    if (m.target_key) out += " " + m.target_key->first + " " + m.target_key->second;
  }
  return out;
}

TEST(StatementCache, WritesBindNewValuesAsFreshParses) {
  const std::vector<Case> writes = {
      {"UPDATE t SET n = $2, name = 'x' WHERE _key = $1",
       {{"k1", 5}, {"k2", 6}, {"k2", "six"}, {"k2", nullptr}, {nullptr, 6}, {3, 3}, {"k2"}}},
      {"UPDATE t SET name = $1 WHERE n >= $2 AND n < $3", {{"a", 1, 2}, {"b", 3, 9}, {"c", 1.5, 2}}},
      {"DELETE FROM t WHERE _key = $1", {{"k1"}, {"k2"}, {""}, {nullptr}, {4}}},
      {"DELETE FROM t WHERE _key IN ($1, $2)", {{"k1", "k2"}, {"k3", "k4"}, {"k3", 4}}},
      {"  delete from t where name = $1", {{"a"}, {"b"}}},
      {"UPDATE t SET n = $1, m = $1 WHERE NOT (name = $2) OR n IN (1, $3) OR n > $1",
       {{1, "a", 2}, {2.5, "b", 3}, {"3", "c", 4}, {4, "d", "4"}, {5, nullptr, 6}, {6, "e"}}},
      {"DELETE FROM t WHERE name = '\x1e\x1fparam-1\x1f\x1e' OR name = $1 OR n < $2",
       {{"\x1e\x1fparam-1\x1f\x1e", 1}, {"b", -2}, {"c", 2.5}}},
      // A parameter's error comes where the parameter stands, before a later
      // syntax error or after an earlier one, kept or fresh.
      {"UPDATE t SET n = $1 WHERE n > $2 LIMIT", {{1, 2}, {1, "two"}, {1}}},
      {"UPDATE t SET WHERE n > $2", {{1, 2}, {1, "two"}}},
      {"DELETE FROM t WHERE n = $1 AND n > $2 AND", {{1, 2}, {1, "x"}, {1}}},
      {"DELETE FROM t WHERE n >= $3 AND n = $1", {{1, 2}, {1, 2, 3}, {1, 2, "3"}}},
      // Numbers of conditions, and the first refused in the text's order.
      {"UPDATE t SET n = 1 WHERE BM25(name, 'a') > $1 OR VECTOR_NEAR(e, [1], $2) "
       "OR n BETWEEN $3 AND 4 OR ST_DWITHIN(loc, POINT($1 2), $3)",
       {{1, 2, 3}, {4.5, 0, -1}, {1, -2, 3}, {1, 2000000, 3}, {1, 2, "3"}, {"1", -2, 3}}},
      {"DELETE FROM t WHERE VECTOR_NEAR(e, [1], $2) AND VECTOR_NEAR(e, [1], $1) AND",
       {{1, 2}, {-1, 2000000}}},
      {"DELETE FROM t WHERE ST_CONTAINS(loc, POLYGON(($1 0, 4 $1, 0 0))) OR n > $2",
       {{1, 2}, {2.5, 0}, {"1", 0}, {1, "0"}, {1}}},
      {"UPDATE t SET n = $1 WHERE ST_WITHIN(loc, POLYGON(($2 0, 4 $1, 0 $2, $2 0))) AND",
       {{1, 2}, {2.5, -1}, {1, "x"}, {1}}},
      // Row INSERTs: the compile reads each value (a `_key` makes the slug, a
      // string that spells JSON is parsed and kept as written, a number array
      // is a vector), so every kind of value goes through each slot.
      {"INSERT INTO t (_key, n, name) VALUES ($1, $2, $3)",
       {{"k1", 1, "a"}, {"k2", 2.5, "[1, 2]"}, {"k3", arr({1, 2}), " {\"a\": 1} "},
        {"k4", nullptr, true}, {"k5", -7, "[not json"}, {3, 1, "x"}, {nullptr, 1, "x"},
        {"", 0, ""}, {"k6", 1}, {"k7", 1, "x", "unused"}, {"k8", arr({}), arr({"s"})}}},
      {"insert into t (n, _key, n) values ($2, $1, $2)",
       {{"k1", 1}, {"k2", "two"}, {"k3", arr({1.5})}, {4, 4}}},
      {"INSERT INTO t (_key, n) VALUES ($1, 5), ('lit', $2), ($3, $2)",
       {{"a", 1, "b"}, {"c", "[3]", "d"}, {"e", 2, 3}, {"f", 2}}},
      {"INSERT INTO t (_key, s) VALUES ($1, '\x1e\x1fparam-2\x1f\x1e')",
       {{"k1", "\x1e\x1fparam-2\x1f\x1e"}, {"k2", "\x1e\x1fparam-2\x1f\x1e"}, {"k3", "other"},
        {"k4"}}},
      // Literals that nearly spell a parameter's stand-in: a leading zero,
      // a parameter beyond the list, no number, a digit and more.
      {"INSERT INTO t (_key, a, b, c, d) VALUES ($1, '\x1e\x1fparam-01\x1f\x1e', "
       "'\x1e\x1fparam-3\x1f\x1e', '\x1e\x1fparam-\x1f\x1e', '\x1e\x1fparam-2x\x1f\x1e'), "
       "($2, 'x', $1, 'y', 'z')",
       {{"k1", "k2"}, {"k3", "k4"}, {"k5", 6}}},
      {"INSERT INTO t (_key, g) VALUES ($1, ST_GeomFromGeoJSON($2))",
       {{"k1", "{\"type\": \"Point\", \"coordinates\": [1, 2]}"},
        {"k2", "{\"type\": \"Point\", \"coordinates\": [3, 4]}"}, {"k3", "[]"}, {"k4", 5}}},
      {"INSERT INTO t (_key, n) VALUES ($1, $3)", {{"k3", 2, 3}, {"k1", 1}, {"k4", 5, 6}}},
      {"INSERT ($1)-[:knows {w: $3}]->($2)",
       {{"t/a", "t/b", 1}, {"t/c", "t/d", 2}, {"t/c", "t/d", 3}, {"t/e", 5, 3}, {"", "t/d", 3},
        {"t/c", nullptr, 3}, {"t/c", "t/d"}}},
      {" insert ($1)-[:knows]->($2), ('t/x')-[:likes]->($1)",
       {{"t/a", "t/b"}, {"t/c", "t/d"}, {"t/c", 4}, {"t/c"}}},
      {"DELETE ($1)-[:knows]->($2), ('t/x')-[:likes]->($1)",
       {{"t/a", "t/b"}, {"t/c", "t/d"}, {7, "t/d"}, {"t/c", ""}}},
      {"INSERT ($1)-[:knows]->($2) ,", {{"t/a", "t/b"}, {"t/a", 2}}},
      // Columns that name reserved members, twice, out of order: a later
      // member of a name replaces an earlier one.
      {"INSERT INTO t (_id, _key, _collection, b, a, b, _key) VALUES ($1, $2, $3, $4, 'x', $5, 'k')",
       {{"i", "k1", "c", 1, 2}, {"j", "k2", 5, "[1]", "y"}, {7, "k3", nullptr, 1, 2},
        {"i", 3, "c", 1, 2}}},
      {"INSERT INTO t (a, _key) VALUES ($1, $2), ($2, $1)", {{"x", "y"}, {"p", "q"}, {1, "q"}}},
      // MATCH ... INSERT: the source's map, its conditions, the edge's
      // properties and the `_key` of the target's map hold slots.
      {"MATCH (p:people {city: $1}) WHERE p.age > $2 AND p.name != $1 "
       "INSERT (p)-[:lives {since: $3}]->(c:cities {_key: $4})",
       {{"Oslo", 30, 2001, "osl"}, {"Rome", 2.5, 2001, "rom"}, {"Rome", "x", 2001, "rom"},
        {"Rome", 3, 2002, "rom"}, {5, 3, 2002, 7}, {"Rome", 3, nullptr, "rom"},
        {"Rome", 3, "x\"y\\ \u00e9", ""}, {"Rome", 3, -2.5e-7, "r/s"}}},
      // Properties in every order around literals, a key written twice (the
      // later value kept), keys that need escapes.
      {"MATCH (p:people) INSERT (p)-[:lives {z: $1, a: 'lit', 'q\"k': $2, m: $1, a: $2, "
       "z: 7}]->(c:cities {_key: 'x', _key: $3})",
       {{1, "two", "c1"}, {"one", 2.5, "c2"}, {18446744073709551615ull, -1, "c3"},
        {1, "two", 4}, {true, "two", "c1"}}},
      {"INSERT ($1)-[:knows {b: $3, a: 'x', c: $4}]->($2), ($2)-[:knows {w: $4}]->($1)",
       {{"t/a", "t/b", 1, "s"}, {"t/c", "t/d", 2.5, "\"quoted\""}, {"t/c", "t/d", "u", -3},
        {"t/c", "t/d", nullptr, 1}, {"t/c", "t/d", 1, arr({1})}}},
      {"MATCH (p) WHERE p._key = $1 INSERT (p)-[:knows]->(people/b)",
       {{"a"}, {"c"}, {3}, {""}, {nullptr}}},
      {"UPDATE t SET n = $3 WHERE name LIKE $1 OR NOT (SEARCH($2)) OR BM25(name, $1) > 1",
       {{"a%", "x", 1}, {"b_", "y", 2}, {"", "y", 2}, {4, "y", 2}, {"a", 5, 2}}},
      // A parameter's error comes where the parameter stands, before a later
      // syntax error or after an earlier one, kept or fresh.
      {"INSERT INTO t (_key, n) VALUES ($1, $2) ,", {{"k1", 1}, {"k1"}}},
      {"INSERT INTO t (_key, n) VALUES ($1, $3), ($2 $1)", {{"k1", 1}, {"k1", 2, 3}}},
  };
  for (const Case& c : writes) {
    EXPECT_EQ(describe(parse_mutation_cached(c.sql, c.runs.front())),
              describe(parse_mutation_inner(c.sql, c.runs.front(), /*rows_text=*/false)))
        << c.sql;
    for (int round = 0; round < 2; ++round) {
      for (const Params& p : c.runs) {
        std::string kept = describe(parse_mutation_cached(c.sql, p));
        std::string fresh = describe(parse_mutation_inner(c.sql, p, /*rows_text=*/false));
        EXPECT_EQ(kept, fresh) << c.sql << " with " << Json(JsonArray(p)).dump();
      }
    }
  }
}

// An UPDATE or DELETE run again with values of the same kinds reuses its
// kept form wherever a parameter stands, a literal that looks like anything
// at all included.
TEST(StatementCache, WriteFormsAreKeptWhereverAParameterStands) {
  const std::vector<Case> kept = {
      {"UPDATE t SET n = $2, name = 'x' WHERE _key = $1", {{"k1", 5}, {"k2", 6}}},
      {"UPDATE t SET n = $1 WHERE NOT (name = $2) OR n IN (1, $3) OR n > $1",
       {{1, "a", 2}, {2, "b", 3}}},
      {"DELETE FROM t WHERE name = '\x1e\x1fparam-1\x1f\x1e' OR name = $1 OR n < $2",
       {{"a", 1}, {"b", 2}}},
      {"UPDATE t SET s = '\x1e\x1fparam-1\x1f\x1e' WHERE n = -6502179224529403905 AND m = $1",
       {{Json(-6502179224529403905ll)}, {Json(-3ll)}}},
      {"MATCH (p:people {city: $1}) WHERE p.age > $2 INSERT (p)-[:lives]->(cities/c)",
       {{"Oslo", 30}, {"Rome", 40}}},
      {"INSERT ($1)-[:knows {w: 1}]->($2), ($2)-[:knows]->($1)", {{"t/a", "t/b"}, {"t/c", "t/d"}}},
      {"INSERT ($1)-[:knows {w: $3, v: 'x'}]->($2), ($2)-[:knows {w: $4}]->($1)",
       {{"t/a", "t/b", 1, "s"}, {"t/c", "t/d", 2, "t"}}},
      {"MATCH (p:people {city: $1}) INSERT (p)-[:lives {since: $2}]->(c:cities {_key: $3})",
       {{"Oslo", 2001, "osl"}, {"Rome", 1999, "rom"}}},
      {"DELETE ($1)-[:knows]->('t/x')", {{"t/a"}, {"t/c"}}},
      {"UPDATE t SET n = 1 WHERE name LIKE $1 AND NOT SEARCH($2)", {{"a%", "x"}, {"b_", "y"}}},
      {"DELETE FROM t WHERE BM25(name, $1) > 2", {{"a"}, {"b"}}},
      {"UPDATE t SET n = 1 WHERE BM25(name, 'a') > $1 OR VECTOR_NEAR(e, [1], $2) "
       "OR n BETWEEN $3 AND 4 OR ST_DWITHIN(loc, POINT($1 2), $3)",
       {{1.5, 2, 3}, {4.5, 0, 1}}},
      {"UPDATE t SET n = $1 WHERE ST_WITHIN(loc, POLYGON((0 0, $2 0, $2 $3, 0 0)))",
       {{1, 4.5, 5.5}, {2, 6.5, -1.5}}},
      {"DELETE FROM t WHERE NOT ST_CONTAINS(loc, POLYGON(($1 $2, 4 0, 4 4, $1 $2)))",
       {{0, 0}, {1, 2}}},
  };
  for (const Case& c : kept) {
    ASSERT_EQ(c.runs.size(), 2u) << c.sql;
    for (int run = 0; run < 2; ++run) {
      Params p = c.runs[0];
      EXPECT_TRUE(parse_write_shared(c.sql, p).ok()) << c.sql;
    }
    Params p = c.runs[1];
    auto later = parse_write_shared(c.sql, p);
    ASSERT_TRUE(later.ok() && *later) << c.sql;
    // Shared with the cache: the kept form, not a parse of this call's own.
    EXPECT_EQ(later->use_count(), 2) << c.sql << ": parsed afresh";
    EXPECT_EQ(describe(CompiledMutation(**later)),
              describe(parse_mutation_inner(c.sql, c.runs[1], /*rows_text=*/false)))
        << c.sql;
  }
}

// A single-row INSERT run again is planned by its kept form, whatever
// literals it holds; the row the plan makes is the fresh compile's.
TEST(StatementCache, RowInsertFormsAreKeptWhateverTheirLiterals) {
  const std::vector<Case> kept = {
      {"INSERT INTO t (_key, n) VALUES ($1, $2)", {{"k1", 1}, {"k2", "two"}}},
      {"INSERT INTO t (_key, s, n) VALUES ($1, '\x1e\x1fparam-2\x1f\x1e', $2)",
       {{"k1", 1}, {"k2", "\x1e\x1fparam-2\x1f\x1e"}}},
      {"INSERT INTO t (_key, s) VALUES ($1, '\x1e\x1fvalue-0\x1f\x1e')", {{"k1"}, {"k2"}}},
  };
  for (const Case& c : kept) {
    ASSERT_EQ(c.runs.size(), 2u) << c.sql;
    for (int run = 0; run < 2; ++run) {
      EXPECT_TRUE(parse_mutation_cached(c.sql, c.runs[0]).ok()) << c.sql;
    }
    Params p = c.runs[1];
    const std::shared_ptr<const InsertForm>* form = plan_insert_cached(c.sql, p);
    ASSERT_NE(form, nullptr) << c.sql << ": not kept";
    PlannedInsert planned(**form, p);
    CompiledMutation row{CompiledMutation::InsertRow{planned.table(), planned.take_row()}};
    EXPECT_EQ(describe(row), describe(parse_mutation_inner(c.sql, c.runs[1], /*rows_text=*/false)))
        << c.sql;
  }
}

// A multi-row INSERT of a bulk load: rows of parameters, some literals among
// them, and the last row's literal given as tail, so that two texts can
// differ only near their end.
std::string long_insert(size_t rows, const std::string& tail) {
  std::string sql = "INSERT INTO t (_key, n, name) VALUES ";
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ", ";
    const std::string p = "$" + std::to_string(2 * i + 1);
    const std::string q = "$" + std::to_string(2 * i + 2);
    if (i + 1 == rows) {
      sql += "(" + p + ", " + q + ", " + tail + ")";
    } else if (i % 97 == 5) {
      sql += "(" + p + ", 7, " + q + ")";
    } else {
      sql += "(" + p + ", " + q + ", 'row " + std::to_string(i) + "')";
    }
  }
  return sql;
}

// Two parameters a row: the key and a value; run r's own values.
Params long_params(size_t rows, int r) {
  Params p;
  for (size_t i = 0; i < rows; ++i) {
    p.emplace_back("k" + std::to_string(r) + "-" + std::to_string(i));
    if (i % 3 == 0) {
      p.emplace_back(int64_t(i) * (r + 1));
    } else if (i % 3 == 1) {
      p.emplace_back(double(i) / (r + 2));
    } else {
      p.emplace_back("v" + std::to_string(i + r));
    }
  }
  return p;
}

TEST(StatementCache, LongMultiRowInsertsBindAsFreshParses) {
  constexpr size_t kRows = 700;
  const std::string a = long_insert(kRows, "'end a'");
  const std::string b = long_insert(kRows, "'end b'");  // differs from a near its end only
  ASSERT_GT(a.size(), 8192u);
  ASSERT_EQ(a.size(), b.size());
  std::vector<Params> runs;
  for (int r = 0; r < 3; ++r) runs.push_back(long_params(kRows, r));
  // Values the plan of a plain row cannot take, far into the statement: the
  // compile itself must see them.
  Params looks = long_params(kRows, 3);
  looks[2 * 650 + 1] = Json("[1, 2]");
  looks[2 * 10 + 1] = arr({1.5, 2});
  runs.push_back(looks);
  Params bad_key = long_params(kRows, 4);
  bad_key[2 * (kRows - 1)] = Json(17);
  runs.push_back(bad_key);
  Params shared_key = long_params(kRows, 5);
  shared_key[2 * 300] = shared_key[2 * 2];  // one key written twice
  runs.push_back(shared_key);
  Params short_list = long_params(kRows, 6);
  short_list.pop_back();
  runs.push_back(short_list);
  for (int round = 0; round < 3; ++round) {
    for (const std::string* sql : {&a, &b, &a}) {
      for (const Params& p : runs) {
        std::string kept = describe(parse_mutation_cached(*sql, p));
        std::string fresh = describe(parse_mutation_inner(*sql, p, /*rows_text=*/false));
        EXPECT_EQ(kept, fresh) << "round " << round << ", text ending "
                               << sql->substr(sql->size() - 20);
      }
    }
  }
}

}  // namespace
}  // namespace tolvane::sql
