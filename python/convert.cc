#include "convert.h"

#include <cmath>
#include <limits>

namespace tolvane::py {

namespace {

std::string py_type_name(nb::handle h) {
  return nb::borrow<nb::str>(nb::handle(h.type().attr("__name__"))).c_str();
}

}  // namespace

void raise_arg_error(const char* name, const std::string& reason) {
  std::string msg = "argument '";
  msg += name;
  msg += "': ";
  msg += reason;
  throw nb::type_error(msg.c_str());
}

void raise_io(std::string_view text) {
  nb::object msg = nb::steal(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
  if (!msg.is_valid()) throw nb::python_error();
  PyErr_SetObject(PyExc_OSError, msg.ptr());
  throw nb::python_error();
}

std::string_view arg_str(nb::handle h, const char* name) {
  if (!PyUnicode_Check(h.ptr())) {
    raise_arg_error(name, "'" + py_type_name(h) + "' object cannot be converted to 'str'");
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
  if (!p) {
    // Lone surrogates cannot be encoded: report them as this argument's error.
    PyErr_Clear();
    raise_arg_error(name, "str is not valid UTF-8 (it holds a lone surrogate)");
  }
  return {p, size_t(n)};
}

std::optional<std::string_view> arg_opt_str(nb::handle h, const char* name) {
  if (h.is_none()) return std::nullopt;
  return arg_str(h, name);
}

bool arg_bool(nb::handle h, const char* name) {
  if (h.ptr() == Py_True) return true;
  if (h.ptr() == Py_False) return false;
  raise_arg_error(name, "'" + py_type_name(h) + "' object cannot be converted to 'bool'");
}

float narrow_to_float(double d) {
  using F = std::numeric_limits<float>;
  // Halfway between the largest float and 2^128: a magnitude from here up
  // rounds to infinity, one below it to at most the largest float. The cast
  // is only reached for magnitudes within float's finite range, where it is
  // defined; the two ends are picked here.
  constexpr double kOverflow = 0x1.ffffffp127;
  constexpr double kMax = F::max();
  if (std::isnan(d)) return F::quiet_NaN();
  if (d >= kOverflow) return F::infinity();
  if (d <= -kOverflow) return -F::infinity();
  if (d > kMax) return F::max();
  if (d < -kMax) return -F::max();
  return static_cast<float>(d);
}

nb::object str_lossy(std::string_view bytes) {
  PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), Py_ssize_t(bytes.size()), "replace");
  if (!s) throw nb::python_error();
  return nb::steal(s);
}

}  // namespace tolvane::py
