// The graph read forms: SELECT ... FROM MATCH (with WITH stages, function
// filters, GROUP BY and UNION), the shortest-path select and the multi-source
// select. Query text in, the parsed record out through its compact debug
// form; and one table of query text to exact error text.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sql/graph_forms.h"
#include "sql/match_parse.h"
#include "sql/select_parse.h"

namespace tolvane::sql {
namespace {

// Replaces each #name# by the hash of name as the debug forms print it.
std::string expand(const std::string& s) {
  // Builds the expected text by copying the input piece by piece. Each pair of '#' marks is
  // swapped for the hash of the name between them, so "Collection(#users#)" compares against
  // "Collection(0x" plus sixteen hex digits plus ")". Each '#' in a want string must have a
  // partner, since the scan takes the marks two at a time.
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // This is the next opening mark at or after i. When none is left the loop ends, and the tail
    // is appended after it.
    size_t a = s.find('#', i);
    if (a == std::string::npos) break;
    size_t b = s.find('#', a + 1);
    // Literal text between the previous closing mark and this opening one goes through unchanged.
    out.append(s, i, a - i);
    // "0x", sixteen digits and the terminating NUL take 19 bytes, so 24 leaves room. The 016 width
    // zero-pads, so every hash prints at the same fixed width.
    char buf[24];
    // The cast matches the unsigned long long that %llx reads, whatever integer type
    // match_name_hash returns.
    std::snprintf(buf, sizeof buf, "0x%016llx",
                  static_cast<unsigned long long>(match_name_hash(s.substr(a + 1, b - a - 1))));
    out += buf;
    // Resumes just past the closing mark, so the next search starts in plain text.
    i = b + 1;
  }
  // Copies what follows the last pair, or the whole string when it holds no '#' at all.
  out.append(s, i, std::string::npos);
  return out;
}

// The debug form of whatever the query parses to, or its error text.
std::string parsed(const std::string& sql, std::vector<Json> params = {}) {
  // One entry point handles every read form. The record's kind then says which member carries the
  // parsed statement.
  auto r = parse_match_or_agg_inner(sql, std::move(params));
  // The "error: " prefix keeps error text apart from any debug form, so a query that should fail
  // but parses, or the reverse, never compares equal. The Errors test prepends the same prefix to
  // its wants.
  if (!r.ok()) return "error: " + r.error().message();
  // Each kind prints from a different member. A single graph select prints from the first arm and
  // a union from all arms in order. The shortest-path and multi-source forms print from their own
  // fields.
  switch (r->kind) {
    // A query with no graph form yields only this marker, since these tests check detection, not
    // the plain select's contents.
    case MatchOrAgg::Kind::PlainSelect: return "plain";
    case MatchOrAgg::Kind::MatchAgg: return debug_string(r->arms.front());
    case MatchOrAgg::Kind::MatchAggUnion: {
      std::string out = "UNION";
      // Arms print in query order, each wrapped in braces after a space, e.g. "UNION {SELECT ...}
      // {SELECT ...}".
      for (const MatchAggStmt& a : r->arms) out += " {" + debug_string(a) + "}";
      return out;
    }
    case MatchOrAgg::Kind::ShortestPath: return debug_string(r->shortest);
    case MatchOrAgg::Kind::MultiFrom: return debug_string(r->multi);
  }
  // Reached only by a kind value outside the enumerators handled above. A distinct string makes
  // such a case fail its comparison.
  return "?";
}

// One table row holds the query, the debug text it must parse to, and the values bound to $1, $2
// and so on, in order.
struct Case {
  std::string sql;
  std::string want;  // with #name# for hashes
  // Left empty, any $n in the query has no value, which the Errors table shows failing with "only
  // 0 parameter(s) provided".
  std::vector<Json> params = {};
};

// EXPECT_EQ rather than ASSERT_EQ lets every row run after one fails, and the streamed query names
// the failing row in the report.
void run_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(parsed(c.sql, c.params), expand(c.want)) << c.sql;
  }
}

