#include <gtest/gtest.h>

#include <string>

#include "util/json_splice.h"

using namespace tolvane;

TEST(JsonSplice, SingleFieldCases) {
  struct Case {
    const char* raw;
    const char* key;
    const char* value;
    const char* want;  // nullptr: no result
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "a", "9", R"({"a":1,"a":9})"},
      {R"({"a": "x\"y", "c":1})", "a", "5", R"({"a": 5, "c":1})"},
      // White space before the colon: the member is found and replaced.
      {R"({"a" : 1})", "a", "5", R"({"a" : 5})"},
      {"{\"a\"\n:\t1 }", "a", "5", "{\"a\"\n:\t5 }"},
      {"{}", "k", "1", R"({"k":1})"},
      {"{ }", "k", "1", R"({ "k":1})"},
      {"{\"a\":1}\n", "k", "1", "{\"a\":1,\"k\":1}\n"},
      {R"({"n":12,"m":3})", "n", "7", R"({"n":7,"m":3})"},
      {R"({"o":{"x":[1,{"y":"}"}]},"z":0})", "o", "null", R"({"o":null,"z":0})"},
      // Nested members and string contents are never edited.
      {R"({"ref":{"_key":"x"}})", "_key", R"("k")", R"({"ref":{"_key":"x"},"_key":"k"})"},
      {R"({"s":"\"_id\":1"})", "_id", R"("c/k")", R"({"s":"\"_id\":1","_id":"c/k"})"},
      {R"({"a":[{"a":1}],"b":{"a":2}})", "a", "3", R"({"a":3,"b":{"a":2}})"},
      // An escaped key is the same member.
      {R"({"\u005fid":1})", "_id", "2", R"({"\u005fid":2})"},
      // Not an object, or malformed: no result.
      {"[1,2]", "a", "1", nullptr},
      {R"({"a":tru)", "a", "1", nullptr},
      {R"({"a":"open})", "a", "1", nullptr},
      {"", "a", "1", nullptr},
  };
  for (const auto& c : cases) {
    auto r = splice_json_field(c.raw, c.key, c.value);
    if (c.want == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.raw;
    } else {
      ASSERT_TRUE(r.has_value()) << c.raw;
      EXPECT_EQ(*r, c.want) << c.raw;
    }
  }
}

TEST(JsonSplice, SeveralFieldsMatchOneAfterAnother) {
  const char* raws[] = {"{}", R"({"a":1})", R"({"_id" : "mine","a":{"_key":1}})",
                        " { \"_key\":null , \"b\":[\"_id\"] } "};
  std::vector<SpliceField> fields = {
      {"_updated_unix", "5"}, {"_created_unix", "4"}, {"_id", R"("c/k")"}, {"_key", R"("k")"}};
  for (const char* raw : raws) {
    std::string seq = raw;
    for (const auto& f : fields) seq = *splice_json_field(seq, f.key, f.value);
    auto all = splice_json_fields(raw, fields);
    ASSERT_TRUE(all.has_value()) << raw;
    EXPECT_EQ(*all, seq) << raw;
  }
  // A name given twice is set once, to its last value.
  EXPECT_EQ(*splice_json_fields("{}", {{"a", "1"}, {"b", "2"}, {"a", "3"}}), R"({"a":3,"b":2})");
}
