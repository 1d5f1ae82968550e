// The step interpreter over a small CoreDB fixture. Every case is a step list
// in its JSON form with the ids it must return; the whole table runs twice,
// without and with b-tree indexes on the queried fields, and must give the
// same rows (in the same order where the case is ordered).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/node_data.h"
#include "query/btree_seed.h"
#include "query/cond_eval.h"
#include "query/interpreter.h"
#include "query/score.h"
#include "plan/step_json.h"
#include "core_access.h"

using namespace tolvane;

namespace {

// Each row pairs a slug with its JSON payload, and node ids come from node_id_of(slug). The people
// rows give `age` every kind on purpose: p5 lacks it, p8 has null, p3 holds the string "40", and
// p4 holds 40.0. This lets one field exercise equality, ranges and the kind-ranked sort at once.
// The nums rows put signed, unsigned and double forms of nearby values under one indexed member
// `v`.
const char* kDocs[][2] = {
    {"p1", R"({"_collection":"people","name":"ann","age":30,"tags":["a","b"],"team":"x",
              "geometry":{"type":"Point","coordinates":[103.8,1.35]}})"},
    {"p2", R"({"_collection":"people","name":"bob","age":25,"tags":["b"],"email":null,"team":"y"})"},
    {"p3", R"({"_collection":"people","name":"cat","age":"40","team":"x"})"},
    {"p4", R"({"_collection":"people","name":"dan","age":40.0,"email":"d@x","team":"y"})"},
    {"p5", R"({"_collection":"people","name":"eve"})"},
    {"p6", R"({"_collection":"people","name":"Fay","age":[1]})"},
    {"p7", R"({"_collection":"people","name":"gus","age":{"x":1}})"},
    {"p8", R"({"_collection":"people","name":"hal","age":null})"},
    {"p9", R"({"_collection":"people","name":"ivy","age":35,
              "geometry":{"type":"Polygon","coordinates":[[[10,50],[11,50],[11,51],[10,51],[10,50]]]}})"},
    {"p10", R"({"_collection":"people","name":"jon","age":true})"},
    {"c1", R"({"_collection":"cities","name":"sg","geometry":{"type":"Point","coordinates":[103.8,1.35]}})"},
    {"c2", R"({"_collection":"cities","name":"kl","age":25,"geometry":{"type":"Point","coordinates":[101.7,3.14]}})"},
    {"c3", R"({"_collection":"cities","name":"road",
              "route":{"type":"LineString","coordinates":[[0,0],[1,0]]},
              "zone":{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]}})"},
    // Numbers in every form, around the points where forms disagree, and
    // the other kinds, under one indexed member v.
    {"n1", R"({"_collection":"nums","v":0})"},
    {"n2", R"({"_collection":"nums","v":-0.0})"},
    {"n3", R"({"_collection":"nums","v":0.0})"},
    {"n4", R"({"_collection":"nums","v":-1})"},
    {"n5", R"({"_collection":"nums","v":1})"},
    {"n6", R"({"_collection":"nums","v":1.0})"},
    {"n7", R"({"_collection":"nums","v":9007199254740992})"},
    {"n8", R"({"_collection":"nums","v":9007199254740993})"},
    {"n9", R"({"_collection":"nums","v":9007199254740992.0})"},
    {"n10", R"({"_collection":"nums","v":18446744073709551615})"},
    {"n11", R"({"_collection":"nums","v":-9223372036854775808})"},
    {"n12", R"({"_collection":"nums","v":1e300})"},
    {"n13", R"({"_collection":"nums","v":0.5})"},
    {"n14", R"({"_collection":"nums","v":null})"},
    {"n15", R"({"_collection":"nums"})"},
    {"n16", R"({"_collection":"nums","v":"1"})"},
    {"n17", R"({"_collection":"nums","v":true})"},
    {"n18", R"({"_collection":"nums","v":[1]})"},
    {"n19", R"({"_collection":"nums","v":[1.0]})"},
    {"n20", R"({"_collection":"nums","v":{"a":1}})"},
    {"n21", R"({"_collection":"nums","v":-1.0})"},
    {"n22", R"({"_collection":"nums","v":5e-324})"},
};

// Builds the same data for both table runs, so any difference between the scan and the indexed
// results comes from the indexes alone. EXPECT is used rather than ASSERT because the function
// returns a value. A failed put is reported with its slug and error text, and setup then
// continues.
std::unique_ptr<CoreDB> make_fixture(bool with_indexes) {
  auto db = std::make_unique<CoreDB>();
  for (const auto& d : kDocs) {
    auto st = db->put(d[0], d[1]);
    EXPECT_TRUE(st.ok()) << d[0] << ": " << (st.ok() ? "" : st.error().text);
  }
  // The edge graph behind the expansion cases: p1 knows p2 and p4, p2 knows p4, and p4 knows p1,
  // which closes a cycle. p2 likes p3 and visits c2. Traced from p1, two untyped hops reach p2 and
  // p4, then p3 through likes and c2 through visits, which gives the expected p1 p2 p3 p4 c2.
  EXPECT_TRUE(db->link("p1", "p2", "knows").ok());
  EXPECT_TRUE(db->link("p1", "p4", "knows").ok());
  EXPECT_TRUE(db->link("p2", "p4", "knows").ok());
  EXPECT_TRUE(db->link("p4", "p1", "knows").ok());
  EXPECT_TRUE(db->link("p2", "p3", "likes").ok());
  EXPECT_TRUE(db->link("p2", "c2", "visits").ok());
  // Vectors on `emb`: p1 (1,0), p2 (0,1), p4 (1,1) and p9 (-1,0). Cosine against (1,0) gives p1 1,
  // p4 about 0.707, p2 0 and p9 -1. That is the expected cosine order, with p3 last because it has
  // no vector.
  EXPECT_TRUE(CoreDBTestAccess::put_vector(*db, "p1", "emb", {1, 0}).ok());
  EXPECT_TRUE(CoreDBTestAccess::put_vector(*db, "p2", "emb", {0, 1}).ok());
  EXPECT_TRUE(CoreDBTestAccess::put_vector(*db, "p4", "emb", {1, 1}).ok());
  EXPECT_TRUE(CoreDBTestAccess::put_vector(*db, "p9", "emb", {-1, 0}).ok());
  // The indexes are created only after all rows are stored. Creation must therefore take in the
  // existing rows, or the indexed run would disagree with the scan.
  if (with_indexes) {
    // find<BTreeKind>() is dereferenced without a check, so the fixture relies on a default CoreDB
    // having the b-tree kind registered.
    for (const char* f : {"age", "name", "team", "email"}) db->indexes().find<BTreeKind>()->create(*db, node_id_of("people"), f);
    db->indexes().find<BTreeKind>()->create(*db, node_id_of("nums"), "v");
  }
  return db;
}

// Replaces $name tokens: $people/$cities/$nums/$nobody (collection hashes),
// $knows/$likes (edge types), $p1.. (node ids), $missing.
std::string expand(std::string t) {
  // Rewrites a case's shorthand into real JSON: each ' becomes " and each $name becomes the
  // decimal text of node_id_of(name). Tokens such as $missing and $nobody hash names that no row
  // in kDocs uses.
  std::string out;
  for (size_t i = 0; i < t.size();) {
    // Quotes are swapped one for one, even inside strings, so no case text may contain an
    // apostrophe of its own.
    if (t[i] == '\'') {
      out.push_back('"');
      ++i;
      continue;
    }
    if (t[i] != '$') {
      out.push_back(t[i++]);
      continue;
    }
    // A token runs over letters and digits only, so "$p1," stops before the comma. The cast to
    // unsigned char keeps isalnum defined for bytes above 127.
    size_t j = i + 1;
    while (j < t.size() && (isalnum(static_cast<unsigned char>(t[j])))) ++j;
    std::string name = t.substr(i + 1, j - i - 1);
    // The id is written as a bare number, so the parser reads it as a numeric id.
    out += std::to_string(node_id_of(name));
    i = j;
  }
  return out;
}

