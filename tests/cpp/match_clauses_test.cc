// The value clauses of graph queries (RETURN items with their aggregate
// arithmetic, MATCH ORDER BY, WITH outputs) and MATCH ... INSERT compiled to
// its mutation. Each table gives the text and parameters in and the record out
// through its compact debug form, followed by the token the parser stopped at
// when it is not the end; the error tables give the exact message.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "plan/step_json.h"
#include "sql/compiled_mutation.h"
#include "sql/match_clauses.h"
#include "sql/mutation_parse.h"
#include "sql/token.h"
#include "util/json.h"
#include "util/seahash.h"

using namespace tolvane;
using namespace tolvane::sql;

namespace {

// One row of a table: the query text, the values bound to $1, $2, … in order, and the exact string
// the runner must produce for it, either a debug form or "error: " plus the message.
struct Case {
  const char* text;
  std::vector<Json> params;
  std::string expected;
};

// Joins the debug_string of each item with "; ", putting a separator only between items. For items
// printing A and B the result is "A; B"; an empty list gives "".
template <typename T>
std::string join_items(const std::vector<T>& items) {
  std::string out;
  for (const T& item : items) {
    if (!out.empty()) out += "; ";
    out += debug_string(item);
  }
  return out;
}

// Runs one clause parser over text: its debug form, " | " and the token it
// stopped at unless that is the end, or "error: " and the message.
using ClauseFn = std::function<SqlResult<std::string>(Parser&)>;

// A failure in Parser::from_sql is marked "lex error: " so it cannot be mistaken for a clause
// parser's "error: ". A successful parse is followed by a look at the next token without consuming
// it. For example, "a.name FROM MATCH (a)" gives `Field(a.name) AS "a.name" | Kw(From)`, which
// records where the clause stopped.
std::string run_clause(const ClauseFn& fn, const Case& c) {
  SqlResult<Parser> p = Parser::from_sql(c.text, c.params);
  if (!p.ok()) return "lex error: " + p.error().message();
  SqlResult<std::string> r = fn(*p);
  if (!r.ok()) return "error: " + r.error().message();
  // The clause used up the whole text, so nothing is appended.
  if (p->at(TokKind::Eof)) return *r;
  return *r + " | " + tok_debug(p->peek());
}

// EXPECT_EQ rather than ASSERT keeps every row of a table running after one fails, and streaming
// c.text names the failing row.
void check(const ClauseFn& fn, const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(run_clause(fn, c), c.expected) << c.text;
}

// Adapter so that check can drive parse_agg_return_list; SQL_ASSIGN returns the parser's error
// unchanged, so run_clause can print it.
SqlResult<std::string> returns(Parser& p) {
  SQL_ASSIGN(std::vector<MatchReturnItem> items, parse_agg_return_list(p));
  return join_items(items);
}

// Prints with with_output_debug instead of debug_string, so WITH items show their own kinds. A
// plain field shows as Plain(Field(a.city)) AS "city", whereas the RETURN form would be
// Field(a.name) AS "a.name".
SqlResult<std::string> with_outputs(Parser& p) {
  SQL_ASSIGN(std::vector<MatchReturnItem> items, parse_with_output_list(p));
  std::string out;
  for (const MatchReturnItem& item : items) {
    if (!out.empty()) out += "; ";
    out += with_output_debug(item);
  }
  return out;
}

// Exactly one MatchOrder is parsed. With no ORDER BY at the start it prints "none" and leaves the
// token in place.
SqlResult<std::string> order(Parser& p) {
  SQL_ASSIGN(MatchOrder o, parse_match_order(p));
  return debug_string(o);
}

// MATCH ... INSERT through the statement entry: steps (collection hashes
// written "#name"), edge type, metadata and target.
std::string show_match_insert(const CompiledMutation& m) {
  // Any other compiled mutation yields a fixed text, so the comparison fails cleanly instead of
  // calling as<> on the wrong alternative.
  if (!m.is<CompiledMutation::MatchInsertEdges>()) return "not a MATCH ... INSERT";
  const auto& x = m.as<CompiledMutation::MatchInsertEdges>();
  // The steps JSON writes each collection as the decimal seahash of its name.
  std::string steps = steps_to_json(x.steps);
  // Only these two names are mapped; a step for any other collection keeps its number. The loop
  // searches again from the start after each replacement. It ends because the inserted "#name"
  // contains no digits for the next search to find.
  for (const char* name : {"people", "users"}) {
    std::string hash = std::to_string(seahash(name));
    for (size_t at = steps.find(hash); at != std::string::npos; at = steps.find(hash)) {
      steps.replace(at, hash.size(), std::string("#") + name);
    }
  }
  // The metadata text is added inside the brackets only when present. The rows expect an empty map
  // {} to print as bare "-[rated]->". An example result is `[{"Collection":#people}]
  // -[member]->(groups/adults)`.
  return steps + " -[" + x.edge_type + (x.meta ? " " + *x.meta : "") + "]->(" + x.target + ")";
}

// Goes through parse_mutation_inner, the whole-statement entry, so an error from any stage shows
// as "error: " plus its message.
std::string run_statement(const Case& c) {
  SqlResult<CompiledMutation> m = parse_mutation_inner(c.text, c.params);
  if (!m.ok()) return "error: " + m.error().message();
  return show_match_insert(*m);
}

}  // namespace

