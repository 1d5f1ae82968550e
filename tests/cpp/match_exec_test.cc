// The MATCH select executor: its work budget and error path, and the read
// dispatch passing a refusal on unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "exec/dispatch.h"
#include "exec/explain_query.h"
#include "query/match_exec.h"
#include "query/match_project.h"
#include "query/match_return.h"
#include "sql/select_parse.h"

using namespace tolvane;

namespace {

// A chain n0 -> n1 -> ... -> n{k-1}, every node in collection g.
void chain(CoreDB& db, int k) {
  for (int i = 0; i < k; ++i) {
    ASSERT_TRUE(db.put("g/n" + std::to_string(i),
                       R"({"_collection":"g","i":)" + std::to_string(i) + "}")
                    .ok());
  }
  for (int i = 0; i + 1 < k; ++i) {
    ASSERT_TRUE(db.link("g/n" + std::to_string(i), "g/n" + std::to_string(i + 1), "e").ok());
  }
}

MatchAggStmt parse(const char* sql) {
  auto parsed = sql::parse_match_or_agg_inner(sql, {});
  EXPECT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->kind, sql::MatchOrAgg::Kind::MatchAgg);
  return std::move(parsed->arms.front());
}

}  // namespace

TEST(MatchExec, BudgetRefusesOnlyPastItsLimit) {
  CoreDB db;
  chain(db, 6);
  // Five one-hop paths, one from each of the first five nodes.
  const char* sql = "SELECT b.i FROM MATCH (a:g)-[:e]->(b)";
  for (uint64_t limit : {uint64_t(2), uint64_t(100)}) {
    MatchBudget budget;
    budget.limit = limit;
    auto rows = query::execute_match_agg(db, parse(sql), budget);
    if (limit == 2) {
      ASSERT_FALSE(rows.ok());
      EXPECT_EQ(rows.error().kind, sql::SqlErrorKind::Execution);
      EXPECT_EQ(rows.error().message(),
                "graph pattern too large: more than 2 walks; narrow the start, the depth range "
                "or the edge type");
    } else {
      ASSERT_TRUE(rows.ok());
      EXPECT_EQ(rows->size(), 5u);
      EXPECT_LE(budget.used, 100u);
    }
  }
}

TEST(MatchExec, DispatchAndExplainAnalyzePassTheRefusalOn) {
  CoreDB db;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(db.put("g/n" + std::to_string(i), R"({"_collection":"g"})").ok());
  }
  for (int i = 0; i < 12; ++i) {
    for (int j = 0; j < 12; ++j) {
      if (i != j) {
        ASSERT_TRUE(db.link("g/n" + std::to_string(i), "g/n" + std::to_string(j), "e").ok());
      }
    }
  }
  // 12 * 11^7 walks at the deepest level alone; the rows need every one of
  // them (a count alone would be answered from destination counts).
  const char* sql = "SELECT b._key FROM MATCH (a:g)-[:e*1..7]->(b)";
  auto set = exec::read_query(db, sql);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().message().rfind("graph pattern too large: more than ", 0), 0u);
  auto analyzed = exec::explain_analyze(db, sql);
  ASSERT_FALSE(analyzed.ok());
  EXPECT_EQ(analyzed.error().message(), set.error().message());
  // The next query answers.
  auto ok = exec::read_query(db, "SELECT COUNT(*) FROM MATCH (a:g)-[:e]->(b)");
  ASSERT_TRUE(ok.ok());
  HitList hits = Set::collect(std::move(ok.value()));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].payload->dump(), R"({"count":132})");
}

TEST(MatchExec, LimitCutsFinishedRows) {
  CoreDB db;
  chain(db, 6);
  struct Case {
    const char* sql;
    const char* rows;
  } cases[] = {
      // The condition drops the first paths: LIMIT must not stop the walk early.
      {"SELECT b.i FROM MATCH (a:g)-[:e]->(b) WHERE b.i > 3 LIMIT 1", R"([{"b.i":4}])"},
      {"SELECT b.i FROM MATCH (a:g)-[:e]->(b) LIMIT 2", R"([{"b.i":1},{"b.i":2}])"},
      {"SELECT b.i FROM MATCH (a:g)-[:e]->(b) LIMIT 0", "[]"},
      {"SELECT COUNT(*) FROM MATCH (a:g)-[:e]->(b) LIMIT 1", R"([{"count":5}])"},
      {"SELECT b.i FROM MATCH (a:g)-[:e]->(b) ORDER BY b.i DESC LIMIT 2",
       R"([{"b.i":5},{"b.i":4}])"},
  };
  for (const Case& c : cases) {
    auto rows = query::execute_match_agg(db, parse(c.sql));
    ASSERT_TRUE(rows.ok()) << c.sql;
    std::string text = "[";
    for (size_t i = 0; i < rows->size(); ++i) {
      if (i) text += ",";
      text += (*rows)[i].payload->dump();
    }
    EXPECT_EQ(text + "]", c.rows) << c.sql;
  }
}