// How a case's expected ids compare with the answer: as a set, in order, or
// in order of groups separated by "|" whose members may come in any order
// (rows with equal sort keys, which the index and the scan may order apart).
enum Order { kSet = 0, kExact = 1, kRanked = 2 };

// One row of the table: a label for failure messages, the step list in shorthand, and the slugs
// the interpreter must return.
struct Case {
  const char* name;
  const char* steps;  // JSON with ' for " and $tokens
  // Slugs may repeat, since Many and Union keep duplicates. For kRanked cases a "|" entry ends a
  // group of tied rows.
  std::vector<const char*> expected;
  int ordered;  // an Order (the older cases give true or false)
};

// The table is built once on first call and shared by both runs, so no case may change the
// database.
const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"empty list", "[]", {}, true},
      {"filter first", "[{'WhereEq':['name','ann']}]", {}, true},
      {"one", "[{'One':$p1}]", {"p1"}, true},
      {"one missing empties", "[{'One':$p1},{'One':$missing}]", {}, true},
      {"many keeps repeats", "[{'Many':[$p2,$missing,$p1,$p2]}]", {"p2", "p1", "p2"}, true},
      {"collection", "[{'Collection':$cities}]", {"c1", "c2", "c3"}, false},
      {"collection without members", "[{'Collection':$nobody}]", {}, true},
      {"all", "['All',{'WhereEq':['_collection','cities']}]", {"c1", "c2", "c3"}, false},
      // Equality, with the number forms and null (missing counts as null).
      {"eq number", "[{'Collection':$people},{'WhereEq':['age',30]}]", {"p1"}, true},
      {"eq 40 matches 40.0", "[{'Collection':$people},{'WhereEq':['age',40]}]", {"p4"}, true},
      {"eq string", "[{'Collection':$people},{'WhereEq':['age','40']}]", {"p3"}, true},
      {"eq null", "[{'Collection':$people},{'WhereEq':['age',null]}]", {"p5", "p8"}, false},
      {"eq array", "[{'Collection':$people},{'WhereEq':['age',[1]]}]", {"p6"}, true},
      {"eq bool", "[{'Collection':$people},{'WhereEq':['age',true]}]", {"p10"}, true},
      {"neq null", "[{'Collection':$people},{'WhereNeq':['age',null]}]",
       {"p1", "p2", "p3", "p4", "p6", "p7", "p9", "p10"}, false},
      {"neq keeps missing", "[{'Collection':$people},{'WhereNeq':['age',30]}]",
       {"p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9", "p10"}, false},
      {"eq after expansion", "[{'Collection':$people},{'Forward':$knows},{'WhereEq':['age',25]}]",
       {"p2"}, true},
      {"eq across collections", "[{'Collection':$people},{'WhereEq':['name','bob']},{'Forward':$visits},{'WhereEq':['age',25]}]",
       {"c2"}, true},
      {"range across collections", "[{'Collection':$people},{'WhereEq':['name','bob']},{'Forward':$visits},{'WhereGt':['age',20]}]",
       {"c2"}, true},
      {"in across collections", "[{'Collection':$people},{'WhereEq':['name','bob']},{'Forward':$visits},{'WhereIn':['age',[25]]}]",
       {"c2"}, true},
      {"eq after take", "[{'Collection':$people},{'Sort':[['name',true]]},{'Take':3},{'WhereEq':['team','x']}]",
       {"p1"}, true},
      // Ranges: numbers only.
      {"gt", "[{'Collection':$people},{'WhereGt':['age',30]}]", {"p4", "p9"}, false},
      {"lt", "[{'Collection':$people},{'WhereLt':['age',30]}]", {"p2"}, false},
      {"gte", "[{'Collection':$people},{'WhereGte':['age',30]}]", {"p1", "p4", "p9"}, false},
      {"lte", "[{'Collection':$people},{'WhereLte':['age',30]}]", {"p1", "p2"}, false},
      {"between", "[{'Collection':$people},{'WhereBetween':['age',25,35]}]", {"p1", "p2", "p9"}, false},
      {"between inverted", "[{'Collection':$people},{'WhereBetween':['age',35,25]}]", {}, true},
      {"range pair", "[{'Collection':$people},{'WhereGt':['age',26]},{'WhereLte':['age',35]}]",
       {"p1", "p9"}, false},
      {"range pair empty", "[{'Collection':$people},{'WhereGt':['age',30]},{'WhereLt':['age',30]}]",
       {}, true},
      {"in", "[{'Collection':$people},{'WhereIn':['age',[30,'40',null]]}]", {"p1", "p3", "p5", "p8"},
       false},
      {"array contains", "[{'Collection':$people},{'ArrayContains':['tags',['b']]}]", {"p1", "p2"},
       false},
      {"array contains nothing", "[{'Collection':$people},{'ArrayContains':['tags',[]]}]",
       {"p1", "p2"}, false},
      {"array contains needs all", "[{'Collection':$people},{'ArrayContains':['tags',['a','b']]}]",
       {"p1"}, true},
      // LIKE.
      {"like", "[{'Collection':$people},{'Like':['name','%an%',false]}]", {"p1", "p4"}, false},
      {"like case", "[{'Collection':$people},{'Like':['name','f',false]}]", {}, true},
      {"ilike", "[{'Collection':$people},{'Like':['name','F',true]}]", {"p6"}, true},
      {"like first scans every node", "[{'Like':['name','a',false]}]",
       {"p1", "p3", "p4", "p6", "p8", "c3"}, kSet},
      {"like after an emptied set", "[{'Collection':$nobody},{'Like':['name','a',false]}]", {}, true},
      {"like after a filter emptied the set",
       "[{'Collection':$people},{'WhereEq':['name','zed']},{'Like':['name','a',false]}]", {}, true},
      // Conditions.
      {"is null", "[{'Collection':$people},{'WhereIsNull':['email',false]}]",
       {"p1", "p2", "p3", "p5", "p6", "p7", "p8", "p9", "p10"}, false},
      {"is not null", "[{'Collection':$people},{'WhereIsNull':['email',true]}]", {"p4"}, true},
      {"not", "[{'Collection':$people},{'WhereNot':{'WhereLt':['age',36]}}]",
       {"p3", "p4", "p5", "p6", "p7", "p8", "p10"}, false},
      {"not not", "[{'Collection':$people},{'WhereNot':{'WhereNot':{'WhereEq':['name','ann']}}}]",
       {"p1"}, true},
      {"or", "[{'Collection':$people},{'WhereOr':[[{'WhereEq':['name','ann']}],[{'WhereLt':['age',26]}]]}]",
       {"p1", "p2"}, false},
      {"or no groups", "[{'Collection':$people},{'WhereOr':[]}]", {}, true},
      {"or empty group", "[{'Collection':$cities},{'WhereOr':[[]]}]", {"c1", "c2", "c3"}, false},
      {"not of vector near", "[{'Collection':$people},{'WhereNot':{'VectorNear':{'field':'emb','query':[1,0],'k':1}}}]",
       {"p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9", "p10"}, false},
      {"or of vector near", "[{'Collection':$people},{'WhereOr':[[{'VectorNear':{'field':'emb','query':[1,0],'k':2}}]]}]",
       {"p1", "p4"}, false},
      {"not of spatial", "[{'Collection':$people},{'WhereNot':{'StDWithin':[1.35,103.8,10]}}]",
       {"p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9", "p10"}, false},
      {"not of bm25 without index", "[{'Collection':$cities},{'WhereNot':{'Bm25Filter':['name','sg',0]}}]",
       {"c1", "c2", "c3"}, false},
      // Spatial.
      {"dwithin from nothing", "[{'StDWithin':[1.35,103.8,10]}]", {"p1", "c1"}, false},
      {"dwithin", "[{'Collection':$cities},{'StDWithin':[1.35,103.8,400]}]", {"c1", "c2"}, false},
      {"contains point", "[{'Collection':$people},{'StContainsPoint':[50.5,10.5]}]", {"p9"}, true},
      {"within polygon", "[{'StWithin':[[0,103],[0,104],[2,104],[2,103]]}]", {"p1", "c1"}, false},
      {"intersects", "[{'Collection':$people},{'StIntersects':[[50.5,9],[50.5,12],[50.6,12]]}]",
       {"p9"}, true},
      {"contains polygon", "[{'Collection':$people},{'StContains':[[50.2,10.2],[50.3,10.3],[50.2,10.3]]}]",
       {"p9"}, true},
      {"distance", "[{'StDistance':['route',0,0,1]}]", {"c3"}, true},
      {"length", "[{'Collection':$cities},{'StLength':['route',100]}]", {"c3"}, true},
      {"length short", "[{'Collection':$cities},{'StLength':['route',200]}]", {}, true},
      {"area", "[{'Collection':$cities},{'StArea':['zone',12000]}]", {"c3"}, true},
      {"area small", "[{'Collection':$cities},{'StArea':['zone',13000]}]", {}, true},
      // Vectors, search, BM25.
      {"vector near all", "[{'VectorNear':{'field':'emb','query':[1,0],'k':2}}]", {"p1", "p4"}, true},
      {"vector near in set", "[{'Collection':$people},{'WhereLt':['age',36]},{'VectorNear':{'field':'emb','query':[1,0],'k':5}}]",
       {"p1", "p2", "p9"}, true},
      {"vector near k 0", "[{'VectorNear':{'field':'emb','query':[1,0],'k':0}}]", {}, true},
      {"vector near no store", "[{'Collection':$people},{'VectorNear':{'field':'nope','query':[1],'k':3}}]",
       {}, true},
      {"search without index", "[{'Collection':$people},{'SearchFilter':'ann'}]", {}, true},
      {"bm25 without index", "[{'Collection':$people},{'Bm25Filter':['name','ann',0]}]", {}, true},
      // Expansion.
      {"forward", "[{'One':$p1},{'Forward':$knows}]", {"p2", "p4"}, false},
      {"forward dedups", "[{'Many':[$p1,$p2]},{'Forward':$knows}]", {"p2", "p4"}, false},
      {"forward typed", "[{'One':$p2},{'Forward':$likes}]", {"p3"}, true},
      {"backward", "[{'One':$p4},{'Backward':$knows}]", {"p1", "p2"}, false},
      {"hops 0", "[{'Many':[$p1,$p1]},{'Hops':0}]", {"p1"}, true},
      {"hops 1", "[{'One':$p1},{'Hops':1}]", {"p1", "p2", "p4"}, false},
      {"hops 2", "[{'One':$p1},{'Hops':2}]", {"p1", "p2", "p3", "p4", "c2"}, false},
      {"hops no edges", "[{'One':$p5},{'Hops':1}]", {"p5"}, true},
      {"hops typed depth 2", "[{'One':$p1},{'HopsTyped':{'type_hash':$knows,'min_depth':2,'max_depth':2}}]",
       {"p1"}, true},
      {"hops typed cycle", "[{'One':$p4},{'HopsTyped':[$knows,1,2]}]", {"p1", "p2", "p4"}, true},
      {"hops typed max 0", "[{'One':$p4},{'HopsTyped':[$knows,0,0]}]", {}, true},
      {"leaves", "[{'Collection':$people},'Leaves']", {"p3", "p5", "p6", "p7", "p8", "p9", "p10"}, false},
      {"roots", "[{'Collection':$people},'Roots']", {"p5", "p6", "p7", "p8", "p9", "p10"}, false},
      // Set operations.
      {"union", "[{'Many':[$p1,$p2]},{'Union':[{'Many':[$p2,$p3,$p3]}]}]", {"p1", "p2", "p3", "p3"}, true},
      {"intersect", "[{'Many':[$p1,$p2,$p3]},{'Intersect':[{'Collection':$people},{'WhereLt':['age',28]}]}]",
       {"p2"}, true},
      {"subtract", "[{'Many':[$p1,$p2,$p3]},{'Subtract':[{'Collection':$people},{'WhereLt':['age',28]}]}]",
       {"p1", "p3"}, true},
      // Sorting, kinds ranked absent < null < bool < number < string < array < object.
      {"sort asc", "[{'Collection':$people},{'Sort':[['age',true]]}]",
       {"p5", "p8", "p10", "p2", "p1", "p9", "p4", "p3", "p6", "p7"}, true},
      {"sort desc", "[{'Collection':$people},{'Sort':[['age',false]]}]",
       {"p7", "p6", "p3", "p4", "p9", "p1", "p2", "p10", "p8", "p5"}, true},
      {"sort page", "[{'Collection':$people},{'Sort':[['age',true]]},{'Skip':2},{'Take':3}]",
       {"p10", "p2", "p1"}, true},
      {"sort desc page", "[{'Collection':$people},{'Sort':[['age',false]]},{'Take':3}]",
       {"p7", "p6", "p3"}, true},
      {"sort after filter", "[{'Collection':$people},{'WhereLt':['age',36]},{'Sort':[['age',false]]}]",
       {"p9", "p1", "p2"}, true},
      {"sort mixed set", "[{'Collection':$people},{'Union':[{'One':$c2}]},{'Sort':[['name',true]]},{'Take':4}]",
       {"p6", "p1", "p2", "p3"}, true},
      {"sort names", "[{'Collection':$people},{'Sort':[['name',true]]}]",
       {"p6", "p1", "p2", "p3", "p4", "p5", "p7", "p8", "p9", "p10"}, true},
      {"sort two keys", "[{'Many':[$p1,$p2,$p3,$p4,$p5]},{'Sort':[['team',false],['name',true]]}]",
       {"p2", "p4", "p1", "p3", "p5"}, true},
      {"sort by vector cosine", "[{'Many':[$p9,$p2,$p4,$p1,$p3]},{'SortByVector':{'field':'emb','query':[1,0],'metric':'Cosine'}}]",
       {"p1", "p4", "p2", "p9", "p3"}, true},
      {"sort by vector dot", "[{'Many':[$p9,$p2,$p4,$p1,$p3]},{'SortByVector':{'field':'emb','query':[1,0],'metric':'Dot'}}]",
       {"p4", "p1", "p2", "p9", "p3"}, true},
      {"sort by vector l2", "[{'Many':[$p9,$p2,$p4,$p1,$p3]},{'SortByVector':{'field':'emb','query':[1,0],'metric':'L2'}}]",
       {"p1", "p4", "p2", "p9", "p3"}, true},
      {"sort by vector l1", "[{'Many':[$p9,$p2,$p4,$p1,$p3]},{'SortByVector':{'field':'emb','query':[1,0],'metric':'L1'}}]",
       {"p1", "p4", "p9", "p2", "p3"}, true},
      {"sort by vector no store", "[{'Many':[$p3,$p1]},{'SortByVector':{'field':'x','query':[1],'metric':'L1'}}]",
       {"p3", "p1"}, true},
      {"sort by expr field", "[{'Many':[$p1,$p2,$p4,$p9]},{'SortByExpr':{'expr':{'Field':'age'},'ascending':false}}]",
       {"p4", "p9", "p1", "p2"}, true},
      {"sort by expr arithmetic", "[{'Many':[$p1,$p2,$p4,$p9]},{'SortByExpr':{'expr':{'Neg':{'Div':[{'Field':'age'},{'Sub':[{'Lit':2},{'Lit':1}]}]}},'ascending':false}}]",
       {"p2", "p1", "p9", "p4"}, true},
      {"sort by expr ties asc", "[{'Many':[$p3,$p1,$p2]},{'SortByExpr':{'expr':{'Lit':1},'ascending':true}}]",
       {"p3", "p1", "p2"}, true},
      {"sort by expr ties desc", "[{'Many':[$p3,$p1,$p2]},{'SortByExpr':{'expr':{'Lit':1},'ascending':false}}]",
       {"p3", "p1", "p2"}, true},
      {"two query vectors", "[{'Many':[$p9,$p2,$p4,$p1]},{'SortByExpr':{'expr':{'Sub':[{'VectorCosine':{'field':'emb','query':[1,0]}},{'VectorCosine':{'field':'emb','query':[0,1]}}]},'ascending':false}}]",
       {"p1", "p4", "p9", "p2"}, true},
      {"sort by expr distance", "[{'Collection':$cities},{'SortByExpr':{'expr':{'StDistance':{'field':'geometry','lat':3.14,'lon':101.7}},'ascending':true}}]",
       {"c2", "c1", "c3"}, true},
      // Cutting and row-level steps.
      {"skip all", "[{'Many':[$p1,$p2]},{'Skip':2}]", {}, true},
      {"skip some", "[{'Many':[$p1,$p2,$p3]},{'Skip':1}]", {"p2", "p3"}, true},
      {"take 0", "[{'Many':[$p1,$p2]},{'Take':0}]", {}, true},
      {"take more", "[{'Many':[$p1,$p2]},{'Take':9}]", {"p1", "p2"}, true},
      {"row-level steps", "[{'Many':[$p1,$p2]},{'GroupBy':['name']},{'Having':[{'WhereGt':['x',1]}]},'Distinct',{'ScoreProject':[[{'Lit':1},'s']]},{'Select':['name']}]",
       {"p1", "p2"}, true},
      // Numbers compare by exact value in every form: -0.0 equals 0, 1 equals
      // 1.0, 2^53 + 1 is above the double 2^53; null and absent are one key
      // for equality, and sort absent first.
      {"eq zero finds both zeros", "[{'Collection':$nums},{'WhereEq':['v',0]}]",
       {"n1", "n2", "n3"}, kSet},
      {"eq minus zero", "[{'Collection':$nums},{'WhereEq':['v',-0.0]}]", {"n1", "n2", "n3"}, kSet},
      {"eq 1.0 finds 1", "[{'Collection':$nums},{'WhereEq':['v',1.0]}]", {"n5", "n6"}, kSet},
      {"eq -1 finds -1.0", "[{'Collection':$nums},{'WhereEq':['v',-1]}]", {"n4", "n21"}, kSet},
      {"eq 2^53 + 1 alone", "[{'Collection':$nums},{'WhereEq':['v',9007199254740993]}]",
       {"n8"}, kSet},
      {"eq 2^53 int and float", "[{'Collection':$nums},{'WhereEq':['v',9007199254740992.0]}]",
       {"n7", "n9"}, kSet},
      {"eq u64 max", "[{'Collection':$nums},{'WhereEq':['v',18446744073709551615]}]", {"n10"},
       kSet},
      {"eq i64 min", "[{'Collection':$nums},{'WhereEq':['v',-9223372036854775808]}]", {"n11"},
       kSet},
      {"eq array keeps int and float apart", "[{'Collection':$nums},{'WhereEq':['v',[1.0]]}]",
       {"n19"}, kSet},
      {"eq null takes absent", "[{'Collection':$nums},{'WhereEq':['v',null]}]", {"n14", "n15"},
       kSet},
      {"neq zero", "[{'Collection':$nums},{'WhereNeq':['v',0.0]}]",
       {"n4", "n5", "n6", "n7", "n8", "n9", "n10", "n11", "n12", "n13", "n14", "n15", "n16",
        "n17", "n18", "n19", "n20", "n21", "n22"},
       kSet},
      {"in mixed forms", "[{'Collection':$nums},{'WhereIn':['v',[-0.0,9007199254740993,null,'1']]}]",
       {"n1", "n2", "n3", "n8", "n14", "n15", "n16"}, kSet},
      {"in with an array", "[{'Collection':$nums},{'WhereIn':['v',[[1],2]]}]", {"n18"}, kSet},
      {"gt 2^53 exactly", "[{'Collection':$nums},{'WhereGt':['v',9007199254740992]}]",
       {"n8", "n10", "n12"}, kSet},
      {"gte 2^64 above u64 max", "[{'Collection':$nums},{'WhereGte':['v',18446744073709551616]}]",
       {"n12"}, kSet},
      {"lt minus zero", "[{'Collection':$nums},{'WhereLt':['v',-0.0]}]", {"n4", "n11", "n21"},
       kSet},
      {"lte zero", "[{'Collection':$nums},{'WhereLte':['v',0]}]",
       {"n1", "n2", "n3", "n4", "n11", "n21"}, kSet},
      {"lt i64 min", "[{'Collection':$nums},{'WhereLt':['v',-9223372036854775808]}]", {}, kSet},
      {"gt zero pair", "[{'Collection':$nums},{'WhereGt':['v',0]},{'WhereLt':['v',1]}]",
       {"n13", "n22"}, kSet},
      {"between -1 and 1", "[{'Collection':$nums},{'WhereBetween':['v',-1,1]}]",
       {"n1", "n2", "n3", "n4", "n5", "n6", "n13", "n21", "n22"}, kSet},
      {"or of exact values", "[{'Collection':$nums},{'WhereOr':[[{'WhereEq':['v',0]}],[{'WhereEq':['v',9007199254740993]}]]}]",
       {"n1", "n2", "n3", "n8"}, kSet},
      {"not of 1.0", "[{'Collection':$nums},{'WhereNot':{'WhereEq':['v',1.0]}}]",
       {"n1", "n2", "n3", "n4", "n7", "n8", "n9", "n10", "n11", "n12", "n13", "n14", "n15",
        "n16", "n17", "n18", "n19", "n20", "n21", "n22"},
       kSet},
      {"sort numbers asc", "[{'Collection':$nums},{'Sort':[['v',true]]}]",
       {"n15", "|", "n14", "|", "n17", "|", "n11", "|", "n4", "n21", "|", "n1", "n2", "n3", "|",
        "n22", "|", "n13", "|", "n5", "n6", "|", "n7", "n9", "|", "n8", "|", "n10", "|", "n12",
        "|", "n16", "|", "n19", "|", "n18", "|", "n20"},
       kRanked},
      {"sort numbers desc", "[{'Collection':$nums},{'Sort':[['v',false]]}]",
       {"n20", "|", "n18", "|", "n19", "|", "n16", "|", "n12", "|", "n10", "|", "n8", "|", "n7",
        "n9", "|", "n5", "n6", "|", "n13", "|", "n22", "|", "n1", "n2", "n3", "|", "n4", "n21",
        "|", "n11", "|", "n17", "|", "n14", "|", "n15"},
       kRanked},
      {"sort numbers after filter", "[{'Collection':$nums},{'WhereGte':['v',-1]},{'Sort':[['v',true]]},{'Take':6}]",
       {"n4", "n21", "|", "n1", "n2", "n3", "|", "n22"}, kRanked},
      {"sort numbers desc page", "[{'Collection':$nums},{'Sort':[['v',false]]},{'Skip':4},{'Take':5}]",
       {"n12", "|", "n10", "|", "n8", "|", "n7", "n9"}, kRanked},
  };
  // Returned by reference to the function-local static.
  return kCases;
}

