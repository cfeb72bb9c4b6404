/*
 * Argument checks that accept only the exact builtin type, so bool fails an int check and
 * subclasses fail too, and that raise TypeError in one format naming the argument, the expected
 * type and the type actually given. Number holds either an int64 or a double; its arithmetic stays
 * exact on integers until a result would overflow, then continues in floating point instead of
 * wrapping.
 */
#include "plixa_bridge/checks.hpp"
#include "plixa_bridge/fastcall.hpp"

#include <cmath>

namespace plixa::bridge {

namespace {
// A null handle counts as not matching.
bool is_exact_int(py::handle value) { return value && PyLong_CheckExact(value.ptr()); }
bool is_exact_str(py::handle value) { return value && PyUnicode_CheckExact(value.ptr()); }
}  // namespace

std::string type_name(py::handle value) {
  return py::cast<std::string>(py::type::handle_of(value).attr(PY_NAME("__name__")));
}

void raise_type(std::string_view name, std::string_view expected, py::handle value) {
  // Produces messages such as "Argument `x` must be of type int, got str."
  throw py::type_error("Argument `" + std::string(name) + "` must be of type " +
                       std::string(expected) + ", got " + type_name(value) + ".");
}

int64_t exact_int(py::handle value, std::string_view name) {
  if (!is_exact_int(value)) raise_type(name, "int", value);
  // Integers beyond 64 bits saturate, so range checks report them with their own message.
  int overflow = 0;
  long long out = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // For example 2**70 comes back as INT64_MAX, so a check against any smaller limit reports it as
  // out of range.
  if (overflow > 0) return INT64_MAX;
  if (overflow < 0) return INT64_MIN;
  return static_cast<int64_t>(out);
}

std::string exact_str(py::handle value, std::string_view name) {
  if (!is_exact_str(value)) raise_type(name, "str", value);
  return py::cast<std::string>(value);
}

bool is_exact_list(py::handle value) { return value && PyList_CheckExact(value.ptr()); }
bool is_exact_dict(py::handle value) { return value && PyDict_CheckExact(value.ptr()); }

py::list exact_list(py::handle value, std::string_view name) {
  if (!is_exact_list(value)) raise_type(name, "list", value);
  return py::reinterpret_borrow<py::list>(value);
}

py::dict exact_dict(py::handle value, std::string_view name) {
  if (!is_exact_dict(value)) raise_type(name, "dict", value);
  return py::reinterpret_borrow<py::dict>(value);
}

double real_number(py::handle value, std::string_view name) {
  // Exact floats are read directly; None, str and bytes are rejected up front, and anything else
  // is converted through __float__ or __index__, so ints pass.
  if (value && PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  if (!value || value.is_none() || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()))
    raise_type(name, "float", value);
  double out = PyFloat_AsDouble(value.ptr());
  // -1.0 is also a valid result, so only a pending error marks failure; that error is replaced by
  // the uniform TypeError.
  if (out == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    raise_type(name, "float", value);
  }
  return out;
}

bool is_tensor(py::handle value) { return value && THPVariable_Check(value.ptr()); }

at::Tensor tensor_arg(py::handle value, std::string_view name) {
  if (!is_tensor(value)) raise_type(name, "torch.Tensor", value);
  // Returns the at::Tensor behind the Python object, sharing its storage.
  return THPVariable_Unpack(value.ptr());
}

Number Number::from(py::handle value, std::string_view name) {
  // Accepts int and its subclasses except bool; bool then fails the float test below as well and
  // is rejected.
  if (is_exact_int(value) || (value && PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()))) {
    int overflow = 0;
    long long exact = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (exact == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow) return Number::of(static_cast<int64_t>(exact));
    // beyond 64 bits the step arithmetic continues in floating point, as it does for a float
    double nearest = PyLong_AsDouble(value.ptr());
    if (nearest == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      // An int too large even for a double raises ValueError naming the parameter.
      throw py::value_error("The parameter `" + std::string(name) + "` is out of range.");
    }
    return Number::of(nearest);
  }
  // Float subclasses are accepted here, unlike in real_number's fast path.
  if (value && PyFloat_Check(value.ptr())) return Number::of(PyFloat_AsDouble(value.ptr()));
  raise_type(name, "int or float", value);
}

py::object Number::to_python() const {
  return is_int ? py::object(py::int_(i)) : py::object(py::float_(d));
}

// Integer results that do not fit in 64 bits continue in floating point (the nearest double),
// never wrapping around.
Number Number::pow(int exponent) const {
  if (is_int) {
    int64_t out = 1;
    bool fits = true;
    // Multiplies `exponent` times and stops at the first overflow: 3 to the 40th (about 1.2e19)
    // exceeds INT64_MAX (about 9.2e18), so it falls through to std::pow.
    for (int k = 0; k < exponent && fits; ++k) fits = !__builtin_mul_overflow(out, i, &out);
    if (fits) return Number::of(out);
  }
  return Number::of(std::pow(as_double(), exponent));
}

Number operator-(const Number& a, const Number& b) {
  int64_t out;
  // Stays exact when both are ints and the difference fits; INT64_MIN - 1 overflows and is
  // computed as a double instead.
  if (a.is_int && b.is_int && !__builtin_sub_overflow(a.i, b.i, &out)) return Number::of(out);
  return Number::of(a.as_double() - b.as_double());
}

bool operator<=(const Number& a, const Number& b) {
  // Two ints compare exactly; if either side is a float, both are compared as doubles.
  if (a.is_int && b.is_int) return a.i <= b.i;
  return a.as_double() <= b.as_double();
}

}  // namespace plixa::bridge
