#include "plixa_bridge/checks.hpp"
#include "plixa_bridge/fastcall.hpp"

#include <cmath>

namespace plixa::bridge {

namespace {
bool is_exact_int(py::handle value) { return value && PyLong_CheckExact(value.ptr()); }
bool is_exact_str(py::handle value) { return value && PyUnicode_CheckExact(value.ptr()); }
}  // namespace

std::string type_name(py::handle value) {
  return py::cast<std::string>(py::type::handle_of(value).attr(PY_NAME("__name__")));
}

void raise_type(std::string_view name, std::string_view expected, py::handle value) {
  throw py::type_error("Argument `" + std::string(name) + "` must be of type " +
                       std::string(expected) + ", got " + type_name(value) + ".");
}

int64_t exact_int(py::handle value, std::string_view name) {
  if (!is_exact_int(value)) raise_type(name, "int", value);
  // Integers beyond 64 bits saturate, so range checks report them with their own message.
  int overflow = 0;
  long long out = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow > 0) return INT64_MAX;
  if (overflow < 0) return INT64_MIN;
  return static_cast<int64_t>(out);
}

std::string exact_str(py::handle value, std::string_view name) {
  if (!is_exact_str(value)) raise_type(name, "str", value);
  return py::cast<std::string>(value);
}

double real_number(py::handle value, std::string_view name) {
  if (value && PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  if (!value || value.is_none() || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()))
    raise_type(name, "float", value);
  double out = PyFloat_AsDouble(value.ptr());
  if (out == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    raise_type(name, "float", value);
  }
  return out;
}

bool is_tensor(py::handle value) { return value && THPVariable_Check(value.ptr()); }

at::Tensor tensor_arg(py::handle value, std::string_view name) {
  if (!is_tensor(value)) raise_type(name, "torch.Tensor", value);
  return THPVariable_Unpack(value.ptr());
}

Number Number::from(py::handle value, std::string_view name) {
  if (is_exact_int(value) || (value && PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())))
    return Number::of(static_cast<int64_t>(py::cast<int64_t>(value)));
  if (value && PyFloat_Check(value.ptr())) return Number::of(PyFloat_AsDouble(value.ptr()));
  raise_type(name, "int or float", value);
}

py::object Number::to_python() const {
  return is_int ? py::object(py::int_(i)) : py::object(py::float_(d));
}

Number Number::pow(int exponent) const {
  if (is_int) {
    int64_t out = 1;
    for (int k = 0; k < exponent; ++k) out *= i;
    return Number::of(out);
  }
  return Number::of(std::pow(d, exponent));
}

Number operator-(const Number& a, const Number& b) {
  if (a.is_int && b.is_int) return Number::of(a.i - b.i);
  return Number::of(a.as_double() - b.as_double());
}

bool operator<=(const Number& a, const Number& b) {
  if (a.is_int && b.is_int) return a.i <= b.i;
  return a.as_double() <= b.as_double();
}

}  // namespace plixa::bridge
