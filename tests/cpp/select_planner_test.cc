// The planner of plain selections (query/planner.h) over the statement
// corpus's fixture, which has an index of every kind:
//  - the plan each statement form gets (seed, routes, marks), as the indexes
//    present change, and the plan of a step run alone;
//  - its promise: for every plain SELECT of the corpus and a statement on
//    each route, the plan's rows are those of the plain route (a default
//    SelectPlan), in the same order apart from rows whose sort keys are
//    equal on an index route;
//  - a run takes no b-tree or key lookup its plan does not mark.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/node_data.h"
#include "exec/execute.h"
#include "query/explain.h"
#include "query/interpreter.h"
#include "query/planner.h"
#include "query/result_set.h"
#include "query_corpus.h"
#include "query_corpus_run.h"
#include "sql/select_parse.h"
#include "util/value_order.h"

using namespace tolvane;
using namespace tolvane::test_support;

namespace {

const CoreDB& fixture() {
  static const CoreDB* db = [] {
    auto* d = new CoreDB();
    build_corpus_fixture(*d);
    return d;
  }();
  return *db;
}

StepList steps_of(const std::string& sql, std::vector<Json> params = {}) {
  auto parsed = sql::parse_match_or_agg_inner(sql, std::move(params));
  if (!parsed.ok()) {
    ADD_FAILURE() << sql << ": " << parsed.error().message();
    return {};
  }
  EXPECT_EQ(parsed->kind, sql::MatchOrAgg::Kind::PlainSelect) << sql;
  return parsed->steps;
}

const char* route_name(StepRoute r) {
  switch (r) {
    case StepRoute::Run: return "run";
    case StepRoute::BTree: return "btree";
    case StepRoute::Gin: return "gin";
    case StepRoute::Gist: return "gist";
    case StepRoute::Grid: return "grid";
    case StepRoute::Hnsw: return "hnsw";
    case StepRoute::IndexOrder: return "index-order";
    case StepRoute::TopK: return "top-k";
    case StepRoute::Bm25Top: return "bm25-top";
    case StepRoute::SearchTop: return "search-top";
    case StepRoute::Fused: return "fused";
    case StepRoute::Columns: return "columns";
    case StepRoute::ColumnOrder: return "column-order";
  }
  return "?";
}

std::string seed_text(const Seed& s) {
  auto at = [](size_t p) { return std::to_string(p); };
  std::string out;
  switch (s.kind) {
    case SeedKind::Members: break;
    case SeedKind::Key: out = "key@" + at(s.pos); break;
    case SeedKind::BTreeFilter: out = "btree@" + at(s.pos); break;
    case SeedKind::PlaceFilters: out = "places@" + at(s.pos); break;
    case SeedKind::BTreeSorted: out = "sorted@" + at(s.pos); break;
    case SeedKind::BTreeWalk:
      out = "walk@" + at(s.pos) + ">" + at(s.sort_pos) + "#" + std::to_string(s.limit);
      break;
  }
  if (s.pos2 && s.kind != SeedKind::Members) out += "+" + at(*s.pos2);
  const char* whole = "";
  switch (s.whole) {
    case WholeRead::All: break;
    case WholeRead::Prefix: whole = "prefix"; break;
    case WholeRead::LikeIndex: whole = "like"; break;
    case WholeRead::Unread: whole = "unread"; break;
  }
  if (*whole) out += std::string(out.empty() ? "" : " ") + "whole=" + whole;
  if (s.whole == WholeRead::Prefix) out += "#" + std::to_string(s.limit);
  return out;
}

// One entry per step: "<kind>" then, where they are not the plain route's,
// " <route>", " [mark]", " k=<limit>" (only on routes that keep a limit) and
// a Collection or All step's " {seed}".
std::string plan_text(const StepList& steps, const SelectPlan& plan) {
  std::string out;
  for (size_t p = 0; p < steps.size(); ++p) {
    const StepPlan& sp = plan.steps[p];
    if (p) out += " | ";
    out += step_kind_name(steps[p].kind);
    if (sp.seeded) out += " seeded";
    if (sp.route != StepRoute::Run) out += std::string(" ") + route_name(sp.route);
    if (sp.route == StepRoute::Fused || sp.route == StepRoute::Columns) {
      out += "#" + std::to_string(sp.run);
    }
    if (const char* mark = index_mark_text(sp.mark)) out += std::string(" [") + mark + "]";
    if (sp.limit && sp.route != StepRoute::Run && steps[p].kind != StepKind::Like) {
      out += " k=" + std::to_string(*sp.limit);
    }
    if (steps[p].kind == StepKind::Collection || steps[p].kind == StepKind::All) {
      const std::string seed = seed_text(sp.seed);
      if (!seed.empty()) out += " {" + seed + "}";
    }
  }
  return out;
}

struct PlanCase {
  const char* sql;
  const char* plan;  // plan_text
};

// Statements of each form and the plan each gets over the fixture.
const PlanCase kPlanCases[] = {
    // Key lookups come first, past other filters.
    {"SELECT * FROM p WHERE _key = 'k01'", "Collection {key@1} | WhereEq seeded [hash]"},
    {"SELECT name FROM p WHERE m = 1 AND _key IN ('k01', 'k03')",
     "Collection {key@2} | WhereEq | WhereIn seeded [hash] | Select"},
    // A b-tree filter, a range held on both sides, a hash-declared b-tree,
    // an inequality (a seed only: as a filter it scans). A step such a seed
    // answers never runs: it has no route of its own.
    {"SELECT * FROM p WHERE n > 1", "Collection {btree@1} | WhereGt seeded [btree]"},
    {"SELECT * FROM p WHERE n > 1 AND n < 5",
     "Collection {btree@1+2} | WhereGt seeded [btree] | WhereLt seeded [btree]"},
    {"SELECT * FROM p WHERE s = 'a'", "Collection {btree@1} | WhereEq seeded [hash]"},
    {"SELECT * FROM p WHERE n != 1", "Collection {btree@1} | WhereNeq seeded [btree]"},
    // Filters on two indexed fields: tested together by member place.
    {"SELECT * FROM p WHERE n >= 0 AND s = 'a'",
     "Collection {places@1} | WhereGte seeded [btree] | WhereEq seeded [hash]"},
    // An IN is no seed: it runs through the b-tree on the members.
    {"SELECT * FROM p WHERE n IN (1, 2)", "Collection | WhereIn btree [btree]"},
    // Orders by a b-tree: walked under a LIMIT (from a bound on the same
    // field, with the OFFSET's rows), sorted without one, and through the
    // index after a filter no seed takes.
    {"SELECT * FROM p ORDER BY n LIMIT 3",
     "Collection {walk@1>1#3} | Sort index-order [btree] k=3 | Take"},
    {"SELECT * FROM p WHERE n > 0 ORDER BY n DESC LIMIT 2 OFFSET 1",
     "Collection {walk@1>2#3} | WhereGt btree [btree] | Sort index-order [btree] k=3 | Skip | "
     "Take"},
    {"SELECT * FROM q WHERE i = 1 ORDER BY i LIMIT 1",
     "Collection {walk@1>2#1} | WhereEq btree [btree] | Sort index-order [btree] k=1 | Take"},
    {"SELECT * FROM p ORDER BY n", "Collection {sorted@1} | Sort index-order [btree]"},
    {"SELECT * FROM p WHERE m > 1 ORDER BY n", "Collection | WhereGt | Sort index-order [btree]"},
    // Sorts by value: the top k under a LIMIT, else all.
    {"SELECT * FROM p ORDER BY m LIMIT 2", "Collection | Sort top-k k=2 | Take"},
    {"SELECT * FROM p ORDER BY m", "Collection | Sort"},
    {"SELECT * FROM p WHERE m > 1 ORDER BY m, n LIMIT 2",
     "Collection | WhereGt | Sort top-k k=2 | Take"},
    // The member list read in part, or through the LIKE right after it.
    {"SELECT * FROM p LIMIT 2 OFFSET 3", "Collection {whole=prefix#5} | Skip | Take"},
    {"SELECT * FROM p WHERE name LIKE '%Lov%' LIMIT 1",
     "Collection {whole=like} | Like gin [gin] | Take"},
    {"SELECT * FROM p WHERE name ILIKE '%LOV%'", "Collection {whole=like} | Like gin [gin]"},
    {"SELECT * FROM p WHERE m > 1 AND name LIKE '%Lov%'",
     "Collection | WhereGt | Like gin [gin]"},
    {"SELECT * FROM p WHERE name LIKE '%a%'", "Collection | Like"},  // no trigram
    // Left unread for the index of the step right after it.
    {"SELECT * FROM p WHERE VECTOR_NEAR(emb, [1.0, 0.0, 0.0], 2)",
     "Collection {whole=unread} | VectorNear hnsw [hnsw]"},
    {"SELECT * FROM ALL WHERE VECTOR_NEAR(emb, [1.0, 0.0, 0.0], 2)",
     "All {whole=unread} | VectorNear hnsw [hnsw]"},
    {"SELECT * FROM p WHERE m > 1 AND VECTOR_NEAR(emb, [1.0, 0.0, 0.0], 2)",
     "Collection | WhereGt | VectorNear"},
    {"SELECT * FROM p ORDER BY BM25(body, 'fox') DESC LIMIT 2",
     "Collection {whole=unread} | SortByExpr bm25-top [bm25] k=2 | Take"},
    {"SELECT * FROM p ORDER BY BM25(body, 'fox') ASC LIMIT 2",
     "Collection | SortByExpr top-k [bm25] k=2 | Take"},
    {"SELECT * FROM p WHERE SEARCH('fox')", "Collection {whole=unread} | SearchFilter [search]"},
    {"SELECT * FROM p WHERE SEARCH('fox') ORDER BY SEARCH_SCORE('fox') DESC LIMIT 2",
     "Collection {whole=unread} | SearchFilter [search] | SortByExpr search-top [search] "
     "k=2 | Take"},
    {"SELECT * FROM q WHERE SEARCH('one')", "Collection {whole=unread} | SearchFilter"},
    // Filters no index serves, tested together: a run of two or more, cut
    // by a step an index serves or a seed answers, and by a condition that
    // holds an index-dependent step. A walk answers the run before its
    // Sort, or leaves it to run.
    {"SELECT * FROM p WHERE m > 1 AND m < 5", "Collection | WhereGt fused#2 | WhereLt"},
    {"SELECT * FROM p WHERE m > 1 AND (m < 3 OR name IS NULL) AND tags @> 'x'",
     "Collection | WhereGt fused#3 | WhereOr | ArrayContains"},
    {"SELECT * FROM p WHERE m > 1 AND n IN (1, 2) AND m < 5",
     "Collection | WhereGt | WhereIn btree [btree] | WhereLt"},
    {"SELECT * FROM p WHERE m > 1 AND _key = 'k01' AND m < 5",
     "Collection {key@2} | WhereGt | WhereEq seeded [hash] | WhereLt"},
    {"SELECT * FROM p WHERE m > 1 AND NOT SEARCH('fox') AND m < 5",
     "Collection | WhereGt | WhereNot | WhereLt"},
    {"SELECT * FROM p WHERE n >= 0 AND m > 1 AND m < 9 ORDER BY n LIMIT 3",
     "Collection {walk@1>4#3} | WhereGte btree [btree] | WhereGt fused#2 | WhereLt | Sort "
     "index-order [btree] k=3 | Take"},
    // Filters right after the member list whose tests read members the
    // table declares INTEGER, REAL or TEXT: on their typed columns, the
    // list left unread; a sort by one such member reads its column. A
    // JSON member, or a range bound no double holds, reads the records.
    {"SELECT * FROM q WHERE r > 1 AND t = 'a'",
     "Collection {whole=unread} | WhereGt columns#2 | WhereEq"},
    {"SELECT * FROM q WHERE r < 2 OR t LIKE 'a%'", "Collection {whole=unread} | WhereOr columns#1"},
    {"SELECT * FROM q WHERE r > 1 AND j = 1", "Collection | WhereGt fused#2 | WhereEq"},
    {"SELECT * FROM q WHERE r > 9007199254740993", "Collection | WhereGt"},
    {"SELECT * FROM q ORDER BY r DESC LIMIT 2", "Collection | Sort column-order k=2 | Take"},
    {"SELECT * FROM q WHERE r > 0 ORDER BY t",
     "Collection {whole=unread} | WhereGt columns#1 | Sort column-order"},
    // An IN whose b-tree would look up every member takes the columns with
    // the tests beside it; EXPLAIN names the b-tree as on its own route.
    {"SELECT * FROM q WHERE i IN (1, 2)", "Collection {whole=unread} | WhereIn columns#1 [btree]"},
    {"SELECT * FROM q WHERE i IN (1, 2) AND r > 1",
     "Collection {whole=unread} | WhereIn columns#2 [btree] | WhereGt"},
    {"SELECT * FROM q WHERE i IN (1, 2) AND j = 1", "Collection | WhereIn btree [btree] | WhereEq"},
    // The other index kinds.
    {"SELECT * FROM p WHERE BM25(body, 'fox') > 0", "Collection | Bm25Filter [bm25]"},
    {"SELECT * FROM p WHERE ST_DWITHIN(geometry, POINT(0 0), 100)",
     "StDWithin grid [spatial] | WhereEq"},
};

}  // namespace

