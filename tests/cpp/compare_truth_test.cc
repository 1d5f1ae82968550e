// The truth tables of the comparison rules: for every rule and every place
// a statement applies it, every operator over every pair of value kinds
// (missing, null, booleans, integers, integers beyond 2^53 and 2^63,
// doubles, -0.0, strings of digits and letters, unicode, arrays, objects),
// recorded in tests/data/compare_truth.txt. A change to any cell shows here
// as the grid lines that differ.
//
// The rules, called directly:
//  - field_test: the step tests of a plain WHERE (and RawTest, which
//    decides the same tests on a member's stored text and must agree with it
//    wherever it answers);
//  - compare in Pattern mode (the grids named "cmp_apply"): the conditions
//    of a graph pattern;
//  - eval_cmp: CASE branches and path predicates.
// The places, through statements over one collection holding one document
// per value (member v; "missing" has none) and the value as the parameter
// $1: a plain WHERE (also with a b-tree index, which must not change it),
// a condition on a pattern's start, on a hop's node (also with the index)
// and on an edge variable, a WITH stage's inline WHERE and its WHERE
// against a carried column, a WHERE over several FROM sources, CASE in both
// selects, a path predicate's node test, and the BM25 score threshold of a
// graph pattern and of a plain WHERE.
//
// Each cell: "1" holds, "." does not, "E" the statement is refused, "-" no
// such test (an order step takes numbers only).
//
// Regenerating the file (only when a rule changes on purpose; say so in the
// commit):
//   TOLVANE_COMPARE_TRUTH_OUT=$PWD/tests/data/compare_truth.txt
//       <build dir>/tolvane_tests --gtest_filter=CompareTruth.WriteTables
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "exec/dispatch.h"
#include "exec/execute.h"
#include "query/match_filters.h"
#include "query/result_set.h"
#include "scalar/compare.h"
#include "scalar/raw_test.h"

using namespace tolvane;