// Each row shows the item kind and its column name. Unless AS names it, a field takes its written
// path, an aggregate or function its lower-case name, and a literal its text. Both COUNT(b) and
// COUNT(DISTINCT *) fold into CountStar.
TEST(MatchClauses, ReturnItems) {
  check(returns, {
      {"a.name, b, b.*, COUNT(*)", {},
       R"(Field(a.name) AS "a.name"; Field(b.*) AS "b"; Node(b) AS "b"; CountStar AS "count")"},
      // COUNT of a variable counts rows; COUNT(v.f) the rows where v.f holds a value.
      {"COUNT(b), COUNT(b.x), count(*), COUNT(DISTINCT *)", {},
       R"(CountStar AS "count"; Count(b.x) AS "count"; CountStar AS "count"; CountStar AS "count")"},
      {"COUNT(DISTINCT b.x), COUNT(DISTINCT b) AS n", {},
       R"(CountDistinct(b.x) AS "count"; CountDistinct(b.*) AS "n")"},
      {"SUM(r.w), AVG(r.w), MIN(r), MAX(r.w) AS top", {},
       R"(Sum(Field(r.w)) AS "sum"; Avg(Field(r.w)) AS "avg"; Min(Field(r.*)) AS "min"; )"
       R"(Max(Field(r.w)) AS "top")"},
      {"PATH_AVG(r.w), PATH_SUM(r.w), PATH_MIN(r.w), PATH_MAX(r.w), PATH_PRODUCT(r.w)", {},
       R"(PathAvg(r.w) AS "path_avg"; PathSum(r.w) AS "path_sum"; PathMin(r.w) AS "path_min"; )"
       R"(PathMax(r.w) AS "path_max"; PathProduct(r.w) AS "path_product")"},
      {"PATH_FIRST(b.n), PATH_LAST(b.n), AGE_DAYS(a.t), AGE_HOURS(a.t), JSON_ARRAY_LENGTH(a.tags)",
       {},
       R"(PathFirst(b.n) AS "path_first"; PathLast(b.n) AS "path_last"; AgeDays(a.t) AS "age_days"; )"
       R"(AgeHours(a.t) AS "age_hours"; JsonArrayLength(a.tags) AS "json_array_length")"},
      {"path_sum(r.weight) AS total, Now()", {},
       R"(PathSum(r.weight) AS "total"; Now AS "now")"},
      // Keywords serve as names where a name is read.
      {"b.count, SUM(count.order) AS s", {},
       R"(Field(b.count) AS "b.count"; Sum(Field(count.order)) AS "s")"},
      {"CASE WHEN a.age >= 18 THEN 'adult' ELSE 'minor' END AS grp", {},
       R"(Case({"branches":[[{"var":"a","field":"age","op":"Gte","val":18.0},"adult"]],)"
       R"("else_val":"minor"}) AS "grp")"},
      // Without ELSE the else value is null; ELSE may come first and repeat.
      {"CASE WHEN b.x = 1 THEN 'one' END", {},
       R"(Case({"branches":[[{"var":"b","field":"x","op":"Eq","val":1.0},"one"]],)"
       R"("else_val":null}) AS "case")"},
      // Integer results stay integers.
      {"CASE ELSE 0 WHEN b.x != $1 THEN 1 ELSE 2.0 END", {Json("z")},
       R"(Case({"branches":[[{"var":"b","field":"x","op":"Neq","val":"z"},1]],)"
       R"("else_val":2.0}) AS "case")"},
      // Literals: the value as written (an integer literal an integer), the
      // column its text unless AS names it.
      {"'a', 7, 2.5 AS h, $1, TRUE, NULL, -3", {Json("p")},
       R"(Literal("a") AS "'a'"; Literal(7) AS "7"; Literal(2.5) AS "h"; Literal("p") AS "$1"; )"
       R"(Literal(true) AS "true"; Literal(null) AS "null"; Literal(-3) AS "-3")"},
      // The clause ends at the first token that continues no item.
      {"a.name FROM MATCH (a)", {}, R"(Field(a.name) AS "a.name" | Kw(From))"},
  });
}