TEST(SelectPlanner, PlansEachFormOfSelection) {
  const CoreDB& db = fixture();
  for (const PlanCase& c : kPlanCases) {
    const StepList steps = steps_of(c.sql);
    EXPECT_EQ(plan_text(steps, plan_select(db, steps)), c.plan) << c.sql;
  }
}

TEST(SelectPlanner, RoutesFollowTheIndexesPresent) {
  CoreDB db;
  auto run = [&](const char* sql) {
    auto r = exec::execute_params(db, sql, {});
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().text;
  };
  run("CREATE TABLE t (title TEXT, loc GEO)");
  run("INSERT INTO t (_key, title, loc) VALUES ('1', 'abcdef', ST_GeomFromGeoJSON('{\"type\": "
      "\"Point\", \"coordinates\": [1, 2]}'))");
  const StepList like = steps_of("SELECT _key FROM t WHERE title LIKE '%abcd%'");
  const StepList near = steps_of("SELECT _key FROM t WHERE ST_DWITHIN(loc, POINT(2 1), 10)");
  EXPECT_EQ(plan_text(like, plan_select(db, like)), "Collection | Like | Select");
  EXPECT_EQ(plan_text(near, plan_select(db, near)), "StDWithin | WhereEq | Select");
  run("CREATE INDEX ON t USING gist (title)");
  run("CREATE INDEX ON t USING spatial (loc)");
  EXPECT_EQ(plan_text(like, plan_select(db, like)),
            "Collection {whole=like} | Like gist [gist] | Select");
  EXPECT_EQ(plan_text(near, plan_select(db, near)), "StDWithin grid [spatial] | WhereEq | Select");
  // The grid is the database's own: a drop leaves it serving.
  run("DROP INDEX ON t USING gist (title)");
  run("DROP INDEX ON t USING spatial (loc)");
  EXPECT_EQ(plan_text(like, plan_select(db, like)), "Collection | Like | Select");
  EXPECT_EQ(plan_text(near, plan_select(db, near)), "StDWithin grid [spatial] | WhereEq | Select");
}

