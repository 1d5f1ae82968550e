// Binding rows of MATCH paths, RETURN items over groups, GROUP BY keys and
// the row order of MATCH results.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "plan/graph_stmt.h"
#include "query/match_finalize.h"
#include "query/match_paths.h"
#include "query/match_return.h"
#include "query/match_rows.h"
#include "sql/match_clauses.h"
#include "files/database_files.h"

using namespace tolvane;

namespace {

// Parses fixture JSON text and unwraps it with value() without a check, so every literal passed
// here has to be valid JSON.
Json J(std::string_view text) { return Json::parse(text).value(); }

// Builds a Field item that reads var.field from the first row of a group; the tests pass "*" as
// the field to get the whole bound value instead of one member.
Item field_item(std::string var = "b", std::string field = "x") {
  Item r;
  r.kind = Item::Kind::Field;
  r.var = std::move(var);
  r.keys.push_back(std::move(field));
  return r;
}

// A Node item carries no keys; build_return_row spreads the members of the bound object into the
// output row.
Item node_item(std::string var) {
  Item r;
  r.kind = Item::Kind::Node;
  r.var = std::move(var);
  return r;
}

// COUNT(*) (no var) or COUNT and COUNT DISTINCT of var.field.
Item count_item(AggKind agg, std::string var = "", std::string field = "") {
  Item r;
  r.kind = Item::Kind::Aggregate;
  r.agg = agg;
  r.var = std::move(var);
  // An empty field leaves keys empty, which is how COUNT(*) and the whole-value forms are built; a
  // var with no field gives an item with no key.
  if (!field.empty()) r.keys.push_back(std::move(field));
  return r;
}

// Aggregates over an arithmetic expression rather than a key, as SUM, AVG, MIN and MAX take a
// MathExpr.
Item math_item(AggKind agg, MathExpr e) {
  Item r;
  r.kind = Item::Kind::Aggregate;
  r.agg = agg;
  r.expr = std::move(e);
  return r;
}

// A function of var.field (PATH_*, AGE_*, JSON_ARRAY_LENGTH), or NOW().
Item fn_item(std::string fn, std::string var = "", std::string field = "") {
  Item r;
  r.kind = Item::Kind::Function;
  r.fn = std::move(fn);
  r.var = std::move(var);
  // The field becomes the function's single Field argument; NOW() is built with no var and no
  // argument.
  if (!field.empty()) r.args.push_back(ItemArg{ItemArg::Kind::Field, std::move(field), 0});
  return r;
}

// Gives an item with only its kind set; callers fill in case_ or literal afterwards.
Item kind_item(Item::Kind kind) {
  Item r;
  r.kind = kind;
  return r;
}

// A leaf of a MathExpr that reads var.field from a row, an edge's values or a path hop.
MathExpr fld(std::string var, std::string field) {
  return MathExpr::field_ref(std::move(var), std::move(field));
}

// ---------------------------------------------------------------------------
// RETURN items over groups.

constexpr int64_t kNow = 1'000'000'000;

// Rows binding b (and a for some) to payload objects; row 5 binds b to the
// very object of row 0, row 6 to an equal but separate object.
class GroupRows : public ::testing::Test {
 protected:
  // Slot 0 is a and slot 1 is b, so set(r, 1, ...) binds b. Rows 0 to 4 bind only b, one payload
  // each; row 5 also binds a.
  void SetUp() override {
    BindingLayout layout;
    layout.bind("a");
    layout.bind("b");
    rows = BindingRows(std::move(layout));
    const char* payloads[] = {
        R"({"x":1,"y":0,"k":"1","w":[1,"x",2.5,null],"t":999870400})",
        R"({"x":2,"y":2,"k":1,"w":[2,3],"t":1000129600})",
        R"({"x":"s","k":1.0,"t":"junk","w":7})",
        R"({"k":null,"t":1000043200})",
        R"({"t":1e300})",
    };
    for (const char* p : payloads) {
      uint32_t r = rows.add_row();
      // keep hands the parsed value to rows, and set binds what keep returns to slot 1 of the new
      // row.
      rows.set(r, 1, rows.keep(J(p)));
    }
    uint32_t r5 = rows.add_row();
    // Row 5 reuses row 0's binding itself, so the group {0, 5} sees one object twice.
    rows.set(r5, 1, rows.at(0, 1));
    rows.set(r5, 0, rows.keep(J("5")));
    uint32_t r6 = rows.add_row();
    // Row 6 parses payload 0 again. COUNT DISTINCT over {0, 6} still gives 1, so distinctness goes
    // by value and not by identity.
    rows.set(r6, 1, rows.keep(J(payloads[0])));
  }
  BindingRows rows;
};

TEST_F(GroupRows, EveryFormOverGroups) {
  // G3 is {0,1,2} while G3r is {3}. G31 starts with row 3, which has no x, so the test shows a
  // Field item reads only the first row of a group.
  const std::vector<uint32_t> E{}, G0{0}, G1{1}, G2{2}, G3{0, 1, 2}, G5{0, 1, 2, 3, 4},
      G01{0, 1}, G05{0, 5}, G5only{5}, G06{0, 6}, G3r{3}, G4{4}, G31{3, 1};
  PlainCase big;
  // b.x > 1 gives "big", else "small": row 0 (x=1) gives small, row 1 (x=2) gives big, and an
  // empty group falls to the ELSE value.
  big.branches.push_back({CaseCond{"b", "x", CmpOp::Gt, Json(1.0)}, Json("big")});
  big.else_val = Json("small");
  PlainCase no_else;
  no_else.branches.push_back({CaseCond{"b", "x", CmpOp::Eq, Json(9.0)}, Json("nine")});
  Item case_big = kind_item(Item::Kind::Case);
  case_big.case_ = big;
  Item case_none = kind_item(Item::Kind::Case);
  case_none.case_ = no_else;
  // b.x / b.y is 1/0 on row 0 and 2/2 = 1 on row 1. SUM over {0,1} is 1.0, MIN 0.0 and MAX 1.0, so
  // the zero divisor yields 0.0 and not NaN or infinity.
  const MathExpr ratio = MathExpr::binary(MathKind::Div, fld("b", "x"), fld("b", "y"));
  Item seven = kind_item(Item::Kind::Literal);
  // The literal is returned even over an empty group.
  seven.literal = Json(int64_t(7));

  struct Case {
    const char* name;
    Item it;
    const std::vector<uint32_t>* group;
    const char* want;  // compact JSON
  };
  // Worked values: COUNT DISTINCT of k over rows 0 to 4 sees "1", 1, 1.0, null and a missing k,
  // giving 2 ("1" and the number). SUM of x over {0,1,2} is 1+2 = 3 and skips "s"; AVG is 3/2 =
  // 1.5, so non-numbers leave the divisor alone too. PATH_SUM of [1,"x",2.5,null] is 3.5 and
  // PATH_AVG 1.75, while JSON_ARRAY_LENGTH counts all 4 elements. AGE_HOURS for t = kNow - 129600
  // is 36 and AGE_DAYS is 1; kNow + 129600 gives -1 and kNow + 43200 gives 0, so days truncate
  // toward zero.
  const std::vector<Case> cases = {
      {"field", field_item(), &G3, "1"},
      {"field empty", field_item(), &E, "null"},
      {"field missing", field_item("b", "nope"), &G0, "null"},
      {"field of the first row only", field_item(), &G31, "null"},
      {"field of unbound var", field_item("a", "x"), &G0, "null"},
      {"bare var", field_item("a", "*"), &G5only, "5"},
      {"bare var unbound", field_item("a", "*"), &G0, "null"},
      {"whole value", field_item("b", "*"), &G3r, R"({"k":null,"t":1000043200})"},
      {"node", node_item("b"), &G4, R"({"t":1e+300})"},
      {"node empty", node_item("b"), &E, "null"},
      // "1", 1, 1.0, null, missing: 1 and 1.0 are one value, null none.
      {"count distinct mixed", count_item(AggKind::CountDistinct, "b", "k"), &G5, "2"},
      {"count distinct empty", count_item(AggKind::CountDistinct, "b", "k"), &E, "0"},
      {"count distinct whole, shared", count_item(AggKind::CountDistinct, "b", "*"), &G05, "1"},
      {"count distinct whole, equal", count_item(AggKind::CountDistinct, "b", "*"), &G06, "1"},
      {"count distinct whole", count_item(AggKind::CountDistinct, "b", "*"), &G5, "5"},
      // A field's numbers keep their form; rows without a number add nothing.
      {"sum", math_item(AggKind::Sum, fld("b", "x")), &G3, "3"},
      {"sum empty", math_item(AggKind::Sum, fld("b", "x")), &E, "0"},
      {"sum all missing", math_item(AggKind::Sum, fld("b", "zz")), &G3, "0"},
      {"sum of arithmetic", math_item(AggKind::Sum, ratio), &G01, "1.0"},
      {"count star", count_item(AggKind::CountStar), &G5, "5"},
      {"count star empty", count_item(AggKind::CountStar), &E, "0"},
      {"count present", count_item(AggKind::Count, "b", "k"), &G5, "3"},
      {"count present empty", count_item(AggKind::Count, "b", "k"), &E, "0"},
      {"count of unbound var", count_item(AggKind::Count, "a", "k"), &G5, "0"},
      {"avg", math_item(AggKind::Avg, fld("b", "x")), &G3, "1.5"},
      {"avg empty", math_item(AggKind::Avg, fld("b", "x")), &E, "null"},
      {"min with zero divisor", math_item(AggKind::Min, ratio), &G01, "0.0"},
      {"max with zero divisor", math_item(AggKind::Max, ratio), &G01, "1.0"},
      {"max", math_item(AggKind::Max, fld("b", "x")), &G3, "2"},
      {"min between 1 and 1.0", math_item(AggKind::Min, fld("b", "k")), &G5, "1"},
      {"min empty", math_item(AggKind::Min, fld("b", "x")), &E, "null"},
      {"max empty", math_item(AggKind::Max, fld("b", "x")), &E, "null"},
      {"path sum", fn_item("PATH_SUM", "b", "w"), &G0, "3.5"},
      {"path avg", fn_item("PATH_AVG", "b", "w"), &G0, "1.75"},
      {"path min", fn_item("PATH_MIN", "b", "w"), &G0, "1.0"},
      {"path max", fn_item("PATH_MAX", "b", "w"), &G0, "2.5"},
      {"path product", fn_item("PATH_PRODUCT", "b", "w"), &G1, "6.0"},
      {"path avg not array", fn_item("PATH_AVG", "b", "w"), &G2, "null"},
      {"path sum empty", fn_item("PATH_SUM", "b", "w"), &E, "null"},
      {"path first", fn_item("PATH_FIRST", "b", "w"), &G1, "2"},
      {"path last", fn_item("PATH_LAST", "b", "w"), &G1, "3"},
      {"path last null element", fn_item("PATH_LAST", "b", "w"), &G0, "null"},
      {"path first not array", fn_item("PATH_FIRST", "b", "w"), &G2, "null"},
      {"path reads first row only", fn_item("PATH_SUM", "b", "w"), &G3, "3.5"},
      {"case else", case_big, &G0, R"("small")"},
      {"case then", case_big, &G1, R"("big")"},
      {"case empty group", case_big, &E, R"("small")"},
      {"case no else", case_none, &G0, "null"},
      {"age days past", fn_item("AGE_DAYS", "b", "t"), &G0, "1"},
      {"age days future", fn_item("AGE_DAYS", "b", "t"), &G1, "-1"},
      {"age days within a day", fn_item("AGE_DAYS", "b", "t"), &G3r, "0"},
      {"age hours", fn_item("AGE_HOURS", "b", "t"), &G0, "36"},
      {"age hours unparsable", fn_item("AGE_HOURS", "b", "t"), &G2, "null"},
      {"age out of range", fn_item("AGE_DAYS", "b", "t"), &G4, "null"},
      {"age empty", fn_item("AGE_DAYS", "b", "t"), &E, "null"},
      {"now", fn_item("NOW"), &E, R"("2001-09-09T01:46:40+00:00")"},
      {"literal", seven, &G3, "7"},
      {"literal empty", seven, &E, "7"},
      {"json array length", fn_item("JSON_ARRAY_LENGTH", "b", "w"), &G0, "4"},
      {"json array length not array", fn_item("JSON_ARRAY_LENGTH", "b", "w"), &G2, "null"},
  };
  // eval_group takes kNow as the current time, which keeps the AGE_* and NOW results fixed. The
  // expected text is reparsed and dumped, so the comparison tells 1 from 1.0.
  for (const Case& c : cases) {
    Json got = eval_group(c.it, rows, *c.group, kNow);
    EXPECT_EQ(got.dump(), J(c.want).dump()) << c.name;
  }
  // Every form is covered.
  std::set<std::string> forms;  // Field, Node, CountStar, PathAvg, ...
  // Counts the distinct forms the cases exercise: the text of debug_string up to its first '('
  // names the form.
  for (const Case& c : cases) {
    const std::string text = debug_string(c.it);
    forms.insert(text.substr(0, text.find('(')));
  }
  // Adding a form without a case here, or dropping a case, changes this count.
  EXPECT_EQ(forms.size(), 22u);
}

TEST_F(GroupRows, AggregateRowShowsFieldsOfTheFirstRowHoldingThem) {
  // Row 3 binds b without x and leaves a unbound; rows 1 and 5 hold both.
  std::vector<MatchReturnItem> items;
  // Items are (item, column name) pairs; the columns come out in sorted key order in the dump, not
  // in insertion order.
  items.emplace_back(count_item(AggKind::CountStar), "n");
  items.emplace_back(field_item("b", "x"), "x");
  items.emplace_back(field_item("a", "*"), "a");
  items.emplace_back(field_item("b", "nope"), "nope");
  Item lit = kind_item(Item::Kind::Literal);
  lit.literal = Json("k");
  items.emplace_back(lit, "k");
  Item pick = kind_item(Item::Kind::Case);
  pick.case_.branches.push_back({CaseCond{"b", "x", CmpOp::Gt, Json(1.0)}, Json("big")});
  pick.case_.else_val = Json("small");
  items.emplace_back(pick, "c");  // CASE reads the first row, holding x or not
  // In group {3,1,5}, x comes from row 1 (2) and a from row 5 (5), the first rows that hold them.
  // CASE reads row 3, which has no x, and so picks "small". n counts all 3 rows.
  const std::vector<uint32_t> G{3, 1, 5}, E{};
  EXPECT_EQ(aggregate_row(items, rows, G, kNow).dump(),
            R"({"a":5,"c":"small","k":"k","n":3,"nope":null,"x":2})");
  // Over no rows: the count 0, the literal, the ELSE value, null fields.
  EXPECT_EQ(aggregate_row(items, rows, E, kNow).dump(),
            R"({"a":null,"c":"small","k":"k","n":0,"nope":null,"x":null})");
}

// Expects the expression to be evaluated left to right over three sources: a binding row, an
// edge's (name, number) list and a raw path of node ids.
TEST(MatchMath, LeftToRightWithZeroDivisor) {
  // (a.x + a.y) * 2 over a row, an edge's numbers and a raw path.
  const MathExpr e = MathExpr::binary(
      MathKind::Mul, MathExpr::binary(MathKind::Add, fld("a", "x"), fld("a", "y")),
      MathExpr::number(2));
  BindingLayout layout;
  layout.bind("a");
  BindingRows rows(std::move(layout));
  rows.set(rows.add_row(), 0, rows.keep(J(R"({"x":1,"y":"7"})")));
  // (1 + 0) * 2 = 2, because the string "7" counts as 0.
  EXPECT_EQ(eval_math(e, rows, 0), 2.0);  // a string counts as 0.0

  const std::vector<std::pair<std::string, double>> vals = {{"x", 3}, {"y", 4}, {"x", 9}};
  // x appears twice in vals and the first pair (3) wins: (3 + 4) * 2 = 14. For var "r", nothing in
  // the expression matches and the result is 0.
  EXPECT_EQ(eval_edge_math(e, "a", vals), 14.0);
  EXPECT_EQ(eval_edge_math(e, "r", vals), 0.0);

  const Json p1 = J(R"({"x":5,"y":1})");
  MatchVarIndex hop_index;
  // hop_index maps each var to a position in the path; a is position 1, so on path {10, 11} it
  // reads node 11, which the lookup resolves to p1: (5 + 1) * 2 = 12.
  hop_index["a"] = 1;
  hop_index["b"] = 0;
  auto lookup = [&](uint64_t id) -> const Json* { return id == 11 ? &p1 : nullptr; };
  PathMathContext ctx{hop_index, lookup};
  const std::vector<uint64_t> path = {10, 11};
  EXPECT_EQ(eval_math(e, path, ctx), 12.0);
  // On the path {11}, a's index 1 is past the end, so both fields read as 0 and the product is 0.
  EXPECT_EQ(eval_math(e, std::vector<uint64_t>{11}, ctx), 0.0);  // index past the path
  // Dividing by negative zero yields 0.0 as well, matching the zero-divisor rule above.
  const MathExpr div0 = MathExpr::binary(MathKind::Div, fld("a", "x"), MathExpr::number(-0.0));
  EXPECT_EQ(eval_math(div0, path, ctx), 0.0);

  std::vector<std::pair<std::string, std::string>> fields;
  collect_fields(e, fields);
  // collect_fields lists the referenced fields in the order they appear, left operand first.
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"a", "x"}, {"a", "y"}}));
  const std::vector<std::string> edges = {"r"};
  // _depth and _path_keys on an edge var are computed path values, so they are not counted as
  // references to edge fields; r.w is.
  EXPECT_FALSE(math_refs_edge_field(fld("r", "_depth"), edges));
  EXPECT_FALSE(math_refs_edge_field(fld("r", "_path_keys"), edges));
  EXPECT_TRUE(math_refs_edge_field(MathExpr::binary(MathKind::Add, fld("a", "x"), fld("r", "w")),
                                   edges));
}

