// The MATCH short-cuts (the COUNT(*) path, streaming edge aggregation, the
// grouped counts) against the general path, and the destination counts they
// stand on.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "query/dest_counts.h"
#include "query/match_exec.h"
#include "query/match_paths.h"
#include "query/match_strategy.h"
#include "sql/select_parse.h"

using namespace tolvane;

namespace {

MatchAggStmt parse(const std::string& sql) {
  auto parsed = sql::parse_match_or_agg_inner(sql, {});
  EXPECT_TRUE(parsed.ok()) << sql;
  EXPECT_EQ(parsed->kind, sql::MatchOrAgg::Kind::MatchAgg) << sql;
  return std::move(parsed->arms.front());
}

std::string dump_rows(const std::vector<Json>& rows) {
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ",";
    out += rows[i].dump();
  }
  return out + "]";
}

// The rows of the executor by its own plan (general: every short-cut off),
// or the text of its error.
std::string run(const CoreDB& db, const std::string& sql, bool general) {
  const MatchAggStmt st = parse(sql);
  const PlannedMatch planned = plan_match_executor(st, PlanOptions{general});
  MatchBudget budget;
  auto rows = execute_match_agg_inner(db, st, planned, MatchExecOptions{}, budget);
  if (!rows.ok()) return "error: " + rows.error().text;
  return dump_rows(rows->rows);
}

// The rows of the executor by the plan of a caller that takes them as
// text, each as its text (a route that gives values: their dumps).
std::string run_text(const CoreDB& db, const std::string& sql) {
  const MatchAggStmt st = parse(sql);
  const PlannedMatch& planned = plan_match(st, PlanOptions{}, true);
  MatchBudget budget;
  auto rows = execute_match_agg_inner(db, st, planned, MatchExecOptions{}, budget);
  if (!rows.ok()) return "error: " + rows.error().text;
  if (!rows->text) return dump_rows(rows->rows);
  std::string out = "[";
  for (size_t i = 0; i < rows->texts.size(); ++i) {
    if (i) out += ",";
    out += rows->texts[i];
  }
  return out + "]";
}

uint64_t id(std::string_view slug) { return node_id_of(slug); }

// A hop of the counts' own tests.
HopSpec hop(uint32_t lo, uint32_t hi, std::optional<std::string> label = std::nullopt,
            bool backward = false) {
  HopSpec h;
  h.dest_var = "b";
  h.min_depth = lo;
  h.max_depth = hi;
  h.dest_collection = std::move(label);
  h.backward = backward;
  return h;
}

std::string counts_text(const Result<std::vector<DestCount>>& r) {
  if (!r.ok()) return "error: " + r.error().text;
  std::string out;
  for (const DestCount& c : r.value()) {
    if (!out.empty()) out += " ";
    out += std::to_string(c.count);
  }
  return out;
}

void put(CoreDB& db, const std::string& slug, const std::string& coll, std::string body = "") {
  std::string json = R"({"_collection":")" + coll + "\"";
  if (!body.empty()) json += "," + body;
  ASSERT_TRUE(db.put(slug, json + "}").ok()) << slug;
}

}  // namespace

TEST(DestCounts, WorkedExamples) {
  CoreDB db;
  for (const char* s : {"g/a", "g/b", "g/c", "g/d", "g/e"}) put(db, s, "g");
  put(db, "o/x", "o");
  // a->b, a->c, b->c; d->e twice; e->d; a->x->c (x outside g)
  for (auto [f, t] : std::vector<std::pair<const char*, const char*>>{
           {"g/a", "g/b"}, {"g/a", "g/c"}, {"g/b", "g/c"}, {"g/d", "g/e"}, {"g/d", "g/e"},
           {"g/e", "g/d"}, {"g/a", "o/x"}, {"o/x", "g/c"}}) {
    ASSERT_TRUE(db.link(f, t, "e").ok());
  }
  struct Case {
    std::vector<uint64_t> starts;
    std::vector<HopSpec> hops;
    std::vector<uint64_t> nodes;  // in order of first walk
    const char* counts;
  } cases[] = {
      // a->b, a->c, a->x, then b->c and x->c: c counted three times
      {{id("g/a")}, {hop(1, 2)}, {id("g/b"), id("g/c"), id("o/x")}, "1 3 1"},
      // the label keeps x out of the totals but the walk passes through it
      {{id("g/a")}, {hop(1, 2, "g")}, {id("g/b"), id("g/c")}, "1 3"},
      {{id("g/a")}, {hop(1, 1, "g")}, {id("g/b"), id("g/c")}, "1 1"},
      {{id("g/a")}, {hop(1, 1, "o")}, {id("o/x")}, "1"},
      // parallel edges count apart; a cycle revisits
      {{id("g/d")}, {hop(1, 1)}, {id("g/e")}, "2"},
      {{id("g/d")}, {hop(1, 3)}, {id("g/e"), id("g/d")}, "6 2"},
      // a range from 0 ends first at the start itself (when the label
      // admits it), then walks on: d at depth 0 and 2, e at depth 1
      {{id("g/d")}, {hop(0, 2)}, {id("g/d"), id("g/e")}, "3 2"},
      {{id("g/a")}, {hop(0, 0)}, {id("g/a")}, "1"},
      {{id("g/a")}, {hop(0, 1, "g")}, {id("g/a"), id("g/b"), id("g/c")}, "1 1 1"},
      {{id("g/a")}, {hop(0, 1, "o")}, {id("o/x")}, "1"},
      {{id("g/a")}, {hop(0, 0, "o")}, {}, ""},
      // two hops from depth 0: d and e (twice) after the first, then each
      // where it stands and one step on
      {{id("g/d")}, {hop(0, 1), hop(0, 1)}, {id("g/d"), id("g/e")}, "3 4"},
      // min above max
      {{id("g/a")}, {hop(3, 2)}, {}, ""},
      // missing and repeated starts; no starts
      {{id("g/zz"), id("g/d"), id("g/d")}, {hop(1, 1)}, {id("g/e")}, "2"},
      {{}, {hop(1, 1)}, {}, ""},
      // two hops multiply: d->e twice, then e->d
      {{id("g/d")}, {hop(1, 1), hop(1, 1)}, {id("g/d")}, "2"},
      // backward
      {{id("g/c")}, {hop(1, 1, std::nullopt, true)}, {id("g/a"), id("g/b"), id("o/x")}, "1 1 1"},
  };
  for (const Case& c : cases) {
    MatchBudget budget;
    auto got = collect_final_dest_counts(db, c.starts, c.hops, budget);
    ASSERT_TRUE(got.ok());
    std::vector<uint64_t> nodes;
    for (const DestCount& d : got.value()) nodes.push_back(d.node);
    EXPECT_EQ(nodes, c.nodes) << counts_text(got);
    EXPECT_EQ(counts_text(got), c.counts);
  }
}