TEST(SelectPlanner, AStepAloneTakesNoSeedAndNoGraph) {
  const CoreDB& db = fixture();
  const uint64_t p = node_id_of("p");
  auto text = [&](const Step& s, std::optional<uint64_t> collection) {
    return plan_text(StepList{s}, plan_step_alone(db, s, collection));
  };
  // On rows it is given, a nearest search is exact, graph or not.
  EXPECT_EQ(text(Step::vector_near("emb", {1, 0, 0}, 2), p), "VectorNear");
  EXPECT_EQ(text(Step::search_filter("fox"), p), "SearchFilter [search]");
  EXPECT_EQ(text(Step::search_filter("fox"), std::nullopt), "SearchFilter");
  EXPECT_EQ(text(Step::bm25_filter("body", "fox", 0), std::nullopt), "Bm25Filter [bm25]");
  EXPECT_EQ(text(Step::where_gt("n", 1), p), "WhereGt btree [btree]");
  EXPECT_EQ(text(Step::where_gt("n", 1), std::nullopt), "WhereGt");
  EXPECT_EQ(text(Step::sort({{"n", false}}), p), "Sort index-order [btree]");
  EXPECT_EQ(text(Step::collection(p), std::nullopt), "Collection");
}

namespace {

// Statements beside the corpus's that take each route, its fallbacks
// included (a descending walk meets the arrays and objects the b-tree does
// not hold; a LIMIT passes every row).
const char* const kRouteStatements[] = {
    "SELECT * FROM p ORDER BY n DESC LIMIT 3",
    "SELECT * FROM p ORDER BY n LIMIT 30",
    "SELECT * FROM p ORDER BY n DESC",
    "SELECT * FROM p WHERE n >= 0 ORDER BY n LIMIT 4",
    "SELECT * FROM p WHERE n BETWEEN 0 AND 3 ORDER BY n DESC LIMIT 2",
    "SELECT * FROM p WHERE m > 2 ORDER BY n DESC LIMIT 3",
    "SELECT * FROM p WHERE n > 0 AND s = 'a' AND m > 1",
    "SELECT * FROM p WHERE s IN ('a', 'B') ORDER BY n",
    "SELECT * FROM q WHERE i IN (1, 2) AND r > 1",
    "SELECT * FROM q WHERE i IN (2, 7) AND t != 'one'",
    "SELECT * FROM p LIMIT 30",
    "SELECT * FROM p OFFSET 18 LIMIT 5",
    "SELECT * FROM p WHERE name LIKE '%e%' LIMIT 2",
    "SELECT * FROM p WHERE name ILIKE '%EVE%' OR name LIKE '%Bob%'",
    "SELECT * FROM p WHERE VECTOR_NEAR(emb, [0.5, 0.5, 0.0], 3)",
    "SELECT * FROM ALL WHERE VECTOR_NEAR(emb, [0.5, 0.5, 0.0], 20)",
    "SELECT * FROM p ORDER BY BM25(body, 'quick fox') DESC LIMIT 3",
    "SELECT * FROM p ORDER BY BM25(body, 'quick fox') DESC LIMIT 30",
    "SELECT * FROM ALL ORDER BY BM25(body, 'fox') DESC LIMIT 4",
    "SELECT * FROM p WHERE SEARCH('fox') ORDER BY SEARCH_SCORE('fox') DESC LIMIT 2",
    "SELECT * FROM p WHERE SEARCH('quick') ORDER BY SEARCH_SCORE('fox') DESC LIMIT 1",
    "SELECT * FROM p WHERE BM25(body, 'fox') > 0.1 ORDER BY m LIMIT 3",
    "SELECT * FROM p WHERE ST_DWITHIN(geometry, POINT(0 0), 400) ORDER BY n",
    "SELECT * FROM p WHERE NOT SEARCH('fox') AND m < 9",
    "SELECT * FROM q WHERE r >= 0 AND NOT t IN ('a', 'b') AND i IS NOT NULL",
    "SELECT * FROM q WHERE i BETWEEN 0 AND 5 OR t ILIKE 'A%' OR r != 1.5",
    "SELECT * FROM q ORDER BY t DESC",
    "SELECT * FROM q ORDER BY r LIMIT 3",
    "SELECT * FROM q ORDER BY i DESC LIMIT 4",
};

// The sort key of a row for the step at p that an index route orders (a
// Sort's values, a BM25 sort's score), as a text equal for two rows exactly
// when the step calls their keys equal; none when no step does.
std::optional<size_t> index_ordered_step(const StepList& steps, const SelectPlan& plan) {
  for (size_t p = 0; p < steps.size(); ++p) {
    const StepRoute r = plan.steps[p].route;
    if (r == StepRoute::IndexOrder || r == StepRoute::Bm25Top) return p;
  }
  return std::nullopt;
}

std::string sort_key(const CoreDB& db, const Step& s, uint64_t id) {
  std::string out;
  if (s.kind == StepKind::SortByExpr) {
    double score = 0;
    const std::optional<std::vector<Bm25Hit>> hits =
        db.indexes().bm25_scores(s.expr.field, s.expr.query);
    for (const Bm25Hit& h : hits.value_or(std::vector<Bm25Hit>{})) {
      if (h.id == id) score = h.score;
    }
    return Json(score).dump();
  }
  const std::optional<Json> doc = db.get_payload(id);
  for (const auto& [field, asc] : s.sort_keys) {
    const Json* v = doc ? doc->get(field) : nullptr;
    if (!v) {
      out += "absent";
    } else if (v->is_array() || v->is_object()) {
      out += v->dump();
    } else {
      append_value_key(out, *v);
    }
    out += '\x1f';
  }
  return out;
}

// Whether got is want but for the order of rows with equal keys at the
// index-ordered step (a LIMIT may have kept other rows of the last run of
// equal keys).
bool same_up_to_ties(const CoreDB& db, const StepList& steps, const SelectPlan& plan,
                     const std::vector<uint64_t>& want, const std::vector<uint64_t>& got) {
  const std::optional<size_t> at = index_ordered_step(steps, plan);
  if (!at || want.size() != got.size()) return false;
  auto key = [&](uint64_t id) { return sort_key(db, steps[*at], id); };
  const bool cut = std::any_of(steps.begin(), steps.end(),
                               [](const Step& s) { return s.kind == StepKind::Take; });
  for (size_t i = 0; i < want.size();) {
    size_t j = i;
    while (j < want.size() && key(want[j]) == key(want[i])) ++j;
    std::vector<uint64_t> a(want.begin() + ptrdiff_t(i), want.begin() + ptrdiff_t(j));
    std::vector<uint64_t> b(got.begin() + ptrdiff_t(i), got.begin() + ptrdiff_t(j));
    for (uint64_t id : b) {
      if (key(id) != key(want[i])) return false;
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b && !(cut && j == want.size())) return false;
    i = j;
  }
  return true;
}

}  // namespace