namespace {

// Row texts of execute_match_agg_text against the executor's row objects,
// dumped; with small budgets, the same refusals.
void expect_texts_are_dumps(const CoreDB& db, const char* sql) {
  SCOPED_TRACE(sql);
  const MatchAggStmt st = parse(sql);
  auto rows = query::execute_match_agg(db, st);
  auto texts = query::execute_match_agg_text(db, st);
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(texts.ok());
  ASSERT_EQ(texts->size(), rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    ASSERT_TRUE((*rows)[i].payload);
    EXPECT_EQ((*texts)[i], (*rows)[i].payload->dump()) << "row " << i;
  }
  for (uint64_t limit = 1; limit < 40; ++limit) {
    MatchBudget for_rows, for_texts;
    for_rows.limit = for_texts.limit = limit;
    auto r = query::execute_match_agg(db, st, for_rows);
    auto t = query::execute_match_agg_text(db, st, for_texts);
    ASSERT_EQ(r.ok(), t.ok()) << "budget " << limit;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), t.error().message());
    }
    EXPECT_EQ(for_rows.used, for_texts.used) << "budget " << limit;
  }
}

}  // namespace

TEST(MatchExec, TextRowsAreTheDumpedRowObjects) {
  CoreDB db;
  // Members of every kind the columns hold or leave to the record, text
  // that needs escaping, a stored _key other than the slug's, a member
  // missing, and a record long enough to be remembered between paths.
  const std::string big(600, 'x');
  const std::vector<std::pair<std::string, std::string>> nodes = {
      {"g/a", R"({"_collection":"g","n":1,"s":"q\"uote\\","f":1.0})"},
      {"g/b", R"({"_collection":"g","_key":"bee","n":-0.0,"s":"tab\tnl\n\u0001é","arr":[1,2]})"},
      {"g/c", R"({"_collection":"g","n":9007199254740993,"s":"c","obj":{"k":null}})"},
      {"g/d", R"({"_collection":"g","s":null,"t":true})"},
      {"g/e", R"({"_collection":"g","n":2,"s":"c","pad":")" + big + R"("})"},
      {"g/f", R"({"_collection":"g","n":1,"s":"q\"uote\\","f":1.0})"},
  };
  for (const auto& [slug, text] : nodes) ASSERT_TRUE(db.put(slug, text).ok());
  const std::vector<std::pair<const char*, const char*>> edges = {
      {"g/a", "g/b"}, {"g/a", "g/c"}, {"g/a", "g/e"}, {"g/b", "g/e"}, {"g/c", "g/e"},
      {"g/d", "g/a"}, {"g/d", "g/f"}, {"g/e", "g/d"}, {"g/f", "g/a"}, {"g/b", "g/f"}};
  for (const auto& [from, to] : edges) ASSERT_TRUE(db.link(from, to, "e").ok());
  // Nodes elsewhere, so that the first statements test records before the
  // reads build the members' columns.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(db.put("pad/p" + std::to_string(i), R"({"_collection":"pad"})").ok());
  }
  const char* statements[] = {
      "SELECT b._key, b.s FROM MATCH (a:g)-[:e]->(b:g) WHERE b.n > 0",
      "SELECT COUNT(*) FROM MATCH (a:g)-[:e]->(b:g) WHERE b.s = 'c'",
      "SELECT b.s FROM MATCH (a:g)-[:e]->(b:g)",
      "SELECT b.n AS z, a.s AS y, b.s AS z, b._key FROM MATCH (a:g)-[:e]->(b:g)",
      "SELECT b.arr, b.obj, b.missing, b.f, b.t, b.pad FROM MATCH (a:g)-[:e]->(b:g)",
      "SELECT a._key, b._key, c._key FROM MATCH (a:g)-[:e]->(b:g)-[:e]->(c:g) WHERE c.n > 0",
      "SELECT b.s FROM MATCH (a:g)-[:e]->(b:g) LIMIT 3",
      "SELECT DISTINCT b.s FROM MATCH (a:g)-[:e]->(b:g)",
      "SELECT DISTINCT b.s, b.f FROM MATCH (a:g)-[:e]->(b:g) LIMIT 2",
      "SELECT DISTINCT b.s, b._key AS __k FROM MATCH (a:g)-[:e]->(b:g)",
      "SELECT DISTINCT c.n FROM MATCH (a:g)-[:e]->(b:g)-[:e]->(c:g)",
      "SELECT b.s FROM MATCH (a:g)-[:e]->(b:g) ORDER BY b.n DESC",
      "SELECT COUNT(*) FROM MATCH (a:g)-[:e]->(b:g) WHERE a._key = 'a' AND b.n > 0",
      "SELECT COUNT(DISTINCT b._key) AS k FROM MATCH (a:g)-[:e]->(b:g)",
      "SELECT DISTINCT b._key FROM MATCH (a:g)-[:e]->(b:g) WHERE a._key = 'a' AND b.n > 1",
      "SELECT a.s, b._key FROM MATCH (a:g)-[:e]->(b:g) WHERE a.n > 0 AND b.s != 'c'",
      "SELECT b._key, a.t FROM MATCH (a:g)<-[:e]-(b) WHERE b.n >= 1 LIMIT 4",
      "SELECT DISTINCT a.s FROM MATCH (a:g)-[:e]->(b:g) WHERE b.n < 3",
      "SELECT b.s FROM MATCH (a:g)-[:e]->(b:nothing)",
  };
  // Three rounds: the later ones read members from the field columns the
  // first builds; the last after a write the columns must catch up with.
  // The first statements test the records, the rest the columns.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) {
      ASSERT_TRUE(db.put("g/c", R"({"_collection":"g","n":5,"s":"new"})").ok());
    }
    for (const char* sql : statements) expect_texts_are_dumps(db, sql);
  }
  // Through dispatch: the set hands the texts on, and its rows parse back
  // to the executor's row objects.
  const char* sql = "SELECT b.n, b.s FROM MATCH (a:g)-[:e]->(b:g)";
  auto objects = query::execute_match_agg(db, parse(sql));
  ASSERT_TRUE(objects.ok());
  auto set = exec::read_query(db, sql);
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(Set::collect(std::move(set.value())), *objects);
  auto again = exec::read_query(db, sql);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Set::collect_hashes(std::move(again.value())),
            std::vector<uint64_t>(objects->size(), 0));
}

