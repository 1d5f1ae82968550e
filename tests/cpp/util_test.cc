#include <gtest/gtest.h>

#include <string>

#include "util/crc32.h"
#include "util/json.h"
#include "util/json_scan.h"
#include "util/leb128.h"
#include "util/seahash.h"

using namespace tolvane;

TEST(SeaHash, CheckValues) {
  EXPECT_EQ(seahash("foobar"), 5348458858952426560ULL);
  EXPECT_EQ(seahash("bar"), 15650573571726980301ULL);
  // Lengths across the 8- and 32-byte boundaries must all hash (and differ).
  std::string s;
  uint64_t prev = seahash(s);
  for (int i = 0; i < 70; ++i) {
    s.push_back(char('a' + i % 26));
    uint64_t h = seahash(s);
    EXPECT_NE(h, prev) << i;
    prev = h;
  }
}

TEST(Crc32, IsoHdlcCheckValue) {
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32(""), 0u);
}

TEST(Leb128, RoundTripAndLimits) {
  for (uint64_t v : {0ULL, 1ULL, 127ULL, 128ULL, 300ULL, (1ULL << 63) - 1, 1ULL << 63, ~0ULL}) {
    std::string b;
    put_uv(b, v);
    EXPECT_EQ(b.size(), uv_size(v));
    size_t pos = 0;
    auto r = get_uv(b, pos);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, v);
    EXPECT_EQ(pos, b.size());
  }
  std::string b = "\xe5\x8e\x26";  // 624485
  size_t pos = 0;
  EXPECT_EQ(*get_uv(b, pos), 624485u);
  // Truncated input fails.
  std::string t = "\x80\x80";
  pos = 0;
  EXPECT_FALSE(get_uv(t, pos).has_value());
  // Tenth byte: only its lowest bit counts; high bit set fails.
  std::string ten(9, '\xff');
  ten.push_back('\x7f');
  pos = 0;
  EXPECT_EQ(*get_uv(ten, pos), ~0ULL);
  std::string bad(9, '\xff');
  bad.push_back('\x81');
  pos = 0;
  EXPECT_FALSE(get_uv(bad, pos).has_value());
  EXPECT_EQ(unzigzag(zigzag(-5)), -5);
  EXPECT_EQ(zigzag(-1), 1u);
  EXPECT_EQ(zigzag(INT64_MIN), ~0ULL);
}

TEST(Json, NumberFormsAndPrinting) {
  struct Case {
    const char* in;
    const char* out;
    JsonKind kind;
  } cases[] = {
      {"0", "0", JsonKind::UInt},
      {"18446744073709551615", "18446744073709551615", JsonKind::UInt},
      {"18446744073709551616", "18446744073709551616.0", JsonKind::Double},
      {"-1", "-1", JsonKind::Int},
      {"-9223372036854775808", "-9223372036854775808", JsonKind::Int},
      {"-9223372036854775809", "-9223372036854775808.0", JsonKind::Double},
      {"18.0", "18.0", JsonKind::Double},
      {"1e2", "100.0", JsonKind::Double},
      {"0.1", "0.1", JsonKind::Double},
      {"-0.0", "-0.0", JsonKind::Double},
      {"1e400", nullptr, JsonKind::Null},
      {"1e-400", "0.0", JsonKind::Double},
  };
  for (const auto& c : cases) {
    auto r = Json::parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(r.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text;
    EXPECT_EQ(r->kind(), c.kind) << c.in;
    EXPECT_EQ(r->dump(), c.out) << c.in;
  }
}

TEST(Json, SortedCompactPrinting) {
  auto r = Json::parse(R"( { "b" : [1, 2.5, "x\"y"], "a": {"z": null, "y": true}, "a": 3 } )");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dump(), R"({"a":3,"b":[1,2.5,"x\"y"]})");
  auto s = Json::parse(R"("tab\there \u00e9 \ud83d\ude00 \u0001")");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->str(), "tab\there \xc3\xa9 \xf0\x9f\x98\x80 \x01");
  EXPECT_EQ(s->dump(), "\"tab\\there \xc3\xa9 \xf0\x9f\x98\x80 \\u0001\"");
  Json o = Json::object();
  o.set("m", 1);
  o.set("a", "x");
  o.set("m", 2);
  EXPECT_EQ(o.dump(), R"({"a":"x","m":2})");
  EXPECT_TRUE(o.erase("a"));
  EXPECT_FALSE(o.erase("a"));
  EXPECT_EQ(o.get("m")->as_u64(), 2u);
  EXPECT_EQ(o.get("zz"), nullptr);
}

TEST(Json, ParseErrors) {
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"\n  nul", "EOF while parsing a value at line 2 column 5"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = Json::parse(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().text, c.msg) << c.in;
    EXPECT_EQ(r.error().kind, ErrorKind::Json);
  }
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(Json::parse(deep).ok());
  EXPECT_TRUE(Json::parse(deep, 300).ok());
}

TEST(JsonScan, FindsTopLevelMembersOnly) {
  std::string_view doc =
      R"({"ref":{"_key":"x"},"s":"\"_key\":1","_key" : "top", "arr":[{"_key":2}], "e\u0041":7})";
  auto v = json_top_member_text(doc, "_key");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "\"top\"");
  EXPECT_EQ(*json_top_member_text(doc, "ref"), R"({"_key":"x"})");
  EXPECT_EQ(*json_top_member_text(doc, "eA"), "7");
  EXPECT_FALSE(json_top_member_text(doc, "missing").has_value());
  EXPECT_FALSE(json_top_member_text("[1,2]", "a").has_value());
  EXPECT_FALSE(json_top_member_text(R"({"a":)", "a").has_value());
  // Backslash runs before a quote: even runs end the string, odd runs escape it.
  std::string_view esc = R"({"a":"x\\","b":"q\"\\\"","c":1})";
  EXPECT_EQ(*json_top_member_text(esc, "a"), R"("x\\")");
  EXPECT_EQ(*json_top_member_text(esc, "b"), R"("q\"\\\"")");
  EXPECT_EQ(*json_top_member_text(esc, "c"), "1");
  EXPECT_FALSE(json_top_member_text(R"({"a":"open\"})", "a").has_value());
  // A member deep inside a large record is found.
  std::string big = "{\"pad\":\"" + std::string(100000, 'x') + "\",\"k\":42}";
  EXPECT_EQ(*json_top_member_text(big, "k"), "42");
}
