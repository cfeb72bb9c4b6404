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
// A keyword argument for vcall: the name must outlive the call (a string literal).
struct Kw {
  Kw(const char* name, py::handle value);
  Kw(py::handle name, py::handle value) : name(name), value(value) {}  // an interned str (PY_NAME)
  py::handle name;
  py::handle value;
};

// obj.name(args..., kw=...) through vectorcall with positional and keyword values, building no
// tuple or dict on the way; the hot paths of the hooks call other objects' methods this way.
py::object vcall_method(py::handle obj, const char* name, std::initializer_list<py::handle> args,
                        std::initializer_list<Kw> kwargs = {});
// The same with an interned name (PY_NAME), for hot paths.
py::object vcall_method(py::handle obj, py::handle name, std::initializer_list<py::handle> args,
                        std::initializer_list<Kw> kwargs = {});

// fn(*args, **kwargs) with a tuple and a dict.
py::object call_with(py::handle fn, const py::tuple& args, const py::dict& kwargs);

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