// Keeps order and duplicates, so it can build the wanted list for exact comparisons.
std::vector<uint64_t> ids_of(const std::vector<const char*>& slugs) {
  std::vector<uint64_t> out;
  for (const char* s : slugs) out.push_back(node_id_of(s));
  return out;
}

// Reverse lookup for failure messages only. An id that no kDocs slug produces is printed as a
// number.
std::string names_of(const std::vector<uint64_t>& ids) {
  std::map<uint64_t, std::string> names;
  for (const auto& d : kDocs) names[node_id_of(d[0])] = d[0];
  std::string out;
  for (uint64_t id : ids) out += (names.count(id) ? names[id] : std::to_string(id)) + " ";
  return out;
}

// One fixture serves every case in a run. Each case is expanded, parsed, executed, and then
// compared in the way its `ordered` field selects.
void run_table(bool with_indexes) {
  auto db = make_fixture(with_indexes);
  for (const auto& c : cases()) {
    std::string text = expand(c.steps);
    auto steps = steps_from_json(text);
    // ASSERT ends the whole run on a parse failure. This is because a malformed case is a mistake
    // in the table, not a result to compare.
    ASSERT_TRUE(steps.ok()) << c.name << ": " << steps.error().text << "\n" << text;
    auto got = execute(*db, *steps);
    // Drops the "|" markers so the wanted ids line up position by position with the answer.
    std::vector<const char*> slugs;
    for (const char* e : c.expected) {
      if (std::string_view(e) != "|") slugs.push_back(e);
    }
    auto want = ids_of(slugs);
    // Set comparison sorts both sides. Order is ignored, but the count of each id still has to
    // match.
    if (c.ordered == kSet) {
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    } else if (c.ordered == kRanked && got.size() == want.size()) {
      // Sort each group's slice of both sides: order between groups stays.
      size_t at = 0;
      // Walks the expected entries one past the end, so the final group is closed as if a marker
      // followed it. `at` counts ids, not entries. For {n4 n21 | n1 n2 n3 | n22}, the slices
      // sorted are [0,2), [2,5) and [5,6). Slicing runs only when both sides have the same length;
      // otherwise the unequal lists are reported as they came.
      for (size_t i = 0; i <= c.expected.size(); ++i) {
        // Only a marker, or the end of the list, closes a group.
        if (i < c.expected.size() && std::string_view(c.expected[i]) != "|") continue;
        size_t end = at;
        // The group's size is the number of non-marker entries just before the marker, found by
        // counting back from it.
        for (size_t j = i; j > 0 && std::string_view(c.expected[j - 1]) != "|"; --j) ++end;
        // Sorting the same slice on both sides lets ties fall in any order, while the order
        // between groups is still checked.
        std::sort(got.begin() + at, got.begin() + end);
        std::sort(want.begin() + at, want.begin() + end);
        at = end;
      }
    }
    // Names the run, scan or indexed, and prints both lists as slugs so a mismatch can be read.
    EXPECT_EQ(got, want) << c.name << (with_indexes ? " (indexed)" : " (scan)") << "\n got: "
                         << names_of(got) << "\nwant: " << names_of(want);
  }
}

}  // namespace

