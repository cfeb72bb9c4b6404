// Small Python helpers: imports (at once or lazily), warnings, logging, calls with vectorcall.
#pragma once

#include "plixa_bridge/pch.hpp"

#include <pybind11/gil_safe_call_once.h>

namespace plixa::bridge {
namespace py = pybind11;

// Imports `module` and returns it, or its attribute `attr` when given.
py::object import(const char* module, const char* attr = nullptr);

// A module, or one of its attributes, imported at its first use and kept for the process. For cold
// code that needs a heavy or optional library (diffusers, Lightning, ...) only when it actually
// runs. Declare it where a static lives, at namespace scope or as a function-local static: its
// constructor runs no Python, and the first get() imports under pybind11's GIL-safe
// once-initialisation, so two threads racing to the first use cannot deadlock (a function-local
// static whose initializer imports holds the C++ init guard while the import releases the GIL).
// A failed import raises at that use and is tried again at the next.
//
//   LazyObject FlowMatchEuler("diffusers", "FlowMatchEulerDiscreteScheduler");
//   ... if (py::isinstance(scheduler, FlowMatchEuler.get())) ...
class LazyObject {
 public:
  constexpr LazyObject(const char* module, const char* attr = nullptr) : module_(module), attr_(attr) {}
  LazyObject(const LazyObject&) = delete;
  LazyObject& operator=(const LazyObject&) = delete;

  // The object, imported on the first call. The GIL must be held.
  py::handle get() {
    return storage_.call_once_and_store_result([this] { return import(module_, attr_); }).get_stored();
  }
  // Calls the object: lazy(args..., py::arg("k") = v).
  template <class... Args>
  py::object operator()(Args&&... args) {
    return get()(std::forward<Args>(args)...);
  }

 private:
  const char* module_;
  const char* attr_;
  py::gil_safe_call_once_and_store<py::object> storage_;
};
// warnings.warn(message, category, stacklevel)
void warn(py::handle category, const std::string& message, int stacklevel = 1);
// logging.getLogger(name)
py::object logger(const char* name);
// A keyword argument for vcall_method: {PY_NAME("step"), value}.
struct Kw {
  Kw(py::handle name, py::handle value) : name(name), value(value) {}
  py::handle name;
  py::handle value;
};

// obj.<name>(args..., kw=...) with an interned name (PY_NAME), through vectorcall with positional
// and keyword values, building no tuple or dict on the way; the hot paths of the hooks call other
// objects' methods this way.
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
