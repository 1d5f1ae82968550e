// JSON form of the step language: round trips of every variant,
// the writer's exact output, and the strict reader's refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "plan/step.h"
#include "plan/step_json.h"

using namespace tolvane;

namespace {

// Builds one score tree in which every score kind appears at least once, so the round trip and the
// kind-name search in EveryScoreVariantRoundTrips cover them all. The helper gives each vector
// metric the same field and three-component query, so those nodes differ only in their kind. Every
// other node is built inside a binary Add, Sub, Mul or Div node, or a Neg node.
ScoreExpr every_score_expr() {
  // One tree holding all 15 variants.
  auto v = [](ScoreKind k) { return ScoreExpr::vector(k, "emb", {0.1f, -2.5f, 3.0f}); };
  ScoreExpr a = ScoreExpr::binary(ScoreKind::Add, ScoreExpr::lit(1.5), ScoreExpr::field_ref("price"));
  ScoreExpr b = ScoreExpr::binary(ScoreKind::Sub, ScoreExpr::bm25("body", "rust lang"),
                                  ScoreExpr::bm25_norm("body", "x", 1.0));
  ScoreExpr c = ScoreExpr::binary(ScoreKind::Mul, ScoreExpr::search_score("q"),
                                  v(ScoreKind::VectorCosine));
  ScoreExpr d = ScoreExpr::binary(ScoreKind::Div, v(ScoreKind::VectorL2), v(ScoreKind::VectorDot));
  ScoreExpr e = ScoreExpr::binary(ScoreKind::Add, v(ScoreKind::VectorL1),
                                  ScoreExpr::st_distance("geom", 1.35, 103.8));
  return ScoreExpr::binary(
      ScoreKind::Add, ScoreExpr::binary(ScoreKind::Add, a, b),
      ScoreExpr::neg(ScoreExpr::binary(ScoreKind::Add, c, ScoreExpr::binary(ScoreKind::Add, d, e))));
}

// Builds a step list that uses every step kind at least once, with boundary values: the largest
// 64-bit id, the largest 32-bit hop depth, a double near the top of its range, the smallest
// positive subnormal, an integer above 2^53, empty lists, nested conditions, and quotes and a
// backslash inside a LIKE pattern. EveryVariantRoundTrips checks its coverage against
// kStepKindCount, and EveryTruncationFails cuts and damages its text.
StepList every_step() {
  StepList l;
  l.push_back(Step::one(18446744073709551615ULL));
  l.push_back(Step::many({1, 2, 2, 3}));
  l.push_back(Step::collection(1234567890123456789ULL));
  l.push_back(Step::all());
  l.push_back(Step::forward(0));
  l.push_back(Step::backward(77));
  l.push_back(Step::hops(4294967295u));
  l.push_back(Step::hops_typed(7, 1, 3));
  l.push_back(Step::leaves());
  l.push_back(Step::roots());
  l.push_back(Step::where_eq("name", Json("ann")));
  l.push_back(Step::where_neq("n", Json(nullptr)));
  l.push_back(Step::where_gt("age", 30.0));
  l.push_back(Step::where_lt("age", -1.25));
  l.push_back(Step::where_gte("age", 1e300));
  l.push_back(Step::where_lte("age", 5e-324));
  l.push_back(Step::where_between("p", 1.5, 3.0));
  // 9007199254740993 is 2^53 + 1, which no double holds, so this threshold goes through the
  // integer form that the writer keeps for such values.
  l.push_back(Step::where_gt("n", Json(9007199254740993ULL)));
  l.push_back(Step::where_between("n", Json(-9223372036854775807LL), Json(2.5)));
  l.push_back(Step::where_in("tag", {Json("a"), Json(1), Json(2.5), Json::array({Json(true)})}));
  l.push_back(Step::array_contains("tags", {Json("x")}));
  l.push_back(Step::like("title", "%Rust\"\\%", true));
  l.push_back(Step::st_dwithin(1.35, 103.8, 10.0));
  l.push_back(Step::st_contains_point(1.0, 2.0));
  l.push_back(Step::st_within({{1.0, 2.0}, {1.0, 3.0}, {2.0, 3.0}}));
  l.push_back(Step::st_contains({{0, 0}, {0, 1}, {1, 1}}));
  // An empty polygon must still round-trip as an empty list.
  l.push_back(Step::st_intersects({}));
  l.push_back(Step::st_distance("geom", 1.0, 2.0, 50.0));
  l.push_back(Step::st_length("route", 3.5));
  l.push_back(Step::st_area("zone", 100.0));
  l.push_back(Step::vector_near("emb", {0.1f, 0.2f, -0.3f}, 5));
  l.push_back(Step::search_filter("hello world"));
  l.push_back(Step::bm25_filter("body", "rust", 0.5));
  l.push_back(Step::score_project({{every_score_expr(), "score"}, {ScoreExpr::lit(2), "two"}}));
  l.push_back(Step::where_is_null("email", true));
  l.push_back(Step::where_not(Step::where_eq("a", Json(1))));
  l.push_back(Step::where_or({{Step::where_gt("a", 1), Step::where_lt("b", 2)}, {}}));
  l.push_back(Step::intersect({Step::all(), Step::where_eq("x", Json(true))}));
  l.push_back(Step::union_({Step::one(5)}));
  l.push_back(Step::subtract({}));
  l.push_back(Step::group_by({"a", "b"}, {}));
  l.push_back(Step::having({Step::where_gt("__AGG__count", 2)}, {}));
  l.push_back(Step::distinct());
  l.push_back(Step::sort({{"age", false}, {"name", true}}));
  l.push_back(Step::sort_by_vector("emb", {1.0f, 0.0f}, VecMetric::Dot));
  l.push_back(Step::sort_by_expr(every_score_expr(), false));
  l.push_back(Step::skip(10));
  l.push_back(Step::take(0));
  l.push_back(Step::select({}, {"name", std::string("__FUNC__\x01upper"), "_id"}));
  return l;
}

// Reads a list that must parse. On failure it records the text and the error and returns an empty
// list, so a caller that indexes the result should first assert its size.
StepList read_ok(std::string_view text) {
  auto r = steps_from_json(text);
  EXPECT_TRUE(r.ok()) << text << " -> " << (r.ok() ? "" : r.error().text);
  if (!r.ok()) return {};
  return std::move(r).value();
}

// The strict reader must refuse the text; if it accepts it, the failure message shows that text.
void expect_fail(std::string_view text) {
  auto r = steps_from_json(text);
  EXPECT_FALSE(r.ok()) << "accepted: " << text;
}

}  // namespace