// The start of a pattern picks the printed source. (a:users) reads the collection with alias a,
// and (:users) does the same with no alias. (users/u1) or a quoted id reads one document aliased
// by that id, and () reads everything. $1 reads one document named by its string value. Hop depths
// print as min..max: no depth gives 1..1 and *3 gives 3..3.
TEST(MatchParse, PatternsAndStart) {
  // COUNT(*) prints as CountStar with the alias "count". Every row here shares that selection, so
  // only the pattern part differs.
  const std::string C = "SELECT [CountStar AS \"count\"] MATCH ";
  run_table({
      {"SELECT COUNT(*) FROM MATCH (a:users)-[:KNOWS]->(b)",
       C + "Collection(#users#) as a hops [-[:#KNOWS#*1..1]->(b)]"},
      {"SELECT COUNT(*) FROM MATCH (a:users)<-[:FOLLOWS]-(b)",
       C + "Collection(#users#) as a hops [<-[:#FOLLOWS#*1..1]-(b)]"},
      {"SELECT COUNT(*) FROM MATCH (:users)", C + "Collection(#users#)"},
      {"SELECT COUNT(*) FROM MATCH (users/u1)", C + "One(#users/u1#) as users/u1"},
      {"SELECT COUNT(*) FROM MATCH ('users/u 1')", C + "One(#users/u 1#) as users/u 1"},
      {"SELECT COUNT(*) FROM MATCH ()", C + "All"},
      {"SELECT COUNT(*) FROM MATCH ($1)-[]->(b)", C + "One(#users/u9#) as users/u9 hops "
                                                      "[-[*1..1]->(b)]",
       {Json("users/u9")}},
      // Depth bounds: clamped at 0, fraction dropped, 100000 accepted.
      {"SELECT COUNT(*) FROM MATCH (a)-[*3]->(b)", C + "One(#a#) as a hops [-[*3..3]->(b)]"},
      {"SELECT COUNT(*) FROM MATCH (a)-[*2..5]->(b)", C + "One(#a#) as a hops [-[*2..5]->(b)]"},
      {"SELECT COUNT(*) FROM MATCH (a)-[*0..2]->(b)", C + "One(#a#) as a hops [-[*0..2]->(b)]"},
      {"SELECT COUNT(*) FROM MATCH (a)-[*-1..2]->(b)", C + "One(#a#) as a hops [-[*0..2]->(b)]"},
      {"SELECT COUNT(*) FROM MATCH (a)-[*1.9]->(b)", C + "One(#a#) as a hops [-[*1..1]->(b)]"},
      {"SELECT COUNT(*) FROM MATCH (a)-[*1..100000]->(b)",
       C + "One(#a#) as a hops [-[*1..100000]->(b)]"},
      {"SELECT COUNT(*) FROM MATCH (a)-[*$1..$2]->(b)", C + "One(#a#) as a hops [-[*2..4]->(b)]",
       {Json(2.0), Json(4.0)}},
      {"SELECT COUNT(*) FROM MATCH (a)-[e]->(b)", C + "One(#a#) as a hops [-[e*1..1]->(b)]"},
      {"SELECT COUNT(*) FROM MATCH (a)-[e:KNOWS*1..3]->(b:users)",
       C + "One(#a#) as a hops [-[e:#KNOWS#*1..3]->(b:users)]"},
      // Unnamed destinations are numbered by their place in the chain.
      {"SELECT COUNT(*) FROM MATCH (a)-[]->()-[]->(c)-[]->()",
       C + "One(#a#) as a hops [-[*1..1]->(__anon_hop0), -[*1..1]->(c), "
           "-[*1..1]->(__anon_hop2)]"},
      // Destination maps become Eq conditions in map order, before WHERE.
      {"SELECT COUNT(*) FROM MATCH (a:users)-[:KNOWS]->(b:users {city: 'Oslo', age: 30}) "
       "WHERE b.age > 1",
       C + "Collection(#users#) as a hops [-[:#KNOWS#*1..1]->(b:users)] where "
           "[b.city = \"Oslo\", b.age = 30.0, b.age > 1.0]"},
      {"SELECT COUNT(*) FROM MATCH (a)-[]->({name: 'x'})-[]->(b {name: 'y',})",
       C + "One(#a#) as a hops [-[*1..1]->(__anon_hop0), -[*1..1]->(b)] where "
           "[__anon_hop0.name = \"x\", b.name = \"y\"]"},
      {"SELECT COUNT(*) FROM MATCH (a)-[]->(c:count)",
       C + "One(#a#) as a hops [-[*1..1]->(c:count)]"},
      // The start map: conditions on the start variable, _key by the _key rule.
      {"SELECT COUNT(*) FROM MATCH (a:users {_key: 'u1', age: 3})",
       C + "Keyed(#users#, \"u1\") as a where [a.age = 3.0]"},
  });
}

// A string _key equality on the start variable moves into the start. With a label, (a:users)
// becomes Keyed(collection, key); without one, (a) becomes One of the key itself. Conditions on
// other variables, other operators and non-string values stay in the where list. A $1 is resolved
// first, so Json("p") rewrites the start just as the literal 'p' would.
TEST(MatchParse, KeyRule) {
  // A bare variable in the SELECT list prints as the whole row, Field(a.*), under its own name.
  const std::string C = "SELECT [Field(a.*) AS \"a\"] MATCH ";
  run_table({
      {"SELECT a FROM MATCH (a:users) WHERE a._key = 'u1'", C + "Keyed(#users#, \"u1\") as a"},
      {"SELECT a FROM MATCH (a) WHERE a._key = 'u1'", C + "One(#u1#) as a"},
      {"SELECT a FROM MATCH (a:users)-[]->(b) WHERE b._key = 'x'",
       C + "Collection(#users#) as a hops [-[*1..1]->(b)] where [b._key = \"x\"]"},
      {"SELECT a FROM MATCH (a:users) WHERE a._key != 'x'",
       C + "Collection(#users#) as a where [a._key != \"x\"]"},
      // Only the first _key equality rewrites the start; later ones stay.
      {"SELECT a FROM MATCH (a:users) WHERE a._key = 'u1' AND a._key = 'u2'",
       C + "Keyed(#users#, \"u1\") as a where [a._key = \"u2\"]"},
      {"SELECT a FROM MATCH (a:users {_key: 'u1'}) WHERE a._key = 'u2'",
       C + "Keyed(#users#, \"u1\") as a where [a._key = \"u2\"]"},
      // A value that is not a string stays a condition (matching nothing).
      {"SELECT a FROM MATCH (a:users) WHERE a._key = 5",
       C + "Collection(#users#) as a where [a._key = 5.0]"},
      {"SELECT a FROM MATCH (a:users) WHERE a._key = $1", C + "Keyed(#users#, \"p\") as a",
       {Json("p")}},
  });
}