TEST(MatchReturnRefs, ReferencesVarAndVarPath) {
  // A CASE condition on r.w counts as a reference to r.
  Item c = kind_item(Item::Kind::Case);
  c.case_.branches.push_back({CaseCond{"r", "w", CmpOp::Eq, Json(1.0)}, Json("x")});
  EXPECT_TRUE(references_var(c, "r"));
  // COUNT(*) and NOW() do not read their var, so an r set on them is no reference. SUM over r.w
  // and PATH_SUM of r.w are references.
  EXPECT_FALSE(references_var(count_item(AggKind::CountStar, "r"), "r"));
  EXPECT_FALSE(references_var(fn_item("NOW", "r"), "r"));
  EXPECT_TRUE(references_var(math_item(AggKind::Sum, fld("r", "w")), "r"));
  EXPECT_TRUE(references_var(fn_item("PATH_SUM", "r", "w"), "r"));

  // Builds a statement with one hop to b over edge r with the given max_depth.
  auto stmt = [](int depth) {
    MatchAggStmt st;
    HopSpec h;
    h.dest_var = "b";
    h.edge_var = "r";
    h.max_depth = depth;
    st.hops.push_back(h);
    return st;
  };
  MatchAggStmt s = stmt(3);
  // Nothing reads r, so no per-row path is needed. Ordering by r._depth needs one; ordering by
  // rr.x does not, because the var name must match exactly.
  EXPECT_FALSE(stmt_needs_var_path(s));
  s.order_key = {{"r._depth", true}};
  EXPECT_TRUE(stmt_needs_var_path(s));
  s.order_key = {{"rr.x", true}};
  EXPECT_FALSE(stmt_needs_var_path(s));
  s.returns.push_back({field_item("r", "_path_keys"), "p"});
  EXPECT_TRUE(stmt_needs_var_path(s));
  // With max_depth 1, r._path_keys is returned but no var path is needed. With depth 2, a WHERE or
  // a GROUP BY on r._depth needs one.
  MatchAggStmt single = stmt(1);
  single.returns.push_back({field_item("r", "_path_keys"), "p"});
  EXPECT_FALSE(stmt_needs_var_path(single));
  MatchAggStmt w = stmt(2);
  w.dest_wheres.push_back(Cond::pattern("r", "_depth", CmpOp::Eq, Json(2.0)));
  EXPECT_TRUE(stmt_needs_var_path(w));
  MatchAggStmt g = stmt(2);
  g.group_by.emplace();
  g.group_by->emplace_back("r", "_depth");
  EXPECT_TRUE(stmt_needs_var_path(g));
}

