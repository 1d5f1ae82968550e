// EXPLAIN rows of step lists: the operator name and detail of every step kind,
// positions, and the b-tree marker.
#include <gtest/gtest.h>

#include "core/core_db.h"
#include "core/node_data.h"
#include "query/explain.h"
#include "plan/step.h"

using namespace tolvane;

// Checks the operator name and detail that describe_step gives for a step of each kind, then that
// explain_steps over all of them yields one unmarked row per step.
TEST(Explain, EveryStepKind) {
  // Two people nodes give the "collection (2 rows)" detail; collection 7 holds no nodes.
  CoreDB db;
  ASSERT_TRUE(db.put("a", R"({"_collection":"people","age":1})").ok());
  ASSERT_TRUE(db.put("b", R"({"_collection":"people","age":2})").ok());
  uint64_t people = node_id_of("people");
  // One literal expression serves both the score projection and the two score sorts.
  ScoreExpr e = ScoreExpr::lit(1);
  struct Row {
    Step step;
    const char* name;
    std::string detail;
  };
  // Details render values compactly. The object's members come out sorted by key, and 0.0000001
  // and -1e21 are written without an exponent. IN, @> and OR show only counts. like with true
  // shows ILIKE, where_is_null with true shows IS NOT NULL, and group_by with no keys gives an
  // empty detail.
  std::vector<Row> rows = {
      {Step::one(42), "Scan", "lookup slug hash 42"},
      {Step::many({1, 2, 3}), "Scan", "3 hashes"},
      {Step::collection(people), "Seq Scan", "collection (2 rows)"},
      {Step::collection(7), "Seq Scan", "collection (0 rows)"},
      {Step::all(), "Seq Scan", "all nodes"},
      {Step::forward(9), "Forward", "edge type 9"},
      {Step::backward(9), "Backward", "edge type 9"},
      {Step::hops(3), "BFS", "up to 3 hops"},
      {Step::hops_typed(5, 1, 4), "BFS Typed", "type 5 depth 1..4"},
      {Step::leaves(), "Filter", "leaf nodes only"},
      {Step::roots(), "Filter", "root nodes only"},
      {Step::where_eq("name", Json("ann")), "Index Scan", "name = \"ann\" (index: false)"},
      {Step::where_eq("o", Json::object({{"b", Json(1)}, {"a", Json(2.5)}})), "Index Scan",
       "o = {\"a\":2.5,\"b\":1} (index: false)"},
      {Step::where_neq("n", Json(nullptr)), "Filter", "n != null"},
      {Step::where_gt("age", 30), "Index Scan", "age > 30"},
      {Step::where_lt("age", 2.5), "Index Scan", "age < 2.5"},
      {Step::where_gte("age", 0.0000001), "Index Scan", "age >= 0.0000001"},
      {Step::where_lte("age", -1e21), "Index Scan", "age <= -1000000000000000000000"},
      {Step::where_between("p", 1.5, 3), "Index Scan", "p BETWEEN 1.5 AND 3"},
      // A threshold no double holds shows as its integer, not as the double.
      {Step::where_gt("n", Json(9007199254740993ULL)), "Index Scan", "n > 9007199254740993"},
      {Step::where_between("n", Json(-9223372036854775807LL), Json(0.5)), "Index Scan",
       "n BETWEEN -9223372036854775807 AND 0.5"},
      {Step::where_in("t", {Json(1), Json(2)}), "Index Scan", "t IN (2 values)"},
      {Step::array_contains("tags", {Json("x")}), "Filter", "tags @> (1 values)"},
      {Step::like("title", "%it's%", false), "Filter", "title LIKE '%it's%'"},
      {Step::like("title", "%A%", true), "Filter", "title ILIKE '%A%'"},
      {Step::st_dwithin(1.35, 103.8, 10), "Spatial Filter", "ST_DWithin(1.35,103.8,10km)"},
      {Step::st_contains_point(1, 2), "Spatial Filter", "ST_Contains(POINT(1,2))"},
      {Step::st_within({{0, 0}}), "Spatial Filter", "ST_Within(polygon)"},
      {Step::st_contains({}), "Spatial Filter", "ST_Contains(polygon)"},
      {Step::st_intersects({}), "Spatial Filter", "ST_Intersects(polygon)"},
      {Step::st_distance("g", 1, 2, 5.5), "Spatial Filter", "ST_Distance(g,1,2) < 5.5km"},
      {Step::st_length("r", 3), "Spatial Filter", "ST_Length(r) > 3km"},
      {Step::st_area("z", 4), "Spatial Filter", "ST_Area(z) > 4km\u00b2"},
      {Step::vector_near("emb", {1, 2}, 5), "Vector Scan", "emb top-5 nearest"},
      {Step::search_filter("hello"), "Search Filter", "SEARCH('hello')"},
      {Step::bm25_filter("body", "rust", 0.5), "BM25 Filter", "body match 'rust' score > 0.5"},
      {Step::score_project({{e, "a"}, {e, "b"}}), "Score Project", "2 projection(s)"},
      {Step::where_is_null("email", false), "Filter", "email IS NULL"},
      {Step::where_is_null("email", true), "Filter", "email IS NOT NULL"},
      {Step::where_not(Step::where_eq("a", Json(1))), "Filter", "NOT (...)"},
      {Step::where_or({{}, {}, {}}), "Filter", "OR (3 branches)"},
      {Step::intersect({Step::all()}), "Intersect", "1 branches"},
      {Step::union_({Step::all(), Step::take(1)}), "Union", "2 branches"},
      {Step::subtract({}), "Subtract", "0 branches"},
      {Step::group_by({"a", "b"}, {}), "GroupBy", "a, b"},
      {Step::group_by({}, {}), "GroupBy", ""},
      {Step::having({Step::where_gt("x", 1)}, {}), "Having", "filter"},
      {Step::distinct(), "Distinct", "deduplicate"},
      {Step::sort({{"name", true}, {"age", false}}), "Sort", "name ASC, age DESC"},
      {Step::sort_by_vector("emb", {1}, VecMetric::L2), "Vector Sort", "emb"},
      {Step::sort_by_expr(e, true), "Score Sort", "ASC"},
      {Step::sort_by_expr(e, false), "Score Sort", "DESC"},
      {Step::skip(10), "Offset", "10"},
      {Step::take(5), "Limit", "5"},
      {Step::select({}, {"name", "__AS__x"}), "Project", "name, __AS__x"},
  };
  // One flag per StepKind, indexed by its integer value. The check after the loop fails for any
  // kind lacking a row, so a new kind needs a row in this table.
  std::vector<bool> covered(kStepKindCount, false);
  StepList list;
  // Each step is described on its own and also appended to list for the explain_steps run.
  for (const auto& r : rows) {
    covered[int(r.step.kind)] = true;
    Json d = describe_step(r.step, db);
    // Failures name the kind, since several kinds share an operator name such as Filter or Index
    // Scan.
    EXPECT_EQ(d.get("step")->str(), r.name) << step_kind_name(r.step.kind);
    EXPECT_EQ(d.get("detail")->str(), r.detail) << step_kind_name(r.step.kind);
    list.push_back(r.step);
  }
  for (int i = 0; i < kStepKindCount; ++i) EXPECT_TRUE(covered[i]) << step_kind_name(StepKind(i));
  // No Collection with an index anywhere: no "index" member; one row per step.
  HitList hits = explain_steps(db, list);
  // No index exists in db, so the whole list checks the unmarked shape.
  ASSERT_EQ(hits.size(), list.size());
  // Explain rows are not nodes: slug is empty, id is 0, and seq holds the row's position.
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_TRUE(hits[i].slug.empty());
    EXPECT_EQ(hits[i].id, 0u);
    EXPECT_EQ(hits[i].payload->get("seq")->as_u64(), i);
    EXPECT_EQ(hits[i].payload->get("index"), nullptr);
  }
}