// BM25 and ST_DWITHIN comparisons leave the where list for a separate filters list, wherever they
// sit in the AND chain. The function name is matched without regard to case. POINT(x y) takes
// longitude then latitude, so POINT(10.75 59.91) prints lat 59.91, lon 10.75, and the distance
// prints in km. A BM25 in ORDER BY becomes a score ordering of node b on the field bio. A bare a
// prints as Field(a.*), while a.* prints as Node(a).
TEST(MatchParse, FiltersGroupingOrderLimit) {
  run_table({
      {"SELECT b.name FROM MATCH (a:users)-[:KNOWS]->(b) WHERE BM25(b.bio, 'graph') > 0.5 AND "
       "b.age >= 18",
       "SELECT [Field(b.name) AS \"b.name\"] MATCH Collection(#users#) as a hops "
       "[-[:#KNOWS#*1..1]->(b)] where [b.age >= 18.0] filters [BM25(b.bio, \"graph\") > 0.5]"},
      {"SELECT a FROM MATCH (a:docs) WHERE bm25(body, $1) <= 2",
       "SELECT [Field(a.*) AS \"a\"] MATCH Collection(#docs#) as a filters "
       "[BM25(body, \"q\") <= 2.0]",
       {Json("q")}},
      {"SELECT a FROM MATCH (a:places) WHERE ST_DWITHIN(a.loc, POINT(10.75 59.91), 5)",
       "SELECT [Field(a.*) AS \"a\"] MATCH Collection(#places#) as a filters "
       "[ST_DWITHIN(a, lat 59.91, lon 10.75, 5.0 km)]"},
      {"SELECT a.city, COUNT(*) FROM MATCH (a:users) GROUP BY a.city",
       "SELECT [Field(a.city) AS \"a.city\", CountStar AS \"count\"] MATCH "
       "Collection(#users#) as a group [a.city]"},
      {"SELECT a, a.*, COUNT(*) FROM MATCH (a:users)-[]->(b) GROUP BY a.city, b.x",
       "SELECT [Field(a.*) AS \"a\", Node(a) AS \"a\", CountStar AS \"count\"] MATCH "
       "Collection(#users#) as a hops [-[*1..1]->(b)] group [a.city, b.x]"},
      {"SELECT DISTINCT b.score FROM MATCH (a:users)-[]->(b) ORDER BY b.score DESC LIMIT 10",
       "SELECT DISTINCT [Field(b.score) AS \"b.score\"] MATCH Collection(#users#) as a hops "
       "[-[*1..1]->(b)] order b.score DESC limit 10"},
      {"SELECT b FROM MATCH (a:users)-[]->(b) ORDER BY BM25(b.bio, 'x') DESC",
       "SELECT [Field(b.*) AS \"b\"] MATCH Collection(#users#) as a hops [-[*1..1]->(b)] "
       "score Bm25(\"bio\", \"x\") DESC of b"},
  });
}