// ---------------------------------------------------------------------------
// Row order.

// A pool of values of every kind (nullptr: absent).
std::vector<std::optional<Json>> value_pool() {
  // The leading nullopt stands for a row with no k at all. The rest covers each JSON kind, extreme
  // and large integers, and doubles that JSON text cannot express: NaN, -0.0 and the infinities.
  std::vector<std::optional<Json>> pool = {std::nullopt};
  for (const char* t : {"null", "false", "true", "-1", "0", "1", "1.0", "2", "2.5", "1e300",
                        "18446744073709551615", "-9223372036854775808", "9007199254740993",
                        "9007199254740992.0", R"("")", R"("a")", R"("a b")", R"("ab")", R"("b")",
                        "[]", "[1]", "[1.0]", R"(["a"])", "{}", R"({"a":1})", R"({"a":[]})"}) {
    pool.push_back(J(t));
  }
  pool.push_back(Json(std::nan("")));
  pool.push_back(Json(-0.0));
  pool.push_back(Json(std::numeric_limits<double>::infinity()));
  pool.push_back(Json(-std::numeric_limits<double>::infinity()));
  return pool;
}

Json row_with(const std::optional<Json>& v) {
  // The extra "other" member means a row without k is still a non-empty object; k is set only when
  // a value is given.
  Json r = J(R"({"other":1})");
  if (v) r.set("k", *v);
  return r;
}

