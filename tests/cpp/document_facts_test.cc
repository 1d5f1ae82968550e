#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/document_facts.h"
#include "geo/geometry.h"
#include "util/json.h"

using namespace tolvane;

namespace {

struct Member {
  std::string key, value;
  JsonKind kind;
};

class Collect final : public JsonMemberSink {
 public:
  void member(std::string_view key, std::string_view value, JsonKind kind) override {
    got.push_back({std::string(key), std::string(value), kind});
  }
  std::vector<Member> got;
};

}  // namespace

// The checking scan hands over each top-level member in text order, keys
// decoded, values as their exact text: parsing that text gives the member's
// value, and the last of repeated keys is the one the parsed object keeps.
TEST(JsonCheck, ReportsTopLevelMembers) {
  const char* texts[] = {
      R"({})",
      R"( { "a" : 1 , "b":[1,{"c":2}] ,"s":"x\"y", "o":{"k":{"n":null}}, "t":true, "d":-2.5e3 } )",
      R"({"\u005fkey":"k","_key":"later","é\n":"\u00e9"})",
      R"({"a":1,"a":{"z":[]},"b":false,"a":"last"})",
  };
  JsonParseScratch scratch;
  for (const char* text : texts) {
    auto parsed = Json::parse(text);
    ASSERT_TRUE(parsed.ok()) << text;
    Collect sink;
    auto kind = json_check(text, scratch, &sink);
    ASSERT_TRUE(kind.ok()) << text << ": " << kind.error().text;
    EXPECT_EQ(*kind, JsonKind::Object);
    Json rebuilt = *Json::parse("{}");
    for (const Member& m : sink.got) {
      auto v = Json::parse(m.value);
      ASSERT_TRUE(v.ok()) << text << " member " << m.key << ": " << m.value;
      EXPECT_EQ(v->kind(), m.kind) << text << " member " << m.key;
      rebuilt.set(m.key, *v);
    }
    EXPECT_EQ(rebuilt, *parsed) << text;
  }
  // Kinds of values that are not objects; no member is reported.
  const std::pair<const char*, JsonKind> others[] = {
      {"[1,{\"a\":2}]", JsonKind::Array}, {"\"x\"", JsonKind::String}, {"3", JsonKind::UInt},
      {"-3", JsonKind::Int},  {"null", JsonKind::Null}, {" true ", JsonKind::Bool}};
  for (const auto& [text, want] : others) {
    Collect sink;
    auto kind = json_check(text, scratch, &sink);
    ASSERT_TRUE(kind.ok()) << text;
    EXPECT_EQ(*kind, want) << text;
    EXPECT_TRUE(sink.got.empty()) << text;
  }
}

// The facts the scan reads off a text equal those read off its parsed value,
// unless it asks for the value; it asks exactly when a member may hold a
// geometry or `_collection` is escaped, and a text it does not ask for holds
// no geometry.
TEST(DocumentFacts, ScanAgreesWithTheParsedValue) {
  struct Case {
    const char* text;
    bool value_needed;
  } cases[] = {
      {R"({})", false},
      {R"( {  } )", false},
      {R"({"_collection":"items","n":1,"tags":["a"],"o":{"x":1}})", false},
      {R"({"_created_unix":1,"_updated_unix":2,"_id":"a/b","_key":"b"})", false},
      {R"({"\u005fkey":"k","_i\u0064":"x","\u005f\u0063ollection":"c"})", false},
      {R"({"_collection":"a","_collection":7})", false},
      {R"({"_collection":7,"_collection":"b"})", false},
      {R"({"_collection":["a"],"A":1,"z":2,"`":3})", false},
      {R"({"_collection":"a\"b"})", true},
      {R"({"_collection":"\u0061"})", true},
      {R"({"geometry":{"type":"Point","coordinates":[1,2]}})", true},
      {R"({"loc":{"type":"Point","coordinates":[1,2]},"_collection":"p"})", true},
      {R"({"_updated_unix":{"type":"Point","coordinates":[1,2]}})", true},
      {R"({"loc":{"type":"Point","co\u006frdinates":[1,2]}})", true},
      {R"({"arr":[{"type":"Point","coordinates":[1,2]}]})", false},
      {R"({"coordinates":[1,2],"type":"Point"})", false},
  };
  JsonParseScratch scratch;
  for (const auto& c : cases) {
    auto parsed = Json::parse(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    auto scanned = scan_document_facts(c.text, scratch);
    ASSERT_TRUE(scanned.ok()) << c.text;
    EXPECT_EQ(scanned->value_needed, c.value_needed) << c.text;
    if (scanned->value_needed) continue;
    const DocumentFacts want = document_facts(*parsed);
    EXPECT_TRUE(scanned->object) << c.text;
    EXPECT_EQ(scanned->empty, want.empty) << c.text;
    EXPECT_EQ(scanned->has_created, want.has_created) << c.text;
    EXPECT_EQ(scanned->has_updated, want.has_updated) << c.text;
    EXPECT_EQ(scanned->has_id, want.has_id) << c.text;
    EXPECT_EQ(scanned->has_key, want.has_key) << c.text;
    EXPECT_EQ(scanned->collection, want.collection) << c.text;
    EXPECT_FALSE(extract_spatial_meta(*parsed).has_value()) << c.text;
  }
  // A value that is not an object; a text the parser refuses, with its message.
  auto array = scan_document_facts("[1]", scratch);
  ASSERT_TRUE(array.ok());
  EXPECT_FALSE(array->object);
  auto bad = scan_document_facts(R"({"a":})", scratch);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, Json::parse(R"({"a":})").error().text);
}