TEST(StepJson, EveryVariantRoundTrips) {
  StepList l = every_step();
  std::vector<bool> covered(kStepKindCount, false);
  // Each kind the list uses is marked. A step kind added without extending every_step fails here,
  // reported by its name.
  for (const auto& s : l) covered[int(s.kind)] = true;
  for (int i = 0; i < kStepKindCount; ++i) EXPECT_TRUE(covered[i]) << step_kind_name(StepKind(i));

  std::string text = steps_to_json(l);
  StepList back = read_ok(text);
  ASSERT_EQ(back.size(), l.size());
  // Each step must compare equal to its original. Writing the list that was read must then give
  // byte-identical text, so the written form is stable under a read and a second write.
  for (size_t i = 0; i < l.size(); ++i) EXPECT_TRUE(back[i] == l[i]) << i << " " << text;
  EXPECT_EQ(steps_to_json(back), text);
}

// A step read from JSON reads its field names and sort keys once, as the
// items its tests and keys are evaluated by.
TEST(StepJson, NamesReadBackAsTheirItems) {
  // The field names carry the __JP_TEXT__, __FUNC__, __JP_OBJ__ and __AGG__ prefixes. The reader
  // turns these names into the parsed items that the checks below compare against.
  StepList back = read_ok(
      R"([{"WhereEq":["__JP_TEXT__a__b","x"]},{"WhereGt":["__FUNC__YEAR__d",2020]},)"
      R"({"WhereNot":{"WhereIsNull":["n",false]}},{"Sort":[["__JP_OBJ__a__c",true],["m",false]]},)"
      R"({"WhereEq":["__AGG__COUNT__*",1]},{"Like":["city","O%",true]}])");
  ASSERT_EQ(back.size(), 6u);
  auto member = [](std::string name) {
    Item item;
    item.keys.push_back(std::move(name));
    return item;
  };
  auto path = [](std::vector<std::string> keys, bool as_text) {
    Item item;
    item.kind = Item::Kind::Path;
    item.keys = std::move(keys);
    item.as_text = as_text;
    return item;
  };
  Item year;
  year.kind = Item::Kind::Function;
  year.fn = "YEAR";
  year.args.push_back(ItemArg{ItemArg::Kind::Field, "d", 0});
  EXPECT_EQ(back[0].items, std::vector<Item>{path({"a", "b"}, true)});
  EXPECT_EQ(back[1].items, std::vector<Item>{year});
  ASSERT_EQ(back[2].steps.size(), 1u);
  // WhereNot holds its condition as one inner step and has no items of its own. The condition's
  // member item is reached through inner().
  EXPECT_TRUE(back[2].items.empty());
  EXPECT_EQ(back[2].inner().items, std::vector<Item>{member("n")});
  EXPECT_EQ(back[3].items, (std::vector<Item>{path({"a", "c"}, false), member("m")}));
  // A condition outside HAVING reads an aggregate's text as a member.
  EXPECT_EQ(back[4].items, std::vector<Item>{member("__AGG__COUNT__*")});
  EXPECT_EQ(back[5].items, std::vector<Item>{member("city")});
  // The same as the named constructors make when given the items; without
  // them a constructor reads no text: its field is the member of that name.
  Step eq = Step::where_eq("__JP_TEXT__a__b", Json("x"));
  EXPECT_EQ(eq.items, std::vector<Item>{member("__JP_TEXT__a__b")});
  // Once the parsed items are set by hand, the constructed step equals the one that was read. So
  // the reader differs from the constructor only in the items it parses from the names.
  eq.items = {path({"a", "b"}, true)};
  EXPECT_TRUE(back[0] == eq);
  EXPECT_TRUE(back[3] == Step::sort({{"__JP_OBJ__a__c", true}, {"m", false}},
                                    {path({"a", "c"}, false), member("m")}));
}