// Checks that compare_rows on key k is a strict weak order over the pool: irreflexive and
// asymmetric for every pair, with transitivity of less and of equivalence sampled on random
// triples.
TEST(MatchRowOrder, StrictWeakOrderOverRandomTriples) {
  const auto pool = value_pool();
  std::vector<Json> rows;
  for (const auto& v : pool) rows.push_back(row_with(v));
  // The fixed seed makes the sampled triples the same on every run.
  std::mt19937 rng(20261213);
  std::uniform_int_distribution<size_t> pick(0, rows.size() - 1);
  for (bool asc : {true, false}) {
    auto less = [&](size_t a, size_t b) { return compare_rows(rows[a], rows[b], "k", asc) < 0; };
    auto equiv = [&](size_t a, size_t b) { return !less(a, b) && !less(b, a); };
    for (size_t a = 0; a < rows.size(); ++a) {
      EXPECT_FALSE(less(a, a)) << pool[a]->dump();
      for (size_t b = 0; b < rows.size(); ++b) {
        EXPECT_FALSE(less(a, b) && less(b, a));
        // Descending is the exact reverse.
        EXPECT_EQ(compare_rows(rows[a], rows[b], "k", true) < 0,
                  compare_rows(rows[b], rows[a], "k", false) < 0);
      }
    }
    for (int n = 0; n < 20000; ++n) {
      size_t a = pick(rng), b = pick(rng), c = pick(rng);
      if (less(a, b) && less(b, c)) {
        EXPECT_TRUE(less(a, c));
      }
      if (equiv(a, b) && equiv(b, c)) {
        EXPECT_TRUE(equiv(a, c));
      }
    }
  }
}

