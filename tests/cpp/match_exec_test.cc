// The MATCH select executor: its work budget and error path, and the read
// dispatch passing a refusal on unchanged.
#include <gtest/gtest.h>

#include <string>

#include "core/core_db.h"
#include "exec/dispatch.h"
#include "exec/explain_query.h"
#include "query/match_exec.h"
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