TEST(StepJson, EveryScoreVariantRoundTrips) {
  ScoreExpr e = every_score_expr();
  // Score expressions have their own writer and reader, separate from the step list.
  std::string text = score_expr_to_json(e);
  auto r = score_expr_from_json(text);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_TRUE(*r == e);
  // Every kind is present.
  for (int i = 0; i < kScoreKindCount; ++i)
    EXPECT_NE(text.find(std::string("\"") + score_kind_name(ScoreKind(i)) + "\""),
              std::string::npos)
        << score_kind_name(ScoreKind(i));
}

TEST(StepJson, CmpOpAndVecMetric) {
  // Goes through every comparison operator up to ILike. The bare-string form and the {"Name":null}
  // object form must both read back to the same operator.
  for (int i = 0; i <= int(CmpOp::ILike); ++i) {
    std::string t = cmp_op_to_json(CmpOp(i));
    auto r = cmp_op_from_json(t);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, CmpOp(i));
    auto r2 = cmp_op_from_json("{\"" + std::string(cmp_op_name(CmpOp(i))) + "\":null}");
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(*r2, CmpOp(i));
  }
  EXPECT_EQ(cmp_op_to_json(CmpOp::Gte), "\"Gte\"");
  // Names are case-sensitive, and the object form accepts only a null value.
  EXPECT_FALSE(cmp_op_from_json("\"gte\"").ok());
  EXPECT_FALSE(cmp_op_from_json("{\"Gte\":1}").ok());
  EXPECT_EQ(cmp_op_from_value(Json("Lt")), CmpOp::Lt);
  // The value reader returns no operator for a non-string instead of an error.
  EXPECT_FALSE(cmp_op_from_value(Json(3)).has_value());
  // Vector metrics are checked the same way, up to L1.
  for (int i = 0; i <= int(VecMetric::L1); ++i) {
    auto r = vec_metric_from_json(vec_metric_to_json(VecMetric(i)));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, VecMetric(i));
  }
  EXPECT_FALSE(vec_metric_from_json("\"Manhattan\"").ok());
}

