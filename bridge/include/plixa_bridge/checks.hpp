// Exact-type argument checks. An int parameter refuses bool, float, None and int subclasses; a
// str parameter refuses str subclasses. The TypeError names the parameter, the expected type and
// the type given, before any test of the value.
#pragma once

#include "plixa_bridge/pch.hpp"

namespace plixa::bridge {
namespace py = pybind11;

std::string type_name(py::handle value);

[[noreturn]] void raise_type(std::string_view name, std::string_view expected, py::handle value);

int64_t exact_int(py::handle value, std::string_view name);
std::string exact_str(py::handle value, std::string_view name);
// Exactly a list / dict (no subclass); the checked forms return it or raise TypeError naming the parameter.
bool is_exact_list(py::handle value);
bool is_exact_dict(py::handle value);
py::list exact_list(py::handle value, std::string_view name);
py::dict exact_dict(py::handle value, std::string_view name);
// Any value with a real-number conversion (int, bool, float, numpy scalars, 0-d tensors...).
double real_number(py::handle value, std::string_view name);
// A torch.Tensor (or subclass).
at::Tensor tensor_arg(py::handle value, std::string_view name);
bool is_tensor(py::handle value);

// A plain Python number (int or float) as Python computes with it: int op int stays an exact
// integer, anything involving a float is a double. Integers (and integer results) beyond 64 bits
// continue as the nearest double instead of wrapping. Used for step arithmetic.
struct Number {
  bool is_int = true;
  int64_t i = 0;
  double d = 0.0;

  static Number of(int64_t v) { return Number{true, v, 0.0}; }
  static Number of(double v) { return Number{false, 0, v}; }
  // int (not bool) or float, else TypeError naming the parameter
  static Number from(py::handle value, std::string_view name);

  double as_double() const { return is_int ? static_cast<double>(i) : d; }
  bool is_zero() const { return is_int ? i == 0 : d == 0.0; }
  at::Scalar scalar() const { return is_int ? at::Scalar(i) : at::Scalar(d); }
  py::object to_python() const;
  Number pow(int exponent) const;

  friend Number operator-(const Number& a, const Number& b);
  friend bool operator<=(const Number& a, const Number& b);
};

}  // namespace plixa::bridge