// One step, or two single steps, from one start are counted over a short
// list held in place; the same start listed twice takes the frontier walk.
// Both give the same count, charge the same budget and fail alike, also
// when the first hop ends at more nodes than the list holds.
TEST(DestCounts, TwoStepsFromOneStartAsTheFrontierWalk) {
  for (int fan : {0, 3, 32, 33, 45}) {
    CoreDB db;
    put(db, "g/s", "g");
    std::mt19937 rng(uint32_t(fan) + 1);
    for (int i = 0; i < fan; ++i) {
      const std::string b = (i % 4 == 3 ? "o/b" : "g/b") + std::to_string(i);
      put(db, b, b.substr(0, 1));
      ASSERT_TRUE(db.link("g/s", b, i % 5 == 4 ? "f" : "e").ok());
      if (i % 6 == 0) {
        ASSERT_TRUE(db.link("g/s", b, "e").ok());  // parallel
      }
      for (int j = 0; j < int(rng() % 5); ++j) {
        const std::string to = j == 0 ? "g/s" : (j % 2 ? "g/c" : "o/c") + std::to_string(rng() % 9);
        if (!db.node_data(node_id_of(to))) put(db, to, to.substr(0, 1));
        ASSERT_TRUE(db.link(b, to, j % 3 == 2 ? "f" : "e").ok());
      }
    }
    auto typed = [](HopSpec h, const char* type) {
      h.type_hash = match_name_hash(type);
      return h;
    };
    const std::vector<std::vector<HopSpec>> chains = {
        {hop(1, 1), hop(1, 1)},
        {typed(hop(1, 1), "e"), typed(hop(1, 1, "g"), "f")},
        {hop(1, 1, "g"), typed(hop(0, 1), "e")},
        {typed(hop(1, 1, "o"), "e"), hop(1, 1, "o")},
        {hop(1, 1), hop(1, 1, std::nullopt, true)},
        {typed(hop(1, 1), "e")},
        {typed(hop(0, 1, "g"), "f")},
    };
    const std::vector<uint64_t> one{id("g/s")}, twice{id("g/s"), id("g/s")};
    for (size_t c = 0; c < chains.size(); ++c) {
      MatchBudget full;
      auto want = count_all_paths(db, twice, chains[c], full);
      ASSERT_TRUE(want.ok());
      for (uint64_t limit = 0; limit <= full.used + 1; ++limit) {
        MatchBudget a{limit}, b{limit};
        auto got = count_all_paths(db, one, chains[c], a);
        auto frontier = count_all_paths(db, twice, chains[c], b);
        ASSERT_EQ(got.ok(), frontier.ok()) << fan << " " << c << " " << limit;
        if (!got.ok()) continue;
        EXPECT_EQ(got.value(), want.value()) << fan << " " << c;
        EXPECT_EQ(a.used, b.used) << fan << " " << c << " " << limit;
      }
    }
  }
}

TEST(DestCounts, CountsNeverWrap) {
  CoreDB db;
  // A triangle both ways: 2^d walks of length d from any node.
  put(db, "s/n0", "s");
  put(db, "g/n1", "g");
  put(db, "g/n2", "g");
  for (const char* f : {"s/n0", "g/n1", "g/n2"}) {
    for (const char* t : {"s/n0", "g/n1", "g/n2"}) {
      if (std::string_view(f) != t) {
        ASSERT_TRUE(db.link(f, t, "e").ok());
      }
    }
  }
  // 2 + 4 + ... + 2^63 = 2^64 - 2 walks fit; one level more does not.
  EXPECT_EQ(run(db, "SELECT COUNT(*) AS n FROM MATCH (a:s)-[:e*1..63]->(b)", false),
            R"([{"n":18446744073709551614}])");
  EXPECT_EQ(run(db, "SELECT COUNT(*) AS n FROM MATCH (a:s)-[:e*1..64]->(b)", false),
            "error: path count exceeds 2^64-1");
  // A single-step last hop multiplies the counts that reach it.
  EXPECT_EQ(run(db, "SELECT COUNT(*) AS n FROM MATCH (a:s)-[:e*1..62]->(b)-[:e]->(c)", false),
            R"([{"n":18446744073709551612}])");
  EXPECT_EQ(run(db, "SELECT COUNT(*) AS n FROM MATCH (a:s)-[:e*1..63]->(b)-[:e]->(c)", false),
            "error: path count exceeds 2^64-1");
  // A node's own count past 2^64-1.
  EXPECT_EQ(run(db, "SELECT COUNT(*) AS n FROM MATCH (a:s)-[:e*1..70]->(b)", false),
            "error: path count exceeds 2^64-1");
  EXPECT_EQ(run(db, "SELECT b.x, COUNT(*) FROM MATCH (a:s)-[:e*1..70]->(b) GROUP BY b.x", false),
            "error: path count exceeds 2^64-1");
  // The level loop is bounded by the budget as well.
  MatchBudget budget;
  budget.limit = 100;
  std::vector<HopSpec> hops = {hop(1, 100000)};
  hops[0].dest_collection = "nowhere";
  std::vector<uint64_t> starts = {id("s/n0")};
  auto r = collect_final_dest_counts(db, starts, hops, budget);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, budget.error().text);
}

// ---------------------------------------------------------------------------
// Differential: every short-cut against the forced general path.

namespace {

// Values that group, compare and print differently on different routes.
std::string random_value(std::mt19937& rng) {
  switch (rng() % 10) {
    case 0: return "1";
    case 1: return "1.0";
    case 2: return "null";
    case 3: return R"("x")";
    case 4: return "[1,2]";
    case 5: return R"({"k":1})";
    case 6: return "2.5";
    case 7: return "true";
    default: return std::to_string(rng() % 4);
  }
}

// Collections c0 and c1 and one node outside both (c2); cycles, self-loops
// and parallel edges of two types, some with a numeric weight or a text.
void random_graph(CoreDB& db, uint32_t seed) {
  std::mt19937 rng(seed);
  const int n = 10 + int(rng() % 12);
  std::vector<std::string> slugs;
  for (int i = 0; i < n; ++i) {
    const std::string coll = i == 0 ? "c2" : (rng() % 2 ? "c0" : "c1");
    std::string body;
    if (rng() % 6) body += R"("v":)" + random_value(rng);
    if (rng() % 4) {
      body += std::string(body.empty() ? "" : ",") + R"("w":)" + std::to_string(rng() % 5);
    }
    slugs.push_back(coll + "/n" + std::to_string(i));
    put(db, slugs.back(), coll, body);
  }
  const int m = n + int(rng() % (2 * n));
  for (int i = 0; i < m; ++i) {
    const std::string& f = slugs[rng() % n];
    const std::string& t = rng() % 8 == 0 ? f : slugs[rng() % n];
    const char* type = rng() % 3 ? "t0" : "t1";
    const int copies = rng() % 6 == 0 ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
      switch (rng() % 4) {
        case 0: ASSERT_TRUE(db.link(f, t, type).ok()); break;
        case 1:
          ASSERT_TRUE(db.link_meta(f, t, type, R"({"x":)" + std::to_string(rng() % 7) + "}").ok());
          break;
        case 2:
          ASSERT_TRUE(db.link_meta(f, t, type, R"({"x":)" + std::to_string(rng() % 7) +
                                                   R"(.5,"s":"p"})")
                          .ok());
          break;
        default: ASSERT_TRUE(db.link_meta(f, t, type, R"({"x":"text","s":"q"})").ok());
      }
    }
  }
}

enum class Strategy { Count, Stream, Grouped, Distinct, WithCount, None };

struct Shape {
  const char* sql;
  Strategy aimed;
};

