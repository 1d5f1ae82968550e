// The SQL lexer: token lists by their debug texts, lexer errors, keyword
// tables and the number texts that messages print.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sql/token.h"

using namespace tolvane::sql;

namespace {

// The debug texts of the tokens joined with ", ", or "error: " + the message.
std::string lex(std::string_view sql) {
  // tokenize yields either the token list or an error, and both outcomes become one string here,
  // so each table row can check success and failure with a single EXPECT_EQ.
  SqlResult<std::vector<Tok>> r = tokenize(sql);
  if (!r.ok()) return "error: " + r.error().message();
  std::string out;
  for (size_t i = 0; i < r->size(); ++i) {
    // The separator goes only between tokens, so input that lexes to the end marker alone gives
    // exactly "Eof", as the empty-input rows expect.
    if (i > 0) out += ", ";
    // tok_debug writes the forms the tables use, such as Kw(Select), Ident("users"), Num(30.0) and
    // Param(7).
    out += tok_debug((*r)[i]);
  }
  return out;
}

// One row: the input SQL and either the expected joined debug texts or "error: " followed by the
// lexer's message.
struct LexCase {
  const char* sql;
  const char* want;
};

TEST(SqlLexer, TokenTable) {
  // Rules the rows pin down: semicolons and whitespace yield no tokens, keywords match in any
  // case, and an unclosed quote runs to the end of input. A minus directly before a digit becomes
  // part of the number, even after a word ("a-1" gives Ident then Num(-1.0)), while "- 5" gives
  // Dash then Num(5.0). An "e" becomes an exponent only when digits follow it.
  const LexCase cases[] = {
      {"", "Eof"},
      {"  ; ;\t\n\r\f ", "Eof"},
      {"SELECT * FROM users WHERE age >= 30",
       "Kw(Select), Star, Kw(From), Ident(\"users\"), Kw(Where), Ident(\"age\"), Gte, "
       "Num(30.0), Eof"},
      {"select Select SELECT", "Kw(Select), Kw(Select), Kw(Select), Eof"},
      {"vector_near none ilike", "Kw(VectorNear), Kw(None_), Kw(ILike), Eof"},
      {"Users selection", "Ident(\"Users\"), Ident(\"selection\"), Eof"},
      {"say 'hi", "Ident(\"say\"), Str(\"hi\"), Eof"},
      {"'", "Str(\"\"), Eof"},
      {"a->>'k'", "Ident(\"a\"), LongArrow, Str(\"k\"), Eof"},
      {"a->'k'", "Ident(\"a\"), Arrow, Str(\"k\"), Eof"},
      {"<-> <> <=> <#> <+> <- <= < > >= != = ==",
       "VecL2Op, Neq, VecCosineOp, VecDotOp, VecL1Op, BackArrow, Lte, Lt, Gt, Gte, Neq, Eq, "
       "Eq, Eq, Eof"},
      {"x<-1", "Ident(\"x\"), BackArrow, Num(1.0), Eof"},
      {"-5 ; - 5 ; -x", "Num(-5.0), Dash, Num(5.0), Dash, Ident(\"x\"), Eof"},
      {"a-1", "Ident(\"a\"), Num(-1.0), Eof"},
      {"a - 1", "Ident(\"a\"), Dash, Num(1.0), Eof"},
      {"$1 $2 $007", "Param(1), Param(2), Param(7), Eof"},
      {"1..5 .5 1.5", "Num(1.0), DotDot, Num(5.0), Dot, Num(5.0), Num(1.5), Eof"},
      // Exponents, as Python's repr writes small and large floats.
      {"1e5 1e-05 -2.5E+3 1.e2", "Num(100000.0), Num(1e-5), Num(-2500.0), Num(100.0), Eof"},
      {"1e400 1e-400", "Num(inf), Num(0.0), Eof"},
      // An "e" without digits after it is a word.
      {"1e 2e+ 3ex", "Num(1.0), Ident(\"e\"), Num(2.0), Ident(\"e\"), Plus, Num(3.0), "
                     "Ident(\"ex\"), Eof"},
      {"1.5e3.2 1e2e3", "Num(1500.0), Dot, Num(2.0), Num(100.0), Ident(\"e3\"), Eof"},
      {"(){}[]*+,:/.@>", "LParen, RParen, LBrace, RBrace, LBracket, RBracket, Star, Plus, "
                          "Comma, Colon, Slash, Dot, ArrayContains, Eof"},
      {"users/u1 a_b2 _x /y", "Ident(\"users/u1\"), Ident(\"a_b2\"), Ident(\"_x\"), Slash, "
                              "Ident(\"y\"), Eof"},
      {"stra\xC3\x9F" "e \xC3\xA9t\xC3\xA9 x\xC2\xB2",
       "Ident(\"stra\xC3\x9F" "e\"), Ident(\"\xC3\xA9t\xC3\xA9\"), Ident(\"x\xC2\xB2\"), Eof"},
      {"'a\"b' \"c'd\"", "Str(\"a\\\"b\"), Str(\"c'd\"), Eof"},
      {"'back\\slash'", "Str(\"back\\\\slash\"), Eof"},
      {"'tab\there\nnl\x01'", "Str(\"tab\\there\\nnl\\u{1}\"), Eof"},
      {"99999999999999999999", "Num(1e20), Eof"},
      {"0.00001 123456789012345678", "Num(1e-5), Num(1.2345678901234568e17), Eof"},
      {"1.", "Num(1.0), Eof"},
      // Doubled quotes stand for one quote character.
      {"'it''s'", "Str(\"it's\"), Eof"},
      {"\"say \"\"hi\"\"\"", "Str(\"say \\\"hi\\\"\"), Eof"},
      {"'' ''''", "Str(\"\"), Str(\"'\"), Eof"},
      {"'a''", "Str(\"a'\"), Eof"},
      {"'x'||'y'", "error: expected valid SQL token, got `|`"},
  };
  // Streaming c.sql names the failing row, because every row reports from this one line.
  for (const LexCase& c : cases) EXPECT_EQ(lex(c.sql), c.want) << c.sql;
}

TEST(SqlLexer, Errors) {
  struct ErrCase {
    const char* sql;
    SqlErrorKind kind;
    const char* message;
  };
  // Leading zeros in a parameter index collapse before the check, so "$00" fails like "$0", just
  // as "$007" lexes to Param(7). A lone "!" needs "=" and a lone "@" needs ">", and end of input
  // is printed as `end`.
  const ErrCase cases[] = {
      {"$0", SqlErrorKind::InvalidValue,
       "invalid value: parameter index starts at $1, not $0"},
      {"$00", SqlErrorKind::InvalidValue,
       "invalid value: parameter index starts at $1, not $0"},
      {"$", SqlErrorKind::ExpectedToken, "expected parameter index after $, got `$`"},
      {"$x", SqlErrorKind::ExpectedToken, "expected parameter index after $, got `$`"},
      {"$99999999999999999999", SqlErrorKind::InvalidNumber,
       "invalid number: `99999999999999999999`"},
      {"1.5.2", SqlErrorKind::InvalidNumber, "invalid number: `1.5.2`"},
      {"-1.2.3", SqlErrorKind::InvalidNumber, "invalid number: `-1.2.3`"},
      {"#", SqlErrorKind::ExpectedToken, "expected valid SQL token, got `#`"},
      {"a \xC2\xA0 b", SqlErrorKind::ExpectedToken, "expected valid SQL token, got `\xC2\xA0`"},
      {"a\vb", SqlErrorKind::ExpectedToken, "expected valid SQL token, got `\v`"},
      {"!", SqlErrorKind::ExpectedToken, "expected =, got `end`"},
      {"!x", SqlErrorKind::ExpectedToken, "expected =, got `x`"},
      {"@", SqlErrorKind::ExpectedToken, "expected > after @, got `end`"},
      {"@=", SqlErrorKind::ExpectedToken, "expected > after @, got `=`"},
  };
  for (const ErrCase& c : cases) {
    SqlResult<std::vector<Tok>> r = tokenize(c.sql);
    // ASSERT_FALSE stops this test at an unexpectedly good row, so error() below is read only on a
    // failed result.
    ASSERT_FALSE(r.ok()) << c.sql;
    // The kind is checked apart from the message: InvalidValue and InvalidNumber messages carry a
    // prefix naming their kind, while ExpectedToken messages carry none.
    EXPECT_EQ(r.error().kind, c.kind) << c.sql;
    EXPECT_EQ(r.error().message(), c.message) << c.sql;
  }
}

TEST(SqlLexer, KeywordTexts) {
  // Each keyword has three texts: kw_to_str gives the lowercase word, kw_sql the uppercase SQL
  // form, and kw_debug_name the name that tok_debug prints inside Kw(...).
  EXPECT_STREQ(kw_to_str(Kw::VectorNear), "vector_near");
  EXPECT_STREQ(kw_to_str(Kw::None_), "none");
  EXPECT_STREQ(kw_sql(Kw::ILike), "ILIKE");
  EXPECT_STREQ(kw_debug_name(Kw::ILike), "ILike");
  EXPECT_STREQ(kw_debug_name(Kw::Compact), "Compact");
  // Every keyword's SQL form lexes back to that keyword, in any case.
  for (int i = 0; i < kKwCount; ++i) {
    // The cast assumes the keywords are numbered 0 to kKwCount-1 with no gaps.
    Kw kw = static_cast<Kw>(i);
    // kw_from_upper reads uppercase text only, so it is fed the uppercase form here, while the
    // lowercase form goes through the lexer on the next lines.
    EXPECT_EQ(kw_from_upper(kw_sql(kw)), kw) << kw_sql(kw);
    SqlResult<std::vector<Tok>> r = tokenize(kw_to_str(kw));
    ASSERT_TRUE(r.ok());
    // Index 0 exists even for an empty result, because every token list seen here ends in Eof.
    EXPECT_EQ((*r)[0], Tok::keyword(kw)) << kw_to_str(kw);
  }
  for (const char* word : {"NOW", "ST_DWITHIN", "BM25", "SEARCH", "POINT", "POLYGON", "YEAR"}) {
    // These words must not become keywords: when lexed they stay identifiers.
    EXPECT_FALSE(kw_from_upper(word).has_value()) << word;
  }
}

TEST(SqlLexer, NumberTexts) {
  struct NumCase {
    double v;
    const char* debug;
    const char* display;
  };
  // f64_debug writes the shortest text that reads back, adds ".0" to whole numbers, and switches
  // to an exponent from 1e16 up and below 1e-4. f64_display never uses an exponent and drops the
  // ".0". For example, 1e16 gives "1e16" and "10000000000000000", while 9999999999999998 stays
  // positional in both. The sign of -0.0 is kept in both texts.
  const NumCase cases[] = {
      {30, "30.0", "30"},
      {-2.5, "-2.5", "-2.5"},
      {-0.0, "-0.0", "-0"},
      {0, "0.0", "0"},
      {1e16, "1e16", "10000000000000000"},
      {1.5e17, "1.5e17", "150000000000000000"},
      {9999999999999998, "9999999999999998.0", "9999999999999998"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-5", "0.00001"},
      {-1.25e-7, "-1.25e-7", "-0.000000125"},
      {0.1, "0.1", "0.1"},
      {INFINITY, "inf", "inf"},
      {-INFINITY, "-inf", "-inf"},
  };
  for (const NumCase& c : cases) {
    EXPECT_EQ(f64_debug(c.v), c.debug) << c.debug;
    EXPECT_EQ(f64_display(c.v), c.display) << c.display;
  }
}

TEST(SqlLexer, DebugQuote) {
  EXPECT_EQ(debug_quote("plain 'q'"), "\"plain 'q'\"");
  EXPECT_EQ(debug_quote(std::string("nul\0x", 5)), "\"nul\\0x\"");
  EXPECT_EQ(debug_quote("\x7F"), "\"\\u{7f}\"");
  // Combining marks, format characters and non-breaking spaces are escaped.
  EXPECT_EQ(debug_quote("e\xCC\x81"), "\"e\\u{301}\"");
  EXPECT_EQ(debug_quote("a\xE2\x80\x8B" "b"), "\"a\\u{200b}b\"");
  EXPECT_EQ(debug_quote("\xC2\xA0"), "\"\\u{a0}\"");
  // A multi-byte letter passes through unchanged, so escaping depends on the kind of character,
  // not on the text being outside ASCII.
  EXPECT_EQ(debug_quote("\xC3\xA9"), "\"\xC3\xA9\"");
}

}  // namespace
