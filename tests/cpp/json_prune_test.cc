// Pruned parses against the whole parse: every path of the tree reads the
// same value on both (or none on both), whatever the text holds around it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json_prune.h"

namespace tolvane::util {
namespace {

const Json* walk(const Json& v, const std::vector<std::string>& path) {
  const Json* cur = &v;
  for (const std::string& k : path) {
    cur = cur->get(k);
    if (!cur) return nullptr;
  }
  return cur;
}

TEST(JsonPrune, PathsReadAsOnTheWholeParse) {
  const std::vector<std::string> texts = {
      R"({"a": {"b": 1, "c": {"d": "x"}}, "e": 2})",
      R"({"a": {"b": 1, "b": "last"}})",                 // the last of a name wins
      R"({"a": {"\u0062": 2.5, "c": [1, {"d": 1}]}})",  // escaped key; array on the way
      R"({"a": [1, 2], "b": null})",
      R"({"a": "text", "c": {"d": {"d": {}}}})",
      R"({ "a" : { "c" : { "d" : null } , "b" : true } })",
      R"([{"a": 1}])",
      R"({})",
      "{\"a\": {\"b\": \"caf\xc3\xa9\", \"c\": {\"d\": 9007199254740993}}}",
      "{\"a\": {\t\"b\": 1, \"c\": {\"d\": -0.0}}}",  // a control byte: parsed whole
  };
  const std::vector<std::vector<std::vector<std::string>>> trees = {
      {{"a", "b"}},
      {{"a", "c", "d"}},
      {{"a", "b"}, {"a", "c", "d"}, {"e"}},
      {{"a"}, {"a", "b"}},
      {{"c", "d", "d"}, {"a", "c"}},
  };
  JsonParseScratch scratch;
  for (const std::string& t : texts) {
    auto whole = Json::parse(t);
    ASSERT_TRUE(whole.ok()) << t;
    for (const auto& paths : trees) {
      MemberTree tree;
      for (const auto& p : paths) tree.add(p);
      auto pruned = json_parse_pruned(t, tree, scratch);
      ASSERT_TRUE(pruned.ok()) << t;
      for (const auto& p : paths) {
        const Json* want = walk(whole.value(), p);
        const Json* got = walk(pruned.value(), p);
        ASSERT_EQ(want == nullptr, got == nullptr) << t << " " << p.front();
        if (want) {
          EXPECT_EQ(want->dump(), got->dump()) << t;
        }
      }
    }
  }
}

TEST(JsonPrune, TreeKeepsWholeMembersWhole) {
  MemberTree tree;
  tree.add(std::vector<std::string>{"a", "b"});
  EXPECT_TRUE(tree.pruned());
  tree.add(std::vector<std::string>{"a"});  // a read whole: nothing below it is pruned
  tree.add(std::vector<std::string>{"a", "c"});
  ASSERT_EQ(tree.below.size(), 1u);
  EXPECT_FALSE(tree.below[0].second.pruned());
  JsonParseScratch scratch;
  auto v = json_parse_pruned(R"({"a": {"b": 1, "z": 2}, "q": 3})", tree, scratch);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value().dump(), R"({"a":{"b":1,"z":2}})");
}

}  // namespace
}  // namespace tolvane::util
