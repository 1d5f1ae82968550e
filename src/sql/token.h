// Tokens and the lexer of the SQL dialect.
//
// tokenize() cuts a statement into a list of Tok that always ends with Eof, so a
// parser can look at the current token without running off the end. Keywords
// are matched without regard to ASCII case; every other word is an Ident that
// keeps its case. The debug text of a token (tok_debug) is what parser error
// messages quote: Kw(Where), Ident("age"), Num(30.0), Param(2), Comma, Eof.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/sql_error.h"
#include "util/json.h"

namespace tolvane::inline sql {

// The keywords, in declared order.
enum class Kw : uint8_t {
  Select, From, Where, And, Order, By, Asc, Desc, Limit, Offset,
  All, Between, In, Like, ILike, Null, True, False, Insert, Into,
  Values, Delete, Update, Set, Match, Return, Union, Create, Table, Index,
  On, Using, Primary, Key, With, VectorNear, Not, Or, Is, As,
  Count, Sum, Avg, Min, Max, Distinct, Group, Having, Show, Drop,
  If, Exists, Alter, Column, Rename, To, Add, Default, Reindex, Case,
  When, Then, Else, End, Explain, Analyze, Any, None_, Single, Begin,
  Commit, Rollback, Compact,
};
inline constexpr int kKwCount = 73;

// The keyword's lower-case text ("select", "vector_near", "none").
const char* kw_to_str(Kw kw);
// The keyword's SQL form, the text the lexer matches ("SELECT", "VECTOR_NEAR").
const char* kw_sql(Kw kw);
// The keyword's debug name ("Select", "ILike", "VectorNear", "None_").
const char* kw_debug_name(Kw kw);
// The keyword whose SQL form equals word exactly (word already upper case).
std::optional<Kw> kw_from_upper(std::string_view word);

enum class TokKind : uint8_t {
  Kw, Ident, Str, Num, Star, Comma, Eq, Neq, Gt, Lt,
  Gte, Lte, LParen, RParen, LBrace, RBrace, Arrow, LongArrow, BackArrow, Colon,
  LBracket, RBracket, Dot, DotDot, Dash, Plus, Slash, VecCosineOp, VecL2Op, VecDotOp,
  VecL1Op, ArrayContains, Param, Eof,
};
inline constexpr int kTokKindCount = 34;
const char* tok_kind_name(TokKind k);

// One token. Only the payload member of its kind is meaningful.
struct Tok {
  TokKind kind = TokKind::Eof;
  Kw kw = Kw::Select;  // Kw
  std::string text;    // Ident (the word as written), Str (the content)
  double num = 0;      // Num: the nearest 64-bit float
  Json exact;          // Num: the literal's integer when it is a whole number
                       // in the 64-bit range that num does not hold exactly
                       // (beyond 2^53 in magnitude); null otherwise
  bool integral = false;  // Num: written as digits alone (no '.', no exponent)
                          // and within the 64-bit integer range
  uint64_t param = 0;  // Param: the index n of $n, at least 1
  bool double_quoted = false;  // Str: written in double quotes (a quoted name, not a value)

  static Tok keyword(Kw k);
  static Tok ident(std::string s);
  static Tok str(std::string s);
  static Tok number(double v);
  static Tok parameter(uint64_t n);
  static Tok punct(TokKind k);  // any kind without payload

  bool is(TokKind k) const { return kind == k; }
  bool is_kw(Kw k) const { return kind == TokKind::Kw && kw == k; }

  friend bool operator==(const Tok&, const Tok&) = default;
};

// Debug text of a token, e.g. Kw(VectorNear), Str("it's"), Num(-2.5), Eof (a
// Num shows its float, also when it carries an exact integer).
std::string tok_debug(const Tok& t);

// text in double quotes with debug escaping: \" \\ \n \r \t \0, and \u{hex}
// for other control, format, separator, unassigned and combining characters.
std::string debug_quote(std::string_view text);

// A 64-bit float in debug form: shortest round-trip text, ".0" on whole
// numbers, exponent form ("1e16", "1.5e-5") at magnitude >= 1e16 or below 1e-4,
// "inf", "-inf", "NaN".
std::string f64_debug(double v);
// A 64-bit float in display form: shortest round-trip text without exponent and
// without ".0" on whole numbers ("-1", "-2.5", "inf").
std::string f64_display(double v);

// Cuts sql into tokens ending with Eof. Stops at the first lexical error.
SqlResult<std::vector<Tok>> tokenize(std::string_view sql);

}  // namespace tolvane::sql
