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

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "exec/open_database.h"
#include "query/interpreter.h"
#include "query/planner.h"
#include "sql/mutation_parse.h"
#include "util/value_order.h"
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
    check(q, want, got, want_name, got_name, want == got);
  }
  // The same, with `agree` the comparison's verdict.
  void check(const CorpusQuery& q, const CorpusAnswer& want, const CorpusAnswer& got,
             const char* want_name, const char* got_name, bool agree) {
    if (agree) return;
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

// UPDATE and DELETE statements over one table, each with a WHERE clause
// drawn as the corpus draws a plain selection's.
const std::vector<CorpusQuery>& write_selections() {
  static const std::vector<CorpusQuery> qs = [] {
    corpus_detail::Gen g(0x5e1ec75);
    std::vector<CorpusQuery> out;
    for (int i = 0; i < 400; ++i) {
      const corpus_detail::Table& t = corpus_detail::plain_table(g, false);
      const std::string head = i % 2 ? std::string("DELETE FROM ") + t.name
                                     : std::string("UPDATE ") + t.name + " SET touched = 1";
      out.push_back(g.take(head + corpus_detail::plain_where(g, t)));
    }
    return out;
  }();
  return qs;
}

// The slugs of ids, in their order.
CorpusAnswer slugs_of(const CoreDB& db, const std::vector<uint64_t>& ids) {
  CorpusAnswer a;
  for (uint64_t id : ids) {
    const NodeData* nd = db.node_data(id);
    a.rows.emplace_back(nd ? nd->slug : "(no node)", std::nullopt);
  }
  return a;
}

// The rows an UPDATE or DELETE selects, on its planned route and on the
// general one, agree; returns how many selections were compared.
size_t expect_write_selections_agree(const CoreDB& db, const std::string& state) {
  Mismatches m("UPDATE/DELETE selection, planned route vs general route (" + state + ")");
  size_t compared = 0;
  for (const CorpusQuery& q : write_selections()) {
    auto parsed = sql::parse_mutation_inner(q.sql, q.params);
    if (!parsed.ok()) continue;
    const StepList* steps = nullptr;
    if (auto* d = std::get_if<sql::CompiledMutation::Delete>(&parsed.value().v)) steps = &d->steps;
    if (auto* u = std::get_if<sql::CompiledMutation::Update>(&parsed.value().v)) steps = &u->steps;
    if (!steps) continue;
    ++compared;
    const CorpusAnswer planned = slugs_of(db, query::execute(db, *steps));
    const CorpusAnswer general = slugs_of(
        db, query::execute_plan(db, *steps, query::plan_select(db, *steps, PlanOptions{true})));
    m.check(q, general, planned, "general route", "planned route");
  }
  return compared;
}

// The member by whose b-tree order the plan of a step list sorts its rows
// (a Sort in index order, a b-tree sorted seed or walk), when it does: rows
// whose values of it are equal may come in another order than on the
// general route, whose sort keeps the member-list order of ties.
std::optional<std::string> index_order_member(const CoreDB& db, const StepList& steps) {
  const SelectPlan plan = query::plan_select(db, steps);
  for (size_t p = 0; p < steps.size(); ++p) {
    const StepPlan& at = plan.steps[p];
    size_t sort = p;
    if (at.seed.kind == SeedKind::BTreeWalk) {
      sort = at.seed.sort_pos;
    } else if (at.seed.kind == SeedKind::BTreeSorted) {
      sort = at.seed.pos;
    } else if (at.route != StepRoute::IndexOrder) {
      continue;
    }
    return steps[sort].sort_keys.front().first;
  }
  return std::nullopt;
}

// Whether `got` gives the rows of `want` but for the order of rows whose
// stored values of `member` are equal: the same values in the same order,
// and each run of equal values the same rows, except the runs at either end,
// which an OFFSET or LIMIT may have cut at other rows of the run.
bool same_but_ties(const CoreDB& db, const std::string& member, const CorpusAnswer& want,
                   const CorpusAnswer& got) {
  if (want == got) return true;
  if (want.error || got.error || want.rows.size() != got.rows.size()) return false;
  auto key = [&](const std::string& slug) -> std::optional<Json> {
    std::optional<std::string> text = db.get(slug);
    if (!text) return std::nullopt;
    Result<Json> doc = Json::parse(*text);
    if (!doc.ok() || !doc->is_object()) return std::nullopt;
    const Json* v = doc->get(member);
    return v ? std::optional<Json>(*v) : std::nullopt;
  };
  auto equal = [](const std::optional<Json>& a, const std::optional<Json>& b) {
    return compare_values(a ? &*a : nullptr, b ? &*b : nullptr) == 0;
  };
  const size_t n = want.rows.size();
  std::vector<std::optional<Json>> keys(n);
  for (size_t i = 0; i < n; ++i) {
    keys[i] = key(want.rows[i].first);
    if (!equal(keys[i], key(got.rows[i].first))) return false;
  }
  for (size_t begin = 0; begin < n;) {
    size_t end = begin + 1;
    while (end < n && equal(keys[begin], keys[end])) ++end;
    if (begin > 0 && end < n) {
      std::vector<std::pair<std::string, std::optional<std::string>>> a(
          want.rows.begin() + begin, want.rows.begin() + end),
          b(got.rows.begin() + begin, got.rows.begin() + end);
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      if (a != b) return false;
    }
    begin = end;
  }
  return true;
}

// Whether a step takes a route of its own: a seed, an index, a fused or
// column run, a bounded sort.
bool off_its_plain_route(const StepPlan& s) {
  return s.route != StepRoute::Run || s.seeded || s.seed.kind != SeedKind::Members ||
         s.seed.whole != WholeRead::All;
}

// Whether the plan of a step list takes a route the general plan of the
// same list does not (which takes none: checked here too).
bool off_the_general_route(const CoreDB& db, const StepList& steps) {
  const SelectPlan plan = query::plan_select(db, steps);
  const SelectPlan general = query::plan_select(db, steps, PlanOptions{true});
  EXPECT_TRUE(general.general && !general.stored_groups && !general.counted_by_place &&
              std::none_of(general.steps.begin(), general.steps.end(), off_its_plain_route));
  if (plan.collect != general.collect || plan.stored_groups || plan.counted_by_place) return true;
  return std::any_of(plan.steps.begin(), plan.steps.end(), off_its_plain_route);
}

// Whether a shortest-path or several-FROM statement's plan takes a route
// its general plan does not (the path's text written alone, an endpoint's
// document left unread, conditions tested on the sources, a LIMIT stopping
// the join).
bool graph_form_off_the_general_route(const sql::MatchOrAgg& form) {
  if (form.kind == sql::MatchOrAgg::Kind::ShortestPath) {
    const ShortestPlan plan = query::plan_shortest(form.shortest);
    return plan.path_alone || !plan.start_doc || !plan.end_doc;
  }
  const MultiFromPlan plan = query::plan_multi_from(form.multi);
  return plan.stops_early || (plan.push_down && !form.multi.wheres.empty());
}

// The routes of one database agree on every statement.
void expect_routes_agree(const CoreDB& db, const std::string& state) {
  Mismatches arms("MATCH arm, executor route vs general path (" + state + ")");
  Mismatches arm_text("MATCH arm, rows as text vs rows as values (" + state + ")");
  Mismatches plain("plain SELECT, rows as text vs rows as values (" + state + ")");
  Mismatches plain_general("plain SELECT, planned route vs general route (" + state + ")");
  Mismatches graph_forms("shortest path / several FROM, planned vs general route (" + state + ")");
  size_t plain_selects = 0, planned_otherwise = 0, graph_statements = 0, graph_otherwise = 0;
  for (const CorpusQuery& q : queries()) {
    std::optional<sql::MatchOrAgg> form = parsed_form(q);
    if (!form) continue;
    if (form->kind == sql::MatchOrAgg::Kind::PlainSelect) {
      const CorpusAnswer values = value_answer(db, q);
      plain.check(q, read_answer(db, q), values, "text", "values");
      const CorpusAnswer general = general_answer(db, q);
      const std::optional<std::string> tied = index_order_member(db, form->steps);
      plain_general.check(q, general, values, "general route", "planned route",
                          tied ? same_but_ties(db, *tied, general, values) : general == values);
      ++plain_selects;
      planned_otherwise += off_the_general_route(db, form->steps);
      continue;
    }
    if (form->kind == sql::MatchOrAgg::Kind::ShortestPath ||
        form->kind == sql::MatchOrAgg::Kind::MultiFrom) {
      const GraphFormAnswers a = graph_form_answers(db, q, *form);
      graph_forms.check(q, a.general, a.planned, "general route", "planned route");
      ++graph_statements;
      graph_otherwise += graph_form_off_the_general_route(*form);
      continue;
    }
    for (const ArmAnswers& a : match_arm_answers(db, q, *form)) {
      arms.check(q, a.general, a.values, "general path", "executor's route");
      arm_text.check(q, a.values, a.text, "values", "text");
    }
  }
  // The comparison is worth its name: most plain selections leave the
  // general route when planned.
  EXPECT_GT(planned_otherwise, plain_selects / 2) << state;
  EXPECT_GT(graph_otherwise, graph_statements / 3) << state;
  EXPECT_GT(expect_write_selections_agree(db, state), write_selections().size() * 8 / 10);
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