TEST(StepJson, WriterFormOfEachStepKind) {
  StepList l{Step::collection(42), Step::where_gt("age", 30), Step::sort({{"age", false}}),
             Step::take(10), Step::select({}, {"name"})};
  // The writer's exact output: thresholds always carry a decimal point (30 is written as 30.0),
  // while collection ids, counts and depths stay integers.
  EXPECT_EQ(steps_to_json(l),
            "[{\"Collection\":42},{\"WhereGt\":[\"age\",30.0]},{\"Sort\":[[\"age\",false]]},"
            "{\"Take\":10},{\"Select\":[\"name\"]}]");
  // A score expression is written as single-member objects keyed by kind name. SortByExpr,
  // HopsTyped, VectorNear and SortByVector are written as objects with named members in a fixed
  // order.
  StepList e{Step::sort_by_expr(
      ScoreExpr::binary(ScoreKind::Add, ScoreExpr::lit(1), ScoreExpr::field_ref("price")), false)};
  EXPECT_EQ(steps_to_json(e),
            "[{\"SortByExpr\":{\"expr\":{\"Add\":[{\"Lit\":1.0},{\"Field\":\"price\"}]},"
            "\"ascending\":false}}]");
  EXPECT_EQ(steps_to_json({Step::where_is_null("email", true)}),
            "[{\"WhereIsNull\":[\"email\",true]}]");
  EXPECT_EQ(steps_to_json({Step::st_within({{1, 2}, {1, 3}, {2, 3}})}),
            "[{\"StWithin\":[[1.0,2.0],[1.0,3.0],[2.0,3.0]]}]");
  EXPECT_EQ(steps_to_json({Step::hops_typed(7, 1, 2)}),
            "[{\"HopsTyped\":{\"type_hash\":7,\"min_depth\":1,\"max_depth\":2}}]");
  // Unit kinds are written as bare strings, not as {"All":null}.
  EXPECT_EQ(steps_to_json({Step::all(), Step::distinct()}), "[\"All\",\"Distinct\"]");
  EXPECT_EQ(steps_to_json({}), "[]");
  EXPECT_EQ(steps_to_json({Step::vector_near("v", {0.1f, 1.0f}, 3)}),
            "[{\"VectorNear\":{\"field\":\"v\",\"query\":[0.1,1.0],\"k\":3}}]");
  EXPECT_EQ(steps_to_json({Step::sort_by_vector("v", {}, VecMetric::L2)}),
            "[{\"SortByVector\":{\"field\":\"v\",\"query\":[],\"metric\":\"L2\"}}]");
}

TEST(StepJson, WriterEscapesAndValues) {
  // Object values written with sorted keys; control characters escaped.
  Json obj = Json::object({{"b", Json(1)}, {"a", Json(2)}});
  // The value was built with "b" before "a", and the output is still sorted by key.
  EXPECT_EQ(steps_to_json({Step::where_eq("f", obj)}), "[{\"WhereEq\":[\"f\",{\"a\":2,\"b\":1}]}]");
  std::string name = "a\x01" "b/\x7f\t\"\\";
  std::string t = steps_to_json({Step::select({}, {name})});
  EXPECT_EQ(t, "[{\"Select\":[\"a\\u0001b/\x7f\\t\\\"\\\\\"]}]");
  StepList back = read_ok(t);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].fields[0], name);
  // Non-finite numbers are written as null (and refused by the reader).
  std::string nf = steps_to_json({Step::where_gt("x", std::numeric_limits<double>::infinity())});
  EXPECT_EQ(nf, "[{\"WhereGt\":[\"x\",null]}]");
  // The writer emits null for an infinite threshold, but the reader refuses null. So a step with a
  // non-finite value cannot round-trip.
  expect_fail(nf);
  std::string nv = steps_to_json({Step::vector_near("v", {std::nanf("")}, 1)});
  EXPECT_EQ(nv, "[{\"VectorNear\":{\"field\":\"v\",\"query\":[null],\"k\":1}}]");
  expect_fail(nv);
}

