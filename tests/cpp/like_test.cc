// LIKE / ILIKE matching.
#include <gtest/gtest.h>

#include "text_index/like.h"

using namespace tolvane;

namespace {
struct Case {
  const char* text;
  const char* pattern;
  bool like;
  bool ilike;
};

const Case kCases[] = {
    {"hello world", "world", true, true},         // not tied to the end
    {"hello world", "hello", true, true},         // nor to the start
    {"hello world", "%world", true, true},
    {"hello world", "hello%", true, true},
    {"hello world", "%lo w%", true, true},        // wildcards at both ends
    {"hello world", "h%o%d", true, true},         // inside
    {"hello", "o%h", false, false},               // order matters
    {"hello", "", true, true},
    {"", "", true, true},
    {"", "%", true, true},
    {"", "%%", true, true},
    {"", "  ", true, true},                       // white space only
    {"abc", "%", true, true},
    {"abc", "%%", true, true},
    {"abc", "a_c", false, false},                 // '_' is an ordinary character
    {"a_c", "a_c", true, true},
    {"aba", "ab%ba", false, false},               // pieces may not overlap
    {"abba", "ab%ba", true, true},
    {"Hello", "hello", false, true},              // case
    {"HELLO", "%ell%", false, true},
    {"ab", "a%b%", true, true},
    {"ab", "a%b", true, true},
    {"ab", "%a%b", true, true},
    {"ab", "%a%b%", true, true},
    {"xabcx", " abc ", true, true},               // the pattern is trimmed
    {"a bc", "a b", true, true},                  // inner white space must match
    {"abc", "a b", false, false},
    {"abc", "\u3000abc\u00a0", true, true},       // Unicode White_Space trimmed
    {"Straße", "STRASSE", false, false},          // lower-casing, not case folding
    {"ÉCOLE", "école", false, true},              // Unicode lower-casing
    {"Ωmega", "%ωM%", false, true},
    {"İstanbul", "i̇stanbul", false, true},       // full mapping: İ -> i + combining dot
    {"naïve café", "%ÏVE%CAFÉ", false, true},
    {"日本語テキスト", "本%キ", true, true},
    {"abc", "abcd", false, false},
    {"50% off", "50%off", true, true},
    {"a%b", "a%%b", true, true},
};
}  // namespace

TEST(Like, Table) {
  for (const auto& c : kCases) {
    EXPECT_EQ(like_matches(c.text, c.pattern), c.like) << "'" << c.text << "' LIKE '" << c.pattern << "'";
    EXPECT_EQ(ilike_matches(c.text, c.pattern), c.ilike)
        << "'" << c.text << "' ILIKE '" << c.pattern << "'";
  }
}

TEST(Like, UnicodeLower) {
  EXPECT_EQ(unicode_lower("ABC def"), "abc def");
  EXPECT_EQ(unicode_lower("ÀÉÎ"), "àéî");
  EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος");  // final sigma
  // Invalid UTF-8 never fails.
  EXPECT_FALSE(ilike_matches(std::string("\xff\xfe"), "x"));
  EXPECT_TRUE(ilike_matches(std::string("\xff" "abc"), "ABC"));
}
