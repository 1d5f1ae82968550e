// Field tests on stored member text.
#include "scalar/raw_test.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cmath>

#include "scalar/compare.h"
#include "text_index/like.h"

namespace tolvane::inline scalar {

namespace {

bool digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

using RawKind = RawValue::Kind;

std::string_view inner(std::string_view quoted) { return quoted.substr(1, quoted.size() - 2); }

// Equality in the value order of a read value text with a constant; none
// when it needs the parsed value.
std::optional<bool> raw_equal(const RawValue& x, const Json& v) {
  const std::string_view t = x.text;
  switch (x.kind) {
    case RawKind::Null: return v.is_null();
    case RawKind::True: return v.is_bool() && v.as_bool();
    case RawKind::False: return v.is_bool() && !v.as_bool();
    case RawKind::String: return v.is_string() && inner(t) == v.str();
    case RawKind::Number: {
      // A text that is no number reads as a missing member, which equals
      // null: only a number the quick reading takes is settled here.
      const auto& n = x.number;
      if (!n) return std::nullopt;
      if (!v.is_number()) return v.is_string() || v.is_null() || v.is_bool() ? std::optional(false)
                                                                               : std::nullopt;
      return compare_numbers(*n, ExactNumber::of(v)) == 0;
    }
    case RawKind::Nested:
      // An array or object never equals a scalar other than null, and a
      // nested text that does not parse (a missing member) does not either;
      // against null or a nested constant the parsed form decides.
      if (v.is_array() || v.is_object() || v.is_null()) return std::nullopt;
      return false;
    default: return std::nullopt;
  }
}

// A range test on a value text: only numbers pass.
std::optional<bool> raw_range(const RawTest& r, const RawValue& x) {
  const RawKind k = x.kind;
  if (k == RawKind::Missing || k == RawKind::Null || k == RawKind::True ||
      k == RawKind::False || k == RawKind::String || k == RawKind::Nested) {
    return false;
  }
  if (k != RawKind::Number) return std::nullopt;
  const auto& n = x.number;
  if (!n) return std::nullopt;
  switch (r.step->kind) {
    case StepKind::WhereGt: return r.lo.compare(*n) > 0;
    case StepKind::WhereLt: return r.lo.compare(*n) < 0;
    case StepKind::WhereGte: return r.lo.compare(*n) >= 0;
    case StepKind::WhereLte: return r.lo.compare(*n) <= 0;
    default: return r.lo.compare(*n) >= 0 && r.hi.compare(*n) <= 0;
  }
}

// 10^i for the exponents a double holds exactly.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                             1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                             1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The double of a well-formed decimal text of at most 15 digits and a
// decimal exponent of at most 22 in magnitude: the digits as an integer are
// exact in a double and so is the power of ten, so that one multiplication
// or division rounds as reading the whole text does. False for other texts.
bool fast_decimal(std::string_view t, size_t p, bool neg, double& out) {
  uint64_t digits = 0;
  int count = 0, scale = 0;
  for (; p < t.size() && digit(t[p]); ++p) {
    digits = digits * 10 + uint64_t(t[p] - '0');
    count += digits != 0;
  }
  if (p < t.size() && t[p] == '.') {
    for (++p; p < t.size() && digit(t[p]); ++p) {
      digits = digits * 10 + uint64_t(t[p] - '0');
      count += digits != 0;
      --scale;
    }
  }
  if (count > 15) return false;
  if (p < t.size()) {  // the exponent
    ++p;
    bool eneg = false;
    if (t[p] == '+' || t[p] == '-') eneg = t[p++] == '-';
    if (t.size() - p > 3) return false;
    int e = 0;
    for (; p < t.size(); ++p) e = e * 10 + (t[p] - '0');
    scale += eneg ? -e : e;
  }
  if (scale < -22 || scale > 22) return false;
  double d = double(digits);
  d = scale < 0 ? d / kPow10[-scale] : d * kPow10[scale];
  out = neg ? -d : d;
  return true;
}

}  // namespace

RawBound RawBound::of(const ExactNumber& x) {
  RawBound b{x};
  const double d = x.to_double();
  // A double bound holds itself; an integer one when its double reads back
  // as the same integer (compare_numbers says equal).
  if (!std::isnan(d) && (x.form == ExactNumber::Form::Double ||
                         compare_numbers(x, ExactNumber::of_double(d)) == 0)) {
    b.d = d;
    b.in_double = true;
  }
  return b;
}

int RawBound::compare(const ExactNumber& n) const {
  if (in_double) {
    // n as a double, when that holds it: a double, or an integer below 2^53
    // in magnitude.
    double a = 0;
    bool exact = true;
    switch (n.form) {
      case ExactNumber::Form::Double: a = std::bit_cast<double>(n.bits); break;
      case ExactNumber::Form::UInt:
        exact = n.bits <= (uint64_t(1) << 53);
        a = double(n.bits);
        break;
      case ExactNumber::Form::Int: {
        const int64_t i = static_cast<int64_t>(n.bits);
        exact = i >= -(int64_t(1) << 53);
        a = double(i);
        break;
      }
    }
    if (exact) return a < d ? -1 : (a > d ? 1 : 0);
  }
  return compare_numbers(n, exact);
}

RawTest RawTest::of(const Step& s) {
  RawTest r;
  r.step = &s;
  switch (s.kind) {
    case StepKind::WhereGt:
    case StepKind::WhereLt:
    case StepKind::WhereGte:
    case StepKind::WhereLte: r.lo = RawBound::of(range_x(s)); break;
    case StepKind::WhereBetween:
      r.lo = RawBound::of(range_lo(s));
      r.hi = RawBound::of(range_hi(s));
      break;
    case StepKind::WhereEq:
    case StepKind::WhereNeq:
      if (s.value.is_number()) {
        r.number_value = true;
        r.lo = RawBound::of(ExactNumber::of(s.value));
      }
      break;
    default: break;
  }
  return r;
}

std::optional<ExactNumber> raw_number(std::string_view t) {
  // The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  size_t p = 0;
  const bool neg = p < t.size() && t[p] == '-';
  if (neg) ++p;
  const size_t int_begin = p;
  if (p < t.size() && t[p] == '0') {
    ++p;
  } else {
    while (p < t.size() && digit(t[p])) ++p;
  }
  const size_t int_digits = p - int_begin;
  if (int_digits == 0) return std::nullopt;
  bool is_float = false;
  if (p < t.size() && t[p] == '.') {
    is_float = true;
    const size_t b = ++p;
    while (p < t.size() && digit(t[p])) ++p;
    if (p == b) return std::nullopt;
  }
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    is_float = true;
    ++p;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
    const size_t b = p;
    while (p < t.size() && digit(t[p])) ++p;
    if (p == b) return std::nullopt;
  }
  if (p != t.size()) return std::nullopt;
  if (!is_float) {
    // Up to 18 digits fit both integer forms; longer ones go to the parser.
    if (int_digits > 18) return std::nullopt;
    uint64_t u = 0;
    for (size_t i = int_begin; i < p; ++i) u = u * 10 + uint64_t(t[i] - '0');
    return neg ? ExactNumber::of_i64(-int64_t(u)) : ExactNumber::of_u64(u);
  }
  double d = 0;
  if (!fast_decimal(t, int_begin, neg, d)) {
    auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(d)) {
      return std::nullopt;
    }
  }
  // Results at the bottom of the range (zero or subnormal from a nonzero
  // text) are left to the parser, which has its own rule for them.
  if (d == 0 || std::fpclassify(d) == FP_SUBNORMAL) {
    for (size_t i = int_begin; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
      if (t[i] >= '1' && t[i] <= '9') return std::nullopt;
    }
  }
  return ExactNumber::of_double(d);
}