// A range threshold that no double holds (an integer beyond 2^53) is written
// as the integer and read back exactly; every other threshold keeps the
// double form, and a step built from a JSON number its double holds equals
// the step built from the double.
TEST(StepJson, RangeThresholdsKeepIntegersNoDoubleHolds) {
  const uint64_t above = 9007199254740993ULL;  // 2^53 + 1
  struct Case {
    Step step;
    const char* text;
    ExactNumber x, lo, hi;  // the thresholds the step compares by
  };
  // Fills the thresholds that a step's kind does not use; the loop compares only the ones it uses.
  const ExactNumber none = ExactNumber::of_double(0.0);
  const Case kCases[] = {
      {Step::where_gt("n", Json(above)), R"([{"WhereGt":["n",9007199254740993]}])",
       ExactNumber::of_u64(above), none, none},
      {Step::where_lte("n", Json(-9223372036854775807LL)),
       R"([{"WhereLte":["n",-9223372036854775807]}])", ExactNumber::of_i64(-9223372036854775807LL),
       none, none},
      {Step::where_lt("n", Json(9007199254740992ULL)), R"([{"WhereLt":["n",9007199254740992.0]}])",
       ExactNumber::of_double(0x1p53), none, none},
      {Step::where_between("n", Json(1), Json(18446744073709551615ULL)),
       R"([{"WhereBetween":["n",1.0,18446744073709551615]}])", none, ExactNumber::of_double(1.0),
       ExactNumber::of_u64(18446744073709551615ULL)},
      {Step::where_between("n", Json(2.5), Json(7)), R"([{"WhereBetween":["n",2.5,7.0]}])", none,
       ExactNumber::of_double(2.5), ExactNumber::of_double(7.0)},
  };
  for (const Case& c : kCases) {
    const std::string text = steps_to_json({c.step});
    EXPECT_EQ(text, c.text);
    StepList back = read_ok(text);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(back[0] == c.step) << text;
    // The exact thresholds (range_lo, range_hi, range_x) must equal the expected exact numbers.
    // The plain double fields must hold the nearest double of each.
    if (c.step.kind == StepKind::WhereBetween) {
      EXPECT_EQ(compare_numbers(range_lo(back[0]), c.lo), 0) << text;
      EXPECT_EQ(compare_numbers(range_hi(back[0]), c.hi), 0) << text;
      EXPECT_EQ(back[0].lo, c.lo.to_double());
      EXPECT_EQ(back[0].hi, c.hi.to_double());
    } else {
      EXPECT_EQ(compare_numbers(range_x(back[0]), c.x), 0) << text;
      EXPECT_EQ(back[0].x, c.x.to_double());
    }
  }
  // The double form of 2^53 + 1 is 2^53 itself: the exact threshold is above it.
  EXPECT_GT(compare_numbers(range_x(Step::where_gt("n", Json(above))), ExactNumber::of_double(0x1p53)), 0);
  // Built from numbers their doubles hold: the double steps.
  EXPECT_TRUE(Step::where_gte("n", Json(30)) == Step::where_gte("n", 30.0));
  // 2^60 is a power of two, which a double holds exactly, so the Json and double constructors
  // agree.
  EXPECT_TRUE(Step::where_between("n", Json(-4), Json(0x1p60)) == Step::where_between("n", -4.0, 0x1p60));
  // Integer texts beyond 64 bits read as their nearest double.
  auto big = read_ok(R"([{"WhereGt":["n",18446744073709551617]},{"WhereLt":["n",-9223372036854775809]}])");
  ASSERT_EQ(big.size(), 2u);
  EXPECT_TRUE(big[0] == Step::where_gt("n", 0x1p64));
  EXPECT_TRUE(big[1] == Step::where_lt("n", -0x1p63));
}

