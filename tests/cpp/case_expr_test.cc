// PlainCase: the compact JSON form, the strict reader (acceptances and
// refusals) and evaluation against rows.
#include <gtest/gtest.h>

#include <string>

#include "scalar/case_expr.h"

namespace tolvane {
namespace {

// Two branches exercise the writer. The second has a non-empty var, a string holding a quote and a
// newline, and an object result given with keys z before a.
PlainCase sample() {
  PlainCase c;
  c.branches.push_back({CaseCond{"", "status", CmpOp::Eq, Json("open")}, Json(1.0)});
  c.branches.push_back({CaseCond{"v", "age", CmpOp::ILike, Json("a\"b\n")}, Json::object({{"z", 1}, {"a", 2}})});
  c.else_val = Json(0.0);
  return c;
}

// The expected text pins the compact form: members in the order branches then else_val, each
// branch a two-element array of condition object and result, and doubles written with a ".0".
TEST(PlainCase, WritesCompactRecordOrder) {
  PlainCase one;
  one.branches.push_back({CaseCond{"", "status", CmpOp::Eq, Json("open")}, Json(1.0)});
  one.else_val = Json(0.0);
  EXPECT_EQ(one.serialize(),
            R"({"branches":[[{"var":"","field":"status","op":"Eq","val":"open"},1.0]],"else_val":0.0})");
  // adult never sets else_val, so it is written as null.
  PlainCase adult;
  adult.branches.push_back({CaseCond{"", "age", CmpOp::Gt, Json(17.0)}, Json("adult")});
  EXPECT_EQ(adult.serialize(),
            R"({"branches":[[{"var":"","field":"age","op":"Gt","val":17.0},"adult"]],"else_val":null})");
  // The object result comes out with keys reordered, a before z, and the value's quote and newline
  // escaped.
  EXPECT_EQ(sample().serialize(),
            R"({"branches":[[{"var":"","field":"status","op":"Eq","val":"open"},1.0],)"
            R"([{"var":"v","field":"age","op":"ILike","val":"a\"b\n"},{"a":2,"z":1}]],"else_val":0.0})");
}

TEST(PlainCase, RoundTrip) {
  // Only branch 0's op varies, so every one of the seven operators must write a name the reader
  // maps back. Branch 1 keeps the escaped ILike case in every round.
  for (CmpOp op : {CmpOp::Eq, CmpOp::Neq, CmpOp::Lt, CmpOp::Gt, CmpOp::Lte, CmpOp::Gte, CmpOp::ILike}) {
    PlainCase c = sample();
    c.branches[0].first.op = op;
    auto back = PlainCase::deserialize(c.serialize());
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_EQ(*back, c);
  }
}

