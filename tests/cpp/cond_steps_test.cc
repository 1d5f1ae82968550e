// The step lists that conditions become, for a corpus of conditions written
// in every statement that takes them: a plain SELECT's WHERE (from a table,
// and FROM ALL) and HAVING, the WHERE of UPDATE and of DELETE, and the
// source map and WHERE of MATCH ... INSERT, with the seed a table's
// conditions choose (key, spatial, SEARCH). Recorded in
// tests/data/cond_steps.txt as each statement followed by its steps' JSON or
// its error; a change to any step list shows here as the lines that differ.
//
// Regenerating the file (only when a step list changes on purpose; say so in
// the commit):
//   TOLVANE_COND_STEPS_OUT=$PWD/tests/data/cond_steps.txt
//       <build dir>/tolvane_tests --gtest_filter=CondSteps.WriteCorpus
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "plan/step_json.h"
#include "sql/compiled_mutation.h"
#include "sql/mutation_parse.h"
#include "sql/select_parse.h"
#include "util/json.h"

using namespace tolvane;
using namespace tolvane::sql;

namespace {

// One corpus entry: a condition or a whole statement, with the parameters passed beside its text
// to the parse call and printed after it in the recorded line.
struct Written {
  std::string text;
  std::vector<Json> params;
};

// Parses a JSON literal used as a parameter; a bad literal fails the running test with its text
// but still yields a default Json, so the corpus is built and compared.
Json J(std::string_view text) {
  Result<Json> r = Json::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(r).value() : Json();
}

// Conditions of a plain WHERE, written after "WHERE" in each frame.
std::vector<Written> where_corpus() {
  // Each condition is substituted into three SELECT frames and three UPDATE/DELETE frames in
  // corpus_text, giving six entries of two lines each. Entries that fail to parse are kept: their
  // error message is recorded, so a condition that starts or stops being accepted shows as a
  // changed line.
  return {
      {"a = 1", {}},
      {"a = 'x' AND b != 2 AND c <> null", {}},
      {"a > 1 AND b < -2.5 AND c >= 0 AND d <= 1e300", {}},
      {"a > $1 AND b <= $2", {Json(18), Json(-4.5)}},
      {"a > 'x'", {}},
      {"a < true", {}},
      {"a >= $1", {Json("18")}},
      {"a <= [1]", {}},
      {"n = 9007199254740993 AND n > 9007199254740993 AND n < -9223372036854775808", {}},
      {"n >= 18446744073709551616 AND n <= $1", {Json(9007199254740995ULL)}},
      {"n BETWEEN 1 AND 5 AND m BETWEEN 9007199254740993 AND $1",
       {Json(9223372036854775807LL)}},
      {"n BETWEEN 2.5 AND -1", {}},
      {"x IN (1, 'a', null, [1, 2], $1)", {J("{\"k\": [1, 2.5]}")}},
      {"x NOT IN (1, 2)", {}},
      {"x = ANY(['a'])", {}},
      {"x = ANY(['a', 'b'])", {}},
      {"x = ANY($1) AND y = ANY($2)", {J("[1, 2]"), Json(3)}},
      {"tags @> 'a' AND tags @> ['a' 'b'] AND tags @> $1", {J("[1, 2]")}},
      {"name LIKE 'a%' AND name ILIKE '%B%' AND name LIKE $1", {Json("c")}},
      {"x IS NULL AND y IS NOT NULL AND meta->'a' IS NULL", {}},
      {"meta->'a'->>'b' = 'x' AND meta->'c' > 2 AND meta->>'d' IN (1)", {}},
      {"YEAR(created) = 2020 AND QUARTER(c) IN (1, 2)", {}},
      {"DATE_TRUNC('month', created) = '2024-01-01'", {}},
      {"a = 1 OR b = 2", {}},
      {"a = 1 OR b = 2 AND c = 3 OR NOT d = 4", {}},
      {"(a = 1 AND b = 2)", {}},
      {"(a = 1) AND ((b = 2))", {}},
      {"NOT (a = 1 OR b > 2) AND NOT NOT c IS NULL", {}},
      {"(a = 1 OR b = 2) AND (c = 3 OR (d = 4 AND NOT e IN (5)))", {}},
      {"a = 1 OR b > 'x'", {}},
      {"NOT (c <= $1) AND d = $1", {J("{\"k\": 1}")}},
      {"BM25(body, 'graph') > 0.5 AND BM25(body, $1) >= 1", {Json("q")}},
      {"SEARCH('fast cars')", {}},
      {"SEARCH('s') AND a = 1 OR b = 2", {}},
      {"VECTOR_NEAR(emb, [1, 2], 3)", {}},
      {"VECTOR_NEAR(emb, $1, 0) AND a = 1", {J("[0.5, -1]")}},
      {"ST_DWITHIN(loc, POINT(13.4 52.5), 10)", {}},
      {"a = 1 AND ST_CONTAINS(area, POINT(1 2)) AND b = 2", {}},
      {"ST_WITHIN(g, POLYGON((0 0, 1 0, 1 1))) AND ST_INTERSECTS(g, POLYGON((1 2, 3 4)))", {}},
      {"ST_CONTAINS(g, POLYGON((5 6))) AND ST_DISTANCE(loc, POINT(1 2), 3)", {}},
      {"ST_LENGTH(r, 4) AND ST_AREA(z, 5) AND c = 'x'", {}},
      {"NOT ST_DWITHIN(loc, POINT(1 2), 3)", {}},
      {"ST_DWITHIN(loc, POINT(1 2), 3) OR a = 1", {}},
      {"_key = 'k1'", {}},
      {"_key = 'k1' AND ST_DWITHIN(loc, POINT(1 2), 3)", {}},
      {"_id IN ('a', 'b') AND ST_AREA(z, 5)", {}},
      {"_key IN ('a', 2) AND ST_AREA(z, 5)", {}},
      {"_key = 1 AND ST_AREA(z, 5)", {}},
      {"_key != 'k' AND ST_AREA(z, 5)", {}},
      {"ST_AREA(z, 5) AND NOT SEARCH('q')", {}},
      {"ST_AREA(z, 5) AND (a = 1 OR SEARCH('q'))", {}},
      {"COUNT(*) > 1", {}},
      {"x", {}},
      {"x BETWEEN 'a' AND 2", {}},
  };
}

// Conditions of HAVING (after GROUP BY city).
std::vector<Written> having_corpus() {
  // Each condition is appended to a fixed GROUP BY city prefix and goes through read_steps only.
  return {
      {"COUNT(*) > 1", {}},
      {"COUNT(DISTINCT name) = 3 AND SUM(price) <= $1", {Json(10)}},
      {"AVG(x) <> 'a' OR MIN(y) < 2", {}},
      {"MAX(x) >= 9007199254740993", {}},
      {"city = 'Oslo' AND NOT COUNT(*) IN (1, 2)", {}},
      {"COUNT(*) > 'x'", {}},
      {"COUNT(x) LIKE 'a'", {}},
  };
}

// Whole MATCH ... INSERT statements.
std::vector<Written> match_insert_corpus() {
  // These statements are used as written, not put into frames, and go through write_steps, whose
  // result for MATCH ... INSERT ends with " target " and the target.
  return {
      {"MATCH (p:people) INSERT (p)-[:e]->(g/1)", {}},
      {"MATCH (p) WHERE p.a = 1 INSERT (p)-[:e]->(g/1)", {}},
      {"MATCH (p:people {city: 'Oslo', n: 2}) INSERT (p)-[e]->(g/1)", {}},
      {"MATCH (p:people {city: 'Oslo'}) WHERE p.age > 30 AND p.age <= $1 AND p.name != 'x' "
       "INSERT (p)-[:e]->(g/1)",
       {Json(60)}},
      {"MATCH (p:t) WHERE p.n >= 9007199254740993 AND p.m < -2.5 AND p.k <> null "
       "INSERT (p)-[:e]->(c:classroom {_key: 'C'})",
       {}},
      {"MATCH (p:t) WHERE p.b > 'x' INSERT (p)-[:e]->(g/1)", {}},
      {"MATCH (p:t) WHERE p.b >= $1 INSERT (p)-[:e]->(g/1)", {Json("x")}},
      {"MATCH (p:t) WHERE p.b = [1, 2] AND p.c = $1 INSERT (p)-[:e]->(g/1)", {J("{\"k\": 1}")}},
      {"MATCH (p:t) WHERE q.b = 1 INSERT (p)-[:e]->(g/1)", {}},
      {"MATCH (p:t) WHERE p.b LIKE 'x' INSERT (p)-[:e]->(g/1)", {}},
      {"MATCH (p:t) WHERE p.b = 1 OR p.c = 2 INSERT (p)-[:e]->(g/1)", {}},
  };
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains the searched
  // text is not scanned again and cannot loop. For "WHERE $C" with "a = $1", the single "$C" is
  // replaced and the search goes on past "a = $1".
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::string read_steps(const Written& w) {
  // Three outcomes: a parse error gives "error: " and its message, a statement not classed as a
  // plain select gives a fixed marker, and otherwise the step list is printed as JSON.
  SqlResult<MatchOrAgg> r = parse_match_or_agg_inner(w.text, w.params);
  if (!r.ok()) return "error: " + r.error().message();
  if (r->kind != MatchOrAgg::Kind::PlainSelect) return "not a plain select";
  return steps_to_json(r->steps);
}

std::string write_steps(const Written& w) {
  SqlResult<CompiledMutation> r = parse_mutation_inner(w.text, w.params);
  if (!r.ok()) return "error: " + r.error().message();
  using CM = CompiledMutation;
  // The visit picks a text for each alternative of the mutation; any alternative other than
  // Update, Delete and MatchInsertEdges gives a fixed marker, so a frame that starts parsing as
  // another statement still shows as a differing line.
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // if constexpr keeps each branch compiled only for its own type, so x.steps and x.target
        // are reached only on the alternatives handled here.
        if constexpr (std::is_same_v<T, CM::Update> || std::is_same_v<T, CM::Delete>) {
          return steps_to_json(x.steps);
        } else if constexpr (std::is_same_v<T, CM::MatchInsertEdges>) {
          return steps_to_json(x.steps) + " target " + x.target;
        } else {
          return "another statement";
        }
      },
      r->v);
}

