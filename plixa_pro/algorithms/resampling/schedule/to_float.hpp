// float(value) as Python computes it, shared by the stage plan and its factories so both accept and
// refuse the same values: numeric strings, numpy scalars and 0-d tensors count; what float() refuses
// is a TypeError naming the parameter. NaN is refused as well: it passes every range check (all
// comparisons are false) and then has no step count.
#pragma once

#include "plixa_bridge/bridge.hpp"

#include <cmath>
#include <string>
#include <string_view>

namespace plixa::resampling {
namespace py = pybind11;

inline double to_float(py::handle value, std::string_view name) {
  double out;
  try {
    out = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    throw py::type_error("Argument `" + std::string(name) + "` must be a float (or convertible to one), got " +
                         plixa::bridge::type_name(value) + ".");
  }
  if (std::isnan(out)) throw py::value_error("The parameter `" + std::string(name) + "` must not be NaN.");
  return out;
}

}  // namespace plixa::resampling
