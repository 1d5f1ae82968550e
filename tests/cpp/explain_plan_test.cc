// EXPLAIN against the interpreter: for a table of step lists, run with and
// without b-tree indexes, the rows EXPLAIN marks "btree" are exactly the
// steps a b-tree seed answered in the run and the filters and sorts that ran
// through a b-tree, and the rows marked "hash" exactly the key filters a
// seed answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/node_data.h"
#include "plan/step_json.h"
#include "query/explain.h"
#include "query/interpreter.h"

using namespace tolvane;

namespace {

// Builds twelve people nodes p0..p11 and one node o1 in collection other, with knows edges p1→p2
// and p2→o1. The indexed variant adds b-tree indexes on people.a and people.b only, so steps on c
// never find an index.
std::unique_ptr<CoreDB> make_db(bool indexed) {
  auto db = std::make_unique<CoreDB>();
  for (int i = 0; i < 12; ++i) {
    // a cycles through 0..3 and c equals i. b is the number i except when i is a multiple of 3,
    // where it is the string "s". So p4 gets a=0, b=4, c=4, p6 gets a=2, b="s", c=6, and b mixes
    // numbers and strings.
    std::string doc = R"({"_collection":"people","a":)" + std::to_string(i % 4) +
                      R"(,"b":)" + (i % 3 ? std::to_string(i) : std::string("\"s\"")) +
                      R"(,"c":)" + std::to_string(i) + "}";
    EXPECT_TRUE(db->put("p" + std::to_string(i), doc).ok());
  }
  // o1 also has a=1 but sits outside people, so the same filter on a is checked against a
  // collection that has no index created for it.
  EXPECT_TRUE(db->put("o1", R"({"_collection":"other","a":1})").ok());
  EXPECT_TRUE(db->link("p1", "p2", "knows").ok());
  EXPECT_TRUE(db->link("p2", "o1", "knows").ok());
  if (indexed) {
    db->indexes().find<BTreeKind>()->create(*db, node_id_of("people"), "a");
    db->indexes().find<BTreeKind>()->create(*db, node_id_of("people"), "b");
  }
  return db;
}

// $people, $other and $knows become their hashes; ' becomes ".
std::string expand(const std::string& t) {
  std::string out;
  // Each branch advances i itself. A quote becomes a double quote. A $ takes the longest
  // alphanumeric run after it as a name and writes node_id_of of that name in decimal. Any other
  // character is copied, so "$people}" becomes the decimal hash followed by "}".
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

// One step list with the 0-based step positions the run is expected to answer. seeded and filters
// apply only in the indexed run; keyed applies in both runs.
struct Case {
  const char* steps;
  std::vector<size_t> seeded;   // with the indexes
  std::vector<size_t> filters;  // with the indexes
  std::vector<size_t> keyed = {};  // seeded by key, with or without the indexes
};

// Example: WhereBetween on a at position 1 seeds from the b-tree, and the WhereLt on a at position
// 2 runs as a b-tree filter. So the indexed run expects seeded {1} and filters {2}, and the plain
// run expects neither.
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
    {"[{'Collection':$people},{'WhereGt':['a',0]},{'Sort':[['a',true]]}]", {1}, {2}},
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
    // Key filters seed before any b-tree, past per-node filters only.
    {"[{'Collection':$people},{'WhereEq':['_key','p1']}]", {}, {}, {1}},
    {"[{'Collection':$people},{'WhereEq':['a',1]},{'WhereIn':['_key',['p1','p5']]}]", {}, {1},
     {2}},
    {"[{'Collection':$people},{'WhereEq':['_id','p2']},{'Sort':[['b',true]]}]", {}, {2}, {1}},
    {"[{'Collection':$people},{'Take':1},{'WhereEq':['_key','p1']}]", {}, {}, {}},
    {"[{'Collection':$people},{'WhereEq':['_key',1]}]", {}, {}, {}},
    {"[{'Collection':$people},{'WhereIn':['_key',['p1',2]]}]", {}, {}, {}},
};

// Positions of rows whose payload has an "index" member equal to mark, in ascending order; rows
// without the member are skipped.
std::vector<size_t> marked(const HitList& rows, const char* mark) {
  std::vector<size_t> out;
  for (size_t p = 0; p < rows.size(); ++p) {
    const Json* m = rows[p].payload->get("index");
    if (m && m->str() == mark) out.push_back(p);
  }
  return out;
}

// Concatenates and sorts without removing duplicates, so a position present in both inputs appears
// twice.
std::vector<size_t> sorted_union(std::vector<size_t> a, const std::vector<size_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  return a;
}

// Drops every element of a that is found in b and keeps the rest in order. Here it removes
// key-seeded positions, which EXPLAIN marks hash rather than btree.
std::vector<size_t> minus(std::vector<size_t> a, const std::vector<size_t>& b) {
  std::erase_if(a, [&](size_t p) { return std::find(b.begin(), b.end(), p) != b.end(); });
  return a;
}

}  // namespace

// Every case runs against a database without indexes, then against one with them, comparing
// EXPLAIN's markers with what the traced run did.
TEST(ExplainPlan, MarksExactlyTheIndexUseOfTheRun) {
  for (bool indexed : {false, true}) {
    auto db = make_db(indexed);
    for (const Case& c : kCases) {
      auto steps = steps_from_json(expand(c.steps));
      ASSERT_TRUE(steps.ok()) << c.steps;
      ExecTrace trace;
      // The trace collects the positions of seeded steps and of steps that ran through a b-tree
      // filter or sort.
      std::vector<uint64_t> traced = execute(*db, *steps, &trace);
      // Tracing changes nothing in the answer.
      EXPECT_EQ(traced, execute(*db, *steps)) << c.steps;
      // Sorted so the comparisons below ignore the order in which the run recorded positions.
      std::sort(trace.seeded.begin(), trace.seeded.end());
      std::sort(trace.index_filters.begin(), trace.index_filters.end());
      // EXPLAIN gives exactly one row per step, so row p describes step p.
      HitList rows = explain_steps(*db, *steps);
      ASSERT_EQ(rows.size(), steps->size());
      const std::string what = c.steps + std::string(indexed ? " indexed" : "");
      EXPECT_EQ(marked(rows, "hash"), c.keyed) << what;
      // Example: for the '_id' case with a Sort, the indexed run seeds {1} by key and filters {2}.
      // So btree is ({1} minus {1}) plus {2} = {2}, while hash is {1}.
      EXPECT_EQ(marked(rows, "btree"),
                sorted_union(minus(trace.seeded, c.keyed), trace.index_filters))
          << what;
      // And the run did what the table says it should.
      EXPECT_EQ(trace.seeded, sorted_union(c.keyed, indexed ? c.seeded : std::vector<size_t>{}))
          << what;
      EXPECT_EQ(trace.index_filters, indexed ? c.filters : std::vector<size_t>{}) << what;
      // An equality's detail says whether an index answers it.
      for (size_t p = 0; p < rows.size(); ++p) {
        // Only equality rows carry an index flag in their detail.
        if ((*steps)[p].kind != StepKind::WhereEq) continue;
        const bool indexed_step = rows[p].payload->get("index") != nullptr;
        EXPECT_TRUE(rows[p].payload->get("detail")->str().ends_with(
            indexed_step ? "(index: true)" : "(index: false)"))
            << what << " at " << p;
      }
    }
  }
}