namespace {

// The values, as stored text; the first (missing) is never a right side.
const std::vector<std::string> kValues = {
    "missing", "null", "true", "false", "0", "1", "-1", "1.0", "-0.0", "1.5", "9007199254740992",
    "9007199254740993", "9007199254740992.0", "18446744073709551615", "-9223372036854775808",
    "1e300", "\"1\"", "\"a\"", "\"B\"", "\"\"", "\"é\"", "\"A%\"", "[1]", "[1.0]", "[]",
    "{\"a\":1}", "{}"};
const char* const kOps[] = {"=", "!=", "<", ">", "<=", ">=", "ILIKE"};
const CmpOp kCmpOps[] = {CmpOp::Eq, CmpOp::Neq, CmpOp::Lt, CmpOp::Gt, CmpOp::Lte, CmpOp::Gte,
                         CmpOp::ILike};

Json value(size_t i) { return *Json::parse(kValues[i]); }
bool missing(size_t i) { return i == 0; }
std::string key(size_t i) { return (i < 10 ? "v0" : "v") + std::to_string(i); }

// One grid: a row per left value, a column per right value (all but missing).
struct Grid {
  std::string title;
  std::vector<std::string> rows;    // one char per right value
  std::vector<std::string> labels;  // of the rows; empty: the values
};

std::string render(const std::vector<Grid>& grids) {
  std::string out = "# columns (right side):";
  for (size_t r = 1; r < kValues.size(); ++r) out += " " + std::to_string(r) + "=" + kValues[r];
  out += "\n";
  for (const Grid& g : grids) {
    out += "\n== " + g.title + " ==\n";
    for (size_t l = 0; l < g.rows.size(); ++l) {
      std::string label = g.labels.empty() ? kValues[l] : g.labels[l];
      size_t width = 0;  // in characters
      for (char c : label) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      out += label + std::string(width < 24 ? 24 - width : 1, ' ') + g.rows[l] + "\n";
    }
  }
  return out;
}

// A grid from a cell function over (left, right).
template <class F>
Grid grid(std::string title, F cell, bool with_missing = true) {
  Grid g{std::move(title), {}, {}};
  for (size_t l = with_missing ? 0 : 1; l < kValues.size(); ++l) {
    std::string row;
    for (size_t r = 1; r < kValues.size(); ++r) row += cell(l, r);
    g.rows.push_back(std::move(row));
  }
  if (!with_missing) g.rows.insert(g.rows.begin(), std::string(kValues.size() - 1, '-'));
  return g;
}

char mark(bool b) { return b ? '1' : '.'; }

// The step a plain WHERE compiles `v op value` to; none for an order step
// with a value that is no number.
std::optional<Step> where_step(const std::string& op, const Json& v) {
  if (op == "=") return Step::where_eq("v", v);
  if (op == "!=") return Step::where_neq("v", v);
  if (op == "IN") return Step::where_in("v", {v});
  if (op == "@>") return Step::array_contains("v", {v});
  if (op == "ILIKE" || op == "LIKE") {
    if (!v.is_string()) return std::nullopt;
    return Step::like("v", v.str(), op == "ILIKE");
  }
  if (!v.is_number()) return std::nullopt;
  if (op == "<") return Step::where_lt("v", v);
  if (op == ">") return Step::where_gt("v", v);
  if (op == "<=") return Step::where_lte("v", v);
  return Step::where_gte("v", v);
}

// The direct tables, and the check that RawTest agrees with field_test.
std::vector<Grid> function_grids() {
  std::vector<Grid> out;
  for (const char* op : {"=", "!=", "<", ">", "<=", ">=", "IN", "@>", "LIKE", "ILIKE"}) {
    out.push_back(grid(std::string("field_test ") + op, [&](size_t l, size_t r) {
      const std::optional<Step> s = where_step(op, value(r));
      if (!s) return '-';
      const std::optional<Json> left = missing(l) ? std::nullopt : std::optional(value(l));
      const bool holds = scalar::field_test(*s, left ? &*left : nullptr);
      const auto text = missing(l) ? std::nullopt : std::optional<std::string_view>(kValues[l]);
      if (const std::optional<bool> raw = scalar::raw_field_test(*s, text)) {
        EXPECT_EQ(*raw, holds) << "RawTest and field_test differ: " << kValues[l] << " " << op
                               << " " << kValues[r];
      }
      return mark(holds);
    }));
  }
  for (size_t o = 0; o < std::size(kOps); ++o) {
    out.push_back(grid(std::string("cmp_apply ") + kOps[o], [&](size_t l, size_t r) {
      const Json left = value(l);
      return mark(scalar::compare(CmpMode::Pattern, kCmpOps[o], &left, value(r)));
    }, false));
  }
  for (size_t o = 0; o < std::size(kOps); ++o) {
    out.push_back(grid(std::string("eval_cmp ") + kOps[o], [&](size_t l, size_t r) {
      return mark(scalar::eval_cmp(value(l), kCmpOps[o], value(r)));
    }, false));
  }
  return out;
}

// The statement fixture: t (one document per value, member v), src (one
// node linked to every document of t by an edge whose attribute v holds the
// value), one (one document), rhs (one document per right value, member w).
void build(CoreDB& db, bool indexed) {
  ASSERT_TRUE(db.put("src/s", R"({"_collection":"src"})").ok());
  ASSERT_TRUE(db.put("one/o", R"({"_collection":"one"})").ok());
  for (size_t i = 0; i < kValues.size(); ++i) {
    const std::string member = missing(i) ? "" : ",\"v\":" + kValues[i];
    ASSERT_TRUE(db.put("t/" + key(i), "{\"_collection\":\"t\"" + member + "}").ok());
    const Status linked = missing(i) ? db.link("src/s", "t/" + key(i), "e")
                                     : db.link_meta("src/s", "t/" + key(i), "e",
                                                    "{\"v\":" + kValues[i] + "}");
    ASSERT_TRUE(linked.ok()) << kValues[i];
    if (!missing(i)) {
      ASSERT_TRUE(db.put("rhs/" + key(i), "{\"_collection\":\"rhs\",\"w\":" + kValues[i] + "}").ok());
    }
  }
  if (indexed) {
    ASSERT_TRUE(exec::execute(db, "CREATE INDEX ON t USING btree (v)").ok());
  }
}

// The payloads of a read, parsed; none when refused.
std::optional<std::vector<Json>> rows(const CoreDB& db, const std::string& sql,
                                      std::vector<Json> params) {
  auto set = exec::read_query_params(db, sql, std::move(params));
  if (!set.ok()) return std::nullopt;
  std::vector<Json> out;
  for (Hit& h : query::Set::collect(std::move(set.value()))) out.push_back(h.payload.value_or(Json()));
  return out;
}

// Whether a row holds every member given.
bool has_row(const std::vector<Json>& rows, std::initializer_list<std::pair<const char*, Json>> members) {
  for (const Json& row : rows) {
    bool all = true;
    for (const auto& [name, v] : members) {
      const Json* got = row.get(name);
      all = all && got && *got == v;
    }
    if (all) return true;
  }
  return false;
}

// A grid from statements: sql holds {op}; each row object names the
// document that passed in column k (and, with a column c, c is 1 when it
// passed).
Grid statement_grid(const CoreDB& db, const std::string& title, const std::string& sql,
                    const std::string& op, bool by_case = false) {
  std::string text = sql;
  text.replace(text.find("{op}"), 4, op);
  Grid g{title + " " + op, std::vector<std::string>(kValues.size()), {}};
  for (size_t r = 1; r < kValues.size(); ++r) {
    const auto got = rows(db, text, {value(r)});
    for (size_t l = 0; l < kValues.size(); ++l) {
      if (!got) {
        g.rows[l] += 'E';
      } else if (by_case) {
        g.rows[l] += mark(has_row(*got, {{"k", Json(key(l))}, {"c", Json(1)}}));
      } else {
        g.rows[l] += mark(has_row(*got, {{"k", Json(key(l))}}));
      }
    }
  }
  return g;
}

// A WITH stage against a carried column: all pairs in one statement.
Grid column_grid(const CoreDB& db, const std::string& op) {
  Grid g{"WITH stage WHERE x.v " + op + " column", std::vector<std::string>(kValues.size()), {}};
  const auto got = rows(db,
                        "SELECT x._key AS k, r._key AS rk FROM MATCH (r:rhs) WITH r, r.w AS c "
                        "MATCH (x:t) WHERE x.v " + op + " c",
                        {});
  for (size_t l = 0; l < kValues.size(); ++l) {
    for (size_t r = 1; r < kValues.size(); ++r) {
      g.rows[l] += got ? mark(has_row(*got, {{"k", key(l)}, {"rk", key(r)}})) : 'E';
    }
  }
  return g;
}

// The node test of a path predicate on each document.
Grid path_grid(const CoreDB& db, size_t o) {
  return grid(std::string("path predicate node test ") + kOps[o], [&](size_t l, size_t r) {
    const Cond pred = Cond::quantified(0, "", "v", kCmpOps[o], value(r));
    std::string scratch;
    return mark(query::path_node_test(db, pred, node_id_of("t/" + key(l)), scratch));
  });
}

std::vector<Grid> statement_grids(const CoreDB& db, const CoreDB& indexed) {
  struct Site {
    const char* title;
    const char* sql;
    bool by_case = false;
  };
  const Site sites[] = {
      {"plain WHERE v op $1", "SELECT _key AS k FROM t WHERE v {op} $1"},
      {"pattern start x.v op $1", "SELECT x._key AS k FROM MATCH (x:t) WHERE x.v {op} $1"},
      {"pattern hop x.v op $1", "SELECT x._key AS k FROM MATCH (s:src)-[:e]->(x:t) WHERE x.v {op} $1"},
      {"pattern edge r.v op $1",
       "SELECT x._key AS k FROM MATCH (s:src)-[r:e]->(x:t) WHERE r.v {op} $1"},
      {"WITH stage inline WHERE v op $1",
       "SELECT x._key AS k FROM MATCH (s:src) WITH s AS y MATCH (x:t WHERE v {op} $1)"},
      {"several FROM WHERE x.v op $1",
       "SELECT x._key AS k FROM t AS x, one AS o WHERE x.v {op} $1"},
      {"plain CASE WHEN v op $1", "SELECT _key AS k, CASE WHEN v {op} $1 THEN 1 ELSE 0 END AS c FROM t",
       true},
      {"pattern CASE WHEN x.v op $1",
       "SELECT x._key AS k, CASE WHEN x.v {op} $1 THEN 1 ELSE 0 END AS c FROM MATCH (x:t)", true},
  };
  std::vector<Grid> out;
  for (const Site& s : sites) {
    for (const char* op : kOps) {
      out.push_back(statement_grid(db, s.title, s.sql, op, s.by_case));
      if (std::string(s.title).find("plain WHERE") == 0 ||
          std::string(s.title).find("pattern hop") == 0) {
        // A b-tree index of v answers alike.
        const Grid with_index = statement_grid(indexed, s.title, s.sql, op, s.by_case);
        EXPECT_EQ(render({with_index}), render({out.back()})) << "indexed: " << s.sql << " " << op;
      }
    }
  }
  for (const char* op : kOps) out.push_back(column_grid(db, op));
  for (size_t o = 0; o < std::size(kOps); ++o) out.push_back(path_grid(db, o));
  return out;
}

// BM25 thresholds: rows are documents (scores: 0 for no match, and two
// others), columns the thresholds -1, 0, each score and a value between.
std::vector<Grid> score_grids() {
  CoreDB db;
  EXPECT_TRUE(db.put("b/b1", R"({"_collection":"b","body":"fox"})").ok());
  EXPECT_TRUE(db.put("b/b2", R"({"_collection":"b","body":"fox fox quick brown"})").ok());
  EXPECT_TRUE(db.put("b/b3", R"({"_collection":"b","body":"dog"})").ok());
  EXPECT_TRUE(exec::execute(db, "CREATE INDEX ON b USING bm25 (body)").ok());
  std::vector<double> scores;
  const auto scored = rows(db, "SELECT BM25(body, 'fox') AS s FROM b", {});
  if (scored) {
    for (const Json& r : *scored) scores.push_back(r.get("s")->number());
  }
  if (scores.size() != 3) {
    ADD_FAILURE() << "the scores of three documents";
    return {};
  }
  const std::vector<Json> thresholds = {Json(-1.0), Json(0.0), Json(scores[0]), Json(scores[1]),
                                        Json((scores[0] + scores[1]) / 2)};
  std::vector<Grid> out;
  auto add = [&](const std::string& title, const std::string& sql) {
    Grid g{title, std::vector<std::string>(3), {"b1", "b2", "b3 (no match)"}};
    for (const Json& t : thresholds) {
      const auto got = rows(db, sql, {t});
      for (size_t d = 0; d < 3; ++d) {
        g.rows[d] += got ? mark(has_row(*got, {{"k", "b" + std::to_string(d + 1)}})) : 'E';
      }
    }
    out.push_back(std::move(g));
  };
  for (const char* op : {"=", "!=", "<", ">", "<=", ">="}) {
    add(std::string("pattern BM25(x.body, 'fox') ") + op + " $1 (columns: -1, 0, b1's "
            "score, b2's score, between)",
        std::string("SELECT x._key AS k FROM MATCH (x:b) WHERE BM25(x.body, 'fox') ") + op + " $1");
  }
  for (const char* op : {">", ">="}) {
    add(std::string("plain WHERE BM25(body, 'fox') ") + op + " $1",
        std::string("SELECT _key AS k FROM b WHERE BM25(body, 'fox') ") + op + " $1");
  }
  return out;
}

std::string tables() {
  std::vector<Grid> grids = function_grids();
  CoreDB db, indexed;
  build(db, false);
  build(indexed, true);
  for (Grid& g : statement_grids(db, indexed)) grids.push_back(std::move(g));
  for (Grid& g : score_grids()) grids.push_back(std::move(g));
  return render(grids);
}

}  // namespace