TEST(SelectPlanner, EveryRouteGivesThePlainRoutesRows) {
  const CoreDB& db = fixture();
  std::vector<std::pair<std::string, std::vector<Json>>> statements;
  for (const CorpusQuery& q : corpus_queries()) statements.emplace_back(q.sql, q.params);
  for (const PlanCase& c : kPlanCases) statements.emplace_back(c.sql, std::vector<Json>{});
  for (const char* sql : kRouteStatements) statements.emplace_back(sql, std::vector<Json>{});
  size_t compared = 0;
  for (const auto& [sql, params] : statements) {
    auto parsed = sql::parse_match_or_agg_inner(sql, params);
    if (!parsed.ok() || parsed->kind != sql::MatchOrAgg::Kind::PlainSelect) continue;
    const StepList& steps = parsed->steps;
    SelectPlan plain;
    plain.steps.resize(steps.size());
    const SelectPlan plan = plan_select(db, steps);
    ExecTrace trace;
    const std::vector<uint64_t> got = execute_plan(db, steps, plan, &trace);
    const std::vector<uint64_t> want = execute_plan(db, steps, plain);
    ++compared;
    // The run used no b-tree and no key lookup the plan does not name.
    for (const std::vector<size_t>* used : {&trace.seeded, &trace.index_filters}) {
      for (size_t p : *used) {
        const IndexMark m = plan.steps[p].mark;
        EXPECT_TRUE(m == IndexMark::BTree || m == IndexMark::Hash) << sql << " at " << p;
      }
    }
    EXPECT_TRUE(got == want || same_up_to_ties(db, steps, plan, want, got))
        << sql << "\n" << plan_text(steps, plan);
  }
  EXPECT_GT(compared, 200u);
}

