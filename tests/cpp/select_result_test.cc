// Result sets over an in-memory database: the row paths that Python cannot
// tell apart (index-only GROUP BY against the grouped path, index-assisted
// aggregates against the row scan, large records in the fast projection).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_db.h"
#include "exec/dispatch.h"
#include "exec/explain_query.h"
#include "query/planner.h"
#include "query/result_set.h"
#include "core_access.h"

namespace tolvane::query {
namespace {

std::vector<std::string> rows_of(const CoreDB& db, const std::string& sql) {
  auto set = read_query(db, sql);
  EXPECT_TRUE(set.ok()) << sql << ": " << (set.ok() ? "" : set.error().message());
  if (!set.ok()) return {};
  std::vector<std::string> out;
  for (const Hit& h : Set::collect(std::move(set.value()))) {
    out.push_back(h.slug + " " + (h.payload ? h.payload->dump() : "None"));
  }
  return out;
}

// Whether the index-only GROUP BY answers the query.
bool index_only(const CoreDB& db, const std::string& sql) {
  auto set = read_query(db, sql);
  EXPECT_TRUE(set.ok());
  return plan_select(db, set->step_list()).collect == CollectRoute::IndexOnlyGroup;
}

void put(CoreDB& db, const std::string& coll, const std::string& key, const std::string& body) {
  std::string json = "{\"_collection\":\"" + coll + "\",\"_key\":\"" + key + "\"" +
                     (body.empty() ? "" : "," + body) + "}";
  ASSERT_TRUE(db.put(coll + "/" + key, json).ok()) << json;
}

class SelectResult : public ::testing::Test {
 protected:
  void SetUp() override {
    // city: strings, a number written two ways, null, missing; x: numbers or not.
    const std::vector<std::pair<std::string, std::string>> docs = {
        {"a", R"("city":"Oslo","x":1)"},   {"b", R"("city":"Oslo","x":2.5)"},
        {"c", R"("city":"Rome","x":"7")"}, {"d", R"("city":10,"x":4)"},
        {"e", R"("city":10.0,"x":-1)"},    {"f", R"("city":null,"x":3)"},
        {"g", R"("x":5)"},                 {"h", R"("city":"10","x":6)"},
        {"i", R"("city":-0.0)"},           {"j", R"("city":0)"},
    };
    for (const auto& [k, body] : docs) put(db, "p", k, body);
  }
  CoreDB db;
};

TEST_F(SelectResult, IndexOnlyGroupByMatchesGroupedPath) {
  const std::vector<std::string> queries = {
      "SELECT city, COUNT(*), SUM(x) AS s, AVG(x) AS a, MIN(x) AS lo, MAX(x) AS hi, "
      "COUNT(x) AS n FROM p GROUP BY city ORDER BY city",
      "SELECT city AS c, COUNT(*) FROM p GROUP BY city ORDER BY count DESC, c LIMIT 3",
      "SELECT city, city AS c, COUNT(*) AS n FROM p GROUP BY city ORDER BY city",
      // GROUP BY the alias of a plain field groups by that field.
      "SELECT city AS c, COUNT(*) AS n, SUM(x) AS s FROM p GROUP BY c ORDER BY c",
  };
  for (const std::string& q : queries) {
    auto grouped = rows_of(db, q);  // no index yet: the grouped path
    EXPECT_FALSE(index_only(db, q));
    db.indexes().find<BTreeKind>()->create(db, node_id_of("p"), "city");
    db.indexes().find<BTreeKind>()->create(db, node_id_of("p"), "x");
    EXPECT_TRUE(index_only(db, q));
    auto indexed = rows_of(db, q);
    EXPECT_EQ(indexed, grouped) << q;
    EXPECT_FALSE(grouped.empty());
    db.indexes().find<BTreeKind>()->drop(node_id_of("p"), "city");
    db.indexes().find<BTreeKind>()->drop(node_id_of("p"), "x");
  }
  // Spot checks: 10 and 10.0 are one group, "10" another, -0.0 and 0 one,
  // null and missing one.
  db.indexes().find<BTreeKind>()->create(db, node_id_of("p"), "city");
  auto rows = rows_of(db, "SELECT city, COUNT(*) FROM p GROUP BY city ORDER BY city");
  EXPECT_EQ(rows, (std::vector<std::string>{
                      " {\"city\":null,\"count\":2}", " {\"city\":0,\"count\":2}",
                      " {\"city\":10,\"count\":2}", " {\"city\":\"10\",\"count\":1}",
                      " {\"city\":\"Oslo\",\"count\":2}", " {\"city\":\"Rome\",\"count\":1}"}));
}

TEST_F(SelectResult, GroupByAliasOfComputedItemIgnoresTheMemberIndex) {
  // The alias city names a CASE item: its groups are the CASE values, whether
  // or not the member city has an index.
  const std::string q =
      "SELECT CASE WHEN x > 2 THEN 'hi' ELSE 'lo' END AS city, COUNT(*) AS n FROM p "
      "GROUP BY city ORDER BY city";
  auto grouped = rows_of(db, q);
  db.indexes().find<BTreeKind>()->create(db, node_id_of("p"), "city");
  db.indexes().find<BTreeKind>()->create(db, node_id_of("p"), "x");
  EXPECT_FALSE(index_only(db, q));
  EXPECT_EQ(rows_of(db, q), grouped);
  auto renamed = rows_of(db, "SELECT CASE WHEN x > 2 THEN 'hi' ELSE 'lo' END AS band, "
                             "COUNT(*) AS n FROM p GROUP BY band ORDER BY band");
  ASSERT_EQ(grouped.size(), 2u);
  ASSERT_EQ(renamed.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    std::string r = renamed[i];
    r.replace(r.find("\"band\""), 6, "\"city\"");
    EXPECT_EQ(grouped[i], r);
  }
}

TEST_F(SelectResult, IndexOnlyFallsBackForUnindexedMembers) {
  put(db, "p", "k", R"("city":["Oslo"],"x":1)");
  const std::string q = "SELECT city, COUNT(*) FROM p GROUP BY city ORDER BY count DESC, city";
  auto grouped = rows_of(db, q);
  db.indexes().find<BTreeKind>()->create(db, node_id_of("p"), "city");
  EXPECT_FALSE(index_only(db, q));
  EXPECT_EQ(rows_of(db, q), grouped);
  EXPECT_NE(std::find(grouped.begin(), grouped.end(), " {\"city\":[\"Oslo\"],\"count\":1}"),
            grouped.end());
}

TEST_F(SelectResult, AggregatesWithAndWithoutIndex) {
  const std::string q =
      "SELECT COUNT(*), SUM(x) AS s, AVG(x) AS a, COUNT(x) AS n FROM p WHERE x > 0";
  auto scan = rows_of(db, q);
  db.indexes().find<BTreeKind>()->create(db, node_id_of("p"), "x");
  EXPECT_EQ(rows_of(db, q), scan);
  EXPECT_EQ(scan, std::vector<std::string>{" {\"a\":3.5833333333333335,\"count\":6,\"n\":6,\"s\":21.5}"});
  // COUNT(*) counts every match; LIMIT and OFFSET page the one row.
  EXPECT_EQ(rows_of(db, "SELECT COUNT(*) FROM p LIMIT 5"),
            std::vector<std::string>{" {\"count\":10}"});
  EXPECT_TRUE(rows_of(db, "SELECT COUNT(*) FROM p OFFSET 1").empty());
}

TEST_F(SelectResult, FastProjectionReadsTopLevelMembersOfLargeRecords) {
  std::string filler(40000, 'z');
  put(db, "big", "one",
      R"("inner":{"name":"nested"},"pad1":")" + filler + R"(","name":"top","pad2":")" + filler +
          R"(","tail":{"name":"late"})");
  put(db, "big", "two", R"("name":"small","note":"\"name\":\"fake\"")");
  auto rows = rows_of(db, "SELECT name FROM big ORDER BY name");
  EXPECT_EQ(rows, (std::vector<std::string>{"big/two {\"name\":\"small\"}",
                                            "big/one {\"name\":\"top\"}"}));
  // One matching record takes the same path.
  EXPECT_EQ(rows_of(db, "SELECT name FROM big WHERE _key = 'one'"),
            std::vector<std::string>{"big/one {\"name\":\"top\"}"});
}

TEST_F(SelectResult, CollectHashesAndFinishedRows) {
  auto set = read_query(db, "SELECT city FROM p WHERE x > 1 ORDER BY x DESC LIMIT 3 OFFSET 1");
  ASSERT_TRUE(set.ok());
  std::vector<uint64_t> ids = Set::collect_hashes(std::move(set.value()));
  std::vector<uint64_t> want = {node_id_of("p/g"), node_id_of("p/d"), node_id_of("p/f")};
  EXPECT_EQ(ids, want);  // x: h 6, g 5, d 4, f 3, b 2.5; the first is skipped
  // Finished rows come back as they are; the steps are not run.
  Set done;
  done.db = &db;
  done.steps = {Step::collection(node_id_of("p"))};
  done.hits = HitList{Hit::computed(Json::object({{"k", Json(1)}}))};
  HitList rows = Set::collect(done);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].payload->dump(), "{\"k\":1}");
  done.hits = HitList{};
  EXPECT_TRUE(Set::collect(done).empty());
  EXPECT_TRUE(Set::collect_hashes(done).empty());
}

