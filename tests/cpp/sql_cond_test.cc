// The condition grammar (trees by their debug text), lowering of condition
// trees to steps, the score-expression grammar (trees), nesting bounds and the mended
// refusals: non-numeric order comparisons and reserved names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plan/cond.h"
#include "plan/step.h"
#include "plan/step_json.h"
#include "sql/cond.h"
#include "sql/parser.h"
#include "sql/score_parse.h"
#include "util/json.h"

using namespace tolvane;
using namespace tolvane::sql;

namespace {

// Parses JSON text for use as a parameter or an expected value. A parse failure is recorded as a
// non-fatal test failure, and a default Json is returned so that the remaining cases still run.
Json J(std::string_view text) {
  Result<Json> r = Json::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(r).value() : Json();
}

// Builds a Parser over the SQL text with the given values bound to $1, $2 and so on. A failure to
// build is recorded against the SQL text. Every caller passes text it expects the parser to
// accept.
Parser make(std::string_view sql, std::vector<Json> params) {
  SqlResult<Parser> p = Parser::from_sql(sql, std::move(params));
  EXPECT_TRUE(p.ok()) << sql;
  return std::move(p).value();
}

// Turns one parse into a single string so that a table can check successes and refusals the same
// way. A success gives the condition tree's debug text. A refusal gives "error: " followed by the
// message, which the Errors table expects word for word.
std::string conds_of(std::string_view sql, std::vector<Json> params = {}) {
  Parser p = make(sql, std::move(params));
  SqlResult<Cond> r = parse_conditions(p);
  if (!r.ok()) return "error: " + r.error().message();
  return cond_debug(*r);
}

// s reading item (a computed item, which its field prints).
Step reading(Step s, Item item) {
  // assign(1, ...) replaces whatever items the step held with exactly this one. An expected step
  // therefore reads one computed item, as the lowered step does.
  s.items.assign(1, std::move(item));
  return s;
}

// Starts an Item of the given kind with only its keys set, leaving every other field at its
// default. Path items take the member and then the path key as keys, and Aggregate items take the
// member. Callers fill in the rest, such as fn, args, as_text or agg.
Item computed(Item::Kind kind, std::vector<std::string> keys) {
  Item item;
  item.kind = kind;
  item.keys = std::move(keys);
  return item;
}

// Builds the item DATE_TRUNC('unit', member) lowers to. Its args are the unit as Text and then the
// member as Field, each with a trailing 0. Step equality sees the arguments in this order, so
// swapping them would make every DATE_TRUNC case fail.
Item date_trunc_of(std::string unit, std::string member) {
  Item item = computed(Item::Kind::Function, {});
  item.fn = "DATE_TRUNC";
  item.args.push_back(ItemArg{ItemArg::Kind::Text, std::move(unit), 0});
  item.args.push_back(ItemArg{ItemArg::Kind::Field, std::move(member), 0});
  return item;
}

// Builds the item YEAR(member) lowers to: a Function item named YEAR with one Field argument and
// no keys.
Item year_of(std::string member) {
  Item item = computed(Item::Kind::Function, {});
  item.fn = "YEAR";
  item.args.push_back(ItemArg{ItemArg::Kind::Field, std::move(member), 0});
  return item;
}

// One row of SqlCond.Trees and SqlScore.Trees. It holds the SQL text, the JSON values bound to $1
// onward, and the expected debug text or "error: " message.
struct Case {
  const char* sql;
  std::vector<Json> params;
  const char* want;
};

TEST(SqlCond, Trees) {
  const Case cases[] = {
      // Precedence and grouping.
      {"a = 1 OR b = 2 AND c = 3", {},
       "[Or[[Compare(\"a\" Eq 1.0)], [Compare(\"b\" Eq 2.0), Compare(\"c\" Eq 3.0)]]]"},
      {"(a = 1 AND b = 2)", {}, "[Or[[Compare(\"a\" Eq 1.0), Compare(\"b\" Eq 2.0)]]]"},
      {"(a = 1)", {}, "[Compare(\"a\" Eq 1.0)]"},
      {"NOT (a = 1 OR b = 2)", {},
       "[Not(Or[[Compare(\"a\" Eq 1.0)], [Compare(\"b\" Eq 2.0)]])]"},
      {"NOT a = 1 AND b = 2", {}, "[Not(Compare(\"a\" Eq 1.0)), Compare(\"b\" Eq 2.0)]"},
      {"a = 1 and b = 'x' AND c = null", {},
       "[Compare(\"a\" Eq 1.0), Compare(\"b\" Eq \"x\"), Compare(\"c\" Eq null)]"},
      // Comparisons.
      {"age <> 3", {}, "[Compare(\"age\" Neq 3.0)]"},
      {"age != 3", {}, "[Compare(\"age\" Neq 3.0)]"},
      {"age >= 18", {}, "[Compare(\"age\" Gte 18.0)]"},
      {"age < -1", {}, "[Compare(\"age\" Lt -1.0)]"},
      {"age >= $1", {Json(18)}, "[Compare(\"age\" Gte 18)]"},
      {"x BETWEEN 1 AND 5", {}, "[Between(\"x\" 1.0 5.0)]"},
      {"name LIKE 'a%'", {}, "[Like(\"name\" \"a%\")]"},
      {"name ILIKE $1", {Json("A%")}, "[Like(\"name\" \"A%\" ci)]"},
      {"x IS NULL AND y IS NOT NULL", {}, "[IsNull(\"x\"), IsNull(\"y\" not)]"},
      {"'quoted name' = 1", {}, "[Compare(\"quoted name\" Eq 1.0)]"},
      {"count = 1 AND year = 2020", {},
       "[Compare(\"count\" Eq 1.0), Compare(\"year\" Eq 2020.0)]"},
      // Lists.
      {"x IN (1, 2)", {}, "[In(\"x\" [1.0, 2.0])]"},
      {"x NOT IN (1)", {}, "[Not(In(\"x\" [1.0]))]"},
      {"tags = ANY(['x'])", {}, "[Compare(\"tags\" Eq \"x\")]"},
      {"tags = ANY(['x', 'y'])", {}, "[In(\"tags\" [\"x\", \"y\"])]"},
      {"tags = ANY([])", {}, "[In(\"tags\" [])]"},
      {"tags = ANY($1)", {J("[\"x\",\"y\"]")}, "[In(\"tags\" [\"x\", \"y\"])]"},
      {"tags = ANY($1)", {Json(5)}, "[Compare(\"tags\" Eq 5)]"},
      {"tags = ANY('x')", {}, "[Compare(\"tags\" Eq \"x\")]"},
      {"tags @> 'x'", {}, "[ArrayContains(\"tags\" [\"x\"])]"},
      {"tags @> ['x' 'y',]", {}, "[ArrayContains(\"tags\" [\"x\", \"y\"])]"},
      {"tags @> $1", {J("[1,2]")}, "[ArrayContains(\"tags\" [1, 2])]"},
      {"tags @> $1", {Json("a")}, "[ArrayContains(\"tags\" [\"a\"])]"},
      // JSON paths.
      {"meta->'a'->>'b' = 'x'", {}, "[Compare(\"__JP_TEXT__meta__a__b\" Eq \"x\")]"},
      {"meta->'a' IS NULL", {}, "[IsNull(\"__JP_OBJ__meta__a\")]"},
      {"meta->order->>key = 1", {}, "[Compare(\"__JP_TEXT__meta__order__key\" Eq 1.0)]"},
      {"meta->'_id' = 1", {}, "[Compare(\"__JP_OBJ__meta___id\" Eq 1.0)]"},
      {"meta->'k_' = 1", {}, "[Compare(\"__JP_OBJ__meta__k_\" Eq 1.0)]"},
      {"meta-> = 1", {}, "[Compare(\"__JP_OBJ__meta__\" Eq 1.0)]"},  // no key: empty
      // Aggregates and date functions.
      {"COUNT(*) > 5", {}, "[Compare(\"__AGG__COUNT__*\" Gt 5.0)]"},
      {"COUNT(DISTINCT city) = 3", {}, "[Compare(\"__AGG__COUNTD__city\" Eq 3.0)]"},
      {"sum(price) <= 10", {}, "[Compare(\"__AGG__SUM__price\" Lte 10.0)]"},
      {"avg(x) <> 'a'", {}, "[Compare(\"__AGG__AVG__x\" Neq \"a\")]"},
      {"YEAR(created) = 2020", {}, "[Compare(\"__FUNC__YEAR__created\" Eq 2020.0)]"},
      {"quarter(c) IN (1, 2)", {}, "[In(\"__FUNC__QUARTER__c\" [1.0, 2.0])]"},
      {"DATE_TRUNC('month', created) = 'x'", {},
       "[Compare(\"__FUNC__DATE_TRUNC__month__created\" Eq \"x\")]"},
      // A date function's member may hold "__": it is read from the rest of
      // the name; so may DATE_TRUNC's unit (see Steps).
      {"YEAR(a__b) = 1", {}, "[Compare(\"__FUNC__YEAR__a__b\" Eq 1.0)]"},
      {"DAY(x__) = 1", {}, "[Compare(\"__FUNC__DAY__x__\" Eq 1.0)]"},
      {"DATE_TRUNC('day', __c__d_) = 'x'", {},
       "[Compare(\"__FUNC__DATE_TRUNC__day____c__d_\" Eq \"x\")]"},
      // Search, BM25, vectors.
      {"BM25(body, 'graph') > 0.5", {}, "[Bm25Filter(\"body\" \"graph\" 0.5)]"},
      {"BM25(body, 'graph') >= 0.5", {}, "[Bm25Filter(\"body\" \"graph\" 0.5)]"},
      {"SEARCH('fast cars') AND x = 1", {},
       "[SearchFilter(\"fast cars\"), Compare(\"x\" Eq 1.0)]"},
      {"VECTOR_NEAR(emb, $1, 5)", {J("[1,2]")}, "[VectorNear(\"emb\" [1.0, 2.0] 5)]"},
      {"vector_near(emb, [0.5 -1], 0)", {}, "[VectorNear(\"emb\" [0.5, -1.0] 0)]"},
      // Spatial functions: points are written (longitude latitude).
      {"ST_DWITHIN(loc, POINT(13.4 52.5), 10)", {}, "[StDWithin(52.5 13.4 10.0)]"},
      {"st_distance(loc, point(1 2), 3)", {}, "[StDistance(\"loc\" 2.0 1.0 3.0)]"},
      {"ST_CONTAINS(area, POINT(1 2))", {}, "[StContainsPoint(2.0 1.0)]"},
      {"ST_CONTAINS(area, POLYGON((0 0, 1 0, 1 1)))", {},
       "[StContains([(0.0 0.0), (0.0 1.0), (1.0 1.0)])]"},
      {"ST_WITHIN(g, POLYGON((1 2, 3 4)))", {}, "[StWithin([(2.0 1.0), (4.0 3.0)])]"},
      {"ST_INTERSECTS(g, POLYGON((1 2)))", {}, "[StIntersects([(2.0 1.0)])]"},
      {"ST_AREA(g, 5) AND ST_LENGTH(g, 2)", {}, "[StArea(\"g\" 5.0), StLength(\"g\" 2.0)]"},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so one run reports every mismatching row and not only the
  // first.
  for (const Case& c : cases) EXPECT_EQ(conds_of(c.sql, c.params), c.want) << c.sql;
}

TEST(SqlCond, Errors) {
  // The operator list the parser names when the token after a field starts no comparison. In
  // "age<-1" the lexer reads "<-" as one BackArrow token, so the comparison never begins.
  const std::string cmp_ops =
      "comparison operator (=, !=, <>, >, <, >=, <=, BETWEEN, IN, NOT IN, LIKE, ILIKE)";
  // A list of exactly 1,000,000 values is accepted; one more is refused.
  std::string max_in = "x IN (1";
  // "x IN (1" plus 999,999 copies of ",1" gives exactly 1,000,000 values. This is the largest list
  // the parser accepts.
  for (int i = 1; i < 1000000; ++i) max_in += ",1";
  // One more ",1" before the closing parenthesis makes 1,000,001 values, one past the limit, which
  // must be refused.
  std::string many_in = max_in + ",1)";
  // The closing parenthesis is added only after many_in has copied the open list, so the two
  // strings differ by exactly one value.
  max_in += ")";
  {
    // Parses the largest accepted list inside its own block, so the parser and the million-value
    // result are released before the case table is built.
    Parser p = make(max_in, {});
    SqlResult<Cond> r = parse_conditions(p);
    ASSERT_TRUE(r.ok());
    // The top-level result is an AND list, and its first child is the In condition. Its values
    // count proves none of the million was dropped or merged.
    EXPECT_EQ(r->kids[0].values.size(), 1000000u);
  }

  // std::string fields, unlike the const char* in Case, let the table hold many_in and the cmp_ops
  // message built at run time.
  const struct {
    std::string sql;
    std::vector<Json> params;
    std::string want;
  } cases[] = {
      {"x IN ()", {}, "expected value, got `RParen`"},
      {many_in, {}, "invalid value: IN list too large (> 1000000)"},
      {"SUM(*) > 1", {}, "expected identifier, got `Star`"},
      {"COUNT(x) LIKE 'a'", {}, "expected comparison operator after aggregate function, got `Kw(Like)`"},
      {"COUNT(x)", {}, "expected comparison operator after aggregate function, got `Eof`"},
      {"BM25(body, 'graph') = 1", {}, "expected > or >= after BM25(...), got `Eq`"},
      {"BM25(body) > 1", {}, "expected ,, got `RParen`"},
      {"ST_CONTAINS(area, CIRCLE(1 2))", {}, "expected POINT or POLYGON, got `CIRCLE`"},
      {"VECTOR_NEAR(emb, [0.1, 0.2], 1000001)", {},
       "invalid value: VECTOR_NEAR k too large (> 1000000)"},
      {"VECTOR_NEAR(emb, [0.1], -1)", {},
       "invalid value: expected non-negative integer, got -1"},
      {"VECTOR_NEAR(emb, $1, 1)", {J("[1,\"a\"]")}, "parameter $1: expected array of numbers"},
      {"x", {}, "unexpected end of input, expected comparison operator"},
      {"x NOT LIKE 'a'", {}, "expected IN, got `Kw(Like)`"},
      {"search = 'x'", {}, "expected (, got `Eq`"},
      {"age<-1", {}, "expected " + cmp_ops + ", got `BackArrow`"},
      {"()", {}, "expected identifier, got `RParen`"},
      {"(a = 1", {}, "unexpected end of input, expected )"},
      {"x BETWEEN 1 5", {}, "expected AND, got `Num(5.0)`"},
      {"x IS 5", {}, "expected NULL, got `Num(5.0)`"},
      {"x = $2", {Json(1)}, "parameter $2 out of range (only 1 parameter(s) provided)"},
      {"x LIKE $1", {Json(1)}, "parameter $1: expected string"},
      {"a = 1 OR", {}, "unexpected end of input, expected identifier"},
      // Mended: an order comparison needs a number.
      {"created > '2024-01-01'", {},
       "invalid value: field \"created\": comparison > needs a number, got \"2024-01-01\""},
      {"flag < true", {}, "invalid value: field \"flag\": comparison < needs a number, got true"},
      {"x <= null", {}, "invalid value: field \"x\": comparison <= needs a number, got null"},
      {"age >= $1", {Json("18")},
       "invalid value: field \"age\": comparison >= needs a number, got \"18\""},
      {"v >= [1, 2]", {}, "invalid value: field \"v\": comparison >= needs a number, got [1.0,2.0]"},
      {"COUNT(*) > 'x'", {},
       "invalid value: field \"__AGG__COUNT__*\": comparison > needs a number, got \"x\""},
      {"meta->>'n' > 'x'", {},
       "invalid value: field \"__JP_TEXT__meta__n\": comparison > needs a number, got \"x\""},
      // Mended: the reserved prefix and control characters in names.
      {"__order_key__ > 1", {},
       "invalid value: identifier \"__order_key__\" starts with the reserved prefix "
       "\"__order_key__\""},
      {"'__AS__a\x01" "b' = 1", {},
       "invalid value: identifier \"__AS__a\\u{1}b\" contains a control character (U+0001)"},
      {"meta->'__order_key__X' = 1", {},
       "invalid value: identifier \"__order_key__X\" starts with the reserved prefix "
       "\"__order_key__\""},
      {"COUNT(__order_key__a) > 1", {},
       "invalid value: identifier \"__order_key__a\" starts with the reserved prefix "
       "\"__order_key__\""},
  };
  // Every row here must fail, so "error: " is added to each wanted message.
  for (const auto& c : cases) {
    std::string got = conds_of(c.sql, c.params);
    // Only the first 80 characters of the SQL are printed, because many_in runs to about two
    // million characters.
    EXPECT_EQ(got, "error: " + c.want) << c.sql.substr(0, 80);
  }
}

// parse_conditions consumes only the condition and leaves the first token that cannot continue it
// unread. A caller can then go on to ORDER BY, GROUP BY, LIMIT, a list comma, a closing
// parenthesis, or the end of input.
TEST(SqlCond, StopsAtForeignToken) {
  const struct {
    const char* sql;
    Tok rest;
  } cases[] = {
      {"a = 1 ORDER BY x", Tok::keyword(Kw::Order)},
      {"a = 1 GROUP BY x", Tok::keyword(Kw::Group)},
      {"a = 1 LIMIT 3", Tok::keyword(Kw::Limit)},
      {"a = 1, b", Tok::punct(TokKind::Comma)},
      {"a = 1)", Tok::punct(TokKind::RParen)},
      {"a = 1", Tok::punct(TokKind::Eof)},
  };
  for (const auto& c : cases) {
    // A fresh parser for each row, because peek() must see the token that directly follows that
    // row's condition.
    Parser p = make(c.sql, {});
    SqlResult<Cond> r = parse_conditions(p);
    ASSERT_TRUE(r.ok()) << c.sql;
    // The leftover token must be exactly the one that follows the condition. If the parser
    // consumed it, or stopped earlier, the token seen here would differ.
    EXPECT_EQ(p.peek(), c.rest) << c.sql;
  }
}

// Both a long prefix chain and deep bracketing must end in the nesting-depth refusal rather than
// recursing until the stack runs out.
TEST(SqlCond, NestingIsBounded) {
  // Deep NOT chains and parentheses fail with an error instead of exhausting the stack.
  std::string nots;
  // 100,000 NOT prefixes, far past the 512-level bound, so the depth check must fire long before
  // the chain ends.
  for (int i = 0; i < 100000; ++i) nots += "NOT ";
  nots += "a = 1";
  EXPECT_EQ(conds_of(nots),
            "error: invalid value: query nesting too deep (> 512 levels of nested conditions or "
            "expressions)");
  // 600 matched parentheses: balanced input, yet still deeper than 512 levels.
  std::string deep = std::string(600, '(') + "a = 1" + std::string(600, ')');
  EXPECT_EQ(conds_of(deep),
            "error: invalid value: query nesting too deep (> 512 levels of nested conditions or "
            "expressions)");
  // 256 levels, the most a read query may nest, parse.
  std::string ok = std::string(256, '(') + "NOT a = 1" + std::string(256, ')');
  // The 256 parentheses around a single condition unwrap completely, leaving only the Not.
  EXPECT_EQ(conds_of(ok), "[Not(Compare(\"a\" Eq 1.0))]");
}

// ---- lowering to steps ------------------------------------------------------

std::string steps_text(const StepList& s) { return steps_to_json(s); }

// Checks how append_where_steps lowers parsed trees. Top-level AND entries are appended in written
// order. An OR becomes where_or with one step list per group, and a parenthesised AND list becomes
// a where_or holding one group. Computed fields get a step that reads the matching item, while a
// plain member whose name merely looks like such a field does not.
TEST(SqlCondCompile, Steps) {
  const struct {
    const char* sql;
    std::vector<Json> params;
    StepList want;
  } cases[] = {
      {"age = 30", {}, {Step::where_eq("age", Json(30.0))}},
      {"name != 'x'", {}, {Step::where_neq("name", Json("x"))}},
      {"age > 30", {}, {Step::where_gt("age", 30)}},
      {"age < 1.5", {}, {Step::where_lt("age", 1.5)}},
      {"age >= $1", {Json(18)}, {Step::where_gte("age", 18)}},
      {"age <= $1", {Json(-4)}, {Step::where_lte("age", -4)}},
      {"a = 1 OR (b = 2 AND c = 3)",
       {},
       {Step::where_or({{Step::where_eq("a", Json(1.0))},
                        {Step::where_or({{Step::where_eq("b", Json(2.0)),
                                          Step::where_eq("c", Json(3.0))}})}})}},
      {"NOT x IN (1, 2)", {}, {Step::where_not(Step::where_in("x", {Json(1.0), Json(2.0)}))}},
      {"x BETWEEN 1 AND 2 AND n ILIKE 'a%' AND t LIKE 'b'",
       {},
       {Step::where_between("x", 1, 2), Step::like("n", "a%", true), Step::like("t", "b", false)}},
      {"ST_DWITHIN(loc, POINT(13.4 52.5), 10) AND ST_CONTAINS(a, POINT(1 2))",
       {},
       {Step::st_dwithin(52.5, 13.4, 10), Step::st_contains_point(2, 1)}},
      {"ST_WITHIN(g, POLYGON((1 2, 3 4))) AND ST_CONTAINS(g, POLYGON((5 6))) AND "
       "ST_INTERSECTS(g, POLYGON((7 8)))",
       {},
       {Step::st_within({{2, 1}, {4, 3}}), Step::st_contains({{6, 5}}),
        Step::st_intersects({{8, 7}})}},
      {"ST_DISTANCE(loc, POINT(1 2), 3) AND ST_LENGTH(r, 4) AND ST_AREA(z, 5)",
       {},
       {Step::st_distance("loc", 2, 1, 3), Step::st_length("r", 4), Step::st_area("z", 5)}},
      {"BM25(body, 'q') > 0.5 AND VECTOR_NEAR(emb, [1, 2], 3) AND SEARCH('s')",
       {},
       {Step::bm25_filter("body", "q", 0.5), Step::vector_near("emb", {1, 2}, 3),
        Step::search_filter("s")}},
      {"x IS NOT NULL AND tags @> ['a']",
       {},
       {Step::where_is_null("x", true), Step::array_contains("tags", {Json("a")})}},
      {"YEAR(created) >= 2020",
       {},
       {reading(Step::where_gte("__FUNC__YEAR__created", 2020), year_of("created"))}},
      // A member whose name spells a computed item's text is that member.
      {"__FUNC__YEAR__created >= 2020 AND __JP_OBJ__a__b = 1 AND __AGG__COUNT__x IS NULL",
       {},
       {Step::where_gte("__FUNC__YEAR__created", 2020), Step::where_eq("__JP_OBJ__a__b", Json(1.0)),
        Step::where_is_null("__AGG__COUNT__x", false)}},
      {"a->b = 1 AND a->>b IS NULL AND COUNT(x) > 1",
       {},
       {reading(Step::where_eq("__JP_OBJ__a__b", Json(1.0)), computed(Item::Kind::Path, {"a", "b"})),
        reading(Step::where_is_null("__JP_TEXT__a__b", false), [] {
          // An a->>b path: the same keys as a->b, but with as_text set. That flag alone separates
          // the __JP_TEXT__ item from the __JP_OBJ__ one.
          Item p = computed(Item::Kind::Path, {"a", "b"});
          p.as_text = true;
          return p;
        }()),
        reading(Step::where_gt("__AGG__COUNT__x", 1), [] {
          // COUNT(x) keeps the member in keys and the function in agg. This row checks that the
          // aggregate kind is carried onto the item.
          Item a = computed(Item::Kind::Aggregate, {"x"});
          a.agg = AggKind::Count;
          return a;
        }())}},
      // Path keys, the member a path starts from and DATE_TRUNC's unit may
      // hold "__" or end in "_": the step reads the item as written, though
      // its field prints like another item's.
      {"meta->'a__b' = 1 AND a__b->>'k' = 1 AND meta_->'k' = 1",
       {},
       {reading(Step::where_eq("__JP_OBJ__meta__a__b", Json(1.0)),
                computed(Item::Kind::Path, {"meta", "a__b"})),
        reading(Step::where_eq("__JP_TEXT__a__b__k", Json(1.0)), [] {
          // The path starts from the member a__b, a name holding "__", which the step keeps as a
          // single key and does not split.
          Item p = computed(Item::Kind::Path, {"a__b", "k"});
          p.as_text = true;
          return p;
        }()),
        reading(Step::where_eq("__JP_OBJ__meta___k", Json(1.0)),
                computed(Item::Kind::Path, {"meta_", "k"}))}},
      {"DATE_TRUNC('da__y', c) = 1 AND DATE_TRUNC('day_', c) = 1",
       {},
       {reading(Step::where_eq("__FUNC__DATE_TRUNC__da__y__c", Json(1.0)),
                date_trunc_of("da__y", "c")),
        reading(Step::where_eq("__FUNC__DATE_TRUNC__day___c", Json(1.0)),
                date_trunc_of("day_", "c"))}},
      // Whole numbers that no double holds keep their integer, as literals
      // and as parameters; those a double holds stay doubles.
      {"n = 9007199254740993 AND n != -9223372036854775807 AND n IN (18446744073709551615, 1)",
       {},
       {Step::where_eq("n", Json(9007199254740993ULL)),
        Step::where_neq("n", Json(-9223372036854775807LL)),
        Step::where_in("n", {Json(18446744073709551615ULL), Json(1.0)})}},
      {"n > 9007199254740993 AND n <= $1 AND n < 9007199254740992 AND n >= 18446744073709551616",
       {Json(9007199254740995ULL)},
       {Step::where_gt("n", Json(9007199254740993ULL)),
        Step::where_lte("n", Json(9007199254740995ULL)), Step::where_lt("n", 0x1p53),
        Step::where_gte("n", 0x1p64)}},
      {"n BETWEEN 9007199254740993 AND $1 AND m BETWEEN $2 AND 2",
       {Json(9223372036854775807LL), Json(4)},
       {Step::where_between("n", Json(9007199254740993ULL), Json(9223372036854775807LL)),
        Step::where_between("m", 4.0, 2.0)}},
  };
  // Each row is parsed and lowered on its own. On a mismatch, both step lists are printed as JSON
  // so the differing step can be found.
  for (const auto& c : cases) {
    Parser p = make(c.sql, c.params);
    SqlResult<Cond> conds = parse_conditions(p);
    // The streamed message is evaluated only when the assertion fails, so error() is read only for
    // a failed parse.
    ASSERT_TRUE(conds.ok()) << c.sql << ": " << conds.error().message();
    StepList steps;
    // The condition tree is moved in, since nothing reads it after lowering.
    ASSERT_TRUE(append_where_steps(std::move(conds).value(), steps).ok()) << c.sql;
    EXPECT_EQ(steps, c.want) << c.sql << "\n got  " << steps_text(steps) << "\n want "
                             << steps_text(c.want);
  }
  StepList none;
  // A default Cond is an empty condition. Lowering it succeeds and appends no step at all.
  ASSERT_TRUE(append_where_steps(Cond(), none).ok());
  EXPECT_TRUE(none.empty());
}

// Trees the parser does not build lower by the same rules: an And inside
// another condition is the Or of its one group (as a parenthesised AND list
// is), an Or of single conditions gives one-step groups.
TEST(SqlCondCompile, TreesBuiltByHand) {
  // a and b are copied into each hand-built tree, so the rows share no state.
  const Cond a = Cond::compare("a", CmpOp::Eq, Json(1));
  const Cond b = Cond::compare("b", CmpOp::Lt, Json(2));
  const struct {
    const char* name;
    Cond cond;
    StepList want;
  } cases[] = {
      {"nested and", Cond::all_of({a, Cond::all_of({a, b})}),
       {Step::where_eq("a", Json(1)),
        Step::where_or({{Step::where_eq("a", Json(1)), Step::where_lt("b", 2)}})}},
      {"or of leaves", Cond::any_of({a, b}),
       {Step::where_or({{Step::where_eq("a", Json(1))}, {Step::where_lt("b", 2)}})}},
      {"not of and", Cond::not_(Cond::all_of({b})),
       {Step::where_not(Step::where_or({{Step::where_lt("b", 2)}}))}},
      {"empty or", Cond::any_of({}), {Step::where_or({})}},
  };
  // These trees skip the parser and go straight to lowering, checking the rules on shapes the
  // parser never builds, such as an And nested directly in an And, or an Or with no groups.
  for (const auto& c : cases) {
    StepList steps;
    ASSERT_TRUE(append_where_steps(c.cond, steps).ok()) << c.name;
    EXPECT_EQ(steps, c.want) << c.name << "\n got  " << steps_text(steps) << "\n want "
                             << steps_text(c.want);
  }
}

// Lowering repeats the check that order comparisons need a number, so trees built outside the
// parser are refused the same way. Each row checks the message and that the step list is left
// untouched.
TEST(SqlCondCompile, OrderComparisonWithNonNumberIsAnError) {
  // Conditions built outside the parser meet the same check.
  const struct {
    Cond cond;
    const char* want;
  } cases[] = {
      {Cond::compare("name", CmpOp::Gt, Json("m")),
       "invalid value: field \"name\": comparison > needs a number, got \"m\""},
      {Cond::not_(Cond::compare("flag", CmpOp::Lt, Json(true))),
       "invalid value: field \"flag\": comparison < needs a number, got true"},
      {Cond::any_of({Cond::all_of({Cond::compare("a", CmpOp::Eq, Json(1)),
                                   Cond::compare("o", CmpOp::Gte, Json::object())})}),
       "invalid value: field \"o\": comparison >= needs a number, got {}"},
      // The first refusal in written order.
      {Cond::all_of({Cond::compare("a", CmpOp::Eq, Json(1)),
                     Cond::compare("p", CmpOp::Lte, Json("x")),
                     Cond::compare("q", CmpOp::Gt, Json("y"))}),
       "invalid value: field \"p\": comparison <= needs a number, got \"x\""},
      // ILIKE is a LIKE condition of its own kind, never a comparison.
      {Cond::compare("name", CmpOp::ILike, Json("a%")),
       "invalid value: field \"name\": ILIKE is a LIKE condition, not a comparison"},
      {Cond::of(CondKind::Not), "invalid value: NOT needs exactly one condition"},
  };
  // The list starts with one step, so the final check shows a failed append leaves existing steps
  // in place and adds none. An empty list could not tell this apart from clearing.
  for (const auto& c : cases) {
    StepList steps{Step::all()};
    SqlStatus s = append_where_steps(c.cond, steps);
    ASSERT_FALSE(s.ok()) << c.want;
    EXPECT_EQ(s.error().message(), c.want);
    // Even the row whose refusal comes third in its AND list adds nothing. The steps for the
    // conditions before it, such as a = 1, must not remain.
    EXPECT_EQ(steps, StepList{Step::all()}) << c.want;  // nothing appended
  }
  // Equality and inequality carry any JSON value.
  StepList eq;
  // Neq with an object that holds an array is accepted and carried unchanged into the step. Only
  // the order comparisons demand a number.
  ASSERT_TRUE(append_where_steps(Cond::compare("o", CmpOp::Neq, J("{\"a\":[1]}")), eq).ok());
  EXPECT_EQ(eq, StepList{Step::where_neq("o", J("{\"a\":[1]}"))});
}

// ---- score expressions -----------------------------------------------------------

std::string score_of(std::string_view sql, std::vector<Json> params = {},
                     std::string* rest = nullptr) {
  // Parses one score expression. On success, rest, if given, receives the debug text of the next
  // unread token. A refusal returns "error: " plus the message and leaves rest untouched.
  Parser p = make(sql, std::move(params));
  SqlResult<ScoreExpr> r = parse_score_expr(p);
  if (!r.ok()) return "error: " + r.error().message();
  if (rest != nullptr) *rest = tok_debug(p.peek());
  return score_debug(*r);
}

// The expected trees show that * and / bind tighter than + and -, and that chains group from the
// left ((a - b) - c). "-3" lexes as one negative literal, while "- 3" is a Neg. A qualified member
// such as d.body keeps only the name after the dot. A quoted string names a BM25 field but is not
// itself a score.
TEST(SqlScore, Trees) {
  const Case cases[] = {
      {"2 + 3 * 4", {}, "Add(Lit(2.0), Mul(Lit(3.0), Lit(4.0)))"},
      {"(2 + 3) * 4", {}, "Mul(Add(Lit(2.0), Lit(3.0)), Lit(4.0))"},
      {"a - b - c", {}, "Sub(Sub(Field(\"a\"), Field(\"b\")), Field(\"c\"))"},
      {"a / b / c", {}, "Div(Div(Field(\"a\"), Field(\"b\")), Field(\"c\"))"},
      {"- - x", {}, "Neg(Neg(Field(\"x\")))"},
      {"-3", {}, "Lit(-3.0)"},
      {"- 3", {}, "Neg(Lit(3.0))"},
      {"score - 1", {}, "Sub(Field(\"score\"), Lit(1.0))"},
      {"$1 * x", {Json(2.5)}, "Mul(Lit(2.5), Field(\"x\"))"},
      {"bm25(body, 'graph')", {}, "Bm25(\"body\", \"graph\")"},
      {"BM25(d.body, $1)", {Json("q")}, "Bm25(\"body\", \"q\")"},
      {"BM25('count', 'q')", {}, "Bm25(\"count\", \"q\")"},
      {"BM25_NORM(body, 'graph')", {}, "Bm25Norm(\"body\", \"graph\", 1.0)"},
      {"BM25_NORM(body, 'graph', 2)", {}, "Bm25Norm(\"body\", \"graph\", 2.0)"},
      {"SEARCH_SCORE('q') + 1", {}, "Add(SearchScore(\"q\"), Lit(1.0))"},
      {"VECTOR_COSINE(emb, [1, 0, 0])", {}, "VectorCosine(\"emb\", [1.0, 0.0, 0.0])"},
      {"vector_l2(emb, $1)", {J("[0.5]")}, "VectorL2(\"emb\", [0.5])"},
      {"VECTOR_DOT(e, [1]) * VECTOR_L1(e, [2])", {},
       "Mul(VectorDot(\"e\", [1.0]), VectorL1(\"e\", [2.0]))"},
      {"ST_DISTANCE_KM(loc, POINT(13.4 52.5))", {}, "StDistance(\"loc\", 52.5, 13.4)"},
      {"rank", {}, "Field(\"rank\")"},
      {"meta->>'rank'", {}, "Field(\"__JP_TEXT__meta__rank\")"},
      {"BM25(body, 'q') * 2 + 1", {},
       "Add(Mul(Bm25(\"body\", \"q\"), Lit(2.0)), Lit(1.0))"},
      // Errors.
      {"count", {},
       "error: expected score expression (number, field, BM25, SEARCH_SCORE, VECTOR_COSINE, "
       "VECTOR_L2, VECTOR_DOT, VECTOR_L1, ST_DISTANCE_KM, or parentheses), got `Kw(Count)`"},
      {"'x'", {},
       "error: expected score expression (number, field, BM25, SEARCH_SCORE, VECTOR_COSINE, "
       "VECTOR_L2, VECTOR_DOT, VECTOR_L1, ST_DISTANCE_KM, or parentheses), got `Str(\"x\")`"},
      {"1 +", {},
       "error: expected score expression (number, field, BM25, SEARCH_SCORE, VECTOR_COSINE, "
       "VECTOR_L2, VECTOR_DOT, VECTOR_L1, ST_DISTANCE_KM, or parentheses), got `Eof`"},
      {"$1", {Json("s")}, "error: parameter $1: expected number"},
      {"$1", {}, "error: parameter $1 out of range (only 0 parameter(s) provided)"},
      {"BM25(body)", {}, "error: expected ,, got `RParen`"},
      {"VECTOR_COSINE(emb, $1)", {Json(1)}, "error: parameter $1: expected array of numbers"},
      {"2 * (3", {}, "error: unexpected end of input, expected )"},
      {"__order_key__y", {},
       "error: invalid value: identifier \"__order_key__y\" starts with the reserved prefix "
       "\"__order_key__\""},
      {"meta->'a__b'", {}, "Field(\"__JP_OBJ__meta__a__b\")"},
  };
  // Every row is compared as one string, so trees and refusals share the same check.
  for (const Case& c : cases) EXPECT_EQ(score_of(c.sql, c.params), c.want) << c.sql;
}

TEST(SqlScore, StopsBeforeForeignToken) {
  std::string rest;
  // The lexer reads "-1" as a negative number. "score-1" is therefore the field followed by an
  // unread Num(-1.0), not a subtraction.
  EXPECT_EQ(score_of("score-1", {}, &rest), "Field(\"score\")");
  EXPECT_EQ(rest, "Num(-1.0)");
  // DESC and AS end the expression unread, so the caller can take the sort direction or alias.
  EXPECT_EQ(score_of("a * b DESC", {}, &rest), "Mul(Field(\"a\"), Field(\"b\"))");
  EXPECT_EQ(rest, "Kw(Desc)");
  EXPECT_EQ(score_of("x AS s", {}, &rest), "Field(\"x\")");
  EXPECT_EQ(rest, "Kw(As)");
}

// Score expressions share the 512-level bound with conditions, checked here with unary minus and
// with parentheses.
TEST(SqlScore, NestingIsBounded) {
  std::string negs;
  for (int i = 0; i < 100000; ++i) negs += "- ";
  negs += "x";
  EXPECT_EQ(score_of(negs),
            "error: invalid value: query nesting too deep (> 512 levels of nested conditions or "
            "expressions)");
  // The 100,000 parentheses are never closed. Only the first 47 characters of the refusal are
  // compared, so the check does not depend on the rest of the message.
  std::string parens = std::string(100000, '(') + "1";
  EXPECT_EQ(score_of(parens).substr(0, 47), "error: invalid value: query nesting too deep (>");
  // 256 matched levels parse, and the parentheses leave no trace in the tree.
  std::string ok = std::string(256, '(') + "1" + std::string(256, ')');
  EXPECT_EQ(score_of(ok), "Lit(1.0)");
}

}  // namespace
