// json_compact_to against its definition, Json::parse then dump: every text
// it accepts gives the dump's bytes, the texts it must take stay on the fast
// path, and the ones it cannot vouch for are refused rather than misspelt.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/json_compact.h"

using namespace tolvane;

namespace {

// The compact text, or "REFUSED"; checks an accepted text against the dump.
std::string compact(const std::string& text) {
  std::string out = "prefix:";
  JsonCompactScratch scratch;
  if (!json_compact_to(text, out, scratch)) return "REFUSED";
  auto parsed = Json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  if (parsed.ok()) {
    EXPECT_EQ(out, "prefix:" + parsed->dump()) << text;
  }
  return out.substr(7);
}

}  // namespace

TEST(JsonCompact, AcceptedTextsSpellTheDump) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"b": 1, "a": 2})", R"({"a":2,"b":1})"},
      {" {\n\t\"a\" : [ 1 , -2 , 0 ] } \r\n", R"({"a":[1,-2,0]})"},
      {R"({"x": 1.50, "y": 2e3, "z": -0.0, "w": 1E-2, "v": 123456789012345678})",
       R"({"v":123456789012345678,"w":0.01,"x":1.5,"y":2000.0,"z":-0.0})"},
      {R"({"s": "a\"b\\c\n\t\r\b\f", "u": "é ü 日本"})",
       R"({"s":"a\"b\\c\n\t\r\b\f","u":"é ü 日本"})"},
      {R"({"n": {"d": {"c": true, "b": false}, "a": null}, "m": []})",
       R"({"m":[],"n":{"a":null,"d":{"b":false,"c":true}}})"},
      {R"({"_key": "k", "_id": "t/k", "_collection": "t", "age": 3})",
       R"({"_collection":"t","_id":"t/k","_key":"k","age":3})"},
      {R"([{"b":1,"a":{"z":1,"y":2}},{}])", R"([{"a":{"y":2,"z":1},"b":1},{}])"},
      {R"("top")", R"("top")"},
      {"17", "17"},
      {R"({"del": "x\u007fy"})", "REFUSED"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(compact(text), want) << text;
  // A large object in reverse order, and with one key twice.
  std::string reversed = "{", sorted = "{";
  for (int i = 0; i < 40; ++i) {
    reversed += (i ? ", \"k" : "\"k") + std::to_string(139 - i) + "\": " + std::to_string(i);
    sorted += (i ? ",\"k" : "\"k") + std::to_string(100 + i) + "\":" + std::to_string(39 - i);
  }
  EXPECT_EQ(compact(reversed + "}"), sorted + "}");
  EXPECT_EQ(compact(reversed + ", \"k120\": 0}"), "REFUSED");
}

TEST(JsonCompact, RefusesWhatItCannotVouchFor) {
  // Valid JSON whose dump it does not spell, and malformed text.
  const std::vector<std::string> refused = {
      R"({"a": "\u0041"})", R"({"a": "x\/y"})", R"({"k\n": 1})", R"({"é": 1})",
      R"({"a": 1, "a": 2})", R"({"b": 1, "a": 2, "b": 3})", "1234567890123456789",
      "-0", "1e400", "1e-400", R"({"a": 1,})", R"({"a" 1})", "[1 2]", "01", "1.", ".5",
      "tru", "nul", R"("open)", "", "  ", R"({"a": 1} x)", "\"\x01\"", "\"\xff\"",
      std::string(65, '[') + std::string(65, ']'),
  };
  for (const std::string& text : refused) EXPECT_EQ(compact(text), "REFUSED") << text;
  // 64 levels are still compacted.
  EXPECT_EQ(compact(std::string(64, '[') + std::string(64, ']')),
            std::string(64, '[') + std::string(64, ']'));
}