TEST(SelectVectors, DeclaredVectorColumnsComeBack) {
  CoreDB db;
  TableSchema t;
  t.collection = "t";
  FieldDef name_field, emb_field;
  name_field.name = "name";
  name_field.ty = FieldType::Text;
  emb_field.name = "emb";
  emb_field.ty = FieldType::Vector;
  t.fields.push_back(name_field);
  t.fields.push_back(emb_field);
  CoreDBTestAccess::create_table_raw(db, t);
  put(db, "t", "a", R"("name":"a")");
  put(db, "t", "b", R"("name":"b")");
  ASSERT_TRUE(CoreDBTestAccess::put_vector(db, "t/a", "emb", {0.1f, 0.5f}).ok());
  const std::string emb = "\"emb\":[0.10000000149011612,0.5]";
  EXPECT_EQ(rows_of(db, "SELECT name, emb FROM t ORDER BY name"),
            (std::vector<std::string>{"t/a {" + emb + ",\"name\":\"a\"}",
                                      "t/b {\"name\":\"b\"}"}));
  EXPECT_EQ(rows_of(db, "SELECT name FROM t WHERE name = 'a'"),
            std::vector<std::string>{"t/a {\"name\":\"a\"}"});
  EXPECT_EQ(rows_of(db, "SELECT emb AS e FROM t WHERE name = 'a'"),
            std::vector<std::string>{"t/a {}"});
  auto star = rows_of(db, "SELECT * FROM t WHERE name = 'a'");
  ASSERT_EQ(star.size(), 1u);
  EXPECT_NE(star[0].find(emb), std::string::npos);
  // A row found by its key is the row a scan finds, vectors included.
  auto keyed = rows_of(db, "SELECT * FROM t WHERE _key = 'a'");
  EXPECT_EQ(keyed, star);
  // No Collection step: no vectors.
  auto all = rows_of(db, "SELECT * FROM ALL WHERE name = 'a'");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].find("emb"), std::string::npos);
}

