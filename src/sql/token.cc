// The SQL lexer, keyword tables and token debug texts.
//
// The text is decoded into Unicode code points (a malformed UTF-8 byte reads
// as U+FFFD) and scanned left to right; the first rule that fits the current
// character decides. Words start with an alphabetic character (Unicode
// Alphabetic property, from ICU) or '_', and run over alphanumerics, '_' and
// '/'. String literals are closed by the quote that opened them; a doubled
// quote inside stands for one quote character ('it''s' is it's).
#include "sql/token.h"

#include <unicode/uchar.h>

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "util/value_order.h"

namespace tolvane::inline sql {

namespace {

// Three spellings of one keyword: sql is the upper-case form the lexer compares words against,
// debug is the name tok_debug prints, and lower is the text kw_to_str returns.
struct KwInfo {
  const char* sql;
  const char* debug;
  const char* lower;
};

// Indexed by the numeric value of Kw in both directions: the kw_* accessors read kKeywords[kw],
// and kw_from_upper turns a position back into a Kw. The entries must therefore stay in the exact
// order of the enum, and a new keyword goes in at the same position in both places.
constexpr std::array<KwInfo, kKwCount> kKeywords = {{
    {"SELECT", "Select", "select"},       {"FROM", "From", "from"},
    {"WHERE", "Where", "where"},          {"AND", "And", "and"},
    {"ORDER", "Order", "order"},          {"BY", "By", "by"},
    {"ASC", "Asc", "asc"},                {"DESC", "Desc", "desc"},
    {"LIMIT", "Limit", "limit"},          {"OFFSET", "Offset", "offset"},
    {"ALL", "All", "all"},                {"BETWEEN", "Between", "between"},
    {"IN", "In", "in"},                   {"LIKE", "Like", "like"},
    {"ILIKE", "ILike", "ilike"},          {"NULL", "Null", "null"},
    {"TRUE", "True", "true"},             {"FALSE", "False", "false"},
    {"INSERT", "Insert", "insert"},       {"INTO", "Into", "into"},
    {"VALUES", "Values", "values"},       {"DELETE", "Delete", "delete"},
    {"UPDATE", "Update", "update"},       {"SET", "Set", "set"},
    {"MATCH", "Match", "match"},          {"RETURN", "Return", "return"},
    {"UNION", "Union", "union"},          {"CREATE", "Create", "create"},
    {"TABLE", "Table", "table"},          {"INDEX", "Index", "index"},
    {"ON", "On", "on"},                   {"USING", "Using", "using"},
    {"PRIMARY", "Primary", "primary"},    {"KEY", "Key", "key"},
    {"WITH", "With", "with"},             {"VECTOR_NEAR", "VectorNear", "vector_near"},
    {"NOT", "Not", "not"},                {"OR", "Or", "or"},
    {"IS", "Is", "is"},                   {"AS", "As", "as"},
    {"COUNT", "Count", "count"},          {"SUM", "Sum", "sum"},
    {"AVG", "Avg", "avg"},                {"MIN", "Min", "min"},
    {"MAX", "Max", "max"},                {"DISTINCT", "Distinct", "distinct"},
    {"GROUP", "Group", "group"},          {"HAVING", "Having", "having"},
    {"SHOW", "Show", "show"},             {"DROP", "Drop", "drop"},
    {"IF", "If", "if"},                   {"EXISTS", "Exists", "exists"},
    {"ALTER", "Alter", "alter"},          {"COLUMN", "Column", "column"},
    {"RENAME", "Rename", "rename"},       {"TO", "To", "to"},
    {"ADD", "Add", "add"},                {"DEFAULT", "Default", "default"},
    {"REINDEX", "Reindex", "reindex"},    {"CASE", "Case", "case"},
    {"WHEN", "When", "when"},             {"THEN", "Then", "then"},
    {"ELSE", "Else", "else"},             {"END", "End", "end"},
    {"EXPLAIN", "Explain", "explain"},    {"ANALYZE", "Analyze", "analyze"},
    {"ANY", "Any", "any"},                {"NONE", "None_", "none"},
    {"SINGLE", "Single", "single"},       {"BEGIN", "Begin", "begin"},
    {"COMMIT", "Commit", "commit"},       {"ROLLBACK", "Rollback", "rollback"},
    {"COMPACT", "Compact", "compact"},
}};

// Indexed by the numeric value of TokKind in tok_kind_name, so the names must follow the enum's
// order one to one.
constexpr std::array<const char*, kTokKindCount> kTokNames = {
    "Kw",          "Ident",     "Str",        "Num",       "Star",     "Comma",
    "Eq",          "Neq",       "Gt",         "Lt",        "Gte",      "Lte",
    "LParen",      "RParen",    "LBrace",     "RBrace",    "Arrow",    "LongArrow",
    "BackArrow",   "Colon",     "LBracket",   "RBracket",  "Dot",      "DotDot",
    "Dash",        "Plus",      "Slash",      "VecCosineOp", "VecL2Op", "VecDotOp",
    "VecL1Op",     "ArrayContains", "Param",  "Eof",
};

// ---- UTF-8 ----------------------------------------------------------------

constexpr char32_t kReplacement = 0xFFFD;

// Each malformed step consumes one byte and emits one U+FFFD, so a bad sequence yields one
// replacement per byte: C0 80 decodes to cp 0, below min 0x80, and the lone 80 that follows is
// rejected too, giving two U+FFFD. Bytes after a rejected lead byte are examined again, so "\xC3("
// becomes U+FFFD then '('.
std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  // A code point never takes fewer than one byte, so the byte count bounds the output size.
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // Lead byte patterns 110xxxxx, 1110xxxx and 11110xxx. min is the smallest code point that
    // needs that many bytes, and the check below uses it to refuse overlong forms.
    if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // A sequence cut off by the end of the text: "\xE2\x82" at the end gives two U+FFFD, one per
    // byte.
    if (i + len > n) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    bool good = true;
    for (int k = 1; k < len; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) {
        good = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses overlong encodings, values past U+10FFFF (F4 90 80 80 decodes to 0x110000) and
    // UTF-16 surrogate halves.
    if (!good || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Inverse of decode_utf8 for one code point. Every caller passes code points taken from
// decode_utf8's output, so c is at most U+10FFFF and never a surrogate.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

// Re-encodes the half-open range [from, to) of code points. to - from reserves one byte per code
// point, which is a lower bound.
std::string utf8_of(const std::vector<char32_t>& cs, size_t from, size_t to) {
  std::string out;
  out.reserve(to - from);
  for (size_t i = from; i < to; ++i) append_utf8(out, cs[i]);
  return out;
}

std::string char_text(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

// ---- character classes ------------------------------------------------------

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// ASCII letters are decided here without ICU. Digits are not alphabetic, which keeps them from
// starting a word.
bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// Outside ASCII, a character counts when it is in category Nd, Nl or No. Such a character may
// continue a word, but unless it is also alphabetic it cannot start one, and it never starts a
// number.
bool is_numeric(char32_t c) {
  if (c < 0x80) return is_ascii_digit(c);
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// A slash right after a word joins it: "x/2" lexes as the single Ident("x/2"), while "x / 2" gives
// Ident, Slash, Num.
bool is_word_char(char32_t c) {
  return is_alphabetic(c) || is_numeric(c) || c == '_' || c == '/';
}

// Characters that debug texts write as \u{..}: grapheme extenders and the
// categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs (except the space itself).
bool needs_unicode_escape(char32_t c) {
  // Printable ASCII is tested first, so the plain space (category Zs) is not escaped.
  if (c >= 0x20 && c < 0x7F) return false;
  if (c < 0x20 || c == 0x7F) return true;
  UChar32 u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(u)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

void debug_quote_to(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char32_t c : decode_utf8(s)) {
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (needs_unicode_escape(c)) {
      char buf[16];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(c), 16);
      out += "\\u{";
      out.append(buf, r.ptr);
      out.push_back('}');
    } else {
      append_utf8(out, c);
    }
  }
  out.push_back('"');
}

// ---- numbers ----------------------------------------------------------------

// Converts a decimal text of digits with at most one '.', optionally led by
// '-' and followed by an exponent, to the nearest double. Digit runs beyond
// the double range give an infinite value (or zero for tiny fractions), as
// the standard conversion does.
std::optional<double> parse_decimal(std::string_view text) {
  // lex_number gathers any number of single dots, so a text like "1.2.3" arrives here and is
  // refused; tokenize reports it as an invalid number.
  size_t dots = 0;
  for (char c : text) dots += (c == '.');
  if (dots > 1) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // Only a conversion that consumes the whole text counts; a partial read falls through to the
  // later cases.
  if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return v;
  // std::from_chars leaves v unmodified when the value is out of range, so the result comes from
  // strtod_l instead: "1e400" gives infinity, "1e-400" gives zero.
  if (r.ec == std::errc::result_out_of_range) {
    // Fall back to strtod in the C locale, which saturates to infinity and
    // rounds underflow to zero or a subnormal.
    std::string z(text);
    // A C locale object is created on each call, so '.' is the decimal point whatever the process
    // locale is. If creation fails the result is none, which the caller reports as an invalid
    // number.
    locale_t c_loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (c_loc == static_cast<locale_t>(0)) return std::nullopt;
    char* end = nullptr;
    double d = strtod_l(z.c_str(), &end, c_loc);
    // Released before the end check, so neither return path keeps it.
    freelocale(c_loc);
    if (end != z.c_str() + z.size()) return std::nullopt;
    return d;
  }
  // "1." and the like: from_chars stops before a trailing dot.
  if (r.ec == std::errc() && r.ptr + 1 == text.data() + text.size() && text.back() == '.')
    return v;
  return std::nullopt;
}

// The integer a text of digits (with an optional '-') stands for, when it
// lies in the 64-bit range (signed when negative, else unsigned); none
// otherwise.
std::optional<Json> integer_literal(std::string_view text) {
  // text is never empty here: tokenize only passes a number text that starts with a digit, or with
  // '-' followed by a digit.
  const char* b = text.data();
  const char* e = b + text.size();
  if (text.front() == '-') {
    int64_t i = 0;
    // The negative range reaches -9223372036854775808; one below it is out of range and gives
    // none, and the token then lacks the integral flag.
    auto r = std::from_chars(b, e, i);
    if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
    return Json(static_cast<long long>(i));
  }
  // Non-negative texts use the unsigned range, up to 18446744073709551615; "18446744073709551616"
  // gives none.
  uint64_t u = 0;
  auto r = std::from_chars(b, e, u);
  if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
  return Json(static_cast<unsigned long long>(u));
}

// Takes scientific text from to_chars and drops a '+' sign and leading zeros from the exponent.
std::string strip_exponent(std::string s) {
  // "1.5e+17" -> "1.5e17", "1e-05" -> "1e-5".
  size_t e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mant = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  // The sign is read first so that zero-stripping starts at the digits. At least one digit
  // remains, so "1e+00" gives "1e0".
  bool neg = false;
  size_t i = 0;
  if (i < exp.size() && (exp[i] == '+' || exp[i] == '-')) {
    neg = exp[i] == '-';
    ++i;
  }
  while (i + 1 < exp.size() && exp[i] == '0') ++i;
  return mant + "e" + (neg ? "-" : "") + exp.substr(i);
}

}  // namespace

// ---- keyword and token texts -------------------------------------------------

const char* kw_to_str(Kw kw) { return kKeywords[static_cast<size_t>(kw)].lower; }
// kw_to_str, kw_sql and kw_debug_name all index kKeywords by the enum value, so they must be given
// a declared Kw.
const char* kw_sql(Kw kw) { return kKeywords[static_cast<size_t>(kw)].sql; }
const char* kw_debug_name(Kw kw) { return kKeywords[static_cast<size_t>(kw)].debug; }

std::optional<Kw> kw_from_upper(std::string_view word) {
  // Keyword forms run from two letters (BY, IN, AS) to eleven (VECTOR_NEAR), so a word outside
  // that length cannot be one and skips the scan.
  if (word.size() < 2 || word.size() > 11) return std::nullopt;
  // The SQL forms with their lengths known, so that most compare by size.
  static constexpr std::array<std::string_view, kKwCount> kSql = [] {
    std::array<std::string_view, kKwCount> v{};
    // Built at compile time from kKeywords, so position i here is position i there, which is Kw
    // value i.
    for (size_t i = 0; i < v.size(); ++i) v[i] = kKeywords[i].sql;
    return v;
  }();
  for (size_t i = 0; i < kSql.size(); ++i) {
    if (word == kSql[i]) return static_cast<Kw>(i);
  }
  return std::nullopt;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  debug_quote_to(out, text);
  return out;
}

const char* tok_kind_name(TokKind k) { return kTokNames[static_cast<size_t>(k)]; }

// Each factory sets the kind and its one payload member and leaves the rest at their defaults. For
// Num, integral and exact are filled in afterwards by lex_number on the pushed token.
Tok Tok::keyword(Kw k) {
  Tok t;
  t.kind = TokKind::Kw;
  t.kw = k;
  return t;
}

Tok Tok::ident(std::string s) {
  Tok t;
  t.kind = TokKind::Ident;
  t.text = std::move(s);
  return t;
}

Tok Tok::str(std::string s) {
  Tok t;
  t.kind = TokKind::Str;
  t.text = std::move(s);
  return t;
}

Tok Tok::number(double v) {
  Tok t;
  t.kind = TokKind::Num;
  t.num = v;
  return t;
}

Tok Tok::parameter(uint64_t n) {
  Tok t;
  t.kind = TokKind::Param;
  t.param = n;
  return t;
}

Tok Tok::punct(TokKind k) {
  Tok t;
  t.kind = k;
  return t;
}

// to_chars without a precision writes the shortest text that reads back as the same double.
// Scientific form is used from 1e16 upward and for nonzero magnitudes below 1e-4: 1e16 gives
// "1e+16", stripped to "1e16"; 0.00001 gives "1e-05", stripped to "1e-5"; 30 gets ".0" appended,
// giving "30.0".
std::string f64_debug(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  double a = std::fabs(v);
  char buf[512];
  if (a >= 1e16 || (a != 0 && a < 1e-4)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    return strip_exponent(std::string(buf, r.ptr));
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Always fixed form, so large values print in full: 1e20 gives "100000000000000000000", and 30
// gives "30".
std::string f64_display(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // 512 bytes holds every double in shortest fixed form: DBL_MAX runs to 309 digits, and the
  // smallest subnormal to 326 characters ("0.", 323 zeros, then 5).
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// A Num prints its double through f64_debug even when exact holds a different integer. A Str
// prints the same whichever quote opened it.
std::string tok_debug(const Tok& t) {
  std::string out;
  switch (t.kind) {
    case TokKind::Kw:
      out = "Kw(";
      out += kw_debug_name(t.kw);
      out.push_back(')');
      return out;
    case TokKind::Ident:
    case TokKind::Str:
      out = tok_kind_name(t.kind);
      out.push_back('(');
      debug_quote_to(out, t.text);
      out.push_back(')');
      return out;
    case TokKind::Num:
      return "Num(" + f64_debug(t.num) + ")";
    case TokKind::Param:
      return "Param(" + std::to_string(t.param) + ")";
    default:
      return tok_kind_name(t.kind);
  }
}

// ---- the lexer ----------------------------------------------------------------

SqlResult<std::vector<Tok>> tokenize(std::string_view sql) {
  // From here on, positions count code points, not bytes, so every offset, length and lookahead
  // below is in decoded characters.
  const std::vector<char32_t> cs = decode_utf8(sql);
  const size_t n = cs.size();
  // at returns 0 past the end. has guards each lookahead, so this 0 is never taken for a real NUL
  // character.
  auto at = [&](size_t i) -> char32_t { return i < n ? cs[i] : 0; };
  auto has = [&](size_t i) { return i < n; };

  std::vector<Tok> out;
  // Long statements run to about one token per three characters (a row
  // "($1001, $1002, $1003, $1004), " of a multi-row INSERT: 30 characters, 11
  // tokens): reserved so that the list of a bulk statement is not copied over
  // and over as it grows.
  out.reserve(n / 3 + 2);
  // i is the cursor shared with punct and lex_number; each leaves it just after the text it
  // consumed.
  size_t i = 0;
  auto punct = [&](TokKind k, size_t len) {
    out.push_back(Tok::punct(k));
    i += len;
  };

  // Reads the number whose text runs from start (a '-' or the first digit):
  // digits and dots, then an exponent ("e" or "E", an optional sign, at
  // least one digit) when one follows.
  auto lex_number = [&](size_t start) -> SqlStatus {
    // Callers start it at a digit, or at a '-' whose next character is a digit, so at least one
    // digit is read.
    size_t j = start;
    if (cs[j] == '-') ++j;
    bool integral = true;
    while (j < n) {
      char32_t c = cs[j];
      if (is_ascii_digit(c)) {
        ++j;
      } else if (c == '.' && !(has(j + 1) && cs[j + 1] == '.')) {
        integral = false;
        ++j;
      } else {
        break;
      }
    }
    // The 'e' is consumed only when at least one digit follows the optional sign; otherwise it is
    // left for the word rule: "2ex" lexes as Num(2), Ident("ex").
    if (j < n && (cs[j] == 'e' || cs[j] == 'E')) {
      size_t k = j + 1;
      if (k < n && (cs[k] == '+' || cs[k] == '-')) ++k;
      if (k < n && is_ascii_digit(cs[k])) {
        while (k < n && is_ascii_digit(cs[k])) ++k;
        integral = false;
        j = k;
      }
    }
    std::string text = utf8_of(cs, start, j);
    std::optional<double> v = parse_decimal(text);
    if (!v) return SqlError::invalid_number(text);
    out.push_back(Tok::number(*v));
    // Only for texts without '.' or exponent. Values of 2^64 and beyond fit no integer type, so
    // they stay non-integral even though written as digits.
    if (integral) {
      // For example, 9007199254740993 parses to the double 9007199254740992, so exact keeps
      // 9007199254740993; for 10 the double is exact and exact stays null.
      if (std::optional<Json> n = integer_literal(text)) {
        out.back().integral = true;
        // Kept beside the double only where the double differs from it.
        if (compare_number_to_double(*n, *v) != 0) out.back().exact = std::move(*n);
      }
    }
    i = j;
    return {};
  };

  while (i < n) {
    const char32_t c = cs[i];
    switch (c) {
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case ' ':
      // ';' is skipped like white space and yields no token, so "SELECT 1;" gives Kw(Select),
      // Num(1.0), Eof. Other control characters, such as vertical tab, reach the final error.
      case ';':
        ++i;
        continue;
      case '\'':
      case '"': {
        // A string runs to the next unpaired quote of the same kind; a doubled
        // quote stands for one. An unterminated string runs to the end.
        std::string content;
        // Content is built from decoded code points, so a malformed byte inside a string becomes
        // U+FFFD in the token text.
        size_t j = i + 1;
        while (j < n) {
          if (cs[j] == c) {
            if (has(j + 1) && cs[j + 1] == c) {
              append_utf8(content, c);
              j += 2;
              continue;
            }
            break;
          }
          append_utf8(content, cs[j]);
          ++j;
        }
        out.push_back(Tok::str(std::move(content)));
        // The content is the same with either quote; only this flag tells a quoted name from a
        // string value.
        out.back().double_quoted = c == '"';
        // An unterminated string ends at the end of input: "'abc" gives Str("abc"), Eof, with no
        // error.
        i = j < n ? j + 1 : n;
        continue;
      }
      // The longest form is tested first: "->>" before "->", and both before a number, so "->5" is
      // Arrow then Num(5). A '-' directly before a digit always starts a number: "x-1" gives
      // Ident("x"), Num(-1.0) with no Dash.
      case '-':
        if (has(i + 2) && at(i + 1) == '>' && at(i + 2) == '>') {
          punct(TokKind::LongArrow, 3);
        } else if (has(i + 1) && at(i + 1) == '>') {
          punct(TokKind::Arrow, 2);
        } else if (has(i + 1) && is_ascii_digit(at(i + 1))) {
          SqlStatus st = lex_number(i);
          if (!st.ok()) return st.error();
        } else {
          punct(TokKind::Dash, 1);
        }
        continue;
      case '<': {
        // The three-character vector operators are tried before the two-character forms; otherwise
        // "<->" would lex as BackArrow, Gt. Likewise "x<-1" gives Ident, BackArrow, Num(1.0), not
        // Lt and a negative number.
        if (has(i + 2) && at(i + 2) == '>') {
          char32_t m = at(i + 1);
          if (m == '=') { punct(TokKind::VecCosineOp, 3); continue; }
          if (m == '-') { punct(TokKind::VecL2Op, 3); continue; }
          if (m == '#') { punct(TokKind::VecDotOp, 3); continue; }
          if (m == '+') { punct(TokKind::VecL1Op, 3); continue; }
        }
        if (has(i + 1)) {
          char32_t m = at(i + 1);
          if (m == '-') { punct(TokKind::BackArrow, 2); continue; }
          if (m == '>') { punct(TokKind::Neq, 2); continue; }
          if (m == '=') { punct(TokKind::Lte, 2); continue; }
        }
        punct(TokKind::Lt, 1);
        continue;
      }
      case '>':
        if (has(i + 1) && at(i + 1) == '=') {
          punct(TokKind::Gte, 2);
        } else {
          punct(TokKind::Gt, 1);
        }
        continue;
      // '!' only begins "!="; on its own it is an error that names the character after it, or
      // "end".
      case '!':
        if (has(i + 1) && at(i + 1) == '=') {
          punct(TokKind::Neq, 2);
          continue;
        }
        return SqlError::expected_token("=", has(i + 1) ? char_text(at(i + 1)) : "end");
      // '@' only begins "@>"; anything else after it is the same kind of error.
      case '@':
        if (has(i + 1) && at(i + 1) == '>') {
          punct(TokKind::ArrayContains, 2);
          continue;
        }
        return SqlError::expected_token("> after @",
                                        has(i + 1) ? char_text(at(i + 1)) : "end");
      case '=': punct(TokKind::Eq, 1); continue;
      // A dot never starts a number: ".5" lexes as Dot, Num(5.0).
      case '.':
        if (has(i + 1) && at(i + 1) == '.') {
          punct(TokKind::DotDot, 2);
        } else {
          punct(TokKind::Dot, 1);
        }
        continue;
      case '(': punct(TokKind::LParen, 1); continue;
      case ')': punct(TokKind::RParen, 1); continue;
      case '{': punct(TokKind::LBrace, 1); continue;
      case '}': punct(TokKind::RBrace, 1); continue;
      case '[': punct(TokKind::LBracket, 1); continue;
      case ']': punct(TokKind::RBracket, 1); continue;
      case '*': punct(TokKind::Star, 1); continue;
      case '+': punct(TokKind::Plus, 1); continue;
      case ',': punct(TokKind::Comma, 1); continue;
      case ':': punct(TokKind::Colon, 1); continue;
      case '/': punct(TokKind::Slash, 1); continue;
      // The index is the run of ASCII digits after '$', with leading zeros allowed ("$007" is 7).
      // A run too large for 64 bits fails in from_chars and is reported as an invalid number; "$0"
      // and "$00" are reported as an invalid value.
      case '$': {
        size_t j = i + 1;
        while (j < n && is_ascii_digit(cs[j])) ++j;
        if (j == i + 1) return SqlError::expected_token("parameter index after $", "$");
        std::string digits = utf8_of(cs, i + 1, j);
        uint64_t idx = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), idx);
        if (r.ec != std::errc()) return SqlError::invalid_number(digits);
        if (idx == 0) {
          return SqlError::invalid_value("parameter index starts at $1, not $0");
        }
        out.push_back(Tok::parameter(idx));
        i = j;
        continue;
      }
      default:
        break;
    }
    // Only ASCII digits start a number; other Unicode digits that are not alphabetic reach the
    // final error when they come first.
    if (is_ascii_digit(c)) {
      SqlStatus st = lex_number(i);
      if (!st.ok()) return st.error();
      continue;
    }
    // The word runs to the first non-word character, so a keyword joined to digits or a slash
    // ("select1", "from/x") is one Ident.
    if (c == '_' || is_alphabetic(c)) {
      size_t j = i + 1;
      while (j < n && is_word_char(cs[j])) ++j;
      std::string word = utf8_of(cs, i, j);
      std::string upper = word;
      // Only ASCII letters are upper-cased, which is enough because every keyword form is ASCII.
      // The original spelling is kept for an Ident.
      for (char& ch : upper) {
        if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
      }
      // "Select", "select" and "SELECT" all give Kw(Select); "_" on its own and "vector_near2" are
      // identifiers.
      if (std::optional<Kw> kw = kw_from_upper(upper)) {
        out.push_back(Tok::keyword(*kw));
      } else {
        out.push_back(Tok::ident(std::move(word)));
      }
      i = j;
      continue;
    }
    // Any other first character ends the whole scan with an error that names it.
    return SqlError::expected_token("valid SQL token", char_text(c));
  }
  // Eof is appended on every successful scan, so an empty or all-white-space statement yields just
  // [Eof].
  out.push_back(Tok::punct(TokKind::Eof));
  return out;
}

}  // namespace tolvane::sql