RawValue RawValue::of(std::optional<std::string_view> text) {
  RawValue x;
  if (!text) return x;
  const std::string_view t = *text;
  x.text = t;
  x.kind = Kind::Unknown;
  if (t.empty()) return x;
  switch (t[0]) {
    case '"':
      if (t.size() < 2 || t.back() != '"') return x;
      for (size_t i = 1; i + 1 < t.size(); ++i) {
        const auto c = static_cast<unsigned char>(t[i]);
        if (c < 0x20 || c >= 0x7f || c == '\\' || c == '"') return x;
      }
      x.kind = Kind::String;
      return x;
    case '{':
    case '[': x.kind = Kind::Nested; return x;
    case 'n': x.kind = t == "null" ? Kind::Null : Kind::Unknown; return x;
    case 't': x.kind = t == "true" ? Kind::True : Kind::Unknown; return x;
    case 'f': x.kind = t == "false" ? Kind::False : Kind::Unknown; return x;
    default:
      if (t[0] == '-' || digit(t[0])) {
        x.kind = Kind::Number;
        x.number = raw_number(t);
      }
      return x;
  }
}

std::optional<bool> raw_is_null(const RawValue& x) {
  const RawKind k = x.kind;
  if (k == RawKind::Missing || k == RawKind::Null) return true;
  if (k == RawKind::Unknown) return std::nullopt;
  if (k == RawKind::Number && !x.number) return std::nullopt;
  return false;
}

std::optional<bool> raw_field_test(const RawTest& r, const RawValue& x) {
  const Step& s = *r.step;
  const RawKind k = x.kind;
  if (k == RawKind::Missing) return field_test(s, nullptr);
  if (k == RawKind::Unknown) return std::nullopt;
  const std::string_view t = x.text;
  // A number against a number constant: one comparison with its prepared
  // form.
  if (r.number_value && x.number) {
    const bool eq = r.lo.compare(*x.number) == 0;
    return s.kind == StepKind::WhereEq ? eq : !eq;
  }
  switch (s.kind) {
    case StepKind::WhereEq: return raw_equal(x, s.value);
    case StepKind::WhereNeq: {
      auto eq = raw_equal(x, s.value);
      if (!eq) return std::nullopt;
      return !*eq;
    }
    case StepKind::WhereGt:
    case StepKind::WhereLt:
    case StepKind::WhereGte:
    case StepKind::WhereLte:
    case StepKind::WhereBetween: return raw_range(r, x);
    case StepKind::WhereIn:
      for (const Json& v : s.values) {
        auto eq = raw_equal(x, v);
        if (!eq) return std::nullopt;
        if (*eq) return true;
      }
      return false;
    case StepKind::Like:
      if (k != RawKind::String) return false;
      return s.flag ? ilike_matches(inner(t), s.text) : like_matches(inner(t), s.text);
    default: return std::nullopt;
  }
}

}  // namespace tolvane::scalar