// Same table and data with no secondary indexes: every filter and sort is answered by scanning.
TEST(Interpreter, TableWithoutIndexes) { run_table(false); }
// Same table again with b-tree indexes, which must give the rows the scan gave.
TEST(Interpreter, TableWithBTreeIndexes) { run_table(true); }

// Calls the b-tree seeding directly and checks which steps it takes over from the scan.
TEST(Interpreter, IndexSeedsConsumeSteps) {
  // A seed followed by a filter on another indexed field: both apply.
  auto db = make_fixture(true);
  // team 'y' holds p2 (age 25) and p4 (age 40), so only p4 passes age > 30 as well.
  auto steps = steps_from_json(expand(
      "[{'Collection':$people},{'WhereEq':['team','y']},{'WhereGt':['age',30]},{'Take':5}]"));
  ASSERT_TRUE(steps.ok());
  EXPECT_EQ(execute(*db, *steps), ids_of({"p4"}));

  // The seeds themselves: which step they answer, and where they refuse.
  uint64_t people = node_id_of("people");
  // EXPECT instead of ASSERT because the lambda returns the parsed list.
  auto rest = [&](const char* json) {
    auto r = steps_from_json(expand(json));
    EXPECT_TRUE(r.ok());
    return *r;
  };
  // The seed skips the unindexed IsNull step and answers the equality at position 1. It leaves the
  // name equality to later steps. Age 40 matches p4's 40.0 but not p3's string "40".
  StepList eq = rest("[{'WhereIsNull':['x',true]},{'WhereEq':['age',40]},{'WhereEq':['name','dan']}]");
  auto seed = btree_seed(*db, people, eq);
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->consumed, 1u);
  EXPECT_FALSE(seed->consumed2);
  EXPECT_EQ(seed->ids, ids_of({"p4"}));
  // Two age bounds at positions 0 and 2 merge into one range, 26 < age <= 35, across an unrelated
  // step. consumed and consumed2 report both positions, and the range gives p1 (30) and p9 (35).
  StepList range = rest("[{'WhereLte':['age',35]},{'WhereIn':['x',[1]]},{'WhereGt':['age',26]}]");
  seed = btree_seed(*db, people, range);
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->consumed, 0u);
  EXPECT_EQ(seed->consumed2, 2u);
  EXPECT_EQ(seed->ids, ids_of({"p1", "p9"}));  // member-list order
  // Each refusal: an expansion or a cut placed before the filter, equality with an array value,
  // and a field with no index.
  EXPECT_FALSE(btree_seed(*db, people, rest("[{'Forward':$knows},{'WhereEq':['age',25]}]")));
  EXPECT_FALSE(btree_seed(*db, people, rest("[{'Take':3},{'WhereEq':['age',25]}]")));
  EXPECT_FALSE(btree_seed(*db, people, rest("[{'WhereEq':['age',[1]]}]")));
  EXPECT_FALSE(btree_seed(*db, people, rest("[{'WhereEq':['unindexed',1]}]")));
  // Descending age puts the object p7 first, then the array p6, then the string p3, following the
  // kind ranking. Distinct before the Sort still allows a seed, and sort_pos is the Sort's
  // position.
  auto sorted = btree_sorted_seed_from_steps(
      *db, people, rest("['Distinct',{'Sort':[['age',false]]},{'Skip':1},{'Take':2}]"));
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->sort_pos, 1u);
  EXPECT_EQ(sorted->ids, ids_of({"p7", "p6", "p3"}));  // cut to skip + take
  // With a filter placed before the sort, the seed returns all ten people rather than skip + take.
  // The filter may still drop rows.
  auto uncut = btree_sorted_seed_from_steps(
      *db, people, rest("[{'ArrayContains':['tags',[]]},{'Sort':[['age',true]]},{'Take':2}]"));
  ASSERT_TRUE(uncut);
  EXPECT_EQ(uncut->ids.size(), 10u);
  // Refused sorted seeds: two sort keys, a filter on an unindexed field before the sort, and a cut
  // before the sort.
  EXPECT_FALSE(btree_sorted_seed_from_steps(*db, people, rest("[{'Sort':[['age',true],['name',true]]}]")));
  EXPECT_FALSE(btree_sorted_seed_from_steps(*db, people, rest("[{'WhereGt':['x',1]},{'Sort':[['age',true]]}]")));
  EXPECT_FALSE(btree_sorted_seed_from_steps(*db, people, rest("[{'Take':1},{'Sort':[['age',true]]}]")));
}

