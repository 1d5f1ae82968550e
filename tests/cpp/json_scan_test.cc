// The member scanner's string skipping, which looks at a string's first
// bytes one by one and hands the rest to memchr: escapes and quotes on
// either side of that boundary, against a plain byte-by-byte definition.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/json_scan.h"

using namespace tolvane;

namespace {

// One past the closing quote of the string opening at t[p], by definition.
std::optional<size_t> skip_by_definition(const std::string& t, size_t p) {
  for (size_t i = p + 1; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;  // the escaped byte
      continue;
    }
    if (t[i] == '"') return i + 1;
  }
  return std::nullopt;
}

}  // namespace

TEST(JsonScan, SkipStringAgreesWithTheDefinition) {
  // Fixed cases: escapes right before, at and after the 24th byte.
  std::vector<std::string> texts = {
      R"("")", R"("abc")", R"("a\"b")", R"("a\\")", R"("a\\\"b")", R"("unterminated)",
      R"("ends with escaped quote\")",
  };
  for (size_t at = 18; at < 30; ++at) {
    for (int run = 1; run <= 3; ++run) {
      std::string body(at, 'x');
      body.append(size_t(run), '\\');
      texts.push_back("\"" + body + "\"tail\" more\"");
      texts.push_back("\"" + body + "\"");
    }
  }
  // Random strings of quotes, backslashes and letters, of every length.
  std::mt19937 rng(7);
  const char alphabet[] = {'a', 'b', '\\', '"', ' '};
  for (int k = 0; k < 4000; ++k) {
    std::string t = "\"";
    const size_t len = rng() % 70;
    for (size_t i = 0; i < len; ++i) t.push_back(alphabet[rng() % 5]);
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    EXPECT_EQ(json_skip_string(t, 0), skip_by_definition(t, 0)) << t;
  }
}

TEST(JsonScan, MembersAfterLongEscapedStringsAreFound) {
  const std::string pad(22, 'p');
  const std::string text = "{\"s\":\"" + pad + "\\\"\\\\\",\"k\":1,\"t\":\"" + pad +
                           "\\\\\\\"x\\\"\",\"age\":42}";
  auto v = json_top_member_text(text, "age");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "42");
  EXPECT_EQ(json_top_member_text(text, "k").value_or(""), "1");
}

TEST(JsonScan, LocatedMembersAreTheParsersLastOfEachName) {
  // Records of members named again (plain, escaped, spaced), names spelled
  // inside strings and nested objects, escapes anywhere: the pass may stop
  // early, and must still give each name's last member as the parser does.
  const std::vector<std::string> keys = {"a", "b", "c", "\\u0061", "a\\\"", "ab", "\\\\"};
  const std::vector<std::string> values = {
      "1", "-0.0", "2.5e3", "9007199254740993", "null", "true", "\"a\"", "\"\\\"a\\\": 1\"",
      "\"b\\\\\"", "{\"a\": 1, \"a\": 2}", "[\"a\", {\"b\": 3}]", "{}", "\"x\\u0062\""};
  const std::vector<std::string> all_names = {"a", "b", "c"};
  std::mt19937 rng(11);
  std::string scratch;
  for (int k = 0; k < 3000; ++k) {
    std::string text = "{";
    const size_t members = rng() % 7;
    for (size_t m = 0; m < members; ++m) {
      if (m) text += rng() % 2 ? "," : " , ";
      text += "\"" + keys[rng() % keys.size()] + "\"" + (rng() % 3 ? ":" : " : ") +
              values[rng() % values.size()];
    }
    text += "}";
    std::vector<std::string> names;
    for (const std::string& n : all_names) {
      if (rng() % 2) names.push_back(n);
    }
    auto doc = Json::parse(text);
    ASSERT_TRUE(doc.ok()) << text;
    std::vector<std::optional<MemberSpan>> spans(names.size());
    ASSERT_TRUE(json_locate_members(text, names, spans, scratch)) << text;
    for (size_t i = 0; i < names.size(); ++i) {
      const Json* want = doc->get(names[i]);
      ASSERT_EQ(spans[i].has_value(), want != nullptr) << text << " " << names[i];
      if (!want) continue;
      auto got = Json::parse(text.substr(spans[i]->value_begin,
                                         spans[i]->value_end - spans[i]->value_begin));
      ASSERT_TRUE(got.ok()) << text;
      EXPECT_EQ(got->dump(), want->dump()) << text << " " << names[i];
    }
  }
}

TEST(JsonScan, MayHoldKeyAgreesWithTheDefinition) {
  // By definition: a backslash anywhere, or a quote, one of the names and a
  // quote. Texts long enough for the blocks of 16 and their tails, names
  // near either end, names of every length up to the longest.
  auto by_definition = [](const std::string& t, const std::vector<std::string>& names) {
    if (t.find('\\') != std::string::npos) return true;
    for (const std::string& n : names) {
      if (t.find("\"" + n + "\"") != std::string::npos) return true;
    }
    return false;
  };
  const std::vector<std::vector<std::string>> name_sets = {
      {"a"}, {"ab", "b"}, {"qty", "price"}, {""}, {"a", "abcdefghijklmnopqrstuvwxyz"}, {}};
  const std::vector<std::string> pieces = {"a", "b", "q", "\"", "\"a\"", "\"ab", "\"qty\"",
                                           "\"price", "price\"", "xyz", " ", "\\", "\"\""};
  std::mt19937 rng(5);
  for (int k = 0; k < 6000; ++k) {
    std::string t;
    const size_t len = rng() % 40;
    for (size_t i = 0; i < len; ++i) {
      // Backslashes rare, so that most texts are decided by their names.
      const std::string& piece = pieces[rng() % pieces.size()];
      if (piece == "\\" && rng() % 4) continue;
      t += piece;
    }
    for (const auto& names : name_sets) {
      EXPECT_EQ(json_may_hold_key(t, names), by_definition(t, names))
          << t << " names " << names.size();
    }
  }
}