TEST(MatchRowOrder, KindsThenValuesStable) {
  // Input deliberately scrambled; tags record input order.
  const std::vector<const char*> values = {
      R"("a")", "[1]", "NaN", "2", "null", "ABSENT", "true", R"("a b")", "2.0", "false",
      "-1", R"({"a":1})", R"("")", "1e300", "ABSENT"};
  std::vector<Json> rows;
  for (size_t i = 0; i < values.size(); ++i) {
    std::string v = values[i];
    std::optional<Json> val;
    // NaN cannot be written in JSON text, so it is built directly; "ABSENT" leaves k unset.
    if (v == "NaN") val = Json(std::nan(""));
    else if (v != "ABSENT") val = J(v);
    Json r = row_with(val);
    // The tag records input position so the check can see stability among equal keys.
    r.set("tag", Json(uint64_t(i)));
    rows.push_back(std::move(r));
  }
  auto tags = [](const std::vector<Json>& rs) {
    std::vector<uint64_t> t;
    for (const Json& r : rs) t.push_back(r.get("tag")->as_u64());
    return t;
  };
  std::vector<Json> asc = rows;
  sort_row_objects(asc, "k", true);
  // absent (5, 14 in input order) < null < false < true < -1 < 2 = 2.0 < 1e300
  // < NaN < "" < "a" < "a b" < [1] < {"a":1}
  const std::vector<uint64_t> want = {5, 14, 4, 9, 6, 10, 3, 8, 13, 2, 12, 0, 7, 1, 11};
  EXPECT_EQ(tags(asc), want);
  std::vector<Json> desc = rows;
  sort_row_objects(desc, "k", false);
  // Whole groups reverse; equal keys keep input order.
  const std::vector<uint64_t> want_desc = {11, 1, 7, 0, 12, 2, 13, 3, 8, 10, 6, 9, 4, 5, 14};
  EXPECT_EQ(tags(desc), want_desc);
}

// The random picks from the small pool repeat values, so many keys tie across all 300 rows.
TEST(MatchRowOrder, LimitKeepsTheStableSortsFirstRows) {
  // Many equal keys of every kind: the bounded selection under a limit must
  // give exactly the first rows of the full stable sort.
  const auto pool = value_pool();
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
  std::vector<Json> rows;
  for (uint64_t i = 0; i < 300; ++i) {
    Json r = row_with(pool[pick(rng)]);
    r.set("tag", Json(i));
    rows.push_back(std::move(r));
  }
  for (bool asc : {true, false}) {
    std::vector<Json> full = rows;
    sort_row_objects(full, "k", asc);
    // The limits cover zero, one, the middle, one short of all rows, exactly all and one past all;
    // 301 returns all 300 rows.
    for (uint64_t limit : {0, 1, 7, 150, 299, 300, 301}) {
      std::vector<Json> cut = rows;
      // The last OrderColumn field is false here, so the key column is not hidden and stays in the
      // rows.
      order_rows(cut, OrderColumn{"k", asc, false}, limit);
      ASSERT_EQ(cut.size(), std::min<size_t>(limit, rows.size()));
      for (size_t i = 0; i < cut.size(); ++i) {
        EXPECT_EQ(cut[i].get("tag")->as_u64(), full[i].get("tag")->as_u64()) << limit << " " << i;
      }
    }
  }
}

TEST(MatchRowOrder, FinalizeAndOrderColumn) {
  std::vector<MatchReturnItem> items = {{field_item("b", "name"), "n"},
                                        {count_item(AggKind::CountStar), "count"}};
  // b.name matches the item returned as "n", so ordering uses that column, hides nothing and adds
  // no item.
  auto returned = plan_order_column(items, {"b.name", false}, true);
  ASSERT_TRUE(returned.ok());
  EXPECT_EQ(returned->column, "n");
  EXPECT_FALSE(returned->hidden);
  EXPECT_EQ(items.size(), 2u);

  // b.age is not returned, so planning appends a hidden item named "__order_key__" that reads
  // b.age; items grows to 3.
  auto hidden = plan_order_column(items, {"b.age", true}, true);
  ASSERT_TRUE(hidden.ok());
  EXPECT_TRUE(hidden->hidden);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items.back().second, "__order_key__");
  EXPECT_EQ(items.back().first.var, "b");
  EXPECT_EQ(items.back().first.member(), "age");

  // With the last argument false, the key is taken as a column name: "count" matches an alias,
  // while "nmae" fails with an error that names it.
  EXPECT_TRUE(plan_order_column(items, {"count", true}, false).ok());
  auto bad = plan_order_column(items, {"nmae", true}, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text.find("nmae"), std::string::npos);
  items.push_back({node_item("b"), "b"});
  // After a Node item for b is added, the same unknown name is accepted.
  EXPECT_TRUE(plan_order_column(items, {"nmae", true}, false).ok());

  std::vector<Json> rows = {J(R"({"n":"x","__order_key__":3})"), J(R"({"n":"y","__order_key__":1})"),
                            J(R"({"n":"z"})")};
  // Ascending on the hidden key with limit 2: the row without the key sorts first, then key 1; key
  // 3 is cut. The hidden column is gone from the output rows.
  order_rows(rows, *hidden, 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].dump(), R"({"n":"z"})");
  EXPECT_EQ(rows[1].dump(), R"({"n":"y"})");

  // A limit of 0 gives no hits. The second call sorts ascending on a, and the hits carry the
  // payload with an empty slug and id 0.
  EXPECT_TRUE(finalize_rows({J("{}"), J("{}")}, std::nullopt, 0).empty());
  HitList hits = finalize_rows({J(R"({"a":2})"), J(R"({"a":1})")}, {{"a", true}}, std::nullopt);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].payload->dump(), R"({"a":1})");
  EXPECT_TRUE(hits[0].slug.empty());
  EXPECT_EQ(hits[0].id, 0u);
}