// Each shape aimed at one strategy, and shapes that must go to the general
// path (their rows compare all the same).
const Shape kShapes[] = {
    {"SELECT COUNT(*) FROM MATCH (a:c0)-[:t0]->(b)", Strategy::Count},
    {"SELECT COUNT(*) AS n, COUNT(b) AS m FROM MATCH (a:c0)-[*1..3]->(b:c1)", Strategy::Count},
    {"SELECT COUNT(*) FROM MATCH (a:c1)<-[:t1*0..2]-(b:c0)-[:t0]->(c)", Strategy::Count},
    {"SELECT COUNT(*) FROM MATCH ()-[:t0*2..3]->(b:c0) LIMIT 1", Strategy::Count},
    {"SELECT COUNT(*) FROM MATCH (a:c0)-[:t0]->(b) LIMIT 0", Strategy::Count},
    // a single-step last hop: typed, labelled, both, from depth 0; from a
    // start by key
    {"SELECT COUNT(*) FROM MATCH (a:c0)-[]->(b)-[:t1]->(c)", Strategy::Count},
    {"SELECT COUNT(*) FROM MATCH (a:c0)-[:t0]->(b:c1)-[:t1]->(c:c0)", Strategy::Count},
    {"SELECT COUNT(*) FROM MATCH (a:c1)-[:t1]->(b)<-[:t0*0..1]-(c:c1)", Strategy::Count},
    {"SELECT COUNT(*) FROM MATCH (a:c0)-[:t0]->(b)-[]->(c:c1) WHERE a._key = 'n3'",
     Strategy::Count},
    {"SELECT COUNT(*) FROM MATCH (a:c0)-[:t0]->(b) WHERE b.v = 1", Strategy::None},
    {"SELECT COUNT(*) FROM MATCH (a:c0)-[:t0]->(b)-[:t1*1..2]->(c:c1) WHERE a.w > 1 AND a.v != 1",
     Strategy::Count},
    {"SELECT COUNT(*) FROM MATCH (a:c1)<-[]-(b) WHERE a.v = 1 AND b.w >= 2", Strategy::None},
    {"SELECT COUNT(*) AS n FROM MATCH (a:c0)-[]->(b:c1) WHERE b.w > 1", Strategy::None},
    {"SELECT SUM(r.x), AVG(r.x), MIN(r.x), MAX(r.x), COUNT(*) FROM MATCH (a:c0)-[r:t0]->(b:c1)",
     Strategy::Stream},
    {"SELECT SUM(r.x * 2 + 1) AS s, MIN(r.x / 0) AS z FROM MATCH (a:c1)-[r]->(b)",
     Strategy::Stream},
    {"SELECT AVG(r.x), MAX(r.x - r.y) FROM MATCH (a:c0)<-[r:t1]-(b:c0) LIMIT 3", Strategy::Stream},
    {"SELECT SUM(r.x) FROM MATCH (a:c0)-[r:t0]->(b:c2)", Strategy::Stream},
    {"SELECT SUM(r.x) AS s, MAX(r.x) AS hi, AVG(r.x) AS m, SUM(r.x + 1) AS t, MIN(r.s) AS lo, "
     "COUNT(*) AS n FROM MATCH (a:c0)-[r]->(b)",
     Strategy::Stream},
    {"SELECT SUM(r.x) FROM MATCH (a:c0)-[r:t0]->(b) LIMIT 0", Strategy::None},
    {"SELECT SUM(b.w) FROM MATCH (a:c0)-[r:t0]->(b)", Strategy::None},
    {"SELECT SUM(r._depth) FROM MATCH (a:c0)-[r:t0]->(b)", Strategy::None},
    {"SELECT a.v, COUNT(*) FROM MATCH (a:c0)-[:t0*1..2]->(b) GROUP BY a.v", Strategy::Grouped},
    {"SELECT COUNT(*) AS n, a.v AS k, a.w FROM MATCH (a:c1)-[]->(b)-[:t1]->(c:c0) "
     "WHERE c.w > 1 GROUP BY a.w, a.v",
     Strategy::Grouped},
    {"SELECT a.v, a.w, COUNT(*) FROM MATCH (a:c1)<-[:t0*2]-(b)-[*0..1]->(c:c0) "
     "GROUP BY a.v, a.w",
     Strategy::Grouped},
    {"SELECT b.v, COUNT(*) FROM MATCH (a:c0)-[*1..3]->(b:c1) GROUP BY b.v", Strategy::Grouped},
    {"SELECT COUNT(*), b.v FROM MATCH (a:c1)<-[:t0]-(b) GROUP BY b.v LIMIT 2", Strategy::Grouped},
    {"SELECT b.v, b.w, COUNT(*) FROM MATCH ()-[:t0]->(x)-[:t0*0..2]->(b:c0) WHERE b.w >= 2 "
     "GROUP BY b.v, b.w",
     Strategy::Grouped},
    {"SELECT b.v, COUNT(*) FROM MATCH (a:c0)-[:t1]->(b:c1) WHERE b.v != 1 GROUP BY b.v",
     Strategy::Grouped},
    {"SELECT b.v, COUNT(*) FROM MATCH (a:c0)-[:t1]->(b:c0) WHERE b._key = 'n3' GROUP BY b.v",
     Strategy::Grouped},
    {"SELECT b.v, c.v, COUNT(*) FROM MATCH (a:c0)-[:t0]->(b)-[*1..2]->(c:c1) GROUP BY b.v, c.v",
     Strategy::Grouped},
    {"SELECT b.w, COUNT(*) FROM MATCH (a:c0)-[r:t0*1..2]->(b)-[:t1*0..2]->(c) GROUP BY b.w",
     Strategy::Grouped},
    {"SELECT c.v, b.w, COUNT(*) FROM MATCH (a:c1)<-[*2..3]-(b:c0)-[]->(x)-[:t0]->(c) "
     "GROUP BY c.v, b.w",
     Strategy::Grouped},
    {"SELECT b.w, COUNT(*) FROM MATCH (a:c0)-[r:t0]->(b)-[:t1]->(c) WHERE c.v = 1 GROUP BY b.w",
     Strategy::Grouped},
    {"SELECT c.w, COUNT(*) FROM MATCH (a:c1)-[r:t0]->(b)-[:t0]->(c) WHERE b.w < 3 GROUP BY c.w",
     Strategy::Grouped},
    {"SELECT b.v, COUNT(*) FROM MATCH (a:c0)-[:t0]->(b) WHERE a.w > 1 GROUP BY b.v",
     Strategy::Grouped},
    {"SELECT c.w, COUNT(*) FROM MATCH (a:c1)-[]->(b)-[:t0*1..2]->(c) WHERE a.v = 1 AND a.w <= 2 "
     "GROUP BY c.w",
     Strategy::Grouped},
    {"SELECT a.w, COUNT(*) FROM MATCH (a:c0)-[]->(b)-[]->(c) WHERE a.v != 1 GROUP BY a.w",
     Strategy::Grouped},
    {"SELECT COUNT(DISTINCT c.v) AS d, COUNT(*) AS n FROM MATCH (a:c0)-[]->(b)-[:t0*0..2]->(c)",
     Strategy::Distinct},
    {"SELECT COUNT(DISTINCT b._key), COUNT(DISTINCT b.w) FROM MATCH (a:c1)<-[:t1]-(b:c0)",
     Strategy::Distinct},
    {"SELECT COUNT(DISTINCT b.v) FROM MATCH (a:c0)-[r]->(b) WHERE a.w > 1 LIMIT 1",
     Strategy::Distinct},
    // conditions on the counted node only
    {"SELECT COUNT(DISTINCT b.v) FROM MATCH (a:c0)-[]->(b) WHERE b.w > 1", Strategy::Distinct},
    {"SELECT COUNT(DISTINCT c._key), COUNT(*) AS n FROM MATCH (a:c0)-[:t0]->(b)-[*1..2]->(c:c1) "
     "WHERE c.v = 1 AND c.w >= 2",
     Strategy::Distinct},
    {"SELECT COUNT(DISTINCT b._key) AS d FROM MATCH (a:c0)-[:t1*0..2]->(b:c0) "
     "WHERE a._key = 'n3' AND b.v != 1",
     Strategy::Distinct},
    {"SELECT COUNT(DISTINCT b.w) FROM MATCH (a:c1)<-[r]-(b) WHERE b.w < 2 AND b.v = 1",
     Strategy::Distinct},
    {"SELECT COUNT(DISTINCT c.v) FROM MATCH (a:c0)-[]->(b)-[]->(c) WHERE b.w > 1", Strategy::None},
    {"SELECT COUNT(DISTINCT b.v) FROM MATCH (a:c0)-[r]->(b) WHERE r.x > 1", Strategy::None},
    {"SELECT COUNT(DISTINCT b.v) FROM MATCH (a:c0)-[]->(b) WHERE b.v = 1 AND BM25(b.v, 'x') >= 0",
     Strategy::None},
    {"SELECT COUNT(DISTINCT a.v) FROM MATCH (a:c0)-[]->(b)", Strategy::None},
    // WITH pipelines carrying the reached node and its walk count
    {"SELECT c.v AS v, COUNT(*) AS n, SUM(k) AS s FROM MATCH (a:c0)-[]->(b) "
     "WITH b AS x, COUNT(*) AS k MATCH (x)-[:t0]->(c) GROUP BY c.v",
     Strategy::WithCount},
    {"SELECT COUNT(*) AS n, c.w, c.v, AVG(k) AS m, MIN(k) AS lo, MAX(k) AS hi FROM MATCH "
     "(a:c1)<-[:t1*1..2]-(b:c0) WITH COUNT(*) AS k, b AS x MATCH (x)-[*0..2]->(c:c1) "
     "GROUP BY c.w, c.v LIMIT 3",
     Strategy::WithCount},
    {"SELECT c.w, COUNT(*) AS n, SUM(k) AS s FROM MATCH ()-[:t0]->(b)-[]->(m) "
     "WITH m AS x, COUNT(*) AS k MATCH (x)-[:t1]->(y)-[]->(c) GROUP BY c.w",
     Strategy::WithCount},
    {"SELECT c.v, COUNT(*) AS n, SUM(k) AS s FROM MATCH (a:c0)-[]->(b) "
     "WITH b AS x, b.w AS p, COUNT(*) AS k MATCH (x)-[]->(c) GROUP BY c.v",
     Strategy::None},
    {"SELECT c.v, COUNT(*) AS n, SUM(k) AS s FROM MATCH (a:c0)-[]->(b) "
     "WITH b AS x, COUNT(*) AS k MATCH (x)-[]->(c) WHERE c.w > k GROUP BY c.v",
     Strategy::None},
    {"SELECT DISTINCT c.v, COUNT(*) AS n FROM MATCH (a:c0)-[]->(b) "
     "WITH b AS x, COUNT(*) AS k MATCH (x)-[]->(c) GROUP BY c.v",
     Strategy::None},
    {"SELECT c.v, SUM(c.w) AS s FROM MATCH (a:c0)-[]->(b) "
     "WITH b AS x, COUNT(*) AS k MATCH (x)-[r]->(c) GROUP BY c.v",
     Strategy::None},
    // Literals beside what each route computes: the same value in every row.
    {"SELECT COUNT(*) AS n, 7 AS k, 'x' AS s, NULL AS z FROM MATCH (a:c0)-[:t0]->(b)",
     Strategy::Count},
    {"SELECT COUNT(*) AS n, 7 AS k FROM MATCH (a:c0)-[:t0]->(b:nowhere)", Strategy::Count},
    {"SELECT SUM(r.x) AS s, 2.5 AS h, COUNT(*) AS n FROM MATCH (a:c0)-[r:t0]->(b:c1)",
     Strategy::Stream},
    {"SELECT b.v, COUNT(*) AS n, 'g' AS k FROM MATCH (a:c0)-[*1..3]->(b:c1) GROUP BY b.v",
     Strategy::Grouped},
    {"SELECT 'g' AS k, a.v, COUNT(*) FROM MATCH (a:c0)-[:t0*1..2]->(b) GROUP BY a.v",
     Strategy::Grouped},
    {"SELECT COUNT(DISTINCT c.v) AS d, TRUE AS t FROM MATCH (a:c0)-[]->(b)-[:t0*0..2]->(c)",
     Strategy::Distinct},
    {"SELECT c.v AS v, COUNT(*) AS n, SUM(k) AS s, 1 AS one FROM MATCH (a:c0)-[]->(b) "
     "WITH b AS x, COUNT(*) AS k MATCH (x)-[:t0]->(c) GROUP BY c.v",
     Strategy::WithCount},
    {"SELECT COUNT(b.v) AS c, SUM(b.v) AS s, 'f' AS k FROM MATCH (a:c0)-[:t0*1..2]->(b)",
     Strategy::None},
    {"SELECT b.w, MAX(b.v) AS hi, -1 AS k FROM MATCH (a:c0)-[]->(b) GROUP BY b.w",
     Strategy::None},
    {"SELECT b.v, 3 AS k FROM MATCH (a:c0)-[:t0]->(b)", Strategy::None},
    {"SELECT 3 AS k FROM MATCH (a:c0)-[:t0]->(b) WHERE b.w > 1", Strategy::None},
    // hops from depth 0, which end where they start, on every route
    {"SELECT COUNT(*) FROM MATCH (a:c0)-[:t0*0..1]->(b:c1)", Strategy::Count},
    {"SELECT COUNT(*) AS n FROM MATCH (a:c0)<-[*0..1]-(b)", Strategy::Count},
    {"SELECT COUNT(*) FROM MATCH (a:c1)-[*0..0]->(b:c1)-[:t0*0..2]->(c)", Strategy::Count},
    {"SELECT SUM(r.x) AS s, COUNT(*) AS n FROM MATCH (a:c0)-[r:t0*0..1]->(b)", Strategy::None},
    {"SELECT a.v, COUNT(*) FROM MATCH (a:c0)-[*0..0]->(b)-[:t0]->(c) GROUP BY a.v",
     Strategy::Grouped},
    {"SELECT a.w, COUNT(*) FROM MATCH (a:c1)-[:t0*0..1]->(b)-[]->(c) GROUP BY a.w",
     Strategy::Grouped},
    {"SELECT b.v, COUNT(*) FROM MATCH (a:c0)-[*0..1]->(b:c0) GROUP BY b.v", Strategy::Grouped},
    {"SELECT b.v, COUNT(*) FROM MATCH (a:c0)-[:t1*0..1]->(b:c0) WHERE b._key = 'n3' "
     "GROUP BY b.v",
     Strategy::Grouped},
    {"SELECT b.v, c.v, COUNT(*) FROM MATCH (a:c0)-[:t0*0..1]->(b)-[*0..1]->(c:c1) "
     "GROUP BY b.v, c.v",
     Strategy::Grouped},
    {"SELECT b.w, c.w, COUNT(*) FROM MATCH (a:c1)-[]->(b)-[*0..0]->(c:c0) GROUP BY b.w, c.w",
     Strategy::Grouped},
    {"SELECT b.w, COUNT(*) FROM MATCH (a:c0)-[r:t0*0..1]->(b)-[:t1]->(c) WHERE c.v = 1 "
     "GROUP BY b.w",
     Strategy::Grouped},
    {"SELECT COUNT(DISTINCT b.v) AS d, COUNT(*) AS n FROM MATCH (a:c0)-[:t0*0..1]->(b:c1)",
     Strategy::Distinct},
    {"SELECT c.v, COUNT(*) AS n, SUM(k) AS s FROM MATCH (a:c0)-[*0..1]->(b) "
     "WITH b AS x, COUNT(*) AS k MATCH (x)-[:t0*0..1]->(c) GROUP BY c.v",
     Strategy::WithCount},
    {"SELECT COUNT(*) FROM MATCH (a:c0)-[r:t0*0..1]->(b) WHERE r.x != 1", Strategy::None},
    // what must go to the general path
    {"SELECT COUNT(*) FROM MATCH (a:c0)-[:t0]->(b)-[]->(c) WHERE b.w > 1", Strategy::None},
    {"SELECT COUNT(*) FROM MATCH (a:c0)-[r:t0]->(b) WHERE r.x > 1", Strategy::None},
    {"SELECT b.v, COUNT(*) FROM MATCH (a:c0)-[r:t0]->(b) WHERE r.x > 1 GROUP BY b.v",
     Strategy::None},
    {"SELECT r.s, COUNT(*) FROM MATCH (a:c0)-[r:t0]->(b) GROUP BY r.s", Strategy::None},
    {"SELECT b, COUNT(*) FROM MATCH (a:c0)-[:t0]->(b) GROUP BY b.v", Strategy::None},
    {"SELECT a.v, b.v, COUNT(*) FROM MATCH (a:c0)-[:t0]->(b) GROUP BY a.v, b.v", Strategy::None},
    {"SELECT b.v, SUM(b.w) FROM MATCH (a:c0)-[:t0]->(b) GROUP BY b.v", Strategy::None},
    {"SELECT b.v, COUNT(*) FROM MATCH (a:c0)-[:t0]->(b) WHERE BM25(b.v, 'x') >= 0 GROUP BY b.v",
     Strategy::None},
    // Values counted where present, numbers in their own form: fast grouping
    // against the row path.
    {"SELECT COUNT(b.v) AS c, COUNT(DISTINCT b.v) AS d, SUM(b.v) AS s, MIN(b.v) AS lo, "
     "MAX(b.v) AS hi, AVG(b.v) AS av FROM MATCH (a:c0)-[:t0*1..2]->(b)",
     Strategy::None},
    {"SELECT b.w, COUNT(b.v) AS c, MIN(b.v) AS lo, MAX(b.v) AS hi, SUM(b.v) AS s FROM MATCH "
     "(a:c0)-[]->(b) GROUP BY b.w",
     Strategy::None},
    {"SELECT COUNT(b.v) AS c, SUM(b.w) AS s FROM MATCH (a:c0)-[]->(b:nowhere)", Strategy::None},
    {"SELECT COUNT(r.x) AS c, SUM(r.x) AS s, MIN(r.x) AS lo FROM MATCH (a:c1)-[r]->(b)",
     Strategy::None},
};

