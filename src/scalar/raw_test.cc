// Field tests on stored member text.
#include "scalar/raw_test.h"

#include <charconv>
#include <cmath>

#include "scalar/compare.h"
#include "text_index/like.h"

namespace tolvane::inline scalar {

namespace {

bool digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

enum class RawKind : uint8_t { Missing, Null, True, False, Number, String, Nested, Unknown };

// The kind of a value text; strings are String only when their bytes between
// the quotes are printable ASCII without a backslash, so that the bytes are
// the decoded string.
RawKind kind_of(std::optional<std::string_view> text) {
  if (!text) return RawKind::Missing;
  std::string_view t = *text;
  if (t.empty()) return RawKind::Unknown;
  switch (t[0]) {
    case '"': {
      if (t.size() < 2 || t.back() != '"') return RawKind::Unknown;
      for (size_t i = 1; i + 1 < t.size(); ++i) {
        const auto c = static_cast<unsigned char>(t[i]);
        if (c < 0x20 || c >= 0x7f || c == '\\' || c == '"') return RawKind::Unknown;
      }
      return RawKind::String;
    }
    case '{':
    case '[': return RawKind::Nested;
    case 'n': return t == "null" ? RawKind::Null : RawKind::Unknown;
    case 't': return t == "true" ? RawKind::True : RawKind::Unknown;
    case 'f': return t == "false" ? RawKind::False : RawKind::Unknown;
    default: return t[0] == '-' || digit(t[0]) ? RawKind::Number : RawKind::Unknown;
  }
}

std::string_view inner(std::string_view quoted) { return quoted.substr(1, quoted.size() - 2); }

// Equality in the value order of a value text of kind k with a constant;
// none when it needs the parsed value.
std::optional<bool> raw_equal(RawKind k, std::string_view t, const Json& v) {
  switch (k) {
    case RawKind::Null: return v.is_null();
    case RawKind::True: return v.is_bool() && v.as_bool();
    case RawKind::False: return v.is_bool() && !v.as_bool();
    case RawKind::String: return v.is_string() && inner(t) == v.str();
    case RawKind::Number: {
      // A text that is no number reads as a missing member, which equals
      // null: only a number the quick reading takes is settled here.
      auto n = raw_number(t);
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
std::optional<bool> raw_range(const Step& s, RawKind k, std::string_view t) {
  if (k == RawKind::Missing || k == RawKind::Null || k == RawKind::True ||
      k == RawKind::False || k == RawKind::String || k == RawKind::Nested) {
    return false;
  }
  if (k != RawKind::Number) return std::nullopt;
  auto n = raw_number(t);
  if (!n) return std::nullopt;
  switch (s.kind) {
    case StepKind::WhereGt: return compare_numbers(*n, range_x(s)) > 0;
    case StepKind::WhereLt: return compare_numbers(*n, range_x(s)) < 0;
    case StepKind::WhereGte: return compare_numbers(*n, range_x(s)) >= 0;
    case StepKind::WhereLte: return compare_numbers(*n, range_x(s)) <= 0;
    default:
      return compare_numbers(*n, range_lo(s)) >= 0 && compare_numbers(*n, range_hi(s)) <= 0;
  }
}

}  // namespace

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
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(d)) {
    return std::nullopt;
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

std::optional<bool> raw_is_null(std::optional<std::string_view> text) {
  const RawKind k = kind_of(text);
  if (k == RawKind::Missing || k == RawKind::Null) return true;
  if (k == RawKind::Unknown) return std::nullopt;
  if (k == RawKind::Number && !raw_number(*text)) return std::nullopt;
  return false;
}

std::optional<bool> raw_field_test(const Step& s, std::optional<std::string_view> text) {
  const RawKind k = kind_of(text);
  if (k == RawKind::Missing) return field_test(s, nullptr);
  if (k == RawKind::Unknown) return std::nullopt;
  const std::string_view t = *text;
  switch (s.kind) {
    case StepKind::WhereEq: return raw_equal(k, t, s.value);
    case StepKind::WhereNeq: {
      auto eq = raw_equal(k, t, s.value);
      if (!eq) return std::nullopt;
      return !*eq;
    }
    case StepKind::WhereGt:
    case StepKind::WhereLt:
    case StepKind::WhereGte:
    case StepKind::WhereLte:
    case StepKind::WhereBetween: return raw_range(s, k, t);
    case StepKind::WhereIn:
      for (const Json& v : s.values) {
        auto eq = raw_equal(k, t, v);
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
