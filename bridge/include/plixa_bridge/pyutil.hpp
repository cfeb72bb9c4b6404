// Small Python helpers: imports, warnings, logging, attribute access with defaults.
#pragma once

#include "plixa_bridge/pch.hpp"

namespace plixa::bridge {
namespace py = pybind11;

// Imports `module` and returns it, or its attribute `attr` when given.
py::object import(const char* module, const char* attr = nullptr);
// warnings.warn(message, category, stacklevel)
void warn(py::handle category, const std::string& message, int stacklevel = 1);
// logging.getLogger(name)
py::object logger(const char* name);
// Runs in every module's init before anything else: loads torch so tensors convert.
void prepare_module(py::module_& module);

}  // namespace plixa::bridge

// Defines an extension module whose body runs after prepare_module.
#define PLIXA_MODULE(name, var)                                    \
  static void plixa_module_body_##name(pybind11::module_& var);    \
  PYBIND11_MODULE(name, var) {                                     \
    ::plixa::bridge::prepare_module(var);                          \
    plixa_module_body_##name(var);                                 \
  }                                                                \
  static void plixa_module_body_##name(pybind11::module_& var)