// A key written as v.f reads the member of v whatever item is named "v.f";
// the same text written as one (quoted) name is that alias.
TEST(MatchRowOrder, AliasSpeltLikeVarFieldNamesOnlyAName) {
  struct Case {
    bool var_field;
    const char* column;
    bool hidden;
  };
  // true reads b.age as a member of b even though an item is aliased "b.age", so a hidden column
  // is added; false takes "b.age" as that alias itself.
  for (const Case& c : {Case{true, "__order_key__", true}, Case{false, "b.age", false}}) {
    std::vector<MatchReturnItem> items = {{field_item("b", "name"), "b.age"}};
    auto order = plan_order_column(items, {"b.age", true}, c.var_field);
    ASSERT_TRUE(order.ok()) << c.var_field;
    EXPECT_EQ(order->column, c.column) << c.var_field;
    EXPECT_EQ(order->hidden, c.hidden) << c.var_field;
    EXPECT_EQ(items.size(), c.hidden ? 2u : 1u) << c.var_field;
  }
}

// ---------------------------------------------------------------------------
// GROUP BY.

TEST(MatchGroupBy, OneAndOnePointZeroAreOneGroupPrintedCanonically) {
  BindingLayout layout;
  layout.bind("b");
  BindingRows rows(std::move(layout));
  // Groups follow first appearance: 1.0 with 1, "1" alone, null with missing, the two large
  // integers apart although they differ by only one, and -0.0 with 0.
  for (const char* p : {R"({"k":1.0,"v":1})", R"({"k":"1","v":2})", R"({"k":1,"v":3})",
                        R"({"k":null,"v":4})", R"({"v":5})", R"({"k":9007199254740992,"v":6})",
                        R"({"k":9007199254740993,"v":7})", R"({"k":-0.0,"v":8})",
                        R"({"k":0,"v":9})"}) {
    rows.set(rows.add_row(), 0, rows.keep(J(p)));
  }
  const std::vector<std::pair<std::string, std::string>> by = {{"b", "k"}};
  const std::vector<uint32_t> all = rows.all_ids();
  // group_rows returns each group's row ids in members, with key_values at the same index.
  RowGroups g = group_rows(rows, all, by);
  ASSERT_EQ(g.members.size(), 6u);
  EXPECT_EQ(g.members[0], (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(g.members[1], (std::vector<uint32_t>{1}));
  EXPECT_EQ(g.members[2], (std::vector<uint32_t>{3, 4}));  // missing with null
  EXPECT_EQ(g.members[3], (std::vector<uint32_t>{5}));
  EXPECT_EQ(g.members[4], (std::vector<uint32_t>{6}));
  EXPECT_EQ(g.members[5], (std::vector<uint32_t>{7, 8}));

  const std::vector<MatchReturnItem> items = {
      {field_item("b", "k"), "k"},
      {math_item(AggKind::Sum, fld("b", "v")), "sum"},
      {count_item(AggKind::CountStar), "count"}};
  std::vector<std::string> got;
  for (size_t i = 0; i < g.members.size(); ++i) {
    // The key view lets the Field item for b.k print the group key in canonical form, 1 for {1.0,
    // 1} and 0 for {-0.0, 0}, rather than the first row's spelling.
    GroupKeyView key{by, g.key_values[i]};
    got.push_back(build_return_row(items, rows, g.members[i], kNow, &key).dump());
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"count":2,"k":1,"sum":4})", R"({"count":1,"k":"1","sum":2})",
                     R"({"count":2,"k":null,"sum":9})",
                     R"({"count":1,"k":9007199254740992,"sum":6})",
                     R"({"count":1,"k":9007199254740993,"sum":7})",
                     R"({"count":2,"k":0,"sum":17})"}));
}

TEST(MatchSpread, NodeSpreadAndLaterItemsWin) {
  BindingLayout layout;
  layout.bind("b");
  layout.bind("s");
  BindingRows rows(std::move(layout));
  uint32_t r = rows.add_row();
  rows.set(r, 0, rows.keep(J(R"({"name":"ann","age":3})")));
  // s is bound to a string, and spreading a non-object node adds no members.
  rows.set(r, 1, rows.keep(J(R"("text")")));
  const std::vector<uint32_t> g = {r};
  const std::vector<MatchReturnItem> items = {{node_item("s"), "s"},
                                              {node_item("b"), "b"},
                                              {count_item(AggKind::CountStar), "name"}};
  // b spreads name and age, then the later COUNT(*) aliased "name" overwrites "ann" with 1. Over
  // no rows only the count, 0, remains.
  EXPECT_EQ(build_return_row(items, rows, g, kNow).dump(), R"({"age":3,"name":1})");
  EXPECT_EQ(build_return_row(items, rows, {}, kNow).dump(), R"({"name":0})");
}

// ---------------------------------------------------------------------------
// Path rows over a small database.

