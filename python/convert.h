// Argument conversion and error mapping between Python and the core.
#pragma once
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"
#include "util/thread_spares.h"

namespace tolvane::py {

namespace nb = nanobind;

// Raises TypeError "argument '{name}': {reason}".
[[noreturn]] void raise_arg_error(const char* name, const std::string& reason);
// Raises OSError whose only argument is exactly `text`.
[[noreturn]] void raise_io(std::string_view text);
// Raises the core error's text as OSError.
[[noreturn]] inline void raise_core(const Error& e) { raise_io(e.text); }
inline void check(const Status& s) {
  if (!s.ok()) raise_core(s.error());
}

// A str argument as UTF-8; the view lives as long as the Python object.
std::string_view arg_str(nb::handle h, const char* name);
// None or a str.
std::optional<std::string_view> arg_opt_str(nb::handle h, const char* name);
// A bool argument (exactly True or False; None is refused).
bool arg_bool(nb::handle h, const char* name);

// A double narrowed to float32 without undefined behaviour, rounding to
// nearest: a magnitude too large for any finite float becomes the infinity of
// its sign (as infinities themselves do), NaN stays NaN.
float narrow_to_float(double d);

// The `params` argument of query and execute as the values of $1, $2, ...:
// None gives none (the call without parameters); a str is refused; any
// other sequence gives one value per item: a bool, an int (exact over -2^63
// to 2^64 - 1, beyond that the nearest float), a float (NaN and the
// infinities as null), a str, None, or a sequence of numbers as an array of
// float32 values. Other types raise TypeError; an exception raised by an
// item's own `__float__` or `__index__` (or by reading a sequence's items)
// passes through unchanged.
std::optional<std::vector<Json>> convert_params(nb::handle params);
// The same into `out` (cleared first, its room kept); false for None.
bool convert_params_to(nb::handle params, std::vector<Json>& out);

// The list of parameter values of this thread's call, reused from call to
// call so that converting a few parameters allocates nothing. A call made
// while the list is in use (from Python code that a conversion or a result
// ran) gets a list of its own. Emptied when the holder goes.
using ParamList = util::ThreadLentVector<Json, 4096>;

// Text to Python str; invalid UTF-8 sequences become U+FFFD.
nb::object str_lossy(std::string_view bytes);

}  // namespace tolvane::py