// Each WITH ... MATCH adds a stage. Its outputs print as Plain(Field(...)), as Count for COUNT(*),
// or as Name for a bare earlier output, and a reference to an output prints as @name. Unqualified
// names in an inline WHERE take the stage's start variable, so name = n becomes c.name = @n.
// Unnamed destinations are numbered by place within their own pattern. In the second row the main
// pattern yields __anon_hop0, while in the stage (d) sits at place 0 and the unnamed node at place
// 1, giving __anon_hop1.
TEST(MatchParse, WithStages) {
  run_table({
      {"SELECT c.name FROM MATCH (a:users)-[:KNOWS]->(b) WITH b.name AS n MATCH "
       "(c:users WHERE name = n)-[:LIKES]->(d)",
       "SELECT [Field(c.name) AS \"c.name\"] MATCH Collection(#users#) as a hops "
       "[-[:#KNOWS#*1..1]->(b)] stages [WITH [Plain(Field(b.name)) AS \"n\"] MATCH "
       "Collection(#users#) as c hops [-[:#LIKES#*1..1]->(d)] where [c.name = @n]]"},
      // Stage conditions: WHERE clause, then inline WHERE, then hop maps; the
      // first string _key equality (inline first) rewrites the stage start.
      {"SELECT n FROM MATCH (a:u)-[]->() WITH COUNT(*) AS n MATCH "
       "(c:users WHERE _key = 'k1' AND age > 3 AND flag = TRUE)-[]->(d {x: 1})-[]->() "
       "WHERE c._key = 'k2' AND d.y = n AND d.z = 'lit'",
       "SELECT [Field(n.*) AS \"n\"] MATCH Collection(#u#) as a hops [-[*1..1]->(__anon_hop0)] "
       "stages [WITH [Count AS \"n\"] MATCH Keyed(#users#, \"k1\") as c hops [-[*1..1]->(d), "
       "-[*1..1]->(__anon_hop1)] where [c._key = \"k2\", d.y = @n, d.z = \"lit\", "
       "c.age > 3.0, c.flag = true, d.x = 1.0]]"},
      {"SELECT n FROM MATCH (a:u) WITH a.n AS n MATCH ($1) WITH n MATCH ('x/y')-[]->()",
       "SELECT [Field(n.*) AS \"n\"] MATCH Collection(#u#) as a stages "
       "[WITH [Plain(Field(a.n)) AS \"n\"] MATCH One(#users/u9#), "
       "WITH [Plain(Name(n)) AS \"n\"] MATCH One(#x/y#) hops [-[*1..1]->(__anon_hop0)]]",
       {Json("users/u9")}},
      {"SELECT n FROM MATCH (a:u) WITH a.n AS n MATCH (c) WHERE c._key = 'k'",
       "SELECT [Field(n.*) AS \"n\"] MATCH Collection(#u#) as a stages "
       "[WITH [Plain(Field(a.n)) AS \"n\"] MATCH One(#k#) as c]"},
  });
}

// Decides which form a query is. With no MATCH and no comma between sources it is a plain select,
// even with a comma inside an IN list. FROM users, orders gives a multi-source read in which each
// bare collection takes its own name as alias. Commas inside a WITH output list or a later UNION
// arm's SELECT list keep the graph form, while one inside hop brackets is a hop error. SHORTEST is
// matched without regard to case, and a three-arm union prints all three arms.
TEST(MatchParse, FormDetection) {
  run_table({
      {"SELECT a, b FROM users", "plain"},
      {"SELECT a FROM users WHERE b IN (1, 2)", "plain"},
      {"SELECT a FROM MATCH (x {k: 1, j: 2})",
       "SELECT [Field(a.*) AS \"a\"] MATCH One(#x#) as x where [x.k = 1.0, x.j = 2.0]"},
      {"SELECT u FROM users, orders",
       "MULTI [Field(u.*) AS \"u\"] FROM [Collection(#users# AS users), "
       "Collection(#orders# AS orders)]"},
      // A comma in a WITH output list before any WHERE.
      {"SELECT n FROM MATCH (a:u)-[]->(b) WITH b.name AS n, b.age AS m MATCH (c:u WHERE x = m)",
       "SELECT [Field(n.*) AS \"n\"] MATCH Collection(#u#) as a hops [-[*1..1]->(b)] stages "
       "[WITH [Plain(Field(b.name)) AS \"n\", Plain(Field(b.age)) AS \"m\"] MATCH "
       "Collection(#u#) as c where [c.x = @m]]"},
      // A comma inside hop brackets: the hop grammar refuses it.
      {"SELECT b FROM MATCH (a)-[e, f]->(b)",
       "error: expected `]` (a hop holds an optional edge variable, an optional :TYPE and an "
       "optional depth *n or *min..max), got `Comma`"},
      // A comma in the SELECT list of a later UNION arm.
      {"SELECT a.n FROM MATCH (a:x) UNION SELECT b.n, b.m FROM MATCH (b:y)",
       "UNION {SELECT [Field(a.n) AS \"a.n\"] MATCH Collection(#x#) as a} "
       "{SELECT [Field(b.n) AS \"b.n\", Field(b.m) AS \"b.m\"] MATCH Collection(#y#) as b}"},
      {"SELECT a FROM MATCH (a:x) UNION SELECT b FROM MATCH (b:y) UNION SELECT c FROM MATCH (c)",
       "UNION {SELECT [Field(a.*) AS \"a\"] MATCH Collection(#x#) as a} "
       "{SELECT [Field(b.*) AS \"b\"] MATCH Collection(#y#) as b} "
       "{SELECT [Field(c.*) AS \"c\"] MATCH One(#c#) as c}"},
      {"SELECT p FROM MATCH ShOrTeSt (a)-[*]->(b) WHERE a._key = 'x' AND b._key = 'y'",
       "SHORTEST [Field(p.*) AS \"p\"] (a \"x\")-[]->(b \"y\")"},
  });
}

