#include "convert.h"

#include <cmath>
#include <limits>
#include <vector>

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

namespace {

[[noreturn]] void raise_param_type() {
  throw nb::type_error("parameter must be str, int, float, bool, None, or list[float]");
}

// A tuple holding its own references to the sequence's items. Converting an
// item runs Python code (`__float__`, `__index__`) that may change or empty a
// list; a tuple copy keeps every item alive and in place for the whole loop.
nb::object owned_tuple(PyObject* o) { return nb::steal(PySequence_Tuple(o)); }

// Whether every item of the list is a str, int, float, bool or None of
// exactly that type: converting them runs no Python code.
bool only_plain_items(PyObject* list) {
  const Py_ssize_t n = PyList_GET_SIZE(list);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* it = PyList_GET_ITEM(list, i);
    if (!PyUnicode_CheckExact(it) && !PyLong_CheckExact(it) && !PyFloat_CheckExact(it) &&
        !PyBool_Check(it) && it != Py_None) {
      return false;
    }
  }
  return true;
}

// A value read as a list of numbers when it is not one number.
bool is_number_list(PyObject* o) {
  return !PyUnicode_Check(o) && !PyBytes_Check(o) && PySequence_Check(o);
}

// After a failed float conversion of `o`: whether the error came from code
// of the value's own type (its `__float__` or `__index__`, KeyboardInterrupt
// included) and is passed on unchanged. Not so for a type without those
// conversions or an int too large for a float (no code of the caller's
// ran), nor for a sequence that refuses with TypeError to be one number (an
// array of several): the caller reads those as a list or as a wrong type.
bool pass_on_conversion_error(PyObject* o) {
  const PyNumberMethods* num = Py_TYPE(o)->tp_as_number;
  if (!num || (!num->nb_float && !num->nb_index)) return false;
  if (PyLong_Check(o) && num->nb_float == PyLong_Type.tp_as_number->nb_float) return false;
  return !(is_number_list(o) && PyErr_ExceptionMatches(PyExc_TypeError));
}

// A float as JSON: NaN and infinities become null.
Json float_json(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }

// One item of params, by the first form that fits.
Json param_value(nb::handle h) {
  PyObject* o = h.ptr();
  if (PyBool_Check(o)) return Json(o == Py_True);
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow == 0) return Json(v);
    if (overflow > 0) {  // 2^63 and above: unsigned while it fits 64 bits
      unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return Json(u);
      PyErr_Clear();
    }
  }
  if (!PyUnicode_Check(o)) {
    double d = PyFloat_AsDouble(o);
    if (!(d == -1.0 && PyErr_Occurred())) return float_json(d);
    if (pass_on_conversion_error(o)) throw nb::python_error();
    PyErr_Clear();
  }
  if (PyUnicode_Check(o)) return Json(arg_str(h, "params"));
  if (h.is_none()) return Json(nullptr);
  if (is_number_list(o)) {
    nb::object seq = owned_tuple(o);
    if (!seq.is_valid()) {
      // Not iterable after all: a wrong type. The sequence's own code
      // raising anything else is passed on.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
      PyErr_Clear();
      raise_param_type();
    }
    Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    JsonArray arr;
    arr.reserve(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyTuple_GET_ITEM(seq.ptr(), i);
      if (PyUnicode_Check(item)) raise_param_type();
      double d = PyFloat_AsDouble(item);
      if (d == -1.0 && PyErr_Occurred()) {
        if (pass_on_conversion_error(item)) throw nb::python_error();
        PyErr_Clear();
        raise_param_type();
      }
      arr.push_back(float_json(double(narrow_to_float(d))));
    }
    return Json(std::move(arr));
  }
  raise_param_type();
}

}  // namespace

// None: no parameters; a str is refused; any other sequence gives one value
// per item.
bool convert_params_to(nb::handle params, std::vector<Json>& out) {
  out.clear();
  if (params.is_none()) return false;
  PyObject* o = params.ptr();
  if (PyUnicode_Check(o)) raise_arg_error("params", "Can't extract `str` to `Vec`");
  if (!PySequence_Check(o)) {
    raise_arg_error("params", "'" +
                                  std::string(nb::borrow<nb::str>(nb::handle(
                                                  params.type().attr("__name__"))).c_str()) +
                                  "' object cannot be converted to 'Sequence'");
  }
  // A tuple keeps its items in place, and so does a list whose items convert
  // without running Python code: those are read where they stand.
  if (PyTuple_CheckExact(o) || (PyList_CheckExact(o) && only_plain_items(o))) {
    PyObject** items = PySequence_Fast_ITEMS(o);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    out.reserve(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(param_value(items[i]));
    return true;
  }
  nb::object seq = owned_tuple(o);
  if (!seq.is_valid()) throw nb::python_error();
  Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
  out.reserve(size_t(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(param_value(PyTuple_GET_ITEM(seq.ptr(), i)));
  return true;
}

std::optional<std::vector<Json>> convert_params(nb::handle params) {
  std::vector<Json> out;
  if (!convert_params_to(params, out)) return std::nullopt;
  return out;
}

}  // namespace tolvane::py