// Which short-cut the executor's plan names for the statement.
Strategy answered_by(const std::string& sql) {
  switch (plan_match_executor(parse(sql), PlanOptions{}).plan.shortcut) {
    case MatchShortcut::WithCount: return Strategy::WithCount;
    case MatchShortcut::CountStar: return Strategy::Count;
    case MatchShortcut::StreamEdgeAgg: return Strategy::Stream;
    case MatchShortcut::GroupedCount: return Strategy::Grouped;
    case MatchShortcut::DistinctCount: return Strategy::Distinct;
    case MatchShortcut::None: break;
  }
  return Strategy::None;
}

// B-tree indexes on v and w of every collection of random_graph.
void index_fields(CoreDB& db) {
  for (const char* coll : {"c0", "c1", "c2"}) {
    for (const char* field : {"v", "w"}) db.indexes().find<BTreeKind>()->create(db, node_id_of(coll), field);
  }
}

// The columns of the members the shapes read, built now (as a first walk
// reading them builds them).
void build_columns(const CoreDB& db) {
  for (const char* field : {"v", "w", "_key"}) db.field_column(field);
}

}  // namespace

TEST(MatchShortcuts, SameRowsInTheSameOrderAsTheGeneralPath) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    CoreDB db;
    random_graph(db, seed);
    for (bool indexed : {false, true}) {
      if (indexed) index_fields(db);
      if (!indexed && seed % 2 == 0) build_columns(db);
      for (const Shape& s : kShapes) {
        const std::string sql = s.sql;
        EXPECT_EQ(answered_by(sql), s.aimed) << sql;
        const std::string general = run(db, sql, true);
        EXPECT_EQ(run(db, sql, false), general)
            << sql << " seed " << seed << (indexed ? " indexed" : "");
        EXPECT_EQ(run_text(db, sql), general)
            << "as text: " << sql << " seed " << seed << (indexed ? " indexed" : "");
      }
    }
  }
}