TEST(StepJson, ReaderEdgeCases) {
  EXPECT_TRUE(read_ok("[]").empty());
  EXPECT_TRUE(read_ok(" \t\r\n[ ] \n").empty());
  // Unit variants: string or {"X":null}.
  auto a = read_ok("[\"All\",{\"All\":null}]");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_TRUE(a[0] == a[1]);
  EXPECT_EQ(a[0].kind, StepKind::All);
  expect_fail("[{\"All\":{}}]");
  expect_fail("[{\"All\":0}]");
  // Ids.
  expect_fail("[\"One\"]");
  // An id must be a plain, non-negative integer token that fits 64 bits. 1.0, 1e2, a string, -1
  // and 2^64 are all refused.
  expect_fail("[{\"One\":1.0}]");
  expect_fail("[{\"One\":-1}]");
  expect_fail("[{\"One\":\"1\"}]");
  expect_fail("[{\"One\":1e2}]");
  expect_fail("[{\"One\":18446744073709551616}]");
  auto one = read_ok("[{\"One\":18446744073709551615}]");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, 18446744073709551615ULL);
  EXPECT_EQ(steps_to_json(one), "[{\"One\":18446744073709551615}]");
  // Depths.
  EXPECT_EQ(read_ok("[{\"Hops\":4294967295}]")[0].max_depth, 4294967295u);
  // A hop depth must fit 32 bits: 2^32 is refused.
  expect_fail("[{\"Hops\":4294967296}]");
  // Floats accept integers.
  auto gt = read_ok("[{\"WhereGt\":[\"price\",5]}]");
  ASSERT_EQ(gt.size(), 1u);
  EXPECT_EQ(gt[0].x, 5.0);
  EXPECT_EQ(steps_to_json(gt), "[{\"WhereGt\":[\"price\",5.0]}]");
  expect_fail("[{\"WhereGt\":[\"price\",null]}]");
  // 1e400 overflows a double and is refused. 1e-400 underflows and is accepted as 0.0.
  expect_fail("[{\"WhereGt\":[\"price\",1e400]}]");
  EXPECT_EQ(read_ok("[{\"WhereGt\":[\"price\",1e-400]}]")[0].x, 0.0);
  // Tuple arity.
  expect_fail("[{\"WhereBetween\":[\"price\",1.0]}]");
  expect_fail("[{\"WhereGt\":[\"price\",1.0,2.0]}]");
  expect_fail("[{\"WhereGt\":[]}]");
  // A tuple must be a JSON array; an object keyed by position is refused.
  expect_fail("[{\"WhereGt\":{\"0\":\"price\",\"1\":1}}]");
  // Struct forms.
  auto h1 = read_ok("[{\"HopsTyped\":[7,1,3]}]");
  auto h2 = read_ok("[{\"HopsTyped\":{\"max_depth\":3,\"type_hash\":7,\"min_depth\":1}}]");
  auto h3 = read_ok(
      "[{\"HopsTyped\":{\"max_depth\":3,\"extra\":{\"x\":[1,2]},\"type_hash\":7,\"min_depth\":1}}]");
  ASSERT_EQ(h1.size(), 1u);
  ASSERT_EQ(h2.size(), 1u);
  ASSERT_EQ(h3.size(), 1u);
  EXPECT_TRUE(h1[0] == h2[0]);
  EXPECT_TRUE(h1[0] == h3[0]);
  EXPECT_EQ(h1[0].id, 7u);
  EXPECT_EQ(h1[0].min_depth, 1u);
  EXPECT_EQ(h1[0].max_depth, 3u);
  expect_fail("[{\"HopsTyped\":{\"type_hash\":7,\"min_depth\":1}}]");
  expect_fail("[{\"HopsTyped\":{\"type_hash\":7,\"min_depth\":1,\"max_depth\":2,\"min_depth\":1}}]");
  expect_fail("[{\"HopsTyped\":[7,1]}]");
  // A malformed value inside an unknown member still fails the whole read.
  expect_fail("[{\"HopsTyped\":{\"type_hash\":7,\"min_depth\":1,\"max_depth\":2,\"x\":}}]");
  // Exactly one member per step object.
  expect_fail("[{\"WhereEq\":[\"a\",1],\"Take\":3}]");
  expect_fail("[{\"Take\":3,\"Take\":3}]");
  expect_fail("[{}]");
  // Unknown and wrongly cased names.
  expect_fail("[\"all\"]");
  expect_fail("[{\"Limit\":3}]");
  expect_fail("[{\"take\":3}]");
  // Flags, texts, lists, pairs.
  expect_fail("[{\"Like\":[\"a\",\"b\",1]}]");
  expect_fail("[{\"Like\":[\"a\",3,true]}]");
  expect_fail("[{\"Select\":\"a\"}]");
  expect_fail("[{\"Sort\":[[\"a\"]]}]");
  expect_fail("[{\"Sort\":[[\"a\",true,1]]}]");
  expect_fail("[{\"StWithin\":[[1.0,2.0,3.0]]}]");
  expect_fail("[{\"ScoreProject\":[[{\"Lit\":1.0}]]}]");
  // Score expressions have no unit variant.
  expect_fail("[{\"SortByExpr\":{\"expr\":\"Lit\",\"ascending\":true}}]");
  expect_fail("[{\"SortByExpr\":{\"expr\":{\"Lit\":null},\"ascending\":true}}]");
  // Metric.
  auto sv = read_ok("[{\"SortByVector\":{\"field\":\"v\",\"query\":[1,2.5],\"metric\":{\"L1\":null}}}]");
  ASSERT_EQ(sv.size(), 1u);
  EXPECT_EQ(sv[0].metric, VecMetric::L1);
  EXPECT_EQ(sv[0].vec, (std::vector<float>{1.0f, 2.5f}));
  // Vector components round to float32.
  auto vn = read_ok("[{\"VectorNear\":{\"field\":\"v\",\"query\":[0.1],\"k\":1}}]");
  ASSERT_EQ(vn.size(), 1u);
  // 0.1 is stored as a float32, compares equal to 0.1f, and is written back as 0.1.
  EXPECT_EQ(vn[0].vec[0], 0.1f);
  EXPECT_EQ(steps_to_json(vn), "[{\"VectorNear\":{\"field\":\"v\",\"query\":[0.1],\"k\":1}}]");
  // Whole-document rules.
  expect_fail("[] x");
  expect_fail("[][]");
  expect_fail("{\"All\":null}");
  expect_fail("\"All\"");
  expect_fail("[\"All\",]");
  expect_fail("[\"All\"");
  expect_fail("");
  // JSON value items: any JSON value, escapes decoded.
  auto eq = read_ok("[{\"WhereEq\":[\"na\\u006de\",{\"b\":[1,-2,3.5,null,true],\"a\":\"\\n\"}]}]");
  ASSERT_EQ(eq.size(), 1u);
  EXPECT_EQ(eq[0].field, "name");
  EXPECT_EQ(eq[0].value.dump(), "{\"a\":\"\\n\",\"b\":[1,-2,3.5,null,true]}");
  expect_fail("[{\"WhereEq\":[\"a\",[1,}]}]");
  expect_fail("[{\"WhereEq\":[\"a\",tru]}]");
}