TEST(PlainCase, ReaderAccepts) {
  // The integers 1 and 2 read in are written back as 1 and 2, not 1.0 and 2.0, so the reader keeps
  // the number form it was given.
  const std::string want = R"({"branches":[[{"var":"","field":"a","op":"Lt","val":1},"x"]],"else_val":2})";
  for (const char* text : {
           // members in another order, extra members, white space around
           R"( {"else_val":2,"branches":[[{"val":1,"op":"Lt","field":"a","var":""},"x"]]} )",
           R"({"branches":[[{"var":"","field":"a","op":"Lt","val":1,"extra":[1,{"y":2}]},"x"]],"else_val":2,"more":null})",
           // positional forms
           R"([[[["","a","Lt",1],"x"]],2])",
           R"({"branches":[[["","a","Lt",1],"x"]],"else_val":2})",
           // the operator as a one-member object
           R"({"branches":[[{"var":"","field":"a","op":{"Lt":null},"val":1},"x"]],"else_val":2})",
           // escapes in keys and strings
           "{\"branches\":[[{\"v\\u0061r\":\"\",\"field\":\"\\u0061\",\"op\":\"Lt\",\"val\":1},\"x\"]],\"else_val\":2}\r\n\t",
       }) {
    auto c = PlainCase::deserialize(text);
    ASSERT_TRUE(c.ok()) << text << ": " << c.error().text;
    EXPECT_EQ(c->serialize(), want) << text;
  }
  // An empty branches array is accepted, and else_val may be any JSON value, here a string.
  auto empty = PlainCase::deserialize(R"({"branches":[],"else_val":"e"})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->branches.empty());
}

TEST(PlainCase, ReaderRefuses) {
  for (const char* text : {
           "",
           "   ",
           "null",
           "{}",
           R"({"branches":[]})",                                  // missing else_val
           R"({"else_val":1})",                                   // missing branches
           R"({"branches":[],"else_val":1,"branches":[]})",       // member named twice
           R"({"branches":[],"else_val":1} x)",                   // trailing text
           R"({"branches":[],"else_val":1}{})",
           R"({"branches":{},"else_val":1})",                     // branches not an array
           R"({"branches":[[{"var":"","field":"a","op":"Eq","val":1}]],"else_val":1})",  // one element
           R"({"branches":[[{"var":"","field":"a","op":"Eq","val":1},1,2]],"else_val":1})",
           R"({"branches":[[{"var":"","field":"a","op":"eq","val":1},1]],"else_val":1})",  // op case
           R"({"branches":[[{"var":"","field":"a","op":"Like","val":1},1]],"else_val":1})",
           R"({"branches":[[{"var":"","field":"a","op":{"Eq":1},"val":1},1]],"else_val":1})",
           R"({"branches":[[{"var":"","field":"a","op":{"Eq":null,"Lt":null},"val":1},1]],"else_val":1})",
           R"({"branches":[[{"var":"","field":"a","op":{"Eq":null,"Eq":null},"val":1},1]],"else_val":1})",
           R"({"branches":[[{"var":"","field":"a","op":"Eq"},1]],"else_val":1})",       // no val
           R"({"branches":[[{"var":1,"field":"a","op":"Eq","val":1},1]],"else_val":1})",  // var
           R"({"branches":[[{"var":"","field":null,"op":"Eq","val":1},1]],"else_val":1})",
           R"({"branches":[[{"var":"","var":"","field":"a","op":"Eq","val":1},1]],"else_val":1})",
           R"({"branches":[[["","a","Eq"],1]],"else_val":1})",   // three-element condition
           R"([[],1,2])",                                         // three-element case
           R"({"branches":[],"else_val":1,"junk":[1,})",          // malformed skipped member
           R"({"branches":[],"else_val":tru})",
           R"({"branches":[],"else_val":1)",
       }) {
    // Only refusal is checked, not which error comes back. Together the cases require branches and
    // else_val exactly once each, nothing after the value, case-exact op names, a one-member op
    // object whose value is null, string var and field, exact element counts, and well-formed text
    // even in members that would be dropped.
    EXPECT_FALSE(PlainCase::deserialize(text).ok()) << text;
  }
}

// Branches are tried in order and the first that holds gives the result. The var "ignored" on the
// first branch has no effect on lookup: field n is still read from the row itself.
TEST(PlainCase, Evaluation) {
  PlainCase c;
  c.branches.push_back({CaseCond{"ignored", "n", CmpOp::Gte, Json(10.0)}, Json("ten+")});
  // Eq compares numerically across representations, so the parsed integer 1 in row {"n":1} matches
  // the literal 1.0.
  c.branches.push_back({CaseCond{"", "n", CmpOp::Eq, Json(1.0)}, Json("one")});
  // Per the cases below, ILike is case-insensitive with % as a wildcard: "%ABC%" holds for
  // "xabcx".
  c.branches.push_back({CaseCond{"", "s", CmpOp::ILike, Json("%ABC%")}, Json("abc")});
  // Lt between strings uses text order: "a" < "b" holds, "c" < "b" does not.
  c.branches.push_back({CaseCond{"", "s", CmpOp::Lt, Json("b")}, Json("before b")});
  // Eq against null holds both when n is absent and when the row is not an object at all (row
  // "5"). So a field read from a non-object row yields null.
  c.branches.push_back({CaseCond{"", "n", CmpOp::Eq, Json(nullptr)}, Json("no n")});
  c.else_val = Json("else");
  struct Case {
    const char* row;
    const char* want;
  } cases[] = {
      {R"({"n":12})", R"("ten+")"},
      {R"({"n":1})", R"("one")"},  // integer 1 equals the literal 1.0
      {R"({"n":2,"s":"xabcx"})", R"("abc")"},
      {R"({"n":2,"s":"a"})", R"("before b")"},
      {R"({"n":2,"s":"c"})", R"("else")"},
      {R"({"s":"c"})", R"("no n")"},  // missing compares as null
      {R"({"n":"12"})", R"("else")"},  // text against number: no order
      {"5", R"("no n")"},
  };
  // Each row is parsed and the result dumped, so strings compare with their quotes and an
  // unmatched case without else prints null.
  for (const auto& k : cases) EXPECT_EQ(scalar::eval_plain_case(c, *Json::parse(k.row)).dump(), k.want) << k.row;
  // Null against Neq 5 holds, Lt 5 does not; without ELSE nothing matched is null.
  PlainCase m;
  // Field zz is missing, so it reads as null. Null Lt 5 fails, while null Neq 5 holds, giving
  // "neq".
  m.branches.push_back({CaseCond{"", "zz", CmpOp::Lt, Json(5.0)}, Json("lt")});
  m.branches.push_back({CaseCond{"", "zz", CmpOp::Neq, Json(5.0)}, Json("neq")});
  EXPECT_EQ(scalar::eval_plain_case(m, Json::object()).dump(), R"("neq")");
  // With only the Lt branch left, nothing holds, and else_val, never set on m, yields null.
  m.branches.pop_back();
  EXPECT_EQ(scalar::eval_plain_case(m, Json::object()).dump(), "null");
}

}  // namespace
}  // namespace tolvane
