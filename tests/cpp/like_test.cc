// LIKE / ILIKE matching.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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
    // The prepared form gives the same answers.
    EXPECT_EQ(LikeMatcher(c.pattern, false).matches(c.text), c.like)
        << "'" << c.text << "' prepared LIKE '" << c.pattern << "'";
    EXPECT_EQ(LikeMatcher(c.pattern, true).matches(c.text), c.ilike)
        << "'" << c.text << "' prepared ILIKE '" << c.pattern << "'";
  }
}

TEST(Like, LongestPiece) {
  struct PieceCase {
    const char* pattern;
    bool ci;
    const char* longest;
  };
  const PieceCase kPieces[] = {
      {"%abc%", false, "abc"}, {" a%bcd%ef ", false, "bcd"}, {"%%", false, ""},
      {"  ", false, ""},       {"%AbC%", true, "abc"},       {"x%ÉCOLE", true, "école"},
  };
  for (const auto& c : kPieces) {
    EXPECT_EQ(LikeMatcher(c.pattern, c.ci).longest_piece(), c.longest) << c.pattern;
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

namespace {

// Reference matcher: the trimmed pattern wrapped in '%' on both sides, matched
// against the whole text by the textbook wildcard table (row i: the first i
// pattern bytes; column j: the first j text bytes). Only ASCII space is
// trimmed: the random inputs hold no other white space.
bool reference_like(const std::string& text, std::string pattern) {
  while (!pattern.empty() && pattern.front() == ' ') pattern.erase(pattern.begin());
  while (!pattern.empty() && pattern.back() == ' ') pattern.pop_back();
  const std::string p = "%" + pattern + "%";
  const size_t n = text.size();
  std::vector<char> row(n + 1, 0), next(n + 1, 0);
  row[0] = 1;
  for (char pc : p) {
    if (pc == '%') {
      char any = 0;
      for (size_t j = 0; j <= n; ++j) next[j] = any = char(any | row[j]);
    } else {
      next[0] = 0;
      for (size_t j = 1; j <= n; ++j) next[j] = char(row[j - 1] && text[j - 1] == pc);
    }
    row.swap(next);
  }
  return row[n] != 0;
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

// Small alphabets make pieces that overlap themselves and each other ("aab"
// in "aaab", "abab" in "ababab"), where a substring search that falls back
// wrongly would skip an occurrence.
TEST(Like, AgreesWithReferenceOnRandomInputs) {
  std::mt19937 rng(20240613);
  struct Alphabet {
    const char* text;
    const char* pattern;
  };
  const Alphabet kAlphabets[] = {
      {"ab", "ab%"},
      {"aab", "ab% "},
      {"abcAB_ %", "abcAB_ %"},
  };
  for (const Alphabet& a : kAlphabets) {
    const std::string ta = a.text, pa = a.pattern;
    for (int round = 0; round < 4000; ++round) {
      std::string text, pattern;
      const size_t tn = rng() % 24, pn = rng() % 10;
      for (size_t i = 0; i < tn; ++i) text += ta[rng() % ta.size()];
      for (size_t i = 0; i < pn; ++i) pattern += pa[rng() % pa.size()];
      const bool want = reference_like(text, pattern);
      EXPECT_EQ(like_matches(text, pattern), want) << "'" << text << "' LIKE '" << pattern << "'";
      EXPECT_EQ(LikeMatcher(pattern, false).matches(text), want)
          << "'" << text << "' prepared LIKE '" << pattern << "'";
      EXPECT_EQ(ilike_matches(text, pattern), reference_like(ascii_lower(text), ascii_lower(pattern)))
          << "'" << text << "' ILIKE '" << pattern << "'";
    }
  }
}

// Long repetitive inputs: the case a naive search revisits over and over.
TEST(Like, LongRepetitiveInputs) {
  const std::string run(200000, 'a');
  const std::string piece = std::string(20000, 'a') + "b";
  struct Case {
    std::string text, pattern;
    bool like, ilike;
  };
  const Case kLong[] = {
      {run, "%" + piece + "%", false, false},
      {run + "b", "%" + piece + "%", true, true},
      {run + "b" + run, piece + "%" + piece, false, false},
      {run + "b" + run + "b", piece + "%" + piece, true, true},
      {run + "B", "%" + std::string(20000, 'A') + "b%", false, true},
  };
  for (const Case& c : kLong) {
    EXPECT_EQ(like_matches(c.text, c.pattern), c.like) << c.text.size() << " " << c.pattern.size();
    EXPECT_EQ(ilike_matches(c.text, c.pattern), c.ilike) << c.text.size() << " " << c.pattern.size();
  }
}
