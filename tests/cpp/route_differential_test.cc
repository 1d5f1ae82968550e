// Every route that may answer a read statement gives the same rows in the
// same order, over the statement corpus (query_corpus.h) on a directory
// database:
//  - each SELECT ... FROM MATCH arm (a UNION's arms one by one) through the
//    executor's own choice of route, as text rows and as values, equals the
//    general path with every short-cut off (PlanOptions::general);
//  - each plain SELECT's rows as values (Set::collect) equal its rows as
//    text (the route DB.query takes);
//  - a statement run again (the statement cache's kept form, parameters
//    bound anew) answers as it did the first time;
//  - after the database is closed and opened again (the log replayed), and
//    after COMPACT, every statement answers as it did live, in the same
//    order; an image opened after COMPACT lists documents and edges in
//    another order, so there the routes must still agree with each other
//    and each statement whose rows do not hang on that order
//    (CorpusQuery::order_free) gives the live rows as a multiset.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "exec/open_database.h"
#include "query_corpus_run.h"

using namespace tolvane;
using namespace tolvane::test_support;

namespace {

// The mismatches of one check, listed up to a limit and counted.
class Mismatches {
 public:
  explicit Mismatches(std::string what) : what_(std::move(what)) {}
  ~Mismatches() { EXPECT_EQ(count_, 0) << count_ << " statements differ: " << what_; }
  Mismatches(const Mismatches&) = delete;
  Mismatches& operator=(const Mismatches&) = delete;

  void check(const CorpusQuery& q, const CorpusAnswer& want, const CorpusAnswer& got,
             const char* want_name, const char* got_name) {
    if (want == got) return;
    if (++count_ > 10) return;
    std::string params;
    for (const Json& p : q.params) params += " " + p.dump();
    ADD_FAILURE() << what_ << "\n" << q.sql << "\nparams:" << params << "\n"
                  << want_name << ":\n" << answer_text(want) << "\n"
                  << got_name << ":\n" << answer_text(got);
  }

 private:
  std::string what_;
  int count_ = 0;
};

class CorpusDir {
 public:
  CorpusDir() {
    char tmpl[] = "/tmp/tolvane_corpus_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~CorpusDir() { std::filesystem::remove_all(dir_); }
  CorpusDir(const CorpusDir&) = delete;
  CorpusDir& operator=(const CorpusDir&) = delete;

  std::unique_ptr<CoreDB> open() {
    auto db = exec::open_database(dir_);
    if (!db.ok()) throw std::runtime_error("open: " + db.error().text);
    return std::move(db.value());
  }

 private:
  std::string dir_;
};

const std::vector<CorpusQuery>& queries() {
  static const std::vector<CorpusQuery> qs = corpus_queries();
  return qs;
}

std::vector<CorpusAnswer> answers(const CoreDB& db) {
  std::vector<CorpusAnswer> out;
  out.reserve(queries().size());
  for (const CorpusQuery& q : queries()) out.push_back(read_answer(db, q));
  return out;
}

// The routes of one database agree on every statement.
void expect_routes_agree(const CoreDB& db, const std::string& state) {
  Mismatches arms("MATCH arm, executor route vs general path (" + state + ")");
  Mismatches arm_text("MATCH arm, rows as text vs rows as values (" + state + ")");
  Mismatches plain("plain SELECT, rows as text vs rows as values (" + state + ")");
  for (const CorpusQuery& q : queries()) {
    std::optional<sql::MatchOrAgg> form = parsed_form(q);
    if (!form) continue;
    if (form->kind == sql::MatchOrAgg::Kind::PlainSelect) {
      plain.check(q, read_answer(db, q), value_answer(db, q), "text", "values");
      continue;
    }
    for (const ArmAnswers& a : match_arm_answers(db, q, *form)) {
      arms.check(q, a.general, a.values, "general path", "executor's route");
      arm_text.check(q, a.values, a.text, "values", "text");
    }
  }
}

void expect_same_answers(const std::vector<CorpusAnswer>& want, const CoreDB& db,
                         const std::string& state) {
  Mismatches m("live vs " + state);
  for (size_t i = 0; i < queries().size(); ++i) {
    m.check(queries()[i], want[i], read_answer(db, queries()[i]), "live", state.c_str());
  }
}

// A database with the fixture, and its answers.
struct Built {
  CorpusDir dir;
  std::unique_ptr<CoreDB> db;
  std::vector<CorpusAnswer> live;

  Built() : db(dir.open()) {
    build_corpus_fixture(*db);
    live = answers(*db);
  }
};

}  // namespace

TEST(RouteDifferential, LiveDatabase) {
  Built b;
  // The corpus is worth its name: most statements answer, and with rows.
  size_t answered = 0, with_rows = 0;
  for (const CorpusAnswer& a : b.live) {
    answered += !a.error;
    with_rows += !a.error && !a.rows.empty();
  }
  EXPECT_GT(answered, queries().size() * 8 / 10);
  EXPECT_GT(with_rows, queries().size() / 2);
  expect_routes_agree(*b.db, "live");
  // Each statement a second time: the statement cache's kept form.
  expect_same_answers(b.live, *b.db, "the same statements again");
}

TEST(RouteDifferential, Reopened) {
  Built b;
  b.db.reset();
  b.db = b.dir.open();
  expect_same_answers(b.live, *b.db, "reopened");
  expect_routes_agree(*b.db, "reopened");
}

TEST(RouteDifferential, Compacted) {
  Built b;
  ASSERT_TRUE(exec::execute(*b.db, "COMPACT").ok());
  expect_same_answers(b.live, *b.db, "compacted");
  expect_routes_agree(*b.db, "compacted");
}

TEST(RouteDifferential, ImageOpenedAfterCompact) {
  Built b;
  ASSERT_TRUE(exec::execute(*b.db, "COMPACT").ok());
  b.db.reset();
  b.db = b.dir.open();
  expect_routes_agree(*b.db, "image");
  Mismatches m("live vs image, rows as a multiset");
  size_t compared = 0;
  for (size_t i = 0; i < queries().size(); ++i) {
    const CorpusQuery& q = queries()[i];
    if (!q.order_free) continue;
    ++compared;
    m.check(q, sorted(b.live[i]), sorted(read_answer(*b.db, q)), "live", "image");
  }
  EXPECT_GT(compared, queries().size() / 3);
}