TEST(SelectScores, ScoreColumnsOnRowsAndDocuments) {
  CoreDB db;
  put(db, "t", "a", R"("name":"a","w":2)");
  put(db, "t", "b", R"("name":"b","w":3)");
  ASSERT_TRUE(CoreDBTestAccess::put_vector(db, "t/a", "emb", {0.5f, 0.25f}).ok());
  // Projected rows: the score reads the whole document; a node without a
  // stored vector has no score.
  EXPECT_EQ(rows_of(db, "SELECT name, VECTOR_DOT(emb, [2, 4]) * w AS d FROM t ORDER BY name"),
            (std::vector<std::string>{"t/a {\"d\":4.0,\"name\":\"a\"}",
                                      "t/b {\"d\":null,\"name\":\"b\"}"}));
  // Whole documents gain the column; ORDER BY the alias sorts by the score.
  auto rows = rows_of(db, "SELECT *, VECTOR_DOT(emb, [2, 4]) AS d FROM t ORDER BY d DESC");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].substr(0, 4), "t/a ");
  EXPECT_NE(rows[0].find("\"d\":2.0"), std::string::npos);
  EXPECT_NE(rows[0].find("\"w\":2"), std::string::npos);
}

TEST_F(SelectResult, ExplainAnalyzeRow) {
  auto plain = explain(db, "SELECT city FROM p WHERE x > 1 LIMIT 2");
  ASSERT_TRUE(plain.ok());
  auto rows = explain_analyze(db, "SELECT city FROM p WHERE x > 1 LIMIT 2");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), plain->size() + 1);
  const Json& last = *rows->back().payload;
  EXPECT_EQ(last.get("step")->str(), "Actual Results");
  EXPECT_EQ(last.get("rows")->as_u64(), 2u);
  const std::string& t = last.get("time_ms")->str();
  ASSERT_GE(t.size(), 5u);
  EXPECT_EQ(t[t.size() - 4], '.');
  EXPECT_EQ(explain(db, "SELECT * FROM p WHERE").error().message(),
            "unexpected end of input, expected identifier");
}

}  // namespace
}  // namespace tolvane::query