// DISTINCT over rows taken as text keeps the first of each distinct row in
// walk order, as the general route does: repeats of texts of every length,
// first and last, side by side and apart, under LIMIT, one start and all.
TEST(MatchExec, DistinctTextRowsAreTheGeneralRouteRows) {
  CoreDB db;
  // The hub's edges reach these values in this order.
  const std::vector<std::string> values = {
      "x", "a much longer value than eight bytes", "x", "", "yy", "yy", "",
      "a much longer value than eight bytes", "zzzzzzzz", "q\"q", "x", "q\"q", "zzzzzzzz"};
  ASSERT_TRUE(db.put("g/hub", R"({"_collection":"g","s":"hub"})").ok());
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string slug = "g/v" + std::to_string(i);
    Json doc = Json::object();
    doc.set("_collection", Json("g"));
    doc.set("s", Json(values[i]));
    doc.set("n", Json(int64_t(i % 3)));
    ASSERT_TRUE(db.put(slug, doc.dump()).ok());
    ASSERT_TRUE(db.link("g/hub", slug, "e").ok());
    // A second hop from each value node back to a few others.
    ASSERT_TRUE(db.link(slug, "g/v" + std::to_string((i * 5 + 3) % values.size()), "e").ok());
  }
  const char* statements[] = {
      "SELECT DISTINCT b.s FROM MATCH (a:g)-[:e]->(b:g) WHERE a._key = 'hub'",
      "SELECT DISTINCT b.s FROM MATCH (a:g)-[:e]->(b:g) WHERE a._key = 'hub' LIMIT 4",
      "SELECT DISTINCT b.s, b.n FROM MATCH (a:g)-[:e]->(b:g) WHERE a._key = 'hub'",
      "SELECT DISTINCT b.n FROM MATCH (a:g)-[:e]->(b:g)",
      "SELECT DISTINCT c.s FROM MATCH (a:g)-[:e]->(b:g)-[:e]->(c:g) WHERE a._key = 'hub'",
      "SELECT DISTINCT c.s FROM MATCH (a:g)-[:e]->(b:g)-[:e]->(c:g)",
      "SELECT DISTINCT c._key FROM MATCH (a:g)-[:e]->(b:g)-[:e]->(c:g) WHERE a._key = 'hub'",
  };
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    const MatchAggStmt st = parse(sql);
    MatchBudget general_budget;
    auto general = query::execute_match_agg(db, st, general_budget, PlanOptions{true});
    auto texts = query::execute_match_agg_text(db, st);
    ASSERT_TRUE(general.ok());
    ASSERT_TRUE(texts.ok());
    ASSERT_EQ(texts->size(), general->size());
    for (size_t i = 0; i < general->size(); ++i) {
      EXPECT_EQ((*texts)[i], (*general)[i].payload->dump()) << "row " << i;
    }
  }
  // The hub's one-hop values, each once, in the order first met.
  const MatchAggStmt st = parse(statements[0]);
  auto texts = query::execute_match_agg_text(db, st);
  ASSERT_TRUE(texts.ok());
  std::vector<std::string> firsts;
  for (const std::string& v : values) {
    if (std::find(firsts.begin(), firsts.end(), v) == firsts.end()) firsts.push_back(v);
  }
  ASSERT_EQ(texts->size(), firsts.size());
  for (size_t i = 0; i < firsts.size(); ++i) {
    Json row = Json::object();
    row.set("b.s", Json(firsts[i]));
    EXPECT_EQ((*texts)[i], row.dump()) << "row " << i;
  }
}

