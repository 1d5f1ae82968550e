// The read-query entry, projection items and the SELECT compiler: SQL text in,
// compiled step list (or exact error text) out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/node_data.h"
#include "plan/step.h"
#include "plan/step_json.h"
#include "sql/select_parse.h"

namespace tolvane::sql {
namespace {

// Parses one statement with the given bound parameters and returns its compiled steps. A parse
// failure is recorded as a test failure that names the SQL and its message. The empty list
// returned then makes the caller's own comparison fail rather than read a missing value.
StepList steps_of(const std::string& sql, std::vector<Json> params = {}) {
  auto r = parse_match_or_agg_inner(sql, std::move(params));
  // The ternary reads error() only when the result is not ok, so a successful parse never asks for
  // an error it does not hold.
  EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message());
  if (!r.ok()) return {};
  return r->steps;
}

// Returns the exact error message. A statement that compiles instead yields "(no error) " followed
// by the JSON of its steps. An expected-error case then shows what was compiled, and the accepting
// loop below checks for that prefix.
std::string error_of(const std::string& sql, std::vector<Json> params = {}) {
  auto r = parse_match_or_agg_inner(sql, std::move(params));
  if (r.ok()) return "(no error) " + steps_to_json(r->steps);
  return r.error().message();
}

// The items of the Select step of "SELECT <items> FROM c".
std::vector<std::string> items_of(const std::string& items) {
  // Wraps the item text as "SELECT <items> FROM c" and returns the fields of the first Select
  // step. A list such as "*" that compiles to no Select step gives an empty vector.
  StepList s = steps_of("SELECT " + items + " FROM c");
  for (const Step& st : s) {
    if (st.kind == StepKind::Select) return st.fields;
  }
  return {};
}

// Collection steps carry node_id_of of the collection name, so expected steps are built from the
// same hash, e.g. h("users") for FROM users.
uint64_t h(const std::string& s) { return node_id_of(s); }

TEST(SelectCompile, StepLists) {
  // Aliased items are written as "__AS__<alias>\x01<source text>", e.g.
  // "__AS__src\x01__LIT__\"shop\"" for 'shop' AS src.
  const std::string A = "__AS__";
  struct Case {
    std::string sql;
    StepList want;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM users", {Step::collection(h("users"))}},
      {"select * from users", {Step::collection(h("users"))}},
      // Key conditions stay conditions: the interpreter seeds the
      // collection from them (query/key_seed.h), also beside a spatial one.
      {"SELECT * FROM users WHERE age > 30 AND _key = 'u1'",
       {Step::collection(h("users")), Step::where_gt("age", 30),
        Step::where_eq("_key", Json("u1"))}},
      {"SELECT * FROM users WHERE _key = 'u1' AND _key = 'u2'",
       {Step::collection(h("users")), Step::where_eq("_key", Json("u1")),
        Step::where_eq("_key", Json("u2"))}},
      {"SELECT * FROM places WHERE _id = 'places/a' AND ST_DWithin(loc, POINT(13.4 52.5), 10)",
       {Step::collection(h("places")), Step::where_eq("_id", Json("places/a")),
        Step::st_dwithin(52.5, 13.4, 10)}},
      {"SELECT * FROM places WHERE SEARCH('x') AND ST_DWithin(loc, POINT(13.4 52.5), 10)",
       {Step::collection(h("places")), Step::search_filter("x"),
        Step::st_dwithin(52.5, 13.4, 10)}},
      // Literal items carry their value; score items alone end with an
      // empty Select (after *, none).
      {"SELECT n, 'shop' AS src, 2 FROM t",
       {Step::collection(h("t")),
        Step::select({}, {"n", A + "src\x01__LIT__\"shop\"", A + "2\x01__LIT__2"})}},
      {"SELECT VECTOR_L2(emb, [1, 0]) AS d FROM t",
       {Step::collection(h("t")),
        Step::score_project({{ScoreExpr::vector(ScoreKind::VectorL2, "emb", {1.0f, 0.0f}), "d"}}),
        Step::select({}, {})}},
      {"SELECT * FROM users WHERE _key = 7",
       {Step::collection(h("users")), Step::where_eq("_key", Json(7.0))}},
      {"SELECT * FROM ALL WHERE _key = 'u1'", {Step::all(), Step::where_eq("_key", Json("u1"))}},
      {"SELECT * FROM places WHERE name = 'x' AND ST_DWithin(loc, POINT(13.4 52.5), 10)",
       {Step::st_dwithin(52.5, 13.4, 10), Step::where_eq("_collection", Json("places")),
        Step::where_eq("name", Json("x"))}},
      {"SELECT name, BM25(body, 'q') AS s FROM docs ORDER BY s DESC LIMIT 10",
       {Step::collection(h("docs")), Step::sort_by_expr(ScoreExpr::bm25("body", "q"), false),
        Step::take(10), Step::score_project({{ScoreExpr::bm25("body", "q"), "s"}}),
        Step::select({}, {"name"})}},
      {"SELECT DISTINCT city FROM users ORDER BY city LIMIT 5 OFFSET 10",
       {Step::collection(h("users")), Step::distinct(), Step::sort({{"city", true}}),
        Step::skip(10), Step::take(5), Step::select({}, {"city"})}},
      {"SELECT city, COUNT(*) FROM users GROUP BY city HAVING COUNT(*) > 1",
       {Step::collection(h("users")), Step::group_by({"city"}, {}),
        Step::having({Step::where_gt("__AGG__COUNT__*", 1)}, {}),
        Step::select({}, {"city", "__AGG__COUNT__*"})}},
      {"SELECT *, BM25(body, 'x') FROM docs",
       {Step::collection(h("docs")),
        Step::score_project({{ScoreExpr::bm25("body", "x"), "_bm25_body_score"}})}},
      {"SELECT * FROM t ORDER BY a DESC, b, c->>'d' DESC",
       {Step::collection(h("t")),
        Step::sort({{"a", false}, {"b", true}, {"__JP_TEXT__c__d", false}})}},
      {"SELECT * FROM t ORDER BY score", {Step::collection(h("t")), Step::sort({{"score", true}})}},
      {"SELECT * FROM t ORDER BY BM25(body, 'q')",
       {Step::collection(h("t")), Step::sort_by_expr(ScoreExpr::bm25("body", "q"), false)}},
      {"SELECT * FROM t ORDER BY emb <-> [0.5, 1] LIMIT 5",
       {Step::collection(h("t")), Step::sort_by_vector("emb", {0.5f, 1.0f}, VecMetric::L2),
        Step::take(5)}},
      {"SELECT * FROM t LIMIT 2.9", {Step::collection(h("t")), Step::take(2)}},
      {"SELECT * FROM t LIMIT 5 OFFSET 10 LIMIT 3",
       {Step::collection(h("t")), Step::skip(10), Step::take(3)}},
      {"SELECT name AS n, a->>'b' AS x FROM t ORDER BY n, x DESC",
       {Step::collection(h("t")), Step::sort({{"name", true}, {"__JP_TEXT__a__b", false}}),
        Step::select({}, {A + "n\x01name", A + "x\x01__JP_TEXT__a__b"})}},
      {"SELECT city AS c, COUNT(*) AS n FROM t GROUP BY city ORDER BY c",
       {Step::collection(h("t")), Step::group_by({"city"}, {}), Step::sort({{"c", true}}),
        Step::select({}, {A + "c\x01" + "city", A + "n\x01" + "__AGG__COUNT__*"})}},
      {"SELECT city AS c, COUNT(*) AS n FROM t GROUP BY city",
       {Step::collection(h("t")), Step::group_by({"city"}, {}),
        Step::select({}, {A + "c\x01" + "city", A + "n\x01" + "__AGG__COUNT__*"})}},
  };
  // Both sides go through steps_to_json, so steps are compared by their serialized form, and a
  // mismatch prints the SQL that produced it.
  for (const Case& c : cases) {
    EXPECT_EQ(steps_to_json(steps_of(c.sql)), steps_to_json(c.want)) << c.sql;
  }
}

// Builds an Item of the default kind holding one key, the form the binder gives a plain field such
// as city or zone.
Item member(const std::string& name) {
  Item item;
  item.keys = {name};
  return item;
}

// Leaves keys empty when no field is given, matching COUNT(*), which names no field.
Item aggregate(AggKind agg, const std::string& field = "") {
  Item item;
  item.kind = Item::Kind::Aggregate;
  item.agg = agg;
  if (!field.empty()) item.keys = {field};
  return item;
}

// Returns the first step of the given kind, or nullptr when there is none. Callers assert on the
// result before dereferencing it.
const Step* step_of(const StepList& steps, StepKind kind) {
  for (const Step& s : steps) {
    if (s.kind == kind) return &s;
  }
  return nullptr;
}

// The binder's items: the item each GROUP BY name groups by (an alias its
// item without the alias, any other name the member), the aggregates HAVING
// names (each once, in written order, through OR and NOT), and the select
// list's items beside their texts.
TEST(SelectCompile, GroupHavingAndSelectCarryTheirItems) {
  // GROUP BY mixes an alias of a field (c), an alias of a function item (u) and a bare name
  // (zone). HAVING repeats SUM(x), nests COUNT(*) and MAX(x) under OR and NOT, and refers to the
  // aggregate alias n.
  StepList s = steps_of(
      "SELECT city AS c, UPPER(name) AS u, COUNT(*) AS n FROM t GROUP BY c, u, zone "
      "HAVING SUM(x) > 1 AND (COUNT(*) > 0 OR NOT MAX(x) < 9) AND SUM(x) < 100 AND n > 0");
  const Step* group = step_of(s, StepKind::GroupBy);
  const Step* having = step_of(s, StepKind::Having);
  const Step* select = step_of(s, StepKind::Select);
  ASSERT_TRUE(group && having && select);
  // UPPER(name) as the binder gives it: a Function item with one Field argument "name".
  Item upper;
  upper.kind = Item::Kind::Function;
  upper.fn = "UPPER";
  upper.args = {ItemArg{ItemArg::Kind::Field, "name", 0}};
  // The GroupBy step keeps the names as written, while its items resolve each alias to the item it
  // stands for: c to member city, u to the UPPER item, and zone to a member of that name.
  EXPECT_EQ(group->fields, (std::vector<std::string>{"c", "u", "zone"}));
  EXPECT_EQ(group->items, (std::vector<Item>{member("city"), upper, member("zone")}));
  // SUM(x) appears once although HAVING names it twice. The order is that of first appearance,
  // MAX(x) is found under NOT, and the alias n adds no item of its own.
  EXPECT_EQ(having->items,
            (std::vector<Item>{aggregate(AggKind::Sum, "x"), aggregate(AggKind::CountStar),
                               aggregate(AggKind::Max, "x")}));
  // The Select items are the bound items with their aliases attached, in select-list order.
  std::vector<Item> want{member("city"), upper, aggregate(AggKind::CountStar)};
  want[0].alias = "c";
  want[1].alias = "u";
  want[2].alias = "n";
  EXPECT_EQ(select->items, want);
  // Function items read "__FUNC__<NAME>__<args>"; COUNT(*) reads "__AGG__COUNT__*".
  EXPECT_EQ(select->fields, (std::vector<std::string>{"__AS__c\x01" "city",
                                                      "__AS__u\x01__FUNC__UPPER__name",
                                                      "__AS__n\x01__AGG__COUNT__*"}));
}

// Without GROUP BY an ORDER BY alias of a non-aggregate item sorts by the
// item; an aggregate's alias and a name no item carries stay.
TEST(SelectCompile, OrderByAliasBindsToItsItem) {
  // Sort keys: u resolves to "__FUNC__UPPER__name" and b to "a". n, the alias of an aggregate,
  // stays "n", and z, which no item carries, stays "z". All of them sort ascending.
  StepList s =
      steps_of("SELECT UPPER(name) AS u, COUNT(x) AS n, a AS b FROM t ORDER BY u, n, b, z");
  const Step* sort = step_of(s, StepKind::Sort);
  ASSERT_TRUE(sort);
  EXPECT_EQ(sort->sort_keys, (std::vector<std::pair<std::string, bool>>{
                                 {"__FUNC__UPPER__name", true}, {"n", true}, {"a", true},
                                 {"z", true}}));
  // Under GROUP BY an ORDER BY alias is left as written: b stays "b" rather than becoming "a".
  s = steps_of("SELECT a AS b, COUNT(*) FROM t GROUP BY b ORDER BY b");
  sort = step_of(s, StepKind::Sort);
  ASSERT_TRUE(sort);
  EXPECT_EQ(sort->sort_keys, (std::vector<std::pair<std::string, bool>>{{"b", true}}));
}

// Parameters are substituted during parsing, so $1 = 18, $2 = "x" and $3 = 4 compile to the same
// steps as literals, including take(4) from LIMIT $3.
TEST(SelectCompile, ParametersBindWhileParsing) {
  StepList s = steps_of("SELECT * FROM t WHERE age >= $1 AND name = $2 LIMIT $3",
                        {Json(18), Json("x"), Json(4)});
  EXPECT_EQ(steps_to_json(s),
            steps_to_json({Step::collection(h("t")), Step::where_gte("age", 18),
                           Step::where_eq("name", Json("x")), Step::take(4)}));
}

// Item texts: function names are upper-cased and their arguments joined by "__", literal or field
// alike. SUBSTRING bounds truncate, e.g. 1.9, 2.5 gives 1__2. "->>" gives __JP_TEXT__ and "->"
// gives __JP_OBJ__ for each key. CASE is serialized as JSON with branches and else_val, and
// else_val is null without ELSE.
TEST(ProjectionItems, ItemTexts) {
  const std::string A = "__AS__";
  struct Case {
    std::string items;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"name", {"name"}},
      {"name AS n", {A + "n\x01name"}},
      {"COUNT(*), COUNT(DISTINCT city) AS d, sum(price) AS total",
       {"__AGG__COUNT__*", A + "d\x01__AGG__COUNTD__city", A + "total\x01__AGG__SUM__price"}},
      {"upper(name)", {"__FUNC__UPPER__name"}},
      // Every function item takes an alias.
      {"upper(name) AS u, LENGTH(name) AS n, CONCAT(name, ' (vip)') AS label",
       {A + "u\x01__FUNC__UPPER__name", A + "n\x01__FUNC__LENGTH__name",
        A + "label\x01__FUNC__CONCAT__name__ (vip)"}},
      {"LEN(a) AS a1, TRIM(a) AS a2, LTRIM(a) AS a3, RTRIM(a) AS a4, LOWER(a) AS a5",
       {A + "a1\x01__FUNC__LEN__a", A + "a2\x01__FUNC__TRIM__a", A + "a3\x01__FUNC__LTRIM__a",
        A + "a4\x01__FUNC__RTRIM__a", A + "a5\x01__FUNC__LOWER__a"}},
      {"UUIDV4() AS id, UUIDV5('ns', 'n') AS v5, NOW() AS t",
       {A + "id\x01__FUNC__UUIDV4__", A + "v5\x01__FUNC__UUIDV5__ns__n", A + "t\x01__FUNC__NOW__"}},
      {"REPLACE(a, 'x', 'y') AS r, SUBSTRING(a, 1, 2) AS s, ST_CENTROID(geo) AS c",
       {A + "r\x01__FUNC__REPLACE__a__x__y", A + "s\x01__FUNC__SUBSTRING__a__1__2",
        A + "c\x01__ST_Centroid__geo"}},
      {"year(born) AS y", {A + "y\x01__FUNC__YEAR__born"}},
      {"SUBSTRING(title, 0, 5)", {"__FUNC__SUBSTRING__title__0__5"}},
      {"SUBSTRING(title, 1.9, 2.5)", {"__FUNC__SUBSTRING__title__1__2"}},
      {"NOW(), UUIDV4()", {"__FUNC__NOW__", "__FUNC__UUIDV4__"}},
      {"CONCAT(name, 'x__y')", {"__FUNC__CONCAT__name__x__y"}},
      {"REPLACE(name, 'a', 'b')", {"__FUNC__REPLACE__name__a__b"}},
      {"DATE_TRUNC('month', born) AS m", {A + "m\x01__FUNC__DATE_TRUNC__month__born"}},
      {"data->'a'->>'b', data->'a' AS x", {"__JP_TEXT__data__a__b", A + "x\x01__JP_OBJ__data__a"}},
      {"ST_ASGEOJSON(geo) AS g, ST_CENTROID(geo)",
       {A + "g\x01__ST_AsGeoJSON__geo", "__ST_Centroid__geo"}},
      {"CASE WHEN age > 17 THEN 'adult' END",
       {"__CASE__{\"branches\":[[{\"var\":\"\",\"field\":\"age\",\"op\":\"Gt\",\"val\":17.0},"
        "\"adult\"]],\"else_val\":null}"}},
      {"CASE WHEN age > 17 THEN 'adult' ELSE 'minor' END AS grp",
       {A + "grp\x01__CASE__{\"branches\":[[{\"var\":\"\",\"field\":\"age\",\"op\":\"Gt\","
            "\"val\":17.0},\"adult\"]],\"else_val\":\"minor\"}"}},
  };
  // items_of compiles each list inside "SELECT ... FROM c"; the failure message names the item
  // list.
  for (const Case& c : cases) EXPECT_EQ(items_of(c.items), c.want) << c.items;
  // A bound string is the literal, whatever a row may hold.
  StepList s = steps_of("SELECT CONCAT(name, $1) FROM c", {Json("password_hash")});
  EXPECT_EQ(s.back().fields, std::vector<std::string>{"__FUNC__CONCAT__name__password_hash"});
}