// Each parameter is dumped with a leading space, so an empty list adds nothing and the statement
// line then ends at its text.
std::string params_text(const std::vector<Json>& ps) {
  std::string s;
  for (const Json& p : ps) s += " " + p.dump();
  return s;
}

// The whole corpus, one statement and its steps per two lines.
std::string corpus_text() {
  std::string out;
  // Each entry is the statement with its parameters on one line, then its steps indented by two
  // spaces on the next.
  auto add = [&](const Written& w, std::string steps) {
    out += w.text + params_text(w.params) + "\n  " + steps + "\n";
  };
  // "$C" marks where the condition goes. The order of frames and of the loops below fixes the
  // order of the recorded lines, so reordering either changes every later line and needs a
  // regenerated file.
  const char* const read_frames[] = {"SELECT * FROM t WHERE $C", "SELECT a FROM ALL WHERE $C",
                                     "SELECT * FROM t WHERE $C ORDER BY a LIMIT 2"};
  const char* const write_frames[] = {"UPDATE t SET a = 1 WHERE $C", "DELETE FROM t WHERE $C",
                                      "DELETE FROM ALL WHERE $C"};
  // For each condition, all read frames come first, then all write frames.
  for (const Written& c : where_corpus()) {
    for (const char* f : read_frames) {
      Written w{replace_all(f, "$C", c.text), c.params};
      add(w, read_steps(w));
    }
    for (const char* f : write_frames) {
      Written w{replace_all(f, "$C", c.text), c.params};
      add(w, write_steps(w));
    }
  }
  for (const Written& c : having_corpus()) {
    Written w{"SELECT city, COUNT(*) FROM t GROUP BY city HAVING " + c.text, c.params};
    add(w, read_steps(w));
  }
  for (const Written& w : match_insert_corpus()) add(w, write_steps(w));
  return out;
}