namespace {

// The driver's rows (ordering, DISTINCT, LIMIT, hidden columns removed), or
// the text of its error.
std::string run_driver(const CoreDB& db, const std::string& sql, bool general) {
  MatchBudget budget;
  auto hits = execute_match_agg(db, parse(sql), budget, PlanOptions{general});
  if (!hits.ok()) return "error: " + hits.error().to_error().text;
  std::vector<Json> rows;
  for (const Hit& h : hits.value()) rows.push_back(h.payload.value_or(Json(nullptr)));
  return dump_rows(rows);
}

// Shapes whose rows the driver orders: ties keep the executor's order, so
// every route must produce its groups in the general path's order; a hidden
// order column must send grouped counts to the general path.
const char* const kOrderedShapes[] = {
    "SELECT b.v, COUNT(*) AS n FROM MATCH (a:c0)-[*1..2]->(b) GROUP BY b.v ORDER BY n",
    "SELECT b.v, COUNT(*) AS n, 5 AS k FROM MATCH (a:c0)-[*1..2]->(b) GROUP BY b.v ORDER BY k",
    "SELECT DISTINCT b.w, 'd' AS k FROM MATCH (a:c0)-[*0..2]->(b) ORDER BY b.w",
    "SELECT b.v, COUNT(*) AS n FROM MATCH (a:c0)-[*1..2]->(b) GROUP BY b.v ORDER BY n DESC "
    "LIMIT 2",
    "SELECT a.w, COUNT(*) AS n FROM MATCH (a:c0)-[:t0]->(b)-[]->(c) GROUP BY a.w ORDER BY n",
    "SELECT b.v, c.w, COUNT(*) AS n FROM MATCH (a:c1)-[]->(b)-[:t0]->(c:c0) GROUP BY b.v, c.w "
    "ORDER BY c.w DESC",
    "SELECT b.v, COUNT(*) AS n FROM MATCH (a:c0)-[]->(b:c1) GROUP BY b.v ORDER BY b.w",
    "SELECT a.v, COUNT(*) AS n FROM MATCH (a:c0)-[]->(b:c1) GROUP BY a.v ORDER BY a.w DESC",
    "SELECT DISTINCT b.w, COUNT(*) AS n FROM MATCH (a:c0)-[*0..2]->(b) GROUP BY b.w, b.v "
    "ORDER BY n",
    "SELECT b.v, SUM(b.w) AS s, AVG(b.w) AS m, COUNT(DISTINCT b) AS d FROM MATCH "
    "(a:c0)-[:t0*1..3]->(b) GROUP BY b.v ORDER BY s DESC",
    "SELECT COUNT(*) AS n FROM MATCH (a:c0)-[*1..3]->(b:c1) ORDER BY n LIMIT 1",
    "SELECT SUM(r.x) AS s FROM MATCH (a:c0)-[r]->(b) ORDER BY s",
    // Walks merged by node where only later nodes are read.
    "SELECT DISTINCT c.v FROM MATCH (a:c0)-[:t0]->(b)-[*1..2]->(c) WHERE c.w > 0",
    "SELECT DISTINCT b.w, c.v FROM MATCH (a:c1)<-[]-(b)-[:t0*0..2]->(c:c0) LIMIT 3",
    "SELECT DISTINCT c FROM MATCH (a:c0)-[]->(b)-[:t1]->(c) WHERE b.v != 1",
    "SELECT DISTINCT a.w, c.v FROM MATCH (a:c0)-[]->(b)-[]->(c)",
    "SELECT COUNT(DISTINCT c.v) AS d, MIN(c.w) AS lo, MAX(c.w) AS hi FROM MATCH "
    "(a:c0)-[:t0]->(b)-[*1..2]->(c) WHERE a.w > 0",
    "SELECT b.w, COUNT(DISTINCT c) AS d, MAX(c.v) AS m FROM MATCH (a:c1)<-[]-(b)-[:t0*0..2]->(c) "
    "GROUP BY b.w",
    // hops from depth 0
    "SELECT b.v, COUNT(*) AS n FROM MATCH (a:c0)-[*0..1]->(b) GROUP BY b.v ORDER BY n",
    "SELECT a.w, COUNT(*) AS n FROM MATCH (a:c0)-[:t0*0..1]->(b) GROUP BY a.w ORDER BY n DESC",
    "SELECT DISTINCT b.w, c.v FROM MATCH (a:c1)<-[*0..1]-(b)-[:t0*0..1]->(c:c0) LIMIT 3",
    "SELECT DISTINCT c FROM MATCH (a:c0)-[*0..0]->(b)-[:t1*0..2]->(c)",
};

}  // namespace