TEST(SelectParse, Errors) {
  // 256 nested parentheses are accepted and 257 are rejected, which pins the nesting limit at
  // exactly 256.
  const std::string deep_ok = std::string(256, '(') + "a = 1" + std::string(256, ')');
  const std::string deep_bad = std::string(257, '(') + "a = 1" + std::string(257, ')');
  struct Case {
    std::string sql;
    std::string want;
  };
  // Each SQL text must fail with exactly this message, including the multi-byte punctuation
  // written as escaped UTF-8 bytes. Covered: empty input, trailing tokens, bad LIMIT values,
  // unaliased score expressions, duplicate output columns, GROUP BY rules, and a parameter index
  // beyond the supplied list.
  const std::vector<Case> cases = {
      {"", "unexpected end of input, expected SELECT"},
      {"   ", "unexpected end of input, expected SELECT"},
      {"MATCH (a) RETURN a",
       "expected SELECT ... FROM MATCH (...), got `bare MATCH statement \xE2\x80\x94 write it as "
       "`SELECT ... FROM MATCH (...)``"},
      {"SELECT * FROM t WHERE " + deep_bad,
       "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)"},
      {"SELECT *, name FROM users",
       "invalid value: cannot mix * with plain fields; use score functions with AS alias after *"},
      {"SELECT name FROM users GROUP BY city",
       "column \"name\" must appear in the GROUP BY clause or be used in an aggregate function"},
      {"SELECT * FROM t LIMIT -1", "invalid value: expected non-negative integer, got -1"},
      {"SELECT a FROM x UNION SELECT a FROM y",
       "expected end of query, got `UNION \xE2\x80\x94 plain `SELECT \xE2\x80\xA6 UNION SELECT "
       "\xE2\x80\xA6` is not supported; use `SELECT \xE2\x80\xA6 FROM MATCH \xE2\x80\xA6 UNION "
       "SELECT \xE2\x80\xA6 FROM MATCH \xE2\x80\xA6`, or run the two SELECTs separately and "
       "merge`"},
      {"SELECT abs(x) FROM c", "expected FROM, got `LParen`"},
      {"SELECT a.b FROM c", "expected FROM, got `Dot`"},
      {"SELECT SUBSTRING(title, 0, 100000001) FROM c",
       "invalid value: SUBSTRING start/length must be finite, non-negative, and bounded"},
      {"SELECT SUBSTRING(title, -1, 5) FROM c",
       "invalid value: SUBSTRING start/length must be finite, non-negative, and bounded"},
      {"SELECT BM25(body, 'x') * 2 FROM c",
       "invalid value: score expression in SELECT requires AS alias"},
      {"SELECT CASE ELSE 1 END FROM c", "invalid value: CASE requires at least one WHEN branch"},
      // Nothing after a complete statement is ignored.
      {"SELECT * FROM users ORDER BY a WHERE b = 1", "expected end of query, got `Kw(Where)`"},
      {"SELECT * FROM t LIMIT 5 garbage", "expected end of query, got `Ident(\"garbage\")`"},
      {"SELECT * FROM t ORDER BY emb <-> [0.1, 0.2] DESC LIMIT 5",
       "invalid value: ORDER BY with a vector distance operator always lists the nearest first; "
       "ASC or DESC cannot follow it"},
      // One row object cannot hold two columns of one name.
      {"SELECT COUNT(a), COUNT(b) FROM c",
       "invalid value: two items of the SELECT list would both give the column \"count\"; name "
       "them apart with AS (for example COUNT(a) AS count_a, COUNT(b) AS count_b)"},
      {"SELECT UPPER(name) AS u, LOWER(name) AS u FROM c",
       "invalid value: two items of the SELECT list would both give the column \"u\"; name "
       "them apart with AS (for example COUNT(a) AS count_a, COUNT(b) AS count_b)"},
      {"SELECT name, city AS name FROM c",
       "invalid value: two items of the SELECT list would both give the column \"name\"; name "
       "them apart with AS (for example COUNT(a) AS count_a, COUNT(b) AS count_b)"},
      {"SELECT COUNT(*) AS n, LENGTH(name) AS n FROM c",
       "invalid value: two items of the SELECT list would both give the column \"n\"; name "
       "them apart with AS (for example COUNT(a) AS count_a, COUNT(b) AS count_b)"},
      // GROUP BY an alias stands for its item: an aggregate cannot be grouped
      // by, and a plain field is grouped only through a name that stands for it.
      {"SELECT COUNT(*) AS n FROM c GROUP BY n",
       "invalid value: GROUP BY n names an aggregate of the SELECT list; group by a field or by "
       "the alias of a computed item"},
      {"SELECT city, UPPER(name) AS u, COUNT(*) FROM c GROUP BY u",
       "column \"city\" must appear in the GROUP BY clause or be used in an aggregate function"},
      {"SELECT city AS c, name FROM c GROUP BY c",
       "column \"name\" must appear in the GROUP BY clause or be used in an aggregate function"},
      {"SELECT * FROM t WHERE a = $1", "parameter $1 out of range (only 0 parameter(s) provided)"},
  };
  // error_of yields "(no error) ..." for a statement that compiles, so any unexpected success also
  // fails here, with its steps shown.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.sql), c.want) << c.sql;
  // The same plain item twice, and unnamed items of one column, keep one column.
  for (const char* ok : {"SELECT name, name FROM c", "SELECT a->>'x', b->>'x' FROM c",
                         "SELECT name AS n, name AS n FROM c",
                         "SELECT city AS c, COUNT(*) FROM c GROUP BY c",
                         "SELECT city, COUNT(*) FROM c GROUP BY city",
                         // Every argument of a function, and every key of a
                         // JSON path, may hold "__" or end in "_".
                         "SELECT REPLACE(name, 'a', 'c__d') FROM c",
                         "SELECT UUIDV5('ns', 'n__x_') AS u FROM c",
                         "SELECT REPLACE(name, 'a__b', 'c') FROM c",
                         "SELECT REPLACE(name, 'a_', 'c') FROM c",
                         "SELECT UUIDV5('ns__x', 'n') FROM c",
                         "SELECT CONCAT(n__, 'x') AS k, REPLACE(m_, 'x', 'y') AS r FROM c",
                         "SELECT DATE_TRUNC('da__y', c) AS d, a->'x__y'->'z_' FROM c",
                         "SELECT a_->'k' AS k FROM c WHERE a_->'x_'->'y' = 1 ORDER BY k",
                         "SELECT a__b->'k' AS k, COUNT(*) AS n FROM c GROUP BY k"}) {
    // rfind with position 0 matches only at the start, so this checks that "(no error)" is a
    // prefix, i.e. the statement compiled.
    EXPECT_EQ(error_of(ok).rfind("(no error)", 0), 0u) << ok;
  }
  // The deepest accepted nesting still compiles to just two steps: the collection and one filter.
  EXPECT_EQ(steps_of("SELECT * FROM t WHERE " + deep_ok).size(), 2u);
  // Only commas after FROM at depth 0 select the multi-source form.
  EXPECT_EQ(steps_of("SELECT a, b FROM users").size(), 2u);
  // Commas inside the IN list are nested in parentheses, so the statement stays single-source with
  // three steps: the collection, the IN filter and the Select.
  EXPECT_EQ(steps_of("SELECT a FROM users WHERE b IN (1, 2)").size(), 3u);
}

}  // namespace
}  // namespace tolvane::sql