// The recorded file's path comes from the TOLVANE_COND_STEPS macro.
std::string recorded_path() { return TOLVANE_COND_STEPS; }

TEST(CondSteps, StepListsAreAsRecorded) {
  std::ifstream in(recorded_path());
  ASSERT_TRUE(in) << recorded_path();
  // The whole recorded file is read into one string and then split into lines alongside the
  // generated text.
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream got_lines(corpus_text()), want_lines(want);
  std::string g, w;
  int line = 0, differing = 0;
  while (true) {
    const bool more_got = static_cast<bool>(std::getline(got_lines, g));
    const bool more_want = static_cast<bool>(std::getline(want_lines, w));
    if (!more_got && !more_want) break;
    ++line;
    if (!more_got) g = "<none>";
    if (!more_want) w = "<none>";
    // Only the first 20 differences are reported one by one; because of the short-circuit,
    // differing grows only on a mismatch and keeps counting past 20, so the check below gives the
    // full total.
    if (g != w && ++differing <= 20) {
      ADD_FAILURE() << "line " << line << "\n got  " << g << "\n want " << w;
    }
  }
  EXPECT_EQ(differing, 0);
}

TEST(CondSteps, WriteCorpus) {
  // Without the variable this test is skipped, so an ordinary run never overwrites the file. It
  // writes exactly what StepListsAreAsRecorded compares against, so the comparison passes right
  // after a rewrite.
  const char* out = std::getenv("TOLVANE_COND_STEPS_OUT");
  if (out == nullptr) GTEST_SKIP() << "set TOLVANE_COND_STEPS_OUT to regenerate";
  std::ofstream f(out);
  f << corpus_text();
  // A failed open or write leaves the stream not good, and this fails the test.
  ASSERT_TRUE(f.good());
}

}  // namespace