// Rows that read `_key` (and other members) of the walks' nodes, from one
// start by key, equal the general route's rows in order, through the
// executor's text rows and through the read dispatch, while writes land
// after the members' columns are built: nodes added past them, a stored
// key other than the slug's and back, a key to escape, removals and puts
// back under new dense numbers, a node moved to another collection, edges
// linked and unlinked. The reads run often enough before the writes for
// the `_key` column to be built (which the test checks), so both the
// node-by-node reads and the column are compared; member v holds every
// kind of value, those a column holds and those it leaves to the record.
TEST(MatchExec, KeyRowsFollowWritesAfterTheColumnsAreBuilt) {
  CoreDB db;
  auto put = [&](const std::string& slug, const std::string& text) {
    ASSERT_TRUE(db.put(slug, text).ok()) << slug;
  };
  auto link = [&](const std::string& from, const std::string& to) {
    ASSERT_TRUE(db.link(from, to, "e").ok()) << from << " " << to;
  };
  // Member v of every kind a column holds or leaves to the record.
  const char* const v_values[] = {"0", "1", "[2]", R"({"x":1})", R"("s")", "null"};
  const int kNodes = 24;
  for (int i = 0; i < kNodes; ++i) {
    const std::string coll = i % 5 == 4 ? "q" : "p";
    const std::string v = i % 7 == 6 ? "" : std::string(R"(,"v":)") + v_values[i % 6];
    put(coll + "/n" + std::to_string(i), R"({"_collection":")" + coll + R"(")" + v + "}");
  }
  auto slug_of = [&](int i) { return std::string(i % 5 == 4 ? "q" : "p") + "/n" + std::to_string(i); };
  for (int i = 0; i < kNodes; ++i) {
    for (int j : {i * 7 + 1, i * 3 + 5, i + 11}) link(slug_of(i), slug_of(j % kNodes));
  }
  // Nodes elsewhere: the first reads take few rows against the nodes.
  for (int i = 0; i < 200; ++i) put("pad/x" + std::to_string(i), R"({"_collection":"pad"})");

  const char* statements[] = {
      "SELECT DISTINCT c._key FROM MATCH (a:p)-[:e]->(b:p)-[:e]->(c:p) WHERE a._key = $1",
      "SELECT c._key FROM MATCH (a:p)-[:e]->(b:p)-[:e]->(c:p) WHERE a._key = $1",
      "SELECT DISTINCT b._key FROM MATCH (a:p)-[:e]->(b:p) WHERE a._key = $1",
      "SELECT b._key FROM MATCH (a:p)-[:e]->(b) WHERE a._key = $1",
      "SELECT DISTINCT c._key FROM MATCH (a:p)-[:e]->(b)-[:e]->(c) WHERE a._key = $1",
      "SELECT DISTINCT c._key AS k FROM MATCH (a:p)-[:e*1..2]->(c:q) WHERE a._key = $1",
      "SELECT DISTINCT c._key, c.v FROM MATCH (a:p)-[:e]->(b:p)-[:e]->(c:p) WHERE a._key = $1",
      "SELECT DISTINCT a._key, c._key FROM MATCH (a:p)<-[:e]-(b:p)<-[:e]-(c:p) WHERE a._key = $1",
      "SELECT c.v FROM MATCH (a:p)-[:e]->(b:p)-[:e]->(c) WHERE a._key = $1",
      "SELECT DISTINCT b.v FROM MATCH (a:p)-[:e]->(b:p) WHERE a._key = $1",
  };
  const std::vector<std::string> starts = {"n0", "n1", "n2", "n3", "n5", "n7", "other", "n30"};
  auto check_all = [&] {
    for (const char* sql : statements) {
      for (const std::string& start : starts) {
        SCOPED_TRACE(std::string(sql) + " $1=" + start);
        const std::vector<Json> params = {Json(start)};
        auto parsed = sql::parse_match_or_agg_inner(sql, params);
        ASSERT_TRUE(parsed.ok());
        const MatchAggStmt& st = parsed->arms.front();
        MatchBudget general_budget;
        auto general = query::execute_match_agg(db, st, general_budget, PlanOptions{true});
        auto texts = query::execute_match_agg_text(db, st);
        auto set = exec::read_query_params(db, sql, params);
        ASSERT_TRUE(general.ok());
        ASSERT_TRUE(texts.ok());
        ASSERT_TRUE(set.ok());
        const std::vector<TextHit> read = Set::collect_text(std::move(set.value()));
        ASSERT_EQ(texts->size(), general->size());
        ASSERT_EQ(read.size(), general->size());
        for (size_t i = 0; i < general->size(); ++i) {
          const std::string want = (*general)[i].payload->dump();
          EXPECT_EQ((*texts)[i], want) << "row " << i;
          EXPECT_EQ(read[i].payload, want) << "row " << i;
        }
      }
    }
  };
  // Before the writes: the `_key` column is built by the reads themselves.
  check_all();
  check_all();
  ASSERT_NE(db.field_column_if_worth("_key", 0), nullptr);

  const std::function<void()> writes[] = {
      [&] {
        put("p/n30", R"({"_collection":"p","v":1})");
        link("p/n0", "p/n30");
        link("p/n30", "p/n2");
      },
      [&] { put("p/n2", R"({"_collection":"p","_key":"other","v":2})"); },
      [&] { put("p/n6", R"({"_collection":"p","_key":"q\"uote\\d","v":0})"); },
      [&] { put("p/n2", R"({"_collection":"p","v":2})"); },
      [&] { db.remove("p/n8"); },
      [&] {
        put("p/n8", R"({"_collection":"p","v":1})");
        link("p/n1", "p/n8");
        link("p/n8", "p/n0");
      },
      [&] { put("p/n3", R"({"_collection":"q","v":0})"); },
      [&] { db.unlink("p/n0", "p/n1", "e"); },
      [&] {
        link("p/n0", "q/n9");
        link("q/n9", "p/n6");
      },
      [&] { put("p/n3", R"({"_collection":"p","_key":"n3","v":0})"); },
      [&] { put("p/n7", R"({"_collection":"p","v":[{"deep":true}]})"); },
      [&] { put("p/n5", R"({"_collection":"p","v":"was a number"})"); },
  };
  for (size_t w = 0; w < std::size(writes); ++w) {
    SCOPED_TRACE("after write " + std::to_string(w));
    writes[w]();
    check_all();
  }
}

// The text of a count row is the dump of the row object, whatever the
// alias and the count.
TEST(MatchExec, CountRowTextIsTheRowDump) {
  const char* statements[] = {
      "SELECT COUNT(*) FROM MATCH (a:g)-[:e]->(b:g)",
      "SELECT COUNT(*) AS n FROM MATCH (a:g)-[:e]->(b:g)",
      "SELECT COUNT(*) AS \"q\"\"t \\\\ é\" FROM MATCH (a:g)-[:e]->(b:g)",
      "SELECT COUNT(*) AS n, 'k' AS a FROM MATCH (a:g)-[:e]->(b:g)",
  };
  const uint64_t counts[] = {0, 1, 144, uint64_t(1) << 53, UINT64_MAX};
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    const MatchAggStmt st = parse(sql);
    for (uint64_t n : counts) {
      EXPECT_EQ(query::count_row_text(st.returns, n, 0), query::count_row(st.returns, n, 0).dump())
          << n;
    }
  }
}