namespace {

const char* collect_name(CollectRoute r) {
  switch (r) {
    case CollectRoute::General: return "general";
    case CollectRoute::WholeText: return "whole-text";
    case CollectRoute::FastProjection: return "fast-projection";
    case CollectRoute::IndexOnlyGroup: return "index-only-group";
    case CollectRoute::Grouped: return "grouped";
    case CollectRoute::GroupedColumns: return "grouped-columns";
    case CollectRoute::CountOnly: return "count-only";
    case CollectRoute::AggregateIndex: return "aggregate-index";
    case CollectRoute::Aggregate: return "aggregate";
    case CollectRoute::AggregateColumns: return "aggregate-columns";
  }
  return "?";
}

std::string collect_text(const SelectPlan& plan) {
  std::string out = collect_name(plan.collect);
  if (plan.stored_groups) out += " stored";
  if (plan.counted_by_place) out += " by-place";
  return out;
}

struct CollectCase {
  const char* sql;
  const char* collect;  // collect_text
};

// Statements of each shape and the way their rows are built over the
// fixture (b-trees on p's n and s, none on m; p's s has values its b-tree
// does not hold; a b-tree on q's i).
const CollectCase kCollectCases[] = {
    {"SELECT * FROM p WHERE m > 1", "whole-text"},
    {"SELECT * FROM p ORDER BY n LIMIT 3", "whole-text"},
    {"SELECT n, s FROM p", "fast-projection"},
    {"SELECT n, s AS t FROM p", "general"},
    {"SELECT DISTINCT s FROM p", "fast-projection"},
    {"SELECT UPPER(name) FROM p", "general"},
    {"SELECT name, BM25(body, 'fox') AS sc FROM p", "general"},
    // Grouped by a b-tree of one member that holds every member of p, or
    // not; by a member read from the stored text, or by a computed item.
    {"SELECT i, COUNT(*) AS c, MIN(i) FROM q GROUP BY i ORDER BY i", "index-only-group"},
    {"SELECT i AS k, COUNT(*) FROM q GROUP BY k", "index-only-group"},
    {"SELECT i, COUNT(*) FROM q GROUP BY i ORDER BY count DESC LIMIT 2", "index-only-group"},
    {"SELECT i, COUNT(*), SUM(j) FROM q GROUP BY i", "grouped stored"},
    // Grouped by members q declares, aggregating such members: read from
    // their typed columns.
    {"SELECT i, COUNT(*), SUM(r) FROM q GROUP BY i", "grouped-columns"},
    {"SELECT t AS k, i, MIN(r), AVG(i) FROM q WHERE r > 0 GROUP BY k, i HAVING COUNT(t) > 0",
     "grouped-columns"},
    {"SELECT t, COUNT(DISTINCT i) FROM q GROUP BY t", "grouped stored"},
    {"SELECT s, COUNT(*) AS c, MIN(n) FROM p GROUP BY s ORDER BY s", "grouped stored"},
    {"SELECT s, COUNT(*) FROM p WHERE m > 1 GROUP BY s", "grouped stored"},
    {"SELECT s, COUNT(*), SUM(m) FROM p GROUP BY s", "grouped stored"},
    {"SELECT s, COUNT(DISTINCT n) FROM p GROUP BY s", "grouped stored"},
    {"SELECT m, COUNT(*) FROM p GROUP BY m HAVING COUNT(*) > 1", "grouped stored"},
    {"SELECT UPPER(name) AS u, COUNT(*) FROM p GROUP BY u", "grouped"},
    // One aggregate row: counted, read from the b-trees, or accumulated.
    {"SELECT COUNT(*) FROM p WHERE m > 1", "count-only"},
    {"SELECT 'x' AS k, COUNT(*) AS c FROM p LIMIT 1", "count-only"},
    {"SELECT COUNT(*) FROM p WHERE n >= 0 AND s = 'a'", "count-only by-place"},
    {"SELECT COUNT(*) AS c, SUM(n), COUNT(n) AS k, AVG(s) FROM p WHERE m > 1", "aggregate-index"},
    {"SELECT SUM(m) FROM p", "aggregate"},
    {"SELECT SUM(r), MAX(i), COUNT(t), 'x' AS k FROM q WHERE t != 'one'", "aggregate-columns"},
    // A b-tree of the member (q's i) gives way to its typed column.
    {"SELECT SUM(i), MIN(i), COUNT(*) FROM q WHERE i > 0", "aggregate-columns"},
    {"SELECT SUM(j) FROM q", "aggregate"},
    {"SELECT COUNT(DISTINCT n) FROM p", "aggregate"},
    {"SELECT name, COUNT(*) FROM p", "aggregate"},
    {"SELECT COUNT(*), SUM(n) FROM ALL", "aggregate"},
};

std::vector<std::string> row_texts(const HitList& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const Hit& h : rows) out.push_back(h.slug + " " + (h.payload ? h.payload->dump() : "None"));
  return out;
}

}  // namespace