TEST(JsonCompact, RandomDocumentsSpellTheDump) {
  std::mt19937_64 rng(37);
  const std::vector<std::string> keys = {"a", "b", "_key", "Z", "name", "n1", "n10", "x y", ""};
  const std::vector<std::string> atoms = {"0", "-7", "3.25", "1e21", "1e-7", "0.1", "true", "null",
                                          "\"s\"", "\"é\\n\"", "123456789012345678", "2.5E+3"};
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    const auto pick = rng() % 4;
    const std::string ws = rng() % 2 ? " " : "";
    if (depth > 3 || pick < 2) return atoms[rng() % atoms.size()];
    std::string out = pick == 2 ? "[" : "{";
    const size_t n = rng() % 5;
    for (size_t i = 0; i < n; ++i) {
      if (i) out += "," + ws;
      if (pick == 3) out += "\"" + keys[rng() % keys.size()] + "\":" + ws;
      out += gen(depth + 1);
    }
    return out + (pick == 2 ? "]" : "}");
  };
  size_t accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = "{" + std::string("\"k\": ") + gen(0) + "}";
    if (compact(text) != "REFUSED") ++accepted;
  }
  EXPECT_GT(accepted, 1000u);  // duplicate keys are refused, the rest taken
}

TEST(JsonCompact, LongStringsAtEveryOffset) {
  // Each special byte at every offset of a string longer than the blocks the
  // scanner skips at once: the accepted ones spell the dump, the others are
  // refused, in keys as in values.
  struct Case {
    std::string piece;
    bool value_ok;
    bool key_ok;
  };
  const std::vector<Case> cases = {
      {"\\\"", true, false}, {"\\\\", true, false}, {"\\n", true, false},
      {"\\t", true, false},  {"\\u0041", false, false}, {"\\/", false, false},
      {"é", true, false},    {"日本", true, false},  {"\x7f", true, true},
      {"\x01", false, false}, {"\x1f", false, false}, {"\xff", false, false},
      {"\xc3", false, false}, {"~ !", true, true},
  };
  for (const Case& c : cases) {
    for (size_t at = 0; at < 40; ++at) {
      const std::string s = std::string(at, 'x') + c.piece + std::string(37 - at % 7, 'y');
      const std::string value_text = "{\"b\": 1, \"a\": \"" + s + "\"}";
      const std::string value_want = "{\"a\":\"" + s + "\",\"b\":1}";
      EXPECT_EQ(compact(value_text), c.value_ok ? value_want : "REFUSED") << value_text;
      const std::string key_text = "{\"" + s + "\": [\"" + s + "\"], \"a\": 0}";
      const std::string key_want = "{\"a\":0,\"" + s + "\":[\"" + s + "\"]}";
      EXPECT_EQ(compact(key_text), c.key_ok ? key_want : "REFUSED") << key_text;
    }
  }
  // A string cut off inside or right after a block.
  for (size_t len : {15, 16, 17, 31, 32, 33}) {
    EXPECT_EQ(compact("\"" + std::string(len, 'z')), "REFUSED") << len;
    EXPECT_EQ(compact("{\"a\": \"" + std::string(len, 'z') + "\\"), "REFUSED") << len;
  }
}

TEST(JsonCompact, OutermostMembersInAnyOrder) {
  // Objects of several members, their names before, between and after the
  // reserved ones, in random order and spacing, each value copied as it
  // stands or compacted (floats, nested objects and arrays): the dump's
  // bytes, or refused for a repeated name.
  std::mt19937_64 rng(91);
  const std::vector<std::string> names = {"_collection", "_created_unix", "_id", "_key",
                                          "_updated_unix", "_", "_a", "_z", "A", "a", "age",
                                          "name", "zz", "~", ""};
  const std::vector<std::string> values = {
      "1797242901308", "-5", "0", "123456789012345678", "2.50", "1e3", "-0.0", "true", "false",
      "null", "\"p1234\"", "\"t/k\"", "\"a\\\"b\\\\c\\n\"", "\"é 日本\"", "\"\"",
      "{\"b\": [1, 2.0], \"a\": {\"d\": 1, \"c\": null}}", "[ {\"y\": 1, \"x\": 2}, [] ]", "{}",
      "[]"};
  size_t accepted = 0, refused = 0;
  for (int i = 0; i < 4000; ++i) {
    std::vector<std::string> keys = names;
    std::shuffle(keys.begin(), keys.end(), rng);
    keys.resize(1 + rng() % 8);
    const bool repeat = rng() % 10 == 0;
    if (repeat) keys.push_back(keys[rng() % keys.size()]);
    const std::string sep = rng() % 2 ? ", " : ",";
    const std::string colon = rng() % 2 ? ": " : ":";
    std::string text = rng() % 4 ? "{" : " {\n ";
    for (size_t k = 0; k < keys.size(); ++k) {
      if (k) text += sep;
      text += "\"" + keys[k] + "\"" + colon + values[rng() % values.size()];
    }
    text += rng() % 4 ? "}" : " }\n";
    const std::string got = compact(text);
    EXPECT_EQ(got == "REFUSED", repeat) << text;
    (got == "REFUSED" ? refused : accepted)++;
  }
  EXPECT_GT(accepted, 3000u);
  EXPECT_GT(refused, 100u);
}

