// Field tests decided on a member's JSON text as stored, without building a
// value: numbers are read straight into their exact form, strings without
// escapes compared as they stand, words (true, false, null) recognised. Each
// answer is the one field_test gives on the parsed value; a text the quick
// reading cannot settle (escapes, bytes outside printable ASCII, very long
// integers, nested values against a nested constant) gives no answer, and
// the caller parses it.
#pragma once
#include <optional>
#include <string_view>

#include "plan/step.h"
#include "util/value_order.h"

namespace tolvane::inline scalar {

// The number a JSON number text stands for, in the form the parser gives it;
// none when the text is not a number the quick reading takes.
std::optional<ExactNumber> raw_number(std::string_view text);

// field_test(step, value) where value is the parse of `text` (a member's
// value text, trimmed), or missing when text is none; none when the text
// must be parsed to decide.
std::optional<bool> raw_field_test(const Step& step, std::optional<std::string_view> text);

// Whether the value of text is null-like for WhereIsNull (missing or null);
// none when the text must be parsed to decide.
std::optional<bool> raw_is_null(std::optional<std::string_view> text);

}  // namespace tolvane::scalar