TEST(JsonScan, LocatedMembersOfPlainTextsAcrossBlocks) {
  // Texts without a backslash (read by masks): members at every offset of
  // the 16-byte blocks, names spelled as string values, inside nested
  // values and inside strings, repeated names, spacing, and texts that do
  // not close; each against the parser or, when malformed, the member walk.
  const std::vector<std::string> keys = {"a", "b", "ab", "", "price", "a b"};
  const std::vector<std::string> values = {
      "1", "-2.5e3", "null", "true", "\"a\"", "\"price\"", "\"{[\"", "\"a\": 1",
      "{\"a\": {\"b\": [1, \"]\"]}}", "[\"a\", {\"b\": 3}, []]", "{}", "[]", "\"\"",
      "\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\""};
  const std::vector<std::string> all_names = {"a", "b", "", "price", "a b", "zz"};
  std::mt19937 rng(23);
  std::string scratch;
  for (int k = 0; k < 4000; ++k) {
    std::string text = std::string(rng() % 3, ' ') + "{";
    const size_t members = rng() % 9;
    for (size_t m = 0; m < members; ++m) {
      if (m) text += rng() % 2 ? "," : " ,\n ";
      text += "\"" + keys[rng() % keys.size()] + "\"" + (rng() % 3 ? ":" : " : ") +
              values[rng() % values.size()];
    }
    text += rng() % 4 ? "}" : "} ";
    // One text in eight is cut short or given a stray byte.
    if (rng() % 8 == 0) {
      if (rng() % 2) {
        text.resize(rng() % text.size());
      } else {
        text.insert(rng() % text.size(), 1, "{}[]\":,"[rng() % 7]);
      }
    }
    std::vector<std::string> names;
    for (const std::string& n : all_names) {
      if (rng() % 2) names.push_back(n);
    }
    std::vector<std::optional<MemberSpan>> spans(names.size());
    const bool ok = json_locate_members(text, names, spans, scratch);
    auto doc = Json::parse(text);
    if (!doc.ok() || !doc->is_object()) continue;  // only well-formed objects have an answer
    ASSERT_TRUE(ok) << text;
    for (size_t i = 0; i < names.size(); ++i) {
      const Json* want = doc->get(names[i]);
      ASSERT_EQ(spans[i].has_value(), want != nullptr) << text << " [" << names[i] << "]";
      if (!want) continue;
      auto got = Json::parse(text.substr(spans[i]->value_begin,
                                         spans[i]->value_end - spans[i]->value_begin));
      ASSERT_TRUE(got.ok()) << text;
      EXPECT_EQ(got->dump(), want->dump()) << text << " [" << names[i] << "]";
      EXPECT_EQ(text[spans[i]->member_begin], '"') << text;
    }
  }
}

TEST(JsonScan, WalkedPathsAreTheParsersMembers) {
  // Paths of one and two keys down nested objects of every length (the
  // byte check and the member search run 16 and 64 bytes at a time), with
  // repeated and escaped keys, against walking the parsed value.
  const std::vector<std::string> leaves = {"1", "\"x\"", "null", "[1, {\"a\": 2}]",
                                           "\"yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy\"",
                                           "{\"b\": 3}", "\"caf\xc3\xa9\"", "\"t\\u0062\""};
  const std::vector<std::string> keys = {"a", "b", "\\u0061", "zz"};
  std::mt19937 rng(31);
  auto object = [&](auto&& self, int depth) -> std::string {
    std::string text = "{";
    const size_t members = rng() % 6;
    for (size_t m = 0; m < members; ++m) {
      if (m) text += ", ";
      text += "\"" + keys[rng() % keys.size()] + "\": ";
      text += depth > 0 && rng() % 2 ? self(self, depth - 1) : leaves[rng() % leaves.size()];
    }
    return text + "}";
  };
  for (int k = 0; k < 3000; ++k) {
    const std::string text = object(object, 2);
    auto doc = Json::parse(text);
    ASSERT_TRUE(doc.ok()) << text;
    std::vector<std::string> path = {std::string(1, "ab"[rng() % 2])};
    if (rng() % 2) path.push_back(std::string(1, "ab"[rng() % 2]));
    std::optional<std::string_view> out;
    if (!json_walk_text(text, path, out)) {
      // Only a text with bytes outside printable ASCII is left to the parser.
      EXPECT_NE(text.find('\xc3'), std::string::npos) << text;
      continue;
    }
    const Json* want = &*doc;
    for (const std::string& key : path) want = want && want->is_object() ? want->get(key) : nullptr;
    ASSERT_EQ(out.has_value(), want != nullptr) << text;
    if (!want) continue;
    auto got = Json::parse(*out);
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(got->dump(), want->dump()) << text;
  }
}