class PathRows : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three users; a has two parallel knows edges and one likes edge to b, and b has one knows
    // edge to c.
    ASSERT_TRUE(db.put("users/a", R"({"_key":"a","name":"Ann"})").ok());
    ASSERT_TRUE(db.put("users/b", R"({"_key":"b","name":"Bob","age":40})").ok());
    ASSERT_TRUE(db.put("users/c", R"({"_key":"c","name":"Cy"})").ok());
    // Parallel edges of one type, and another type between the same pair.
    ASSERT_TRUE(db.link_meta("users/a", "users/b", "knows", R"({"w":1,"tag":"x"})").ok());
    ASSERT_TRUE(db.link_meta("users/a", "users/b", "knows", R"({"w":2.5,"tag":"y","ok":true})").ok());
    // The stored "_depth":9 is replaced by the computed depth of 1 in the edge object.
    ASSERT_TRUE(db.link_meta("users/a", "users/b", "likes", R"({"w":5,"_depth":9})").ok());
    ASSERT_TRUE(db.link_meta("users/b", "users/c", "knows", R"({"w":3})").ok());
  }
  // Node ids are match_name_hash of the slug, the same ids the edge store uses.
  static uint64_t id(std::string_view slug) { return match_name_hash(slug); }
  static HopSpec hop(std::string dest, std::optional<std::string> edge, uint32_t max_depth = 1) {
    HopSpec h;
    h.dest_var = std::move(dest);
    h.edge_var = std::move(edge);
    h.max_depth = max_depth;
    return h;
  }
  // One path per outgoing edge of a.
  std::vector<RawPath> one_hop_paths() const {
    // Every forward edge of a ends at b, so each path's keys are a then b; hop_key_index {1} marks
    // where the hop ends in path_keys.
    std::vector<RawPath> out;
    for (const Edge& e : db.edge_store().forward(id("users/a"))) {
      RawPath p;
      p.start = id("users/a");
      p.nodes = {e.other};
      p.edges = {e};
      p.path_keys = {"users/a", "users/b"};
      p.hop_key_index = {1};
      out.push_back(std::move(p));
    }
    return out;
  }
  CoreDB db;
  MatchBudget budget;
};

TEST_F(PathRows, EdgeObjectsShowTheirOwnEdge) {
  const auto paths = one_hop_paths();
  ASSERT_EQ(paths.size(), 3u);
  const std::vector<HopSpec> hops = {hop("b", "r")};
  // Arguments: the start var "a", true to load payloads and edge metadata, nullptr for no
  // needed-var filter, and the budget.
  auto built = build_path_rows_from_raw(db, paths, hops, std::string("a"), true, nullptr, budget);
  ASSERT_TRUE(built.ok());
  const BindingRows& rows = *built;
  ASSERT_EQ(rows.size(), 3u);
  const std::vector<std::string> want = {
      R"({"_depth":1,"_path_keys":["users/a","users/b"],"tag":"x","w":1})",
      R"({"_depth":1,"_path_keys":["users/a","users/b"],"ok":true,"tag":"y","w":2.5})",
      R"({"_depth":1,"_path_keys":["users/a","users/b"],"w":5})"};
  for (uint32_t r = 0; r < 3; ++r) {
    EXPECT_EQ(rows.get(r, "r")->dump(), want[r]) << r;
    EXPECT_EQ(rows.get(r, "a")->get("name")->str(), "Ann");
    EXPECT_EQ(rows.get(r, "b")->get("age")->dump(), "40");
  }
  // The destination's payload is read once and shared by every row.
  EXPECT_EQ(rows.get(0, "b"), rows.get(1, "b"));
  EXPECT_EQ(rows.get(1, "b"), rows.get(2, "b"));

  // With no start var, a is unbound; with false, the edge object holds only _depth and _path_keys.
  auto bare = build_path_rows_from_raw(db, paths, hops, std::nullopt, false, nullptr, budget);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->get(1, "r")->dump(), R"({"_depth":1,"_path_keys":["users/a","users/b"]})");
  EXPECT_EQ(bare->get(1, "a"), nullptr);
}

TEST_F(PathRows, NeededVariablesMissingNodesAndTwoHops) {
  // a -> b -> c over the first knows edges, r1 and r2 named; b not needed.
  const Edge ab = *db.edge_store().forward(id("users/a")).begin();
  const Edge bc = *db.edge_store().forward(id("users/b")).begin();
  RawPath p;
  p.start = id("users/a");
  p.nodes = {id("users/b"), id("users/c")};
  p.edges = {ab, bc};
  p.path_keys = {"users/a", "users/b", "users/c"};
  // The hops end at key indexes 1 and 2. ghost's second node has no record and no path keys.
  p.hop_key_index = {1, 2};
  RawPath ghost = p;
  ghost.nodes[1] = id("users/ghost");
  ghost.path_keys.clear();
  const std::vector<RawPath> paths = {p, ghost};
  const std::vector<HopSpec> hops = {hop("b", "r1"), hop("c", "r2")};
  const absl::flat_hash_set<std::string> needed = {"c"};
  // Only c is in needed, so b, although named by a hop, is not bound.
  auto built = build_path_rows_from_raw(db, paths, hops, std::string("a"), true, &needed, budget);
  ASSERT_TRUE(built.ok());
  const BindingRows& rows = *built;
  EXPECT_EQ(rows.get(0, "b"), nullptr);
  EXPECT_EQ(rows.get(0, "c")->get("name")->str(), "Cy");
  EXPECT_EQ(rows.get(0, "r2")->dump(),
            R"({"_depth":2,"_path_keys":["users/a","users/b","users/c"],"w":3})");
  // r1's _path_keys stop at the end of its own hop: two keys, where r2 has three.
  EXPECT_EQ(rows.get(0, "r1")->get("_path_keys")->dump(), R"(["users/a","users/b"])");
  // A node without a record is bound to null; without slugs "_path_keys" is empty.
  EXPECT_TRUE(rows.get(1, "c")->is_null());
  EXPECT_EQ(rows.get(1, "r2")->get("_path_keys")->dump(), "[]");
  EXPECT_EQ(rows.get(1, "r2")->get("_depth")->dump(), "2");

  const absl::flat_hash_set<std::string> none;
  // With an empty needed set and false, c is left unbound, but the start var a and the edge var r1
  // are still bound.
  auto bare = build_path_rows_from_raw(db, paths, hops, std::string("a"), false, &none, budget);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->get(0, "c"), nullptr);
  EXPECT_NE(bare->get(0, "a"), nullptr);
  EXPECT_NE(bare->get(0, "r1"), nullptr);
}