// Inside a RETURN aggregate, operators bind strictly left to right with no precedence. "1 + r.w *
// 2" becomes Mul(Add(1, r.w), 2), and only parentheses regroup it. Parameters become Num doubles
// whether bound as signed or unsigned integers (3 and 4 print as 3.0 and 4.0).
TEST(MatchClauses, AggregateArithmeticIsLeftToRight) {
  check(returns, {
      {"SUM(r.w * 2 + 1)", {}, R"(Sum(Add(Mul(Field(r.w), Num(2.0)), Num(1.0))) AS "sum")"},
      {"SUM(1 + r.w * 2)", {}, R"(Sum(Mul(Add(Num(1.0), Field(r.w)), Num(2.0))) AS "sum")"},
      {"SUM(1 + (r.w * 2))", {}, R"(Sum(Add(Num(1.0), Mul(Field(r.w), Num(2.0)))) AS "sum")"},
      {"AVG(r.w - 1 / a.n)", {}, R"(Avg(Div(Sub(Field(r.w), Num(1.0)), Field(a.n))) AS "avg")"},
      {"MAX(a.x * $1)", {Json(2.5)}, R"(Max(Mul(Field(a.x), Num(2.5))) AS "max")"},
      {"MIN($1 + $2)", {Json(int64_t{3}), Json(uint64_t{4})},
       R"(Min(Add(Num(3.0), Num(4.0))) AS "min")"},
  });
}

// A plain field's default name drops the variable, so a.city is named "city". COUNT() and COUNT(*)
// both print Count, and an aggregate or arithmetic output must carry AS, as the Errors test shows.
TEST(MatchClauses, WithOutputs) {
  check(with_outputs, {
      {"a.city, COUNT(*) AS n", {}, R"(Plain(Field(a.city)) AS "city"; Count AS "n")"},
      {"total", {}, R"(Plain(Name(total)) AS "total")"},
      {"COUNT() AS c, SUM(a.x * 2) AS s, AVG(n) AS m, MIN(a.x) AS lo, MAX(a.x) AS hi", {},
       R"(Count AS "c"; Sum(Mul(Field(a.x), Num(2.0))) AS "s"; Avg(Name(n)) AS "m"; )"
       R"(Min(Field(a.x)) AS "lo"; Max(Field(a.x)) AS "hi")"},
      // The usual precedence, unlike the RETURN arithmetic.
      {"n * 2 + 1 AS m", {}, R"(Plain(Add(Mul(Name(n), Num(2.0)), Num(1.0))) AS "m")"},
      {"1 + n * 2 AS m", {}, R"(Plain(Add(Num(1.0), Mul(Name(n), Num(2.0)))) AS "m")"},
      {"(1 + n) * 2 AS m", {}, R"(Plain(Mul(Add(Num(1.0), Name(n)), Num(2.0))) AS "m")"},
      {"a - b - c AS m, a / b / c AS d", {},
       R"(Plain(Sub(Sub(Name(a), Name(b)), Name(c))) AS "m"; )"
       R"(Plain(Div(Div(Name(a), Name(b)), Name(c))) AS "d")"},
      {"$1 * n AS m", {Json(3.0)}, R"(Plain(Mul(Num(3.0), Name(n))) AS "m")"},
      {"b.name AS n MATCH (c:users)", {}, R"(Plain(Field(b.name)) AS "n" | Kw(Match))"},
      // Parentheses around a bare name leave it bare.
      {"(n) MATCH", {}, R"(Plain(Name(n)) AS "n" | Kw(Match))"},
  });
}