// Runs the same LIKE lists with no index, a GIN index and a GiST index, and expects identical ids.
TEST(Interpreter, LikeThroughTrigramIndexesGivesTheScansRows) {
  // Each step list gives the same ids in the same order with no index, with
  // a GIN and with a GiST index on `name`; a LIKE that runs first gives
  // ascending node ids, and an emptied working set stays empty.
  const char* lists[] = {
      "[{'Like':['name','%dan%',false]}]",
      "[{'Like':['name','ROA',true]}]",
      "[{'Like':['name','%ann%',false]},{'Take':1}]",
      "[{'Collection':$people},{'Like':['name','FAY',true]}]",
      "[{'Collection':$people},{'Like':['name','Fay',false]},{'Take':1}]",
      "[{'Collection':$cities},{'Like':['name','road',false]}]",
      "[{'Collection':$people},{'Like':['name','road',false]}]",
      "[{'Collection':$people},{'Forward':$knows},{'Like':['name','ann',false]}]",
      "[{'Collection':$nobody},{'Like':['name','ann',false]}]",
      "[{'Collection':$people},{'WhereEq':['name','zed']},{'Like':['name','ann',false]}]",
      "[{'One':$missing},{'Like':['name','%dan%',true]}]",
  };
  // Aligned by position with `lists`. 'ROA' with ILIKE finds "road" and 'Fay' finds p6, so a
  // pattern with no % is expected to match inside a name. The Forward list reaches p2, p4 and p1
  // through knows, and only ann survives.
  const std::vector<std::vector<const char*>> want = {
      {"p4"}, {"c3"}, {"p1"}, {"p6"}, {"p6"}, {"c3"}, {}, {"p1"}, {}, {}, {}};
  // The index is put on `name` in people only. The LIKE lists that start with no set still have to
  // find c3 in cities.
  const std::vector<std::string> fields = {"name"};
  // Each method gets a fresh fixture, so an index from one round cannot affect the next.
  for (auto method : {std::optional<IndexMethod>(), std::optional(IndexMethod::Gin),
                      std::optional(IndexMethod::Gist)}) {
    auto db = make_fixture(false);
    // The status that apply_index returns is not checked here.
    if (method) db->apply_index("people", *method, fields);
    for (size_t i = 0; i < std::size(lists); ++i) {
      auto steps = steps_from_json(expand(lists[i]));
      ASSERT_TRUE(steps.ok()) << lists[i];
      auto got = execute(*db, *steps);
      EXPECT_EQ(got, ids_of(want[i])) << lists[i] << " method " << (method ? int(*method) : -1);
    }
    // Every node with an 'a' in its name, ascending, then cut.
    auto first = steps_from_json(expand("[{'Like':['name','%a%',false]}]"));
    // LIKE runs first here and then cuts to two. The answer must be the two matching ids in
    // ascending id order, not in slug order.
    auto indexed = steps_from_json(expand("[{'Like':['name','%an%',false]},{'Take':2}]"));
    ASSERT_TRUE(first.ok() && indexed.ok());
    // ann, cat, dan, Fay, hal and road contain a lowercase 'a', giving six nodes in ascending id
    // order.
    auto all = execute(*db, *first);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(all.size(), 6u);
    auto two = execute(*db, *indexed);
    auto an = ids_of({"p1", "p4"});
    // The wanted pair is sorted by id to match the ascending output.
    std::sort(an.begin(), an.end());
    EXPECT_EQ(two, an);
  }
}