TEST(JsonCompact, OutermostValuesItCannotVouchForAreRefused) {
  // Each bad value as an outermost member, before and after a good one.
  const std::vector<std::string> bad = {"-0",   "01",        "1234567890123456789", "1.",
                                        "tru",  "nul",       "\"x\\u0041\"",          "\"x\\/\"",
                                        "\"\x01\"", "\"\xff\"", "1e400",               "\"open",
                                        "[1 2]", "{\"a\" 1}", "{\"k\": 1, \"k\": 2}"};
  for (const std::string& v : bad) {
    for (const std::string& text : {"{\"a\": " + v + ", \"b\": 1}", "{\"b\": 1, \"a\": " + v + "}",
                                    "{\"a\": " + v + "}"}) {
      EXPECT_EQ(compact(text), "REFUSED") << text;
    }
  }
  // Malformed around the members.
  for (const std::string text : {"{\"a\": 1,}", "{\"a\" 1}", "{\"a\": 1", "{\"a\": 1}}", "{\"a\": }",
                                 "{a: 1}", "{\"a\": 1 \"b\": 2}", "{,}", "{\"k\\n\": 1}"}) {
    EXPECT_EQ(compact(text), "REFUSED") << text;
  }
  EXPECT_EQ(compact(" { } "), "{}");
  EXPECT_EQ(compact("{\"b\":1,\"a\":2}"), "{\"a\":2,\"b\":1}");
}

// Floats of every shape, at the outermost level and nested: each is taken
// and spelt as the dump spells its value, whether the text already holds
// that spelling (fixed notation, shortest digits) or not.
TEST(JsonCompact, FloatsSpellTheDump) {
  std::vector<std::string> floats = {
      "500.05", "0.5", "0.05", "0.001", "0.0001", "0.00012", "1.0", "0.0", "-0.0", "-2.5",
      "10000.0", "100000.0", "123456.0", "99999.0", "1.50", "12.340", "0.10",
      "123456789012345.6", "12345678901234.5", "1234567890123.45", "0.123456789012345",
      "0.1234567890123456", "9007199254740993.5", "1.7976931348623157", "4.35", "0.3",
      "2.675", "1.005", "999999999999999.9", "0.000001", "1.00000000000001"};
  std::mt19937_64 rng(55);
  auto digits = [&](size_t count, bool lead_nonzero) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
      out.push_back(char('0' + (i == 0 && lead_nonzero ? 1 + rng() % 9 : rng() % 10)));
    }
    return out;
  };
  for (int i = 0; i < 4000; ++i) {
    const size_t int_len = 1 + rng() % 9;
    std::string whole = rng() % 4 == 0 ? "0" : digits(int_len, true);
    std::string f = (rng() % 2 ? "-" : "") + whole + "." + digits(1 + rng() % 10, false);
    floats.push_back(std::move(f));
  }
  for (const std::string& f : floats) {
    for (const std::string& text : {R"({"p": )" + f + "}", R"({"a": [)" + f + R"(, 1]})", f}) {
      EXPECT_NE(compact(text), "REFUSED") << text;
    }
  }
}