// Shortest-path endpoints print with their resolved keys. A label prefixes the key, so (a:people)
// with key 'k1' prints "people/k1", while an unlabeled endpoint keeps the bare key. Key conditions
// may come in either order and may repeat with the same value. ALL/NONE node predicates collect in
// where as, e.g., ALL(NODES(p).age > 18.0). Rows with an edge type write its hash as fixed hex
// instead of #knows#, so expand passes it through unchanged. A lone * is accepted here, and *2
// prints as 2..2.
TEST(GraphForms, Shortest) {
  // This is the shared prefix: the shortest form's selection, printed before its path.
  const std::string R = "SHORTEST [Field(p.*) AS \"p\"] ";
  run_table({
      {"SELECT p FROM MATCH SHORTEST (a:people)-[p]->(b:people) WHERE a._key = 'k1' AND "
       "b._key = 'k2'",
       R + "(a \"people/k1\")-[p]->(b \"people/k2\")"},
      {"SELECT p FROM MATCH SHORTEST (a)-[p*]->(b) WHERE b._key = 'k2' AND a._key = 'k1' AND "
       "a._key = 'k1'",
       R + "(a \"k1\")-[p]->(b \"k2\")"},
      {"SELECT p FROM MATCH SHORTEST (a)-[p]->(b) WHERE ALL(n IN nodes(p) WHERE n.age > 18) AND "
       "a._key = 'x' AND NONE(m IN NODES(p) WHERE m.bad = true) AND b._key = 'y' "
       "ORDER BY p.len DESC LIMIT 3",
       R + "(a \"x\")-[p]->(b \"y\") where [ALL(NODES(p).age > 18.0), NONE(NODES(p).bad = "
           "true)] order p.len DESC limit 3"},
      // An edge type and a depth range.
      {"SELECT p FROM MATCH SHORTEST (a:people)-[:knows]->(b:people) WHERE a._key = 'x' AND "
       "b._key = 'y'",
       R + "(a \"people/x\")-[:0x3e82001dbd9653bf]->(b \"people/y\")"},
      {"SELECT p FROM MATCH SHORTEST (a)-[p:knows*1..3]->(b) WHERE a._key = 'x' AND b._key = 'y'",
       R + "(a \"x\")-[p:0x3e82001dbd9653bf*1..3]->(b \"y\")"},
      {"SELECT p FROM MATCH SHORTEST (a)-[p*2]->(b) WHERE a._key = 'x' AND b._key = 'y'",
       R + "(a \"x\")-[p*2..2]->(b \"y\")"},
      {"SELECT p FROM MATCH SHORTEST (a)-[p*0..$1]->(b) WHERE a._key = 'x' AND b._key = 'y'",
       R + "(a \"x\")-[p*0..4]->(b \"y\")", {Json(4)}},
  });
}

// Each comma-separated source prints in order. A collection prints as Collection(hash AS alias),
// with the alias defaulting to the collection name. A MATCH or MATCH SHORTEST source prints as a
// nested form in braces with an empty select list. In the third row the trailing WHERE c._key =
// 'C' belongs to the last source and turns its start into Keyed(classes, "C"), leaving the first
// source untouched. A comma after such a WHERE is an error.
TEST(GraphForms, MultiFrom) {
  run_table({
      {"SELECT u, o FROM users AS u, orders AS o WHERE u.age > 30 ORDER BY u.age DESC LIMIT 5",
       "MULTI [Field(u.*) AS \"u\", Field(o.*) AS \"o\"] FROM [Collection(#users# AS u), "
       "Collection(#orders# AS o)] where [u.age > 30.0] order u.age DESC limit 5"},
      {"SELECT x FROM users, MATCH (c:classes)-[:has]->(s {age: 9})",
       "MULTI [Field(x.*) AS \"x\"] FROM [Collection(#users# AS users), {SELECT [] MATCH "
       "Collection(#classes#) as c hops [-[:#has#*1..1]->(s)] where [s.age = 9.0]}]"},
      // (A WHERE ends the form scan, so only the last source can carry one.)
      {"SELECT x FROM MATCH (classroom/C)<-[:in]-(t), MATCH (c:classes)-[:has]->(s) "
       "WHERE c._key = 'C'",
       "MULTI [Field(x.*) AS \"x\"] FROM [{SELECT [] MATCH One(#classroom/C#) as classroom/C "
       "hops [<-[:#in#*1..1]-(t)]}, {SELECT [] MATCH Keyed(#classes#, \"C\") as c hops "
       "[-[:#has#*1..1]->(s)]}]"},
      {"SELECT x FROM MATCH (c:classes)-[:has]->(s) WHERE c._key = 'C', MATCH (d)-[]->(e)",
       "error: expected end of query, got `Comma`"},
      {"SELECT x FROM users AS u, MATCH SHORTEST (a:p)-[q]->(b) WHERE a._key = '1' AND "
       "b._key = '2'",
       "MULTI [Field(x.*) AS \"x\"] FROM [Collection(#users# AS u), {SHORTEST [] "
       "(a \"p/1\")-[q]->(b \"2\")}]"},
  });
}