// Puts the sort key deep inside very large payloads, where the key must still be found and the
// nested `a.k` must not be read.
TEST(Interpreter, SortKeyFoundAnywhereInLargeRecords) {
  // The key lies beyond the first 512 and before the last 16384 bytes of a
  // 40000-byte record; a nested member of the same name must not match.
  for (size_t count : {10, 100}) {
    CoreDB db;
    // Two pads of 20000 bytes place the top-level `k` in the middle of the record.
    std::string pad(20000, 'x');
    for (size_t i = 0; i < count; ++i) {
      // 37 shares no factor with 10 or 100, so k runs over a permutation of 0..count-1. With count
      // 10, i = 3 gives k = 1. The nested "k":-1 comes first in each document, so matching it by
      // mistake would tie every row.
      size_t k = (i * 37) % count;
      std::string doc = "{\"_collection\":\"big\",\"a\":{\"k\":-1},\"pad1\":\"" + pad +
                        "\",\"k\":" + std::to_string(k) + ",\"pad2\":\"" + pad + "\"}";
      ASSERT_TRUE(db.put("b" + std::to_string(i), doc).ok());
    }
    auto steps = steps_from_json(expand("[{'Collection':$big},{'Sort':[['k',true]]},{'Take':3}]"));
    ASSERT_TRUE(steps.ok());
    auto got = execute(db, *steps);
    // ASSERT, because the loop below indexes got[0..2].
    ASSERT_EQ(got.size(), 3u);
    // For each rank j, finds the slug whose k equals j. With count 10 these are b0, b3 and b6.
    for (size_t j = 0; j < 3; ++j) {
      // Find the slug holding k == j.
      for (size_t i = 0; i < count; ++i) {
        if ((i * 37) % count == j) {
          EXPECT_EQ(got[j], node_id_of("b" + std::to_string(i))) << count;
        }
      }
    }
  }
}

// Runs the same filters over a prefix of 70 nodes and a prefix of 5, so both read paths must
// agree.
TEST(Interpreter, ScansAgreeAcrossBatchSizes) {
  // 70 nodes take the batched read; the same test over 5 nodes parses payloads.
  CoreDB db;
  for (int i = 0; i < 70; ++i) {
    // By i mod 3, v cycles through null, 1.0 and the string "1".
    std::string doc = "{\"_collection\":\"n\",\"v\":" +
                      std::string(i % 3 == 0 ? "null" : (i % 3 == 1 ? "1.0" : "\"1\"")) + "}";
    // Every seventh node holds `v` only inside `inner`, so its top-level `v` is absent. i = 21 is
    // a multiple of both 3 and 7, and absent wins.
    if (i % 7 == 0) doc = "{\"_collection\":\"n\",\"inner\":{\"v\":1}}";
    ASSERT_TRUE(db.put("n" + std::to_string(i), doc).ok());
  }
  // Inserts Take(take) right after Collection, cutting the set to its first `take` members before
  // any filter. The counts assume members come back in insertion order, n0 upward.
  auto count = [&](const char* json, size_t take) {
    auto steps = steps_from_json(expand(json));
    EXPECT_TRUE(steps.ok());
    StepList l = *steps;
    l.insert(l.begin() + 1, Step::take(take));
    return execute(db, l).size();
  };
  // Expected counts from the documents themselves, for the first 70 and the first 5.
  auto expected = [&](size_t n, auto pred) {
    size_t c = 0;
    for (size_t i = 0; i < n; ++i) c += pred(int(i));
    return c;
  };
  // Marks the nodes whose top-level `v` is absent.
  auto missing = [](int i) { return i % 7 == 0; };
  // With n = 5, node 0 is absent, nodes 1 and 4 hold 1.0, node 2 holds "1" and node 3 holds null.
  // The number 1 therefore matches two nodes and null matches two.
  for (size_t n : {size_t(70), size_t(5)}) {
    // The number 1 matches 1.0 but never the string "1".
    EXPECT_EQ(count("[{'Collection':$n},{'WhereEq':['v',1]}]", n),
              expected(n, [&](int i) { return !missing(i) && i % 3 == 1; }));
    // Null equality takes both null and absent values.
    EXPECT_EQ(count("[{'Collection':$n},{'WhereEq':['v',null]}]", n),
              expected(n, [&](int i) { return missing(i) || i % 3 == 0; }));
    EXPECT_EQ(count("[{'Collection':$n},{'WhereNeq':['v',null]}]", n),
              expected(n, [&](int i) { return !missing(i) && i % 3 != 0; }));
    // Inequality keeps nodes whose value is absent.
    EXPECT_EQ(count("[{'Collection':$n},{'WhereNeq':['v','1']}]", n),
              expected(n, [&](int i) { return missing(i) || i % 3 != 2; }));
    // A numeric range ignores strings and null.
    EXPECT_EQ(count("[{'Collection':$n},{'WhereGt':['v',0.5]}]", n),
              expected(n, [&](int i) { return !missing(i) && i % 3 == 1; }));
    // LIKE reads only strings, so the number 1.0 does not match '1'.
    EXPECT_EQ(count("[{'Collection':$n},{'Like':['v','1',false]}]", n),
              expected(n, [&](int i) { return !missing(i) && i % 3 == 2; }));
    // A null in an IN list behaves like null equality and takes absent values too.
    EXPECT_EQ(count("[{'Collection':$n},{'WhereIn':['v',[null]]}]", n),
              expected(n, [&](int i) { return missing(i) || i % 3 == 0; }));
  }
}

// A graph pattern's comparison of a present value.
static bool pattern(CmpOp op, const Json& a, const Json& b) {
  // Passing &a marks the left value as present; this mode is for values that exist.
  return compare(CmpMode::Pattern, op, &a, b);
}