TEST(MatchShortcuts, DriverOrderIsTheGeneralPathOrder) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    CoreDB db;
    random_graph(db, seed);
    for (bool indexed : {false, true}) {
      if (indexed) index_fields(db);
      if (!indexed && seed % 2 == 0) build_columns(db);
      for (const char* sql : kOrderedShapes) {
        const std::string fast = run_driver(db, sql, false);
        EXPECT_EQ(fast.rfind("error", 0), std::string::npos) << sql << ": " << fast;
        EXPECT_EQ(fast, run_driver(db, sql, true))
            << sql << " seed " << seed << (indexed ? " indexed" : "");
      }
    }
  }
}

// Edges and nodes written after the first walk are read from the edge
// store (their nodes dirty in the walk's tables), edges of a type the
// tables have never held among them: every short-cut still answers as the
// general path does.
TEST(MatchShortcuts, SameRowsAfterWritesSinceTheFirstWalk) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    CoreDB db;
    random_graph(db, seed);
    for (const Shape& s : kShapes) EXPECT_EQ(run(db, s.sql, false), run(db, s.sql, true));
    std::mt19937 rng(seed);
    put(db, "c1/late", "c1", R"("v":1,"w":2)");
    std::vector<std::string> slugs{"c1/late", "c2/n0"};
    for (int i = 1; i < 10; ++i) {
      for (const char* coll : {"c0", "c1"}) {
        const std::string slug = std::string(coll) + "/n" + std::to_string(i);
        if (db.node_data(node_id_of(slug))) slugs.push_back(slug);
      }
    }
    for (int i = 0; i < 12; ++i) {
      const std::string& f = slugs[rng() % slugs.size()];
      const std::string& t = slugs[rng() % slugs.size()];
      ASSERT_TRUE(db.link(f, t, rng() % 3 == 0 ? "t0" : rng() % 2 ? "t1" : "t9").ok());
    }
    for (const Shape& s : kShapes) {
      EXPECT_EQ(run(db, s.sql, false), run(db, s.sql, true)) << s.sql << " seed " << seed;
    }
  }
}

// DISTINCT over `_key` of the last hop's nodes: rows written as text by the
// driver are the general path's rows, while every member of the label's
// collection stores the key its slug implies (no row to drop), and once
// members that store another key (one of them another member's) or none
// are reached too.
TEST(MatchShortcuts, DistinctKeysAsTheGeneralPath) {
  const char* const shapes[] = {
      "SELECT DISTINCT c._key FROM MATCH (a:c0)-[:t0]->(b)-[]->(c:c1) WHERE a._key = 'n1'",
      "SELECT DISTINCT c._key FROM MATCH (a:c0)-[]->(b)-[]->(c:c1)",
      "SELECT DISTINCT c._key AS k, c._key AS j FROM MATCH (a:c0)-[]->(b)-[*1..2]->(c:c1)",
      "SELECT DISTINCT c._key FROM MATCH (a:c1)-[]->(b)-[:t0*0..1]->(c:c1) LIMIT 3",
      "SELECT DISTINCT b._key FROM MATCH (a:c0)-[]->(b:c1)",
      "SELECT DISTINCT b._key FROM MATCH (a:c0)-[]->(b:c1) WHERE a._key = 'n1'",
      "SELECT DISTINCT c._key FROM MATCH (a:c0)-[]->(b)-[]->(c)",
      "SELECT DISTINCT b._key, c._key FROM MATCH (a:c0)-[]->(b:c1)-[]->(c:c1)",
  };
  auto text_rows = [](const CoreDB& db, const char* sql) {
    auto rows = execute_match_agg_text(db, parse(sql));
    if (!rows.ok()) return "error: " + rows.error().to_error().text;
    std::string out = "[";
    for (size_t i = 0; i < rows->size(); ++i) out += (i ? "," : "") + std::string((*rows)[i]);
    return out + "]";
  };
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    CoreDB db;
    std::mt19937 rng(seed);
    const int n = 8 + int(rng() % 10);
    std::vector<std::string> slugs;
    for (int i = 0; i < n; ++i) {
      const std::string coll = i < 2 ? "c0" : (rng() % 2 ? "c0" : "c1");
      const std::string key = "n" + std::to_string(i);
      slugs.push_back(coll + "/" + key);
      put(db, slugs.back(), coll, R"("_key":")" + key + "\"");
    }
    auto link_some = [&](int m) {
      for (int i = 0; i < m; ++i) {
        ASSERT_TRUE(
            db.link(slugs[rng() % slugs.size()], slugs[rng() % slugs.size()], rng() % 3 ? "t0" : "t1")
                .ok());
      }
    };
    link_some(3 * n);
    auto check = [&](const char* when) {
      for (const char* sql : shapes) {
        EXPECT_EQ(text_rows(db, sql), run_driver(db, sql, true)) << sql << " seed " << seed << when;
      }
    };
    check("");
    // Members that store another member's key, a key of their own that
    // differs from their slug's, and no key.
    put(db, "c1/x1", "c1", R"("_key":"n2")");
    put(db, "c1/x2", "c1", R"("_key":"n3")");
    put(db, "c1/x3", "c1", R"("_key":"other")");
    put(db, "c1/x4", "c1");
    for (const char* extra : {"c1/x1", "c1/x2", "c1/x3", "c1/x4"}) slugs.push_back(extra);
    link_some(2 * n);
    check(" with keys their slugs do not imply");
  }
}