// Every row must fail with exactly its text. The constants below hold message bodies that several
// rows share, and those rows append the token or condition that was refused.
TEST(MatchParse, Errors) {
  // This is the text named as expected when a token inside MATCH hop brackets does not fit. Rows
  // add the offending token, as in ", got `Kw(Count)`".
  const std::string hop_accepts =
      "`]` (a hop holds an optional edge variable, an optional :TYPE and an optional depth *n "
      "or *min..max)";
  // In a MATCH hop a * must be followed by a number, so both [*] and [*..3] end here. A shortest
  // path, unlike a MATCH hop, accepts a lone *.
  const std::string depth_after_star =
      "hop depth after * (*n or *min..max; a hop without * takes one edge)";
  // This is the shortest-path counterpart of hop_accepts, used when a second :TYPE or a trailing
  // word appears in its brackets.
  const std::string shortest_brackets =
      "`]` (a shortest path's brackets hold an optional path variable, an optional :TYPE and an "
      "optional * with a depth *n or *min..max)";
  // Rows append the refused condition in its debug form, so WHERE s.age = 10 ends the message with
  // "s.age = 10.0".
  const std::string src_where =
      "invalid value: a MATCH source's WHERE takes only one string _key equality on its start "
      "variable (v._key = 'key'); got ";
  // Rows append the variable and field of the refused condition, such as "a.name".
  const std::string sp_where =
      "invalid value: a shortest-path WHERE takes only the _key equalities of its two endpoints "
      "and ANY/ALL/NONE/SINGLE(x IN NODES(p) WHERE ...) predicates; got a condition on ";
  // This is the shared head of the shortest-path rows; the pattern and WHERE follow it.
  const std::string SP = "SELECT p FROM MATCH SHORTEST ";
  // Holds both endpoint keys, so a row built as SP + pattern + KEYS fails only for what its
  // pattern holds.
  const std::string KEYS = " WHERE a._key = 'x' AND b._key = 'y'";
  // Like Case, but want holds only the error message, without the prefix that parsed adds.
  struct E {
    std::string sql;
    std::string want;
    std::vector<Json> params = {};
  };
  // Query text is paired with its expected error. Rows with params bind $n, and a stage's $1 with
  // no params reports 0 parameters provided.
  const std::vector<E> cases = {
      // The grammar's own errors.
      {"MATCH (a) RETURN a",
       "expected SELECT ... FROM MATCH (...), got `bare MATCH statement \xE2\x80\x94 write it as "
       "`SELECT ... FROM MATCH (...)``"},
      {"SELECT a FROM MATCH (a)-[:X]-(b)",
       "expected ->, got `Dash (expected `->` to close forward hop)`"},
      {"SELECT a FROM MATCH (a)<-[:X]->(b)",
       "expected -, got `Arrow (expected `-` to close backward hop)`"},
      {"SELECT a FROM MATCH (a)-[*5..2]->(b)",
       "invalid value: graph hop range invalid: min 5 > max 2"},
      {"SELECT a FROM MATCH (a)-[*1..100001]->(b)",
       "invalid value: graph hop depth exceeds the maximum (100000)"},
      {"SELECT a FROM MATCH (a)-[*100001]->(b)",
       "invalid value: graph hop depth exceeds the maximum (100000)"},
      {"SELECT a FROM MATCH (a)-[]->(b {x: 1", "unexpected end of input, expected }"},
      {"SELECT a FROM MATCH (a)-[]->(b {x 1})", "expected :, got `Num(1.0)`"},
      {"SELECT a FROM MATCH (a)-[]->(b {x", "unexpected end of input, expected :"},
      {"SELECT a FROM MATCH ($2)", "parameter $2 out of range (only 1 parameter(s) provided)",
       {Json("x")}},
      {"SELECT a FROM MATCH ($1)", "parameter $1: expected string", {Json(5.0)}},
      {"SELECT a FROM MATCH (a:u) WITH a.n AS n MATCH ($1)",
       "parameter $1 out of range (only 0 parameter(s) provided)"},
      {"SELECT a FROM MATCH (a:u) WITH a.n AS n MATCH (c:u WHERE x = [1])",
       "expected literal or row reference in WHERE, got `LBracket`"},
      {"SELECT a FROM MATCH (a:u) WITH a.n AS n (c)", "expected MATCH, got `LParen`"},
      {"SELECT a FROM MATCH (a:u) WITH a.n AS n MATCH (:u)", "expected identifier, got `Colon`"},
      {"SELECT a FROM MATCH (count)", "expected ), got `Kw(Count)`"},
      {"SELECT a.name, COUNT(*) FROM MATCH (a:users) GROUP BY a.city",
       "column \"a.name\" must appear in the GROUP BY clause or be used in an aggregate "
       "function"},
      {"SELECT a FROM MATCH (a:x) GROUP a.n", "expected BY, got `Ident(\"a\")`"},
      {"SELECT a FROM MATCH (a:x) UNION ALL SELECT b FROM MATCH (b:y)",
       "expected SELECT, got `Kw(All)`"},
      {"SELECT a FROM MATCH (a:x) WHERE BM25(a.f, 'q') > 1 UNION SELECT b FROM MATCH (b:y) "
       "WHERE b.z >",
       "unexpected end of input, expected value"},
      {SP + "(a)<-[*]-(b)" + KEYS, "expected -, got `BackArrow`"},
      {SP + "(a)-[*]-(b)" + KEYS, "expected ->, got `Dash`"},
      {SP + "(a)-[*]->(b) WHERE a._key = 'x'",
       "unexpected end of input, expected end node _key condition"},
      {SP + "(a)-[*]->(b) WHERE b._key = 'x'",
       "unexpected end of input, expected start node _key condition"},
      {SP + "(a)-[*]->(b) WHERE ANY(n IN path(p) WHERE n.x = 1)" + " AND a._key = 'x'",
       "expected nodes(path_var), got `path`"},
      {SP + "(a)-[*]->(b) WHERE a._key > 'x'", "expected =, got `Gt`"},
      {"SELECT x FROM users, 42", "expected MATCH or collection name, got `Num(42.0)`"},
      {"SELECT u FROM users AS u, orders AS o WHERE u.id = o.uid",
       "expected value, got `Ident(\"o\")`"},
      {"SELECT x FROM users, MATCH SHORTEST (a)-[*]->(b) WHERE a._key = 'k'",
       "unexpected end of input, expected end _key"},
      {"SELECT x FROM users, MATCH SHORTEST (a)-[*]->(b) WHERE b._key = 'k'",
       "unexpected end of input, expected start _key"},
      {"SELECT x FROM users AS u, MATCH (c:classes)-[:has]->(s) WHERE c._key > 10",
       "expected =, got `Gt`"},
      // Nothing is left unread after a graph form.
      {"SELECT b FROM MATCH (a:x)-[]->(b) WHERE b.age > 30 OR b.age < 5",
       "expected end of query, got `Kw(Or)`"},
      {"SELECT a FROM MATCH (a:x) LIMIT 5 OFFSET 2", "expected end of query, got `Kw(Offset)`"},
      {"SELECT b FROM MATCH (a:x)-[]->(b) ORDER BY b.x, b.y", "expected end of query, got `Comma`"},
      {"SELECT a FROM MATCH (a:x) LIMIT 3 WHERE a.n = 1", "expected end of query, got `Kw(Where)`"},
      {"SELECT a FROM MATCH (a:x) UNION SELECT b FROM MATCH (b:y) LIMIT 1 ORDER BY b.n",
       "expected end of query, got `Kw(Order)`"},
      {"SELECT x FROM users u, orders o", "expected end of query, got `Ident(\"u\")`"},
      {SP + "(a)-[*]->(b)" + KEYS + " LIMIT 1 OFFSET 1", "expected end of query, got `Kw(Offset)`"},
      {"SELECT x FROM a, b LIMIT 1 OFFSET 1", "expected end of query, got `Kw(Offset)`"},
      // Hop brackets hold only [var:TYPE*depth].
      {"SELECT a FROM MATCH (a)-[count:KNOWS]->(b)", "expected " + hop_accepts +
                                                         ", got `Kw(Count)`"},
      {"SELECT a FROM MATCH (a)-['KNOWS']->(b)",
       "expected " + hop_accepts + ", got `Str(\"KNOWS\")`"},
      {"SELECT a FROM MATCH (a)-[e:K {w: 1}]->(b)", "expected " + hop_accepts + ", got `LBrace`"},
      {"SELECT a FROM MATCH (a)-[e:K *1..2 x]->(b)",
       "expected " + hop_accepts + ", got `Ident(\"x\")`"},
      {"SELECT a FROM MATCH (a)-[*]->(b)", "expected " + depth_after_star + ", got `RBracket`"},
      {"SELECT a FROM MATCH (a)-[*..3]->(b)", "expected " + depth_after_star + ", got `DotDot`"},
      {"SELECT a FROM MATCH (a)-[e", "unexpected end of input, expected " + hop_accepts},
      // The start map needs a variable.
      {"SELECT a FROM MATCH ({name: 'x'})-[]->(a)",
       "invalid value: a property map on the start node needs a variable: write (v {key: "
       "value}) or (v:Label {key: value})"},
      // One name, one binding; reserved names.
      {"SELECT a FROM MATCH (a:x)-[]->(a)", "invalid value: variable 'a' is bound twice in one "
                                            "pattern"},
      {"SELECT a FROM MATCH (a)-[a]->(b)", "invalid value: variable 'a' is bound twice in one "
                                           "pattern"},
      {"SELECT a FROM MATCH (a)-[e]->(b)-[e]->(c)",
       "invalid value: variable 'e' is bound twice in one pattern"},
      {"SELECT a FROM MATCH (a:u) WITH a.n AS n MATCH (c:u)-[]->(c)",
       "invalid value: variable 'c' is bound twice in one pattern"},
      {"SELECT a FROM MATCH (a)-[]->(__anon_hop0)",
       "invalid value: identifier \"__anon_hop0\" starts with the reserved prefix \"__anon_hop\""},
      {"SELECT a FROM MATCH ($1)",
       "invalid value: identifier \"__anon_hop1\" starts with the reserved prefix \"__anon_hop\"",
       {Json("__anon_hop1")}},
      {"SELECT a FROM MATCH (a)-[__anon_hopx]->(b)",
       "invalid value: identifier \"__anon_hopx\" starts with the reserved prefix \"__anon_hop\""},
      // Function filters test a node the first pattern binds.
      {"SELECT a FROM MATCH (a)-[e]->(b) WHERE BM25(e.bio, 'q') > 1",
       "invalid value: BM25 filter names 'e', an edge variable; it tests a node of the pattern"},
      {"SELECT a FROM MATCH (a)-[e]->(b) WHERE ST_DWITHIN(z.loc, POINT(1 2), 3)",
       "invalid value: ST_DWITHIN filter names 'z', which the pattern does not bind"},
      // Score orderings likewise, and never with WITH stages.
      {"SELECT a FROM MATCH (a)-[e]->(b) ORDER BY BM25(z.bio, 'q')",
       "invalid value: ORDER BY score names variable 'z', which the MATCH pattern does not bind"},
      {"SELECT a FROM MATCH (a)-[e]->(b) ORDER BY BM25(e.bio, 'q')",
       "invalid value: ORDER BY score names edge variable 'e'; a score ordering scores a node "
       "variable"},
      {"SELECT n FROM MATCH (a:u) WITH a.n AS n MATCH (c:u) ORDER BY BM25(bio, 'q')",
       "invalid value: ORDER BY a score function is not allowed with WITH stages: their rows "
       "keep no node to score"},
      // Multi-source MATCH sources.
      {"SELECT x FROM users, MATCH (c:classes)-[:has]->(s) WHERE s.age = 10",
       src_where + "s.age = 10.0"},
      {"SELECT x FROM users, MATCH (c:classes)-[:has]->(s) WHERE c._key = 10",
       src_where + "c._key = 10.0"},
      {"SELECT x FROM users, MATCH (c:classes)-[:has]->(s) WHERE c._key = 'a' AND c._key = 'b'",
       src_where + "c._key = \"b\""},
      {"SELECT x FROM users, MATCH (c:classes)",
       "invalid value: a MATCH source needs at least one hop, as in MATCH (a:L)-[:TYPE]->(b); a "
       "lone node pattern gives no rows"},
      {"SELECT x FROM users, MATCH (c:classes {_key: 'x'})-[]->(d)",
       "invalid value: a MATCH source's start node takes no property map; select it with WHERE "
       "v._key = 'key'"},
      {"SELECT x FROM users, MATCH (c)-[]->(c)",
       "invalid value: variable 'c' is bound twice in one pattern"},
      // Shortest paths: [p:TYPE*min..max], two string _key endpoints.
      {SP + "(a)-[:knows:likes]->(b)" + KEYS, "expected " + shortest_brackets + ", got `Colon`"},
      {SP + "(a)-[p*1..3 x]->(b)" + KEYS,
       "expected " + shortest_brackets + ", got `Ident(\"x\")`"},
      {SP + "(a)-[p*3..1]->(b)" + KEYS, "invalid value: graph hop range invalid: min 3 > max 1"},
      {SP + "(a)-[p*100001]->(b)" + KEYS,
       "invalid value: graph hop depth exceeds the maximum (100000)"},
      {SP + "(a)-[*]->(b) WHERE a.name = 'x' AND a._key = 'k' AND b._key = 'm'",
       sp_where + "a.name"},
      {SP + "(a)-[*]->(b) WHERE a._key = 5 AND b._key = 'x'",
       "invalid value: the _key of shortest-path endpoint 'a' must be a string, got 5.0"},
      {SP + "(a:p)-[*]->(b) WHERE a._key = 'x' AND b._key = 'y' AND a._key = 'z'",
       "invalid value: shortest-path endpoint 'a' has two different _key values: \"p/x\" and "
       "\"p/z\""},
      {SP + "(a)-[a]->(b)" + KEYS, "invalid value: variable 'a' is bound twice in one pattern"},
      {"SELECT x FROM users, MATCH SHORTEST (a)<-[*]-(b)" + KEYS, "expected -, got `BackArrow`"},
      {"SELECT x FROM users, MATCH SHORTEST (a)-[*]->(b) WHERE a.n = 'x' AND b._key = 'y'",
       "invalid value: a MATCH SHORTEST source's WHERE takes only the _key equalities of its two "
       "endpoints; got a condition on a.n"},
  };
  // The wanted text gets the same "error: " prefix that parsed puts on failures. A row that parses
  // instead prints a debug form, which cannot match.
  for (const E& c : cases) {
    EXPECT_EQ(parsed(c.sql, c.params), "error: " + c.want) << c.sql;
  }
}

}  // namespace
}  // namespace tolvane::sql