TEST(SelectPlanner, PlansTheCollectRouteOfEachShape) {
  const CoreDB& db = fixture();
  for (const CollectCase& c : kCollectCases) {
    const StepList steps = steps_of(c.sql);
    EXPECT_EQ(collect_text(plan_select(db, steps)), c.collect) << c.sql;
  }
}

// Each collect route against the plainer route it stands for: the general
// route for whole texts and the fast projection, grouped rows parsed from
// every record for the index-only GROUP BY and the stored-text reader,
// aggregates accumulated over the documents for a count and the b-tree
// aggregates. The index-only groups come in key order rather than in the
// order the documents give them, so without an ORDER BY they are compared
// as sets, and under a LIMIT not at all.
TEST(SelectPlanner, EveryCollectRouteGivesItsPlainerRoutesRows) {
  const CoreDB& db = fixture();
  std::vector<std::pair<std::string, std::vector<Json>>> statements;
  for (const CorpusQuery& q : corpus_queries()) statements.emplace_back(q.sql, q.params);
  for (const CollectCase& c : kCollectCases) statements.emplace_back(c.sql, std::vector<Json>{});
  std::map<CollectRoute, size_t> compared;
  for (const auto& [sql, params] : statements) {
    auto parsed = sql::parse_match_or_agg_inner(sql, params);
    if (!parsed.ok() || parsed->kind != sql::MatchOrAgg::Kind::PlainSelect) continue;
    const StepList& steps = parsed->steps;
    const SelectPlan plan = plan_select(db, steps);
    SelectPlan plainer = plan;
    plainer.stored_groups = false;
    switch (plan.collect) {
      case CollectRoute::WholeText:
      case CollectRoute::FastProjection: plainer.collect = CollectRoute::General; break;
      case CollectRoute::IndexOnlyGroup:
      case CollectRoute::GroupedColumns:
      case CollectRoute::Grouped: plainer.collect = CollectRoute::Grouped; break;
      case CollectRoute::CountOnly:
      case CollectRoute::AggregateColumns:
      case CollectRoute::AggregateIndex: plainer.collect = CollectRoute::Aggregate; break;
      default: continue;
    }
    if (plan.collect == CollectRoute::Grouped && !plan.stored_groups) continue;
    std::vector<std::string> got = row_texts(collect_planned(db, steps, plan));
    std::vector<std::string> want = row_texts(collect_planned(db, steps, plainer));
    if (plan.collect == CollectRoute::WholeText) {
      got.clear();
      for (const TextHit& t : Set::collect_text(Set{steps, std::nullopt, &db})) {
        got.push_back(t.slug + " " + t.payload.value_or("None"));
      }
    }
    if (plan.collect == CollectRoute::IndexOnlyGroup) {
      auto has = [&](StepKind k) {
        return std::any_of(steps.begin(), steps.end(), [&](const Step& s) { return s.kind == k; });
      };
      if (has(StepKind::Take)) continue;
      if (!has(StepKind::Sort)) {
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
      }
    }
    ++compared[plan.collect];
    EXPECT_EQ(got, want) << sql << "\n" << collect_text(plan);
  }
  for (CollectRoute r : {CollectRoute::WholeText, CollectRoute::FastProjection,
                         CollectRoute::IndexOnlyGroup, CollectRoute::Grouped,
                         CollectRoute::GroupedColumns, CollectRoute::CountOnly,
                         CollectRoute::AggregateIndex, CollectRoute::AggregateColumns}) {
    EXPECT_GT(compared[r], 0u) << collect_name(r);
  }
}

// A count by member place gives the number of ids the steps select.
TEST(SelectPlanner, CountsByPlaceWhatTheStepsSelect) {
  const CoreDB& db = fixture();
  size_t by_place = 0;
  for (const char* sql : {"SELECT COUNT(*) FROM p WHERE n >= 0 AND s = 'a'",
                          "SELECT COUNT(*) FROM p WHERE n > 1 AND n < 5 AND s != 'a'",
                          "SELECT COUNT(*) FROM p WHERE n IN (1, 2) AND s = 'B'",
                          "SELECT COUNT(*) FROM p WHERE s = 'a' AND n = 1"}) {
    const StepList steps = steps_of(sql);
    by_place += plan_select(db, steps).counted_by_place;
    EXPECT_EQ(count(db, steps), execute(db, steps).size()) << sql;
  }
  EXPECT_GT(by_place, 1u);
}