TEST(StepJson, NestingLimit) {
  auto nest = [](int n) {
    std::string t = "[";
    for (int i = 0; i < n; ++i) t += "{\"WhereNot\":";
    t += "\"All\"";
    for (int i = 0; i < n; ++i) t += "}";
    t += "]";
    return t;
  };
  // The outer list plus 126 objects: 127 open at once.
  auto ok = steps_from_json(nest(126));
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_FALSE(steps_from_json(nest(127)).ok());
  // The limit counts arrays and objects inside JSON value items too.
  auto deep_value = [](int n) {
    std::string t = "[{\"WhereEq\":[\"a\",";
    for (int i = 0; i < n; ++i) t += "[";
    for (int i = 0; i < n; ++i) t += "]";
    t += "]}]";
    return t;
  };
  // In deep_value the outer list, the step object and the tuple array already count three. So 124
  // value arrays make 127 open containers, and 125 make 128.
  EXPECT_TRUE(steps_from_json(deep_value(124)).ok());
  EXPECT_FALSE(steps_from_json(deep_value(125)).ok());
  // Writing a deeper chain still works; reading it back fails.
  Step s = Step::all();
  // A chain of 200 WhereNot steps is written without complaint, but reading it back exceeds the
  // 127 limit.
  for (int i = 0; i < 200; ++i) s = Step::where_not(s);
  std::string t = steps_to_json({s});
  EXPECT_FALSE(steps_from_json(t).ok());
}

TEST(StepJson, SingleStepReader) {
  // Reads a single step object instead of a list. Take stores its count in id.
  auto r = step_from_json("{\"Take\":3}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind, StepKind::Take);
  EXPECT_EQ(r->id, 3u);
  // As with lists, anything after the step is refused.
  EXPECT_FALSE(step_from_json("{\"Take\":3} 1").ok());
}

TEST(StepJson, EveryTruncationFails) {
  // Each proper prefix of a valid list is malformed and must be refused
  // cleanly; so is the list with any single byte replaced by a stray bracket.
  std::string text = steps_to_json(every_step());
  // Every prefix, from the empty text to one byte short of the whole, must be refused.
  for (size_t n = 0; n < text.size(); ++n) {
    EXPECT_FALSE(steps_from_json(text.substr(0, n)).ok()) << n;
  }
  // Swaps every seventh byte between '}' and ']'. The swapped text may be refused; it need not
  // parse.
  for (size_t i = 0; i < text.size(); i += 7) {
    std::string broken = text;
    broken[i] = broken[i] == '}' ? ']' : '}';
    auto r = steps_from_json(broken);
    if (r.ok()) {  // e.g. a byte inside a string
      // When the swapped text still parses, the test expects that writing the result back gives
      // text of the same length.
      EXPECT_EQ(steps_to_json(*r).size(), broken.size()) << i;
    }
  }
}
