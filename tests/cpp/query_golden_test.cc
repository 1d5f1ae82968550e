// Recorded answers: the rows (slug and payload text, in order) or the error
// text of every statement of the corpus (query_corpus.h), and the EXPLAIN
// rows of every statement without parameters or NOW(), as a build gave
// them, kept in tests/data/query_answers.json (one statement per line).
// The current build
// must give each of them again, byte for byte: a change that moves an
// answer, a row's place, an error message or an EXPLAIN text shows here as
// the lines that differ.
//
// Columns whose values change from run to run (NOW(), UUIDV4(), ages) are
// recorded by kind only. The fixture is an in-memory database, built under
// a fixed clock.
//
// Regenerating the file (only when answers change on purpose, or the corpus
// grows; say which in the commit):
//   TOLVANE_QUERY_ANSWERS_OUT=$PWD/tests/data/query_answers.json
//       <build dir>/tolvane_tests --gtest_filter=QueryGolden.WriteAnswers
// Without TOLVANE_QUERY_ANSWERS_OUT, QueryGolden.WriteAnswers is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "query_corpus_run.h"

using namespace tolvane;
using namespace tolvane::test_support;

namespace {

Json rows_json(const CorpusAnswer& a) {
  JsonArray rows;
  for (const auto& [slug, payload] : a.rows) {
    rows.push_back(Json::array({Json(slug), payload ? Json(*payload) : Json()}));
  }
  return Json::array(std::move(rows));
}

// The line of one statement: its text, parameters and answer, and the
// EXPLAIN rows of a statement without parameters.
std::string answer_line(const CoreDB& db, const CorpusQuery& q) {
  JsonObject line;
  line.emplace_back("sql", Json(q.sql));
  line.emplace_back("params", Json::array(q.params));
  const CorpusAnswer a = read_answer(db, q);
  if (a.error) {
    line.emplace_back("error", Json(*a.error));
  } else {
    line.emplace_back("rows", rows_json(a));
  }
  // EXPLAIN takes no parameters, and prints the time NOW() reads.
  if (q.params.empty() && q.sql.find("NOW()") == std::string::npos) {
    auto explained = exec::explain(db, q.sql);
    if (!explained.ok()) {
      line.emplace_back("explain_error", Json(explained.error().message()));
    } else {
      line.emplace_back("explain", rows_json(corpus_detail::of_hits(explained.value(), q)));
    }
  }
  return Json::object(std::move(line)).dump();
}

std::vector<std::string> answer_lines() {
  CoreDB db;
  build_corpus_fixture(db);
  std::vector<std::string> lines;
  for (const CorpusQuery& q : corpus_queries()) lines.push_back(answer_line(db, q));
  return lines;
}

// The file: a JSON array with one element per line.
std::string file_text(const std::vector<std::string>& lines) {
  std::string out = "[\n";
  for (size_t i = 0; i < lines.size(); ++i) out += lines[i] + (i + 1 < lines.size() ? ",\n" : "\n");
  return out + "]\n";
}

std::vector<std::string> recorded_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line == "[" || line == "]") continue;
    if (!line.empty() && line.back() == ',') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

TEST(QueryGolden, MatchesRecordedAnswers) {
  std::ifstream in(TOLVANE_QUERY_ANSWERS, std::ios::binary);
  ASSERT_TRUE(in) << "cannot read " << TOLVANE_QUERY_ANSWERS;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(Json::parse(text, 16).ok()) << "the recorded answers are no JSON text";
  const std::vector<std::string> want = recorded_lines(text);
  const std::vector<std::string> got = answer_lines();
  ASSERT_EQ(want.size(), got.size()) << "the corpus and the recorded answers differ in length: "
                                        "regenerate the file as this test's comment says";
  int differ = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == got[i]) continue;
    if (++differ <= 10) {
      ADD_FAILURE() << "statement " << i << " answers otherwise than recorded\nrecorded: "
                    << want[i] << "\nnow:      " << got[i];
    }
  }
  EXPECT_EQ(differ, 0) << differ << " of " << want.size() << " statements answer otherwise";
}

TEST(QueryGolden, WriteAnswers) {
  const char* out = std::getenv("TOLVANE_QUERY_ANSWERS_OUT");
  if (!out) GTEST_SKIP() << "set TOLVANE_QUERY_ANSWERS_OUT to write the recorded answers";
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(file) << out;
  file << file_text(answer_lines());
  ASSERT_TRUE(file.good());
}