// Without DESC a key is ASC. A score ordering quotes field names and ends with "of" and the
// variable it scores, omitting that when the field has no variable. POINT(10.5 59.5) prints as
// 59.5, 10.5, and BM25_NORM shows a third argument 1.0 that the text does not write.
TEST(MatchClauses, OrderBy) {
  check(order, {
      {"", {}, "none"},
      {"LIMIT 3", {}, "none | Kw(Limit)"},
      {"ORDER BY b.score DESC", {}, R"(key "b.score" DESC)"},
      {"ORDER BY count", {}, R"(key "count" ASC)"},
      // One key only: a comma is left to the caller.
      {"ORDER BY name ASC, x", {}, R"(key "name" ASC | Comma)"},
      {"ORDER BY BM25(b.bio, 'x') DESC LIMIT 2", {},
       R"(score Bm25("bio", "x") DESC of b | Kw(Limit))"},
      {"ORDER BY bm25(bio, 'x')", {}, R"(score Bm25("bio", "x") ASC)"},
      {"ORDER BY ST_DISTANCE_KM(v.loc, POINT(10.5 59.5))", {},
       R"(score StDistance("loc", 59.5, 10.5) ASC of v)"},
      // Several functions over one variable.
      {"ORDER BY BM25(b.bio, 'x') * 2 + VECTOR_COSINE(b.emb, [1, 0]) DESC", {},
       R"(score Add(Mul(Bm25("bio", "x"), Lit(2.0)), VectorCosine("emb", [1.0, 0.0])) DESC of b)"},
      {"ORDER BY SEARCH_SCORE('q') + BM25_NORM(d.body, 'q')", {},
       R"(score Add(SearchScore("q"), Bm25Norm("body", "q", 1.0)) ASC of d)"},
  });
}

TEST(MatchClauses, ScoreOrderingChecks) {
  // __anon_hop1 stands for the unnamed last node of the pattern, so the node list has the shape
  // the bindings would have for it.
  std::vector<std::string> nodes = {"a", "b", "__anon_hop1"};  // a pattern (a)-[e]->(b)-[]->()
  // e is listed apart from the nodes so that a score naming it can be refused as an edge.
  std::vector<std::string> edges = {"e"};
  struct ScoreCase {
    const char* text;
    // Marks bindings from a query with WITH stages, under which any score function is refused
    // while a plain key stays allowed.
    bool with_stages;
    // "ok" when check_score_order succeeds, otherwise its exact message.
    std::string expected;  // "ok" or the message
  };
  // The same BM25(bio, 'x') passes without stages and fails with them. An unbound name such as z
  // fails only here, in the binding check, not while parsing.
  std::vector<ScoreCase> cases = {
      {"ORDER BY BM25(b.bio, 'x')", false, "ok"},
      {"ORDER BY BM25(bio, 'x')", false, "ok"},
      {"ORDER BY b.name", true, "ok"},
      {"", true, "ok"},
      {"ORDER BY BM25(e.bio, 'x')", false,
       "invalid value: ORDER BY score names edge variable 'e'; a score ordering scores a node "
       "variable"},
      {"ORDER BY VECTOR_L2(z.emb, [1])", false,
       "invalid value: ORDER BY score names variable 'z', which the MATCH pattern does not bind"},
      {"ORDER BY BM25(bio, 'x')", true,
       "invalid value: ORDER BY a score function is not allowed with WITH stages: their rows "
       "keep no node to score"},
  };
  // Every text must parse (ASSERT), so each expected message comes from check_score_order alone.
  // Fresh bindings are built for each case from the same two lists.
  for (const ScoreCase& c : cases) {
    SqlResult<Parser> p = Parser::from_sql(c.text, {});
    ASSERT_TRUE(p.ok());
    SqlResult<MatchOrder> o = parse_match_order(*p);
    ASSERT_TRUE(o.ok()) << c.text;
    // The flag sits third in MatchBindings, after the node and edge names.
    SqlStatus st = check_score_order(*o, MatchBindings{nodes, edges, c.with_stages});
    EXPECT_EQ(st.ok() ? "ok" : st.error().message(), c.expected) << c.text;
  }
}