TEST_F(PathRows, VariableLengthHopCarriesNoMetadata) {
  RawPath p;
  p.start = id("users/a");
  p.nodes = {id("users/c")};
  // A hop with max_depth 3 takes a placeholder Edge{}; the depth comes from hop_key_index {2}, and
  // no metadata is attached even with true.
  p.edges = {Edge{}};
  p.path_keys = {"users/a", "users/b", "users/c"};
  p.hop_key_index = {2};
  const std::vector<RawPath> paths = {p};
  const std::vector<HopSpec> hops = {hop("c", "r", 3)};
  auto built = build_path_rows_from_raw(db, paths, hops, std::nullopt, true, nullptr, budget);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->get(0, "r")->dump(),
            R"({"_depth":2,"_path_keys":["users/a","users/b","users/c"]})");
}

TEST_F(PathRows, BindingRowsAreChargedToTheBudget) {
  const auto paths = one_hop_paths();
  const std::vector<HopSpec> hops = {hop("b", "r")};
  // Each raw path is charged as one walk: 3 paths against a limit of 2 fail with this message, and
  // a limit of 3 passes.
  MatchBudget small;
  small.limit = 2;
  auto built = build_path_rows_from_raw(db, paths, hops, std::nullopt, true, nullptr, small);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().text,
            "graph pattern too large: more than 2 walks; narrow the start, the depth range or "
            "the edge type");
  MatchBudget enough;
  enough.limit = 3;
  EXPECT_TRUE(build_path_rows_from_raw(db, paths, hops, std::nullopt, true, nullptr, enough).ok());
}

TEST_F(PathRows, PathFieldNumsReadsTheFirstRow) {
  BindingLayout layout;
  layout.bind("r");
  BindingRows rows(std::move(layout));
  rows.set(rows.add_row(), 0, rows.keep(J(R"({"w":[1,"t",2.5],"n":3})")));
  rows.set(rows.add_row(), 0, rows.keep(J(R"({"w":[100]})")));
  const std::vector<uint32_t> both = {0, 1}, second = {1};
  // Only the first row of the group is read, and the non-number "t" is skipped. A non-array field
  // or an empty group gives an empty list.
  EXPECT_EQ(path_field_nums(rows, both, "r", "w"), (std::vector<double>{1.0, 2.5}));
  EXPECT_EQ(path_field_nums(rows, second, "r", "w"), (std::vector<double>{100.0}));
  EXPECT_TRUE(path_field_nums(rows, both, "r", "n").empty());
  EXPECT_TRUE(path_field_nums(rows, {}, "r", "w").empty());
}

TEST(PathRowsOnDisk, LargeRecordsReadWholeFromTheStore) {
  char tmpl[] = "/tmp/match_rows_test_XXXXXX";
  // mkdtemp creates a fresh unique directory from the template.
  const std::string dir = mkdtemp(tmpl);
  const std::string filler(70000, 'z');
  {
    auto db = files::open_directory(dir);
    ASSERT_TRUE(db.ok()) << db.error().text;
    for (int i = 0; i < 20; ++i) {
      const std::string slug = "docs/" + std::to_string(i);
      // Odd-numbered docs carry a 70000-character pad, so their records are large; even ones have
      // an empty pad.
      std::string body = R"({"inner":{"name":"nested"},"pad":")" + (i % 2 ? filler : "") +
                         R"(","name":"top)" + std::to_string(i) + R"("})";
      ASSERT_TRUE((*db)->put(slug, body).ok());
      if (i) {
        // docs/0 links to each of the others with an edge holding its number i.
        ASSERT_TRUE((*db)->link_meta("docs/0", slug, "has", R"({"i":)" + std::to_string(i) + "}").ok());
      }
    }
  }
  // The store is reopened after the first handle goes out of scope, so the payloads are read back
  // from disk.
  auto db = files::open_directory(dir);
  ASSERT_TRUE(db.ok()) << db.error().text;
  std::vector<RawPath> paths;
  for (const Edge& e : (*db)->edge_store().forward(match_name_hash("docs/0"))) {
    RawPath p;
    p.start = match_name_hash("docs/0");
    p.nodes = {e.other};
    p.edges = {e};
    p.hop_key_index = {1};
    paths.push_back(std::move(p));
  }
  ASSERT_EQ(paths.size(), 19u);
  HopSpec h;
  h.dest_var = "d";
  h.edge_var = "r";
  const std::vector<HopSpec> hops = {h};
  MatchBudget budget;
  auto built = build_path_rows_from_raw(**db, paths, hops, std::string("s"), true, nullptr, budget);
  ASSERT_TRUE(built.ok());
  for (uint32_t r = 0; r < built->size(); ++r) {
    const std::string n = std::to_string(r + 1);
    // The checks expect row r to reach docs/(r+1), with the edge's i equal to r+1.
    EXPECT_EQ(row_member(*built, r, "d", "name")->str(), "top" + n);
    // Record i = r+1 is padded when it is odd; this shows large records are read in full.
    EXPECT_EQ(row_member(*built, r, "d", "pad")->str().size(), (r + 1) % 2 ? filler.size() : 0u);
    EXPECT_EQ(row_member(*built, r, "r", "i")->dump(), n);
    EXPECT_EQ(row_member(*built, r, "s", "name")->str(), "top0");
  }
  // The handle is closed before the directory is removed.
  db->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