TEST(CompareTruth, MatchesRecordedTables) {
  std::ifstream in(TOLVANE_COMPARE_TRUTH, std::ios::binary);
  ASSERT_TRUE(in) << "cannot read " << TOLVANE_COMPARE_TRUTH;
  const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string got = tables();
  std::istringstream w(want), g(got);
  std::string section, wl, gl;
  int differ = 0;
  while (true) {
    const bool more_w = static_cast<bool>(std::getline(w, wl));
    const bool more_g = static_cast<bool>(std::getline(g, gl));
    if (!more_w && !more_g) break;
    if (more_g && gl.starts_with("== ")) section = gl;
    if (more_w && more_g && wl == gl) continue;
    if (++differ <= 20) {
      ADD_FAILURE() << section << "\nrecorded: " << (more_w ? wl : "(end)")
                    << "\nnow:      " << (more_g ? gl : "(end)");
    }
  }
  EXPECT_EQ(differ, 0) << differ << " lines of the tables differ";
}

TEST(CompareTruth, WriteTables) {
  const char* out = std::getenv("TOLVANE_COMPARE_TRUTH_OUT");
  if (!out) GTEST_SKIP() << "set TOLVANE_COMPARE_TRUTH_OUT to write the tables";
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(file) << out;
  file << tables();
  ASSERT_TRUE(file.good());
}
