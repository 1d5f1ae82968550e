// EXPLAIN against the interpreter: for a table of step lists, run with and
// without b-tree indexes, the rows EXPLAIN marks "btree" are exactly the
// steps a seed answered in the run, and the rows marked "btree filter"
// exactly the filters that ran through an index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/node_data.h"
#include "plan/step_json.h"
#include "query/explain.h"
#include "query/interpreter.h"

using namespace tolvane;

namespace {

std::unique_ptr<CoreDB> make_db(bool indexed) {
  auto db = std::make_unique<CoreDB>();
  for (int i = 0; i < 12; ++i) {
    std::string doc = R"({"_collection":"people","a":)" + std::to_string(i % 4) +
                      R"(,"b":)" + (i % 3 ? std::to_string(i) : std::string("\"s\"")) +
                      R"(,"c":)" + std::to_string(i) + "}";
    EXPECT_TRUE(db->put("p" + std::to_string(i), doc).ok());
  }
  EXPECT_TRUE(db->put("o1", R"({"_collection":"other","a":1})").ok());
  EXPECT_TRUE(db->link("p1", "p2", "knows").ok());
  EXPECT_TRUE(db->link("p2", "o1", "knows").ok());
  if (indexed) {
    db->create_btree_index("people", "a");
    db->create_btree_index("people", "b");
  }
  return db;
}

// $people, $other and $knows become their hashes; ' becomes ".
std::string expand(const std::string& t) {
  std::string out;
  for (size_t i = 0; i < t.size();) {
    if (t[i] == '\'') {
      out.push_back('"');
      ++i;
    } else if (t[i] == '$') {
      size_t j = i + 1;
      while (j < t.size() && isalnum(static_cast<unsigned char>(t[j]))) ++j;
      out += std::to_string(node_id_of(t.substr(i + 1, j - i - 1)));
      i = j;
    } else {
      out.push_back(t[i++]);
    }
  }
  return out;
}

struct Case {
  const char* steps;
  std::vector<size_t> seeded;   // with the indexes
  std::vector<size_t> filters;  // with the indexes
};

const Case kCases[] = {
    {"[{'Collection':$people},{'WhereNeq':['a',1]}]", {1}, {}},
    {"[{'Collection':$people},{'WhereEq':['a',1]}]", {1}, {}},
    {"[{'Collection':$people},{'WhereGt':['a',1]},{'WhereLt':['a',3]}]", {1, 2}, {}},
    {"[{'Collection':$people},{'WhereBetween':['a',1,2]},{'WhereLt':['a',3]}]", {1}, {2}},
    {"[{'Collection':$people},{'WhereGt':['a',0]},{'WhereEq':['b',2]}]", {1}, {2}},
    {"[{'Collection':$people},{'WhereEq':['c',1]},{'WhereEq':['a',1]}]", {2}, {}},
    {"[{'Collection':$people},{'WhereIn':['a',[1,2]]}]", {}, {1}},
    {"[{'Collection':$people},{'WhereIn':['a',[[1],2]]}]", {}, {}},
    {"[{'Collection':$people},{'WhereEq':['a',[1]]}]", {}, {}},
    {"[{'Collection':$people},{'WhereNeq':['a',[1]]},{'WhereLte':['b',4]}]", {2}, {}},
    {"[{'Collection':$people},{'Sort':[['a',true]]},{'Take':2}]", {1}, {}},
    {"[{'Collection':$people},{'ArrayContains':['t',[]]},{'Sort':[['b',false]]}]", {2}, {}},
    {"[{'Collection':$people},{'Sort':[['a',true],['b',true]]}]", {}, {}},
    {"[{'Collection':$people},{'WhereGt':['a',0]},{'Sort':[['a',true]]}]", {1}, {}},
    {"[{'Collection':$people},{'Take':3},{'WhereEq':['a',1]}]", {}, {2}},
    {"[{'WhereEq':['a',1]},{'Collection':$people}]", {}, {}},
    {"[{'Collection':$people},{'Forward':$knows},{'WhereEq':['a',1]}]", {}, {2}},
    {"[{'Collection':$people},{'Like':['b','s',false]},{'WhereEq':['a',1]}]", {}, {2}},
    {"[{'Collection':$people},{'WhereOr':[[{'WhereEq':['a',1]}]]},{'WhereGte':['a',1]}]", {2}, {}},
    {"[{'Collection':$people},{'WhereNot':{'WhereEq':['a',1]}},{'WhereIsNull':['a',true]}]", {}, {}},
    {"[{'Collection':$people},{'WhereEq':['a',1]},{'Collection':$other},{'WhereEq':['a',1]}]",
     {1}, {}},
    {"[{'Collection':$other},{'WhereEq':['a',1]},{'Collection':$people},{'WhereEq':['b','s']}]",
     {3}, {}},
    {"[{'Many':[1,2]},{'Intersect':[{'Collection':$people},{'WhereEq':['a',1]}]}]", {}, {}},
};

std::vector<size_t> marked(const HitList& rows, const char* mark) {
  std::vector<size_t> out;
  for (size_t p = 0; p < rows.size(); ++p) {
    const Json* m = rows[p].payload->get("index");
    if (m && m->str() == mark) out.push_back(p);
  }
  return out;
}

}  // namespace

TEST(ExplainPlan, MarksExactlyTheIndexUseOfTheRun) {
  for (bool indexed : {false, true}) {
    auto db = make_db(indexed);
    for (const Case& c : kCases) {
      auto steps = steps_from_json(expand(c.steps));
      ASSERT_TRUE(steps.ok()) << c.steps;
      ExecTrace trace;
      std::vector<uint64_t> traced = execute(*db, *steps, &trace);
      // Tracing changes nothing in the answer.
      EXPECT_EQ(traced, execute(*db, *steps)) << c.steps;
      std::sort(trace.seeded.begin(), trace.seeded.end());
      HitList rows = explain_steps(*db, *steps);
      ASSERT_EQ(rows.size(), steps->size());
      EXPECT_EQ(marked(rows, "btree"), trace.seeded) << c.steps << (indexed ? " indexed" : "");
      EXPECT_EQ(marked(rows, "btree filter"), trace.index_filters)
          << c.steps << (indexed ? " indexed" : "");
      // And the run did what the table says it should.
      EXPECT_EQ(trace.seeded, indexed ? c.seeded : std::vector<size_t>{}) << c.steps;
      EXPECT_EQ(trace.index_filters, indexed ? c.filters : std::vector<size_t>{}) << c.steps;
    }
  }
}