// Messages are compared in full. A token the parser refuses is appended as its tok_debug form
// between backticks.
TEST(MatchClauses, Errors) {
  // The message for a token that can start no RETURN item, including the empty text and a trailing
  // comma after the last item.
  const std::string kReturn =
      "expected field expression or aggregate function (SUM, AVG, MIN, MAX, COUNT, PATH_*, "
      "CASE, NOW, AGE_DAYS, AGE_HOURS, JSON_ARRAY_LENGTH), got ";
  // The message for a WITH aggregate or arithmetic output with no AS, as happens with "COUNT(*)"
  // or "a.x + 1 MATCH".
  const std::string kAlias = "expected AS alias (required for aggregate/complex expressions), got ";
  // In "SUM(r.w-1)" the lexer reads -1 as one number token, so the argument ends at r.w and ")" is
  // expected before Num(-1.0). Names beginning __anon_hop are refused wherever a variable is read.
  check(returns, {
      {"FROM MATCH", {}, "error: " + kReturn + "`Kw(From)`"},
      {"", {}, "error: " + kReturn + "`Eof`"},
      {"*", {}, "error: " + kReturn + "`Star`"},
      {"'a' AS", {}, "error: unexpected end of input, expected identifier"},
      {"a.x, ", {}, "error: " + kReturn + "`Eof`"},
      {"PATH_MEDIAN(r.w)", {}, "error: expected known PATH_* or time function, got `PATH_MEDIAN`"},
      {"PATH_SUM(r)", {}, "error: expected ., got `RParen`"},
      {"now", {}, "error: unexpected end of input, expected ("},
      {"SUM(r.w-1)", {}, "error: expected ), got `Num(-1.0)`"},
      {"SUM()", {}, "error: expected number, var.field, or (expr), got `RParen`"},
      {"SUM(r.w +)", {}, "error: expected number, var.field, or (expr), got `RParen`"},
      {"SUM('x')", {}, "error: expected number, var.field, or (expr), got `Str(\"x\")`"},
      {"SUM($3)", {Json(1.0)}, "error: parameter $3 out of range (only 1 parameter(s) provided)"},
      {"SUM($1)", {Json("x")}, "error: parameter $1: expected number"},
      {"COUNT(DISTINCT b.x", {}, "error: unexpected end of input, expected )"},
      {"CASE WHEN a.age > 1 THEN 1", {}, "error: unexpected end of input, expected END"},
      {"CASE WHEN a.age > 1 1 END", {}, "error: expected THEN, got `Num(1.0)`"},
      {"CASE WHEN age > 1 THEN 1 END", {}, "error: expected ., got `Gt`"},
      {"a.x AS", {}, "error: unexpected end of input, expected identifier"},
      // The unnamed hop destinations' names are not for users.
      {"__anon_hop0.name", {},
       "error: invalid value: identifier \"__anon_hop0\" starts with the reserved prefix "
       "\"__anon_hop\""},
      {"SUM(__anon_hop1.w)", {},
       "error: invalid value: identifier \"__anon_hop1\" starts with the reserved prefix "
       "\"__anon_hop\""},
  });
  // WITH arithmetic uses its own operand message, different from the RETURN aggregate's "number,
  // var.field, or (expr)". COUNT accepts only () or (*), so a variable inside it is refused.
  check(with_outputs, {
      {"COUNT(*)", {}, "error: " + kAlias + "`Eof`"},
      {"a.x + 1 MATCH", {}, "error: " + kAlias + "`Kw(Match)`"},
      {"SUM(a.x)", {}, "error: " + kAlias + "`Eof`"},
      {"__anon_hop0.x AS y", {},
       "error: invalid value: identifier \"__anon_hop0\" starts with the reserved prefix "
       "\"__anon_hop\""},
      {"a.x + , b", {},
       "error: expected number, identifier, or ( in WITH expression, got `Comma`"},
      {"SUM a.x AS s", {}, "error: expected (, got `Ident(\"a\")`"},
      {"COUNT(a) AS n", {}, "error: expected ), got `Ident(\"a\")`"},
      {"n * $2 AS m", {Json(1.0)},
       "error: parameter $2 out of range (only 1 parameter(s) provided)"},
      {"n * $1 AS m", {Json(true)}, "error: parameter $1: expected number"},
  });
  // Two different variables in one score ordering are refused by the parser itself, before any
  // bindings exist. An unbound variable is refused only later, by check_score_order.
  check(order, {
      {"ORDER b.x", {}, "error: expected BY, got `Ident(\"b\")`"},
      {"ORDER", {}, "error: unexpected end of input, expected BY"},
      {"ORDER BY", {}, "error: unexpected end of input, expected identifier"},
      {"ORDER BY BM25(a.bio, 'x') + BM25(b.bio, 'y')", {},
       "error: invalid value: ORDER BY score names two variables, 'a' and 'b'; a score "
       "ordering scores one node"},
      {"ORDER BY BM25(b.bio)", {}, "error: expected ,, got `RParen`"},
      {"ORDER BY BM25(__anon_hop0.bio, 'x')", {},
       "error: invalid value: identifier \"__anon_hop0\" starts with the reserved prefix "
       "\"__anon_hop\""},
      {"ORDER BY __anon_hop0.x", {},
       "error: invalid value: identifier \"__anon_hop0\" starts with the reserved prefix "
       "\"__anon_hop\""},
  });
}