// Contrasts the pattern-mode comparison with eval_cmp on the same inputs.
TEST(CondEval, Comparisons) {
  Json one(1), onef(1.0), s1("1"), null, t(true), f(false);
  Json arr1 = Json::array({Json(1)});
  // Under the pattern mode, different kinds are not unequal: 1 Neq "1" is false, while eval_cmp
  // calls them unequal.
  EXPECT_FALSE(pattern(CmpOp::Neq, one, s1));
  EXPECT_TRUE(eval_cmp(one, CmpOp::Neq, s1));
  // Arrays never compare equal in the pattern mode, even to themselves. eval_cmp compares them by
  // content.
  EXPECT_FALSE(pattern(CmpOp::Eq, arr1, arr1));
  EXPECT_TRUE(eval_cmp(arr1, CmpOp::Eq, arr1));
  // Null equals null, yet null has no order, so Lte fails.
  EXPECT_TRUE(pattern(CmpOp::Eq, null, null));
  EXPECT_FALSE(pattern(CmpOp::Lte, null, null));
  EXPECT_TRUE(pattern(CmpOp::Neq, null, Json(3)));
  EXPECT_TRUE(pattern(CmpOp::Eq, one, onef));
  EXPECT_TRUE(eval_cmp(one, CmpOp::Eq, onef));
  // Inside arrays, eval_cmp keeps the integer 1 apart from the double 1.0, although the bare
  // values are equal.
  EXPECT_FALSE(eval_cmp(Json::array({Json(1)}), CmpOp::Eq, Json::array({Json(1.0)})));
  // Strings order by their text, so "10" sorts before "2".
  EXPECT_TRUE(pattern(CmpOp::Lt, Json("10"), Json("2")));
  // ILIKE ignores case with a leading % wildcard, and applies only to strings, not to the number
  // 1.
  EXPECT_TRUE(pattern(CmpOp::ILike, Json("Hello World"), Json("%WORLD")));
  EXPECT_FALSE(pattern(CmpOp::ILike, one, one));
  // Booleans have no order under Lt.
  EXPECT_FALSE(pattern(CmpOp::Lt, t, f));
  EXPECT_FALSE(eval_cmp(one, CmpOp::Lt, s1));
}

// Checks every operator on every ordered pair of values against long double arithmetic.
TEST(CondEval, ComparisonsOfIntegersFollowTheirValues) {
  // Unsigned and signed forms, 2^53 and its neighbours, the ends of both
  // ranges, and doubles whole, not whole and -0: every operator against the
  // values.
  const std::vector<std::pair<Json, long double>> values = {
      {Json(0), 0},
      {Json(1), 1},
      {Json(int64_t(-1)), -1},
      {Json(int64_t(INT64_MIN)), (long double)INT64_MIN},
      {Json(uint64_t(9007199254740992ull)), 9007199254740992.0L},
      {Json(uint64_t(9007199254740993ull)), 9007199254740993.0L},
      {Json(9007199254740992.0), 9007199254740992.0L},
      {Json(50), 50},
      {Json(50.0), 50},
      {Json(2.5), 2.5},
      {Json(-0.0), 0},
      {Json(9007199254740991.0), 9007199254740991.0L},
      {Json(uint64_t(UINT64_MAX)), (long double)UINT64_MAX},
  };
  // ILIKE is expected to be false for every pair of numbers.
  const std::pair<CmpOp, bool (*)(long double, long double)> ops[] = {
      {CmpOp::Eq, [](long double a, long double b) { return a == b; }},
      {CmpOp::Neq, [](long double a, long double b) { return a != b; }},
      {CmpOp::Lt, [](long double a, long double b) { return a < b; }},
      {CmpOp::Lte, [](long double a, long double b) { return a <= b; }},
      {CmpOp::Gt, [](long double a, long double b) { return a > b; }},
      {CmpOp::Gte, [](long double a, long double b) { return a >= b; }},
      {CmpOp::ILike, [](long double, long double) { return false; }},
  };
  // 13 values × 13 values × 7 operators gives 1183 checks. Each check compares the pattern result
  // with the operator applied to the long double values.
  for (const auto& [a, x] : values) {
    for (const auto& [b, y] : values) {
      for (const auto& [op, holds] : ops) {
        EXPECT_EQ(pattern(op, a, b), holds(x, y))
            << a.dump() << " " << int(op) << " " << b.dump();
      }
    }
  }
}

// cmp_values orders absent, then null, bool, number, string, array and object; a sort relies on
// this being consistent.
TEST(CondEval, CmpValuesIsAStrictWeakOrder) {
  std::vector<std::optional<Json>> vals = {
      std::nullopt, Json(), Json(false), Json(true), Json(-1), Json(2), Json(2.0), Json(10),
      Json(NAN), Json("10"), Json("2"), Json("3"), Json::array({Json(1)}), Json::array({}),
      Json::object({{"a", Json(1)}}), Json(3)};
  // Absent (nullopt) sorts before null.
  EXPECT_LT(cmp_values(std::nullopt, Json()), 0);
  EXPECT_LT(cmp_values(Json(false), Json(true)), 0);
  EXPECT_LT(cmp_values(Json(2), Json(10)), 0);
  EXPECT_LT(cmp_values(Json("10"), Json("2")), 0);
  // Kind decides before value: every number precedes every string.
  EXPECT_LT(cmp_values(Json(3), Json("3")), 0);  // ranked by kind
  // 2 and 2.0 are one key.
  EXPECT_EQ(cmp_values(Json(2), Json(2.0)), 0);
  // NaN sorts after the largest double.
  EXPECT_GT(cmp_values(Json(NAN), Json(1e300)), 0);
  // Irreflexive, antisymmetric and transitive over every triple.
  for (auto& a : vals) {
    EXPECT_EQ(cmp_values(a, a), 0);
    for (auto& b : vals) {
      EXPECT_EQ(cmp_values(a, b), -cmp_values(b, a));
      for (auto& c : vals) {
        if (cmp_values(a, b) <= 0 && cmp_values(b, c) <= 0) {
          EXPECT_LE(cmp_values(a, c), 0);
        }
      }
    }
  }
}

// Runs single conditions against one node by id, including a node that does not exist.
TEST(CondEval, EvalCondOnNodes) {
  auto db = make_fixture(false);
  uint64_t p1 = node_id_of("p1"), p5 = node_id_of("p5"), nobody = node_id_of("nobody");
  // p5 has no age, so age = 1 is false. Its negation is true, and a double negation is false
  // again.
  EXPECT_TRUE(eval_cond(*db, p5, Step::where_not(Step::where_eq("age", Json(1)))));
  EXPECT_FALSE(eval_cond(*db, p5, Step::where_not(Step::where_not(Step::where_eq("age", Json(1))))));
  EXPECT_TRUE(eval_cond(*db, p5, Step::where_neq("age", Json(1))));
  // The flag negates the test. A node that does not exist counts as null.
  EXPECT_TRUE(eval_cond(*db, nobody, Step::where_is_null("age", false)));
  EXPECT_FALSE(eval_cond(*db, nobody, Step::where_is_null("age", true)));
  // WhereNot wrapped around a non-condition step such as Take yields false.
  EXPECT_FALSE(eval_cond(*db, p1, Step::where_not(Step::take(3))));
  // 30 stored matches 30.0 in the list.
  EXPECT_TRUE(eval_cond(*db, p1, Step::where_in("age", {Json(30.0)})));
  // ArrayContains with an empty list still needs an array, and p1's age is a number.
  EXPECT_FALSE(eval_cond(*db, p1, Step::array_contains("age", {})));
  // Between includes both ends.
  EXPECT_TRUE(eval_cond(*db, p1, Step::where_between("age", 30, 30)));
  // p3's age is the string "40", and ranges accept numbers only.
  EXPECT_FALSE(eval_cond(*db, node_id_of("p3"), Step::where_gt("age", 5)));
  // Spatial steps are evaluated per node, not taken as true.
  EXPECT_TRUE(eval_cond(*db, p1, Step::st_dwithin(1.35, 103.8, 1)));
  EXPECT_FALSE(eval_cond(*db, p5, Step::st_dwithin(1.35, 103.8, 1)));
  // Index-dependent steps run alone on the node when no set was given.
  EXPECT_TRUE(eval_cond(*db, p1, Step::vector_near("emb", {1, 0}, 1)));
  EXPECT_FALSE(eval_cond(*db, p5, Step::vector_near("emb", {1, 0}, 1)));
}