// One person aged 31 and a three-step plan whose filter on age is the only step an index could
// serve.
TEST(Explain, BTreeMarker) {
  CoreDB db;
  ASSERT_TRUE(db.put("a", R"({"_collection":"people","age":31})").ok());
  uint64_t people = node_id_of("people");
  StepList plan{Step::collection(people), Step::where_gt("age", 30), Step::take(10)};
  // dump lists members in key order, so the "index" member falls between detail and seq when
  // present.
  auto check = [&](bool indexed) {
    HitList rows = explain_steps(db, plan);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].payload->dump(),
              std::string("{\"detail\":\"age > 30\",") + (indexed ? "\"index\":\"btree\"," : "") +
                  "\"seq\":1,\"step\":\"Index Scan\"}");
    EXPECT_EQ(rows[0].payload->get("index"), nullptr);
    EXPECT_EQ(rows[2].payload->get("index"), nullptr);
  };
  // The same plan is explained before and after the age index exists; the marker follows the
  // indexes present when explain_steps runs.
  check(false);
  db.indexes().find<BTreeKind>()->create(db, node_id_of("people"), "age");
  check(true);
  // Steps before any Collection step have no collection context, so no index
  // serves them; ArrayContains never uses one.
  StepList later{Step::where_in("age", {Json(1)}), Step::where_neq("age", Json(1)),
                 Step::array_contains("age", {}), Step::collection(people)};
  // These filters precede the Collection step; only the first three rows are checked.
  HitList rows = explain_steps(db, later);
  EXPECT_EQ(rows[0].payload->get("index"), nullptr);
  EXPECT_EQ(rows[1].payload->get("index"), nullptr);
  EXPECT_EQ(rows[2].payload->get("index"), nullptr);
  // The detail's own flag asks collection hash 0, so it stays false.
  EXPECT_EQ(describe_step(Step::where_eq("age", Json(31)), db).get("detail")->str(),
            "age = 31 (index: false)");
}