// The seed step comes from the label, then one step for each source map entry, then the WHERE
// comparisons in written order. Step values print as doubles (30 as 30.0), while metadata keeps an
// integer 4 as 4. A repeated metadata key keeps its last value.
TEST(MatchInsert, CompilesToItsMutation) {
  // A target may be a slug, a string, a $n parameter holding a slug, or a label with a string
  // _key. For example, (:classroom {_key: $1}) with $1 = "D" gives classroom/D.
  for (const Case& c : std::vector<Case>{
           {"MATCH (p:people) WHERE p.age > 30 INSERT (p)-[:member]->(groups/adults)", {},
            R"([{"Collection":#people},{"WhereGt":["age",30.0]}] -[member]->(groups/adults))"},
           // Every operator, in written order after the source's map.
           {"MATCH (p:people {city: 'Oslo', 'tier': 2}) WHERE p.a = 1 AND p.b != 'x' AND "
            "p.c < 3 AND p.d >= 4 AND p.e <= 5.5 INSERT (p)-[:in]->(g/1)",
            {},
            R"([{"Collection":#people},{"WhereEq":["city","Oslo"]},{"WhereEq":["tier",2.0]},)"
            R"({"WhereEq":["a",1.0]},{"WhereNeq":["b","x"]},{"WhereLt":["c",3.0]},)"
            R"({"WhereGte":["d",4.0]},{"WhereLte":["e",5.5]}] -[in]->(g/1))"},
           // Metadata: sorted keys, a later key replacing an earlier one, optional commas.
           {"MATCH (p:people) INSERT (p)-[:rated {score: 5 by: 'x', score: 4,}]->(b/1)", {},
            R"([{"Collection":#people}] -[rated {"by":"x","score":4}]->(b/1))"},
           {"MATCH (p:people) INSERT (p)-[:rated {}]->(b/1)", {},
            R"([{"Collection":#people}] -[rated]->(b/1))"},
           // The colon and the arrow may be left out; the source may repeat its label.
           {"MATCH (p:people) INSERT (p:people)-[member](g/1)", {},
            R"([{"Collection":#people}] -[member]->(g/1))"},
           {"MATCH (p:people) INSERT (p)-[:'has member']->('g/1')", {},
            R"([{"Collection":#people}] -[has member]->(g/1))"},
           {"MATCH (p:people) INSERT (p)-[:enrolled]->(c:classroom {_key: 'C'})", {},
            R"([{"Collection":#people}] -[enrolled]->(classroom/C))"},
           {"MATCH (p:people) INSERT (p)-[:enrolled]->(:classroom {_key: $1})", {Json("D")},
            R"([{"Collection":#people}] -[enrolled]->(classroom/D))"},
           {"MATCH (u:users) WHERE u.n = $2 INSERT (u)-[:x {w: $3}]->($1)",
            {Json("g/7"), Json("a"), Json(1.5)},
            R"([{"Collection":#users},{"WhereEq":["n","a"]}] -[x {"w":1.5}]->(g/7))"},
           // Without a label there is no seed step.
           {"MATCH (p) WHERE p.age < 3 INSERT (p)-[:x]->(g/1)", {},
            R"([{"WhereLt":["age",3.0]}] -[x]->(g/1))"},
       }) {
    // Each row goes through the full statement entry and the step printing of show_match_insert.
    EXPECT_EQ(run_statement(c), c.expected) << c.text;
  }
}

