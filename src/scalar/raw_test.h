// Field tests decided on a member's JSON text as stored, without building a
// value: numbers are read straight into their exact form, strings without
// escapes compared as they stand, words (true, false, null) recognised. Each
// answer is the one field_test gives on the parsed value; a text the quick
// reading cannot settle (escapes, bytes outside printable ASCII, very long
// integers, nested values against a nested constant) gives no answer, and
// the caller parses it.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "plan/step.h"
#include "util/value_order.h"

namespace tolvane::inline scalar {

// The number a JSON number text stands for, in the form the parser gives it;
// none when the text is not a number the quick reading takes.
std::optional<ExactNumber> raw_number(std::string_view text);

// A number a range test compares with, read once per query: its exact form,
// and its double when that holds it exactly (NaN excluded), so that a number
// read from text compares in one double comparison.
struct RawBound {
  ExactNumber exact;
  double d = 0;
  bool in_double = false;

  static RawBound of(const ExactNumber& x);
  // Negative, zero or positive as n is before, equal to or after the bound
  // (compare_numbers(n, exact)); n must not be NaN.
  int compare(const ExactNumber& n) const;
};

// A field test prepared for many value texts: the step and its numbers (lo:
// the only or lower bound, or the number a WhereEq or WhereNeq compares
// with; hi: the upper bound of a WhereBetween).
struct RawTest {
  const Step* step = nullptr;
  RawBound lo, hi;
  bool number_value = false;  // WhereEq, WhereNeq: the value is a number (lo)

  static RawTest of(const Step& s);
};

// A member's value text (trimmed; none when the member is missing) read
// once for all the tests on it: its kind, a string only when its bytes
// between the quotes are printable ASCII without a backslash (so that they
// are the decoded string), and for a number text the number raw_number
// reads (none when the text must be parsed).
struct RawValue {
  enum class Kind : uint8_t { Missing, Null, True, False, Number, String, Nested, Unknown };
  Kind kind = Kind::Missing;
  std::string_view text;
  std::optional<ExactNumber> number;

  static RawValue of(std::optional<std::string_view> text);
};

// field_test(step, value) where value is the parse of the text, or missing;
// none when the text must be parsed to decide.
std::optional<bool> raw_field_test(const RawTest& test, const RawValue& value);
inline std::optional<bool> raw_field_test(const Step& step, std::optional<std::string_view> text) {
  return raw_field_test(RawTest::of(step), RawValue::of(text));
}

// Whether the value of text is null-like for WhereIsNull (missing or null);
// none when the text must be parsed to decide.
std::optional<bool> raw_is_null(const RawValue& value);
inline std::optional<bool> raw_is_null(std::optional<std::string_view> text) {
  return raw_is_null(RawValue::of(text));
}

}  // namespace tolvane::scalar
