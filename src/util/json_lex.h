// The lexical rules of strict JSON: literals, strings with their escapes and
// UTF-8 checks, numbers. Json::parse and the pull reader of records both scan
// with these, so that they accept the same text and refuse it with the same
// messages at the same bytes.
//
// The scanners work on a cursor C that gives:
//   int peek();                     the byte looked at (0..255), -1 at the end
//   void skip();                    consumes the byte peek() gave
//   bool looking_at(std::string_view s);  the next bytes are s (consumes nothing)
//   std::string_view window();      the bytes at the cursor (at least 4 when
//                                   the input holds them)
//   std::string_view plain_run();   consumes and gives the bytes up to the next
//                                   '"', '\\', control byte or byte >= 0x80
//   [[noreturn]] void fail(const char* reason);             at the byte looked at
//   [[noreturn]] void fail_back(const char* reason, size_t n);  n bytes before it
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/utf8.h"

namespace tolvane::inline util {

inline bool json_is_digit(int c) { return static_cast<unsigned>(c - '0') < 10; }

// Appends code point cp as UTF-8.
inline void json_put_utf8(std::string& out, unsigned cp) {
  char buf[4];
  size_t n;
  if (cp < 0x80) {
    buf[0] = char(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = char(0xC0 | (cp >> 6));
    buf[1] = char(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = char(0xE0 | (cp >> 12));
    buf[1] = char(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = char(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = char(0xF0 | (cp >> 18));
    buf[1] = char(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = char(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = char(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

// Consumes the literal w (null, true, false) at the cursor.
template <class C>
void json_lex_literal(C& c, std::string_view w) {
  if (c.looking_at(w)) {
    for (size_t i = 0; i < w.size(); ++i) c.skip();
    return;
  }
  for (char ch : w) {
    int b = c.peek();
    if (b < 0) c.fail("EOF while parsing a value");
    if (b != static_cast<unsigned char>(ch)) c.fail("expected ident");
    c.skip();
  }
}

template <class C>
unsigned json_lex_hex4(C& c) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    int ch = c.peek();
    if (ch < 0) c.fail("EOF while parsing a string");
    c.skip();
    v <<= 4;
    if (ch >= '0' && ch <= '9') {
      v |= unsigned(ch - '0');
    } else if (ch >= 'a' && ch <= 'f') {
      v |= unsigned(ch - 'a' + 10);
    } else if (ch >= 'A' && ch <= 'F') {
      v |= unsigned(ch - 'A' + 10);
    } else {
      c.fail("invalid escape");
    }
  }
  return v;
}

// The length of the UTF-8 sequence at the cursor (a lead byte >= 0x80);
// fails when it is not a valid one.
template <class C>
size_t json_lex_utf8(C& c) {
  size_t n = utf8_seq_len(c.window(), 0);
  if (n == 0) c.fail("invalid unicode code point");
  return n;
}

// Reads the escape after a backslash (consumed) and appends what it stands for.
template <class C>
void json_lex_escape(C& c, std::string& out) {
  int e = c.peek();
  if (e < 0) c.fail("EOF while parsing a string");
  c.skip();
  switch (e) {
    case '"': out.push_back('"'); break;
    case '\\': out.push_back('\\'); break;
    case '/': out.push_back('/'); break;
    case 'b': out.push_back('\b'); break;
    case 'f': out.push_back('\f'); break;
    case 'n': out.push_back('\n'); break;
    case 'r': out.push_back('\r'); break;
    case 't': out.push_back('\t'); break;
    case 'u': {
      unsigned cp = json_lex_hex4(c);
      if (cp >= 0xDC00 && cp <= 0xDFFF) c.fail("lone leading surrogate in hex escape");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (!c.looking_at("\\u")) c.fail("unexpected end of hex escape");
        c.skip();
        c.skip();
        unsigned lo = json_lex_hex4(c);
        if (lo < 0xDC00 || lo > 0xDFFF) c.fail("lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      }
      json_put_utf8(out, cp);
      break;
    }
    default: c.fail_back("invalid escape", 1);
  }
}

// Reads the rest of a string, unescaped, into out, up to and including the
// closing quote.
template <class C>
void json_lex_string_into(C& c, std::string& out) {
  for (;;) {
    out.append(c.plain_run());
    int ch = c.peek();
    if (ch < 0) c.fail("EOF while parsing a string");
    if (ch == '"') {
      c.skip();
      return;
    }
    if (ch < 0x20) c.fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (ch >= 0x80) {
      const size_t n = json_lex_utf8(c);
      out.append(c.window().substr(0, n));
      for (size_t i = 0; i < n; ++i) c.skip();
      continue;
    }
    if (ch != '\\') continue;  // a plain byte the run stopped short of
    c.skip();
    json_lex_escape(c, out);
  }
}

// A number as scanned: its sign, whether it has a fraction or exponent, and
// the digits of its integer and fraction parts gathered into mant (exact when
// ndigits <= 19) with the decimal exponent that goes with them.
struct JsonNumberScan {
  bool neg = false;
  bool is_float = false;
  uint64_t mant = 0;
  size_t ndigits = 0;
  int64_t exp10 = 0;
};

// A number's value in the form Json keeps it: kind UInt, Int or Double.
struct JsonNumber {
  JsonKind kind = JsonKind::UInt;
  uint64_t bits = 0;  // a double by its bit pattern
};

// Consumes a number at the cursor (at '-' or a digit).
template <class C>
JsonNumberScan json_lex_number(C& c) {
  JsonNumberScan n;
  if (c.peek() == '-') {
    n.neg = true;
    c.skip();
  }
  int ch = c.peek();
  if (ch < 0) c.fail("EOF while parsing a value");
  if (ch == '0') {
    c.skip();
    if (json_is_digit(c.peek())) c.fail("invalid number");
  } else if (json_is_digit(ch)) {
    do {
      n.mant = n.mant * 10 + unsigned(ch - '0');
      ++n.ndigits;
      c.skip();
    } while (json_is_digit(ch = c.peek()));
  } else {
    c.fail("invalid number");
  }
  if (c.peek() == '.') {
    n.is_float = true;
    c.skip();
    ch = c.peek();
    if (ch < 0) c.fail("EOF while parsing a value");
    if (!json_is_digit(ch)) c.fail("invalid number");
    do {
      n.mant = n.mant * 10 + unsigned(ch - '0');
      ++n.ndigits;
      --n.exp10;
      c.skip();
    } while (json_is_digit(ch = c.peek()));
  }
  ch = c.peek();
  if (ch == 'e' || ch == 'E') {
    n.is_float = true;
    c.skip();
    bool eneg = false;
    ch = c.peek();
    if (ch == '+' || ch == '-') {
      eneg = ch == '-';
      c.skip();
    }
    ch = c.peek();
    if (ch < 0) c.fail("EOF while parsing a value");
    if (!json_is_digit(ch)) c.fail("invalid number");
    int64_t ev = 0;
    do {
      if (ev < 100000) ev = ev * 10 + (ch - '0');
      c.skip();
    } while (json_is_digit(ch = c.peek()));
    n.exp10 += eneg ? -ev : ev;
  }
  return n;
}

// The value of a scanned number whose text is `text`: a non-negative integer
// (and -0) is UInt, a negative one Int, anything else (fraction, exponent,
// out of the integer range) Double; an underflow reads as zero. False when
// the number is out of the range of a double.
bool json_number_slow(const JsonNumberScan& n, std::string_view text, JsonNumber& out);

inline bool json_number_value(const JsonNumberScan& n, std::string_view text, JsonNumber& out) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (n.ndigits <= 19) {
    if (!n.is_float) {
      if (!n.neg || n.mant == 0) {
        out = {JsonKind::UInt, n.mant};
        return true;
      }
      if (n.mant <= (uint64_t(1) << 63)) {
        out = {JsonKind::Int, ~n.mant + 1};
        return true;
      }
    } else if (n.mant <= (uint64_t(1) << 53) && n.exp10 >= -22 && n.exp10 <= 22) {
      // Both operands are exact doubles, so the single rounding gives the
      // correctly rounded result.
      double d = double(n.mant);
      d = n.exp10 < 0 ? d / kPow10[-n.exp10] : d * kPow10[n.exp10];
      out = {JsonKind::Double, std::bit_cast<uint64_t>(n.neg ? -d : d)};
      return true;
    }
  }
  return json_number_slow(n, text, out);
}

}  // namespace tolvane::util