// Streaming aggregation over more edges than it gathers at a time: many
// starts of few edges and one start of many, typed column values (tenths,
// whose sums depend on the order of the edges), members the columns leave
// to the metadata, and edges without metadata; with the starts in the order
// of their dense numbers, then after removals and re-adds have moved some.
TEST(MatchShortcuts, StreamedAggregatesOverManyEdges) {
  CoreDB db;
  std::mt19937 rng(7);
  for (int i = 0; i < 400; ++i) put(db, "c0/s" + std::to_string(i), "c0");
  for (int i = 0; i < 50; ++i) put(db, "c1/d" + std::to_string(i), i % 5 ? "c1" : "c2");
  auto link_some = [&](const std::string& from, int n) {
    for (int e = 0; e < n; ++e) {
      const std::string to = "c1/d" + std::to_string(rng() % 50);
      const char* type = rng() % 4 ? "t0" : "t1";
      switch (rng() % 5) {
        case 0: ASSERT_TRUE(db.link(from, to, type).ok()); break;
        case 1:
          ASSERT_TRUE(db.link_meta(from, to, type, R"({"x":"text","y":2})").ok());
          break;
        case 2:
          ASSERT_TRUE(db.link_meta(from, to, type,
                                   R"({"x":)" + std::to_string(rng() % 1000) +
                                       (rng() % 2 ? ".25}" : ".1}"))
                          .ok());
          break;
        default:
          ASSERT_TRUE(db.link_meta(from, to, type,
                                   R"({"x":)" + std::to_string(int(rng() % 2000) - 1000) +
                                       R"(,"y":)" + std::to_string(rng() % 9) + "}")
                          .ok());
      }
    }
  };
  for (int i = 0; i < 400; ++i) link_some("c0/s" + std::to_string(i), 1 + int(rng() % 12));
  link_some("c0/s7", 3000);
  const char* const sqls[] = {
           "SELECT SUM(r.x) AS s, AVG(r.x) AS a, MIN(r.x) AS lo, MAX(r.x) AS hi, COUNT(*) AS n "
           "FROM MATCH (a:c0)-[r:t0]->(b)",
           "SELECT SUM(r.x * r.y) AS p, MAX(r.y) AS m, AVG(r.x) AS a FROM MATCH (a:c0)-[r]->(b:c1)",
           "SELECT MIN(r.y) AS lo, SUM(r.x) AS s FROM MATCH (a:c1)<-[r:t1]-(b:c0)",
  };
  auto check = [&](const char* when) {
    for (const char* sql : sqls) {
      EXPECT_EQ(answered_by(sql), Strategy::Stream) << sql;
      const std::string fast = run(db, sql, false);
      EXPECT_EQ(fast.rfind("error", 0), std::string::npos) << sql << ": " << fast;
      EXPECT_EQ(fast, run(db, sql, true)) << sql << " " << when;
    }
  };
  check("as stored");
  // Removed nodes hand their dense numbers to the next ones stored.
  for (int i : {3, 150, 399}) db.remove("c0/s" + std::to_string(i));
  for (int i : {399, 3}) {
    put(db, "c0/s" + std::to_string(i), "c0");
    link_some("c0/s" + std::to_string(i), 40);
  }
  put(db, "c0/late", "c0");
  link_some("c0/late", 40);
  check("after removals");
}

namespace {

// A plan in short: the finish and what the driver asks ("text", "distinct"),
// the executor's short-cut (with the grouped count's form) or the general
// path's walk and rows.
std::string plan_summary(const MatchPlan& p) {
  static const char* const kFinish[] = {"plain", "distinct-only", "reorder"};
  static const char* const kShortcut[] = {"general",      "with-count",   "count-star",
                                          "stream",       "grouped",      "distinct-count"};
  static const char* const kForm[] = {"destination", "start-fixed", "start-walks",
                                      "tuple-walks", "start-paths", "tuple-paths"};
  std::string out = kFinish[size_t(p.finish)];
  if (p.text_rows) out += " text";
  if (p.distinct_rows) out += " distinct";
  out += p.executor == MatchExecutor::Stages ? " stages" : " pattern";
  if (p.narrow_starts) out += " narrow";
  out += std::string(" ") + kShortcut[size_t(p.shortcut)];
  if (p.shortcut == MatchShortcut::GroupedCount) out += std::string(":") + kForm[size_t(p.grouped)];
  if (p.shortcut != MatchShortcut::None || p.executor == MatchExecutor::Stages) return out;
  const MatchPathPlan& w = p.path;
  if (w.merge_hops) out += " merge=" + std::to_string(w.merge_hops);
  if (w.fast_grouping) out += " fast-grouping";
  if (w.count_walks) out += " count-walks";
  if (w.one_step_count) out += " one-step-count";
  if (w.one_step_text) out += " one-step-text";
  if (w.plain) out += " stop-at-limit";
  if (w.rows_from_walks) out += " rows-from-walks";
  return out;
}

}  // namespace

// The route the planner names for each shape, and with PlanOptions::general
// the general path with none of its own short-cuts (merged hops, fast
// grouping, single-step walks, walks counted without paths, LIMIT stopping
// the walks, rows made from the walks) and the driver's DISTINCT over the
// rows of the statement without it.
TEST(MatchPlanner, RoutesOfShapes) {
  struct Case {
    const char* sql;
    bool text;
    const char* route;
    const char* general;
  } cases[] = {
      {"SELECT COUNT(*) FROM MATCH (a:c0)-[:t0]->(b)", false, "plain pattern count-star",
       "plain pattern general"},
      {"SELECT COUNT(*) FROM MATCH (a:c0)-[:t0]->(b) WHERE a.v = 1", false,
       "plain pattern narrow count-star", "plain pattern general"},
      {"SELECT COUNT(*) FROM MATCH (a:c0)-[:t0]->(b) WHERE b.v = 1", true,
       "plain text pattern general fast-grouping count-walks one-step-count",
       "plain text pattern general"},
      {"SELECT DISTINCT c.v FROM MATCH (a:c0)-[:t0]->(b)-[*1..2]->(c)", false,
       "distinct-only distinct pattern general merge=2 stop-at-limit rows-from-walks",
       "reorder distinct pattern general"},
      {"SELECT DISTINCT c.v FROM MATCH (a:c0)-[:t0]->(b)-[*1..2]->(c) LIMIT 3", true,
       "reorder text distinct pattern general merge=2 stop-at-limit rows-from-walks",
       "reorder text distinct pattern general"},
      {"SELECT b.v FROM MATCH (a:c0)-[:t0]->(b)", true,
       "plain text pattern general one-step-text stop-at-limit rows-from-walks",
       "plain text pattern general"},
      {"SELECT b.v FROM MATCH (a:c0)-[:t0]->(b) ORDER BY b.w", true,
       "reorder pattern general stop-at-limit rows-from-walks", "reorder pattern general"},
      {"SELECT DISTINCT b.v, b.w AS __w FROM MATCH (a:c0)-[:t0]->(b)", true,
       "distinct-only distinct pattern general merge=1 stop-at-limit rows-from-walks",
       "reorder distinct pattern general"},
      {"SELECT a.v, COUNT(*) FROM MATCH (a:c0)-[:t0*1..2]->(b) GROUP BY a.v", false,
       "plain pattern grouped:start-walks", "plain pattern general"},
      {"SELECT a.v, COUNT(*) FROM MATCH (a:c0)-[:t0]->(b)-[]->(c) GROUP BY a.v", false,
       "plain pattern grouped:start-fixed", "plain pattern general"},
      {"SELECT a.v, COUNT(*) FROM MATCH (a:c0)-[]->(b) WHERE b.w > 1 GROUP BY a.v", false,
       "plain pattern grouped:start-paths", "plain pattern general"},
      {"SELECT b.v, COUNT(*) FROM MATCH (a:c0)-[]->(b) WHERE b.w > 1 GROUP BY b.v", false,
       "plain pattern grouped:destination", "plain pattern general"},
      {"SELECT b.v, c.v, COUNT(*) FROM MATCH (a:c0)-[]->(b)-[]->(c) GROUP BY b.v, c.v", false,
       "plain pattern grouped:tuple-walks", "plain pattern general"},
      {"SELECT b.v, c.v, COUNT(*) FROM MATCH (a:c0)-[]->(b)-[]->(c) WHERE b.w > 1 "
       "GROUP BY b.v, c.v",
       false, "plain pattern grouped:tuple-paths", "plain pattern general"},
      {"SELECT SUM(r.x) FROM MATCH (a:c0)-[r:t0]->(b)", false, "plain pattern stream",
       "plain pattern general"},
      {"SELECT COUNT(DISTINCT b.v) FROM MATCH (a:c0)-[]->(b)", false,
       "plain pattern distinct-count", "plain pattern general"},
      {"SELECT b.v, SUM(b.w) FROM MATCH (a:c0)-[]->(b) GROUP BY b.v", false,
       "plain pattern general fast-grouping", "plain pattern general"},
      {"SELECT c.v, COUNT(*) AS n FROM MATCH (a:c0)-[]->(b) "
       "WITH b AS x, COUNT(*) AS k MATCH (x)-[:t0]->(c) GROUP BY c.v",
       false, "plain stages with-count", "plain stages general"},
  };
  for (const Case& c : cases) {
    const MatchAggStmt st = parse(c.sql);
    EXPECT_EQ(plan_summary(plan_match(st, PlanOptions{}, c.text).plan), c.route) << c.sql;
    EXPECT_EQ(plan_summary(plan_match(st, PlanOptions{true}, c.text).plan), c.general) << c.sql;
  }
}