// Evaluates score expressions for node 1 against a fixed payload, and for fixture nodes through
// the built maps.
TEST(Score, Terms) {
  auto db = make_fixture(false);
  Bm25ScoreMaps bm25;
  VectorScoreMaps vecs;
  // `at` is a plain array of two numbers, and `n.price` is nested, so it is not read as `price`.
  Json payload = Json::parse(R"({"price":4,"s":"x","n":{"price":1},"at":[13.4,52.5]})").value();
  auto ev = [&](const ScoreExpr& e) { return eval_score(e, 1, payload, *db, bm25, vecs); };
  using SE = ScoreExpr;
  // Division by zero yields 0, for a divisor of -0 as well.
  EXPECT_EQ(ev(SE::binary(ScoreKind::Div, SE::lit(5), SE::lit(0))), 0.0);
  EXPECT_EQ(ev(SE::binary(ScoreKind::Div, SE::lit(5), SE::lit(-0.0))), 0.0);
  // 6 divided by price 4 is 1.5.
  EXPECT_EQ(ev(SE::binary(ScoreKind::Div, SE::lit(6), SE::field_ref("price"))), 1.5);
  // Non-numeric and missing fields give no value.
  EXPECT_EQ(ev(SE::field_ref("s")), std::nullopt);
  EXPECT_EQ(ev(SE::field_ref("missing")), std::nullopt);
  // Negating 0 gives -0.
  EXPECT_TRUE(std::signbit(*ev(SE::neg(SE::lit(0)))));
  // With empty maps, BM25 and search scores are 0 rather than missing.
  EXPECT_EQ(ev(SE::bm25("body", "q")), 0.0);
  EXPECT_EQ(ev(SE::search_score("q")), 0.0);
  // A distance from a missing member or from a value that is no geometry has
  // no value, and neither has arithmetic over it (but a division by 0 is 0).
  const ScoreExpr nowhere = SE::st_distance("nowhere", 0, 0);
  EXPECT_EQ(ev(nowhere), std::nullopt);
  // A two-number array is not a geometry, so the distance has no value.
  EXPECT_EQ(ev(SE::st_distance("at", 0, 0)), std::nullopt);
  EXPECT_EQ(ev(SE::binary(ScoreKind::Add, SE::lit(1), nowhere)), std::nullopt);
  EXPECT_EQ(ev(SE::binary(ScoreKind::Mul, nowhere, SE::lit(0))), std::nullopt);
  EXPECT_EQ(ev(SE::binary(ScoreKind::Div, nowhere, SE::lit(2))), std::nullopt);
  EXPECT_EQ(ev(SE::binary(ScoreKind::Div, SE::lit(2), nowhere)), std::nullopt);
  // A zero divisor gives 0 even when the dividend has no value.
  EXPECT_EQ(ev(SE::binary(ScoreKind::Div, nowhere, SE::lit(0))), 0.0);
  EXPECT_EQ(ev(SE::neg(nowhere)), std::nullopt);
  // Node 1 gets a raw BM25 score of 3. The expected results agree with 3/(3+1) = 0.75 and 3/(3+0)
  // = 1.0.
  bm25[{"body", "q"}][1] = 3.0;
  EXPECT_EQ(ev(SE::bm25_norm("body", "q", 1)), 0.75);
  EXPECT_EQ(ev(SE::bm25_norm("body", "q", 0)), 1.0);
  // Two vector terms on one field keep their own query vectors.
  VectorKeys keys;
  ScoreExpr two = SE::binary(ScoreKind::Add, SE::vector(ScoreKind::VectorCosine, "emb", {1, 0}),
                             SE::vector(ScoreKind::VectorCosine, "emb", {0, 1}));
  gather_vector_keys(two, keys);
  EXPECT_EQ(keys.size(), 2u);
  // Maps are built only for the gathered keys, both cosine.
  auto maps = build_score_maps(*db, {}, keys);
  uint64_t p1 = node_id_of("p1"), p5 = node_id_of("p5");
  auto vec = [&](ScoreKind k, std::vector<float> q, uint64_t id) {
    return eval_score(SE::vector(k, "emb", std::move(q)), id, payload, *db, maps.bm25,
                      maps.vectors);
  };
  EXPECT_NEAR(*vec(ScoreKind::VectorCosine, {1, 0}, p1), 1.0, 1e-6);
  EXPECT_NEAR(*vec(ScoreKind::VectorCosine, {0, 1}, p1), 0.0, 1e-6);
  // No score without a map for the key or without the node's vector.
  EXPECT_EQ(vec(ScoreKind::VectorL2, {1, 0}, p1), std::nullopt);
  // p5 has no vector on `emb`.
  EXPECT_EQ(vec(ScoreKind::VectorCosine, {1, 0}, p5), std::nullopt);
  // When only p1 and p5 are asked for, the map holds only p1, since p5 has no vector.
  auto only_p1 = build_vector_maps_for_ids(*db, keys, std::vector<uint64_t>{p1, p5});
  EXPECT_TRUE(only_p1.begin()->second.contains(p1));
  EXPECT_FALSE(only_p1.begin()->second.contains(p5));
}

// Sorts optional scores both ways and expects numbers first, then NaN, then missing.
TEST(Score, OrderPutsNanAndMissingLast) {
  using S = std::optional<double>;
  const std::vector<S> xs{S(2.0), S(), S(NAN), S(-1.0), S(2.0), S(), S(NAN), S(0.5)};
  for (bool asc : {true, false}) {
    std::vector<S> v = xs;
    // stable_sort keeps equal entries, such as the two 2.0 values, in their given order.
    std::stable_sort(v.begin(), v.end(),
                     [&](const S& a, const S& b) { return score_before(a, b, asc); });
    // Only the first four entries are numbers: -1, 0.5, 2 and 2.
    const std::vector<S> numbers(v.begin(), v.begin() + 4);
    const std::vector<S> up{-1.0, 0.5, 2.0, 2.0}, down{2.0, 2.0, 0.5, -1.0};
    EXPECT_EQ(numbers, asc ? up : down);
    // The two NaN entries come next in both directions.
    EXPECT_TRUE(std::isnan(*v[4]) && std::isnan(*v[5]));
    // The two missing scores come last in both directions.
    EXPECT_EQ(v[6], std::nullopt);
    EXPECT_EQ(v[7], std::nullopt);
  }
}

// Uses 9000 rows so that sorting and filtering must see every id.
TEST(Interpreter, LargeWorkingSetsReadInChunks) {
  // More ids than one batched read takes: sorting and filtering see them all.
  CoreDB db;
  const int n = 9000;
  std::vector<uint64_t> by_k(n);
  for (int i = 0; i < n; ++i) {
    // 7919 is prime and does not divide 9000, so k runs over every value 0..8999 exactly once.
    // by_k records the node holding each k.
    int k = int((int64_t(i) * 7919) % n);
    std::string slug = "m" + std::to_string(i);
    ASSERT_TRUE(db.put(slug, "{\"_collection\":\"m\",\"k\":" + std::to_string(k) + "}").ok());
    by_k[k] = node_id_of(slug);
  }
  auto sorted = execute(db, *steps_from_json(expand("[{'Collection':$m},{'Sort':[['k',false]]}]")));
  ASSERT_EQ(sorted.size(), size_t(n));
  // Reading by_k backwards gives the ids by descending k.
  std::vector<uint64_t> want(by_k.rbegin(), by_k.rend());
  EXPECT_EQ(sorted, want);
  // Only the single node with k = 5 is dropped.
  auto eq = execute(db, *steps_from_json(expand("[{'Collection':$m},{'WhereNeq':['k',5]}]")));
  EXPECT_EQ(eq.size(), size_t(n - 1));
  // k from 8990 to 8999 gives ten nodes.
  auto top = execute(db, *steps_from_json(expand("[{'Collection':$m},{'WhereGte':['k',8990]}]")));
  EXPECT_EQ(top.size(), 10u);
}