// Besides syntax errors, the compiler refuses a source without a variable, an edge source other
// than the bare MATCH variable, conditions on other names, OR, order comparisons on non-numbers,
// and a second edge after a comma.
TEST(MatchInsert, Errors) {
  // The prefix for a target that has neither a slug nor a label with a string _key.
  const std::string kTarget =
      "error: expected named target like (classroom/C) or (:label {_key: val}), got ";
  // "MATCH (p:people) WHERE p" ends where a "." must follow the variable. A target "()" gets a
  // shorter message than one with a variable, which goes through kTarget.
  for (const Case& c : std::vector<Case>{
           {"MATCH (:people) INSERT (p)-[:x]->(g/1)", {},
            "error: expected named node like (p:people) in MATCH source, got `Some(\"people\")`"},
           {"MATCH () INSERT (p)-[:x]->(g/1)", {},
            "error: expected named node like (p:people) in MATCH source, got `None`"},
           {"MATCH (p:people) INSERT (p)[:x]->(g/1)", {}, "error: expected -, got `LBracket`"},
           {"MATCH (p:people) INSERT (p)", {}, "error: expected -, got `Eof`"},
           {"MATCH (p:people) INSERT (p)-[:enrolled]->(c)", {},
            kTarget + "`variable 'c' without label or slug`"},
           {"MATCH (p:people) INSERT (p)-[:enrolled]->()", {},
            "error: expected named target like (classroom/C), got `unnamed node`"},
           // A labelled target needs a string _key.
           {"MATCH (p:people) INSERT (p)-[:enrolled]->(c:classroom)", {},
            kTarget + "`label 'classroom' without a string _key`"},
           {"MATCH (p:people) INSERT (p)-[:enrolled]->(c:classroom {_key: 5})", {},
            kTarget + "`label 'classroom' without a string _key`"},
           // An order comparison needs a number.
           {"MATCH (p:people) WHERE p.name > 'm' INSERT (p)-[:x]->(g/1)", {},
            "error: invalid value: field \"name\": comparison > needs a number, got \"m\""},
           {"MATCH (p:people) WHERE p.n <= $1 INSERT (p)-[:x]->(g/1)", {Json(true)},
            "error: invalid value: field \"n\": comparison <= needs a number, got true"},
           // The edge source is the MATCH variable, and every condition names it.
           {"MATCH (p:people) INSERT (q)-[:x]->(g/1)", {},
            "error: expected (p) after INSERT, the MATCH variable, got `(q)`"},
           {"MATCH (p:people) INSERT ()-[:x]->(g/1)", {},
            "error: expected (p) after INSERT, the MATCH variable, got `()`"},
           {"MATCH (p:people) INSERT (p {a: 1})-[:x]->(g/1)", {},
            "error: expected (p) after INSERT, the MATCH variable, got `(p {...})`"},
           {"MATCH (p:people) INSERT (p:robots)-[:x]->(g/1)", {},
            "error: expected (p) after INSERT, the MATCH variable, got `(p:robots)`"},
           {"MATCH (p:people) WHERE q.age > 1 INSERT (p)-[:x]->(g/1)", {},
            "error: expected condition on the MATCH variable 'p', got `q.age`"},
           {"MATCH (p:people) WHERE p.a = 1 AND age > 1 INSERT (p)-[:x]->(g/1)", {},
            "error: expected ., got `Gt`"},
           {"MATCH (p:people) WHERE p", {}, "error: unexpected end of input, expected ."},
           {"MATCH (p:people) WHERE p.age 1", {},
            "error: expected comparison operator, got `Num(1.0)`"},
           {"MATCH (p:people) WHERE p.age", {},
            "error: unexpected end of input, expected comparison operator"},
           {"MATCH (p:people) WHERE p.age > 1 OR p.age < 0 INSERT (p)-[:x]->(g/1)", {},
            "error: expected INSERT, got `Kw(Or)`"},
           {"MATCH (p:people) INSERT (p)-[:x {a 1}]->(g/1)", {}, "error: expected :, got `Num(1.0)`"},
           {"MATCH (p:people) INSERT (p)-[:x {a: 1", {},
            "error: unexpected end of input, expected identifier"},
           {"MATCH (p:people) INSERT (p)-[:x]->(g/1), (p)-[:y]->(g/2)", {},
            "error: expected end of statement, got `Comma`"},
       }) {
    // Each row compares the full "error: " text, so a change in wording fails here.
    EXPECT_EQ(run_statement(c), c.expected) << c.text;
  }
}