// The reverse anchor: the first `_key = 'text'` condition on the labelled
// destination of a pattern of one hop, on the planned route (its position
// in the conditions left after the starts are narrowed) and on the general
// one; none for a hop without a label, a longer hop or a key that is not
// text.
TEST(MatchPlanner, ReverseAnchorOnEveryRoute) {
  struct Case {
    const char* sql;
    std::optional<size_t> planned, general;
  } cases[] = {
      {"SELECT b.v FROM MATCH (a:c0)-[:t0]->(b:c1) WHERE b._key = 'x'", 0, 0},
      {"SELECT COUNT(*) FROM MATCH (a:c0)-[:t0]->(b:c1) WHERE a.v = 1 AND b.w = 2 AND "
       "b._key = 'x' AND b._key = 'y'",
       1, 2},
      {"SELECT b.v, COUNT(*) FROM MATCH (a:c0)-[]->(b:c1) WHERE b._key = 'x' GROUP BY b.v", 0,
       0},
      {"SELECT b.v FROM MATCH (a:c0)-[:t0]->(b) WHERE b._key = 'x'", std::nullopt,
       std::nullopt},
      {"SELECT b.v FROM MATCH (a:c0)-[:t0*1..2]->(b:c1) WHERE b._key = 'x'", std::nullopt,
       std::nullopt},
      {"SELECT b.v FROM MATCH (a:c0)-[:t0]->(b:c1) WHERE b._key = 1", std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    const MatchAggStmt st = parse(c.sql);
    EXPECT_EQ(plan_match(st, PlanOptions{}, false).plan.anchor, c.planned) << c.sql;
    EXPECT_EQ(plan_match(st, PlanOptions{true}, false).plan.anchor, c.general) << c.sql;
  }
}

// The shortest-path and several-FROM plans: the predicates the search
// keeps, the path row written alone, the endpoint documents bound; whether
// a LIMIT stops the join. With PlanOptions::general the search keeps the
// same predicates, the row is made from both endpoints' documents, and the
// join tests every condition on its rows and forms every row.
TEST(MatchPlanner, ShortestAndSeveralFromPlans) {
  const std::string shortest = "FROM MATCH SHORTEST (a:g)-[p*]->(b:g) WHERE a._key = 'c0' "
                               "AND b._key = 'c3'";
  struct ShortestCase {
    std::string sql;
    std::vector<size_t> pushed;
    bool path_alone, start_doc, end_doc;
  } shortest_cases[] = {
      {"SELECT p " + shortest, {}, true, false, false},
      {"SELECT p, a.name " + shortest, {}, false, true, false},
      {"SELECT p.length AS n " + shortest + " ORDER BY b.name", {}, false, false, true},
      {"SELECT p " + shortest + " AND ANY(x IN NODES(p) WHERE x.v = 3) AND "
       "ALL(x IN NODES(p) WHERE x.v >= 1) AND NONE(x IN NODES(p) WHERE x.v = 9)",
       {1, 2}, false, false, false},
  };
  for (const ShortestCase& c : shortest_cases) {
    auto parsed = sql::parse_match_or_agg_inner(c.sql, {});
    ASSERT_TRUE(parsed.ok()) << c.sql;
    ASSERT_EQ(parsed->kind, sql::MatchOrAgg::Kind::ShortestPath) << c.sql;
    const ShortestPlan plan = plan_shortest(parsed->shortest);
    EXPECT_EQ(plan.pushed, c.pushed) << c.sql;
    EXPECT_EQ(plan.path_alone, c.path_alone) << c.sql;
    EXPECT_EQ(plan.start_doc, c.start_doc) << c.sql;
    EXPECT_EQ(plan.end_doc, c.end_doc) << c.sql;
    const ShortestPlan general = plan_shortest(parsed->shortest, PlanOptions{true});
    EXPECT_EQ(general.pushed, c.pushed) << c.sql;
    EXPECT_FALSE(general.path_alone) << c.sql;
    EXPECT_TRUE(general.start_doc && general.end_doc) << c.sql;
  }
  struct MultiCase {
    const char* sql;
    bool aggregate, stops_early;
  } multi_cases[] = {
      {"SELECT p.name, c.name FROM MATCH (p:people)-[:lives]->(c:cities), cities AS o "
       "WHERE o.name = 'x' LIMIT 2",
       false, true},
      {"SELECT p.name FROM MATCH (p:people)-[:lives]->(c:cities), cities AS o LIMIT 2 ",
       false, true},
      {"SELECT p.name FROM MATCH (p:people)-[:lives]->(c:cities), cities AS o ORDER BY o.name "
       "LIMIT 2",
       false, false},
      {"SELECT COUNT(*) AS n FROM MATCH (p:people)-[:lives]->(c:cities), cities AS o LIMIT 2",
       true, false},
      {"SELECT p.name FROM MATCH (p:people)-[:lives]->(c:cities), cities AS o", false, false},
  };
  for (const MultiCase& c : multi_cases) {
    auto parsed = sql::parse_match_or_agg_inner(c.sql, {});
    ASSERT_TRUE(parsed.ok()) << c.sql;
    ASSERT_EQ(parsed->kind, sql::MatchOrAgg::Kind::MultiFrom) << c.sql;
    const MultiFromPlan plan = plan_multi_from(parsed->multi);
    EXPECT_EQ(plan.aggregate, c.aggregate) << c.sql;
    EXPECT_EQ(plan.stops_early, c.stops_early) << c.sql;
    EXPECT_TRUE(plan.push_down) << c.sql;
    const MultiFromPlan general = plan_multi_from(parsed->multi, PlanOptions{true});
    EXPECT_EQ(general.aggregate, c.aggregate) << c.sql;
    EXPECT_FALSE(general.stops_early || general.push_down) << c.sql;
  }
}
