// Calls on the hot paths (a hook runs on every backbone call): interned attribute names, and
// method calls that hand their arguments on in vectorcall form. A call to a method that this
// bridge defined in C++ goes straight to its implementation, without a bound-method object.
#pragma once

#include "plixa_bridge/args.hpp"

namespace plixa::bridge {
namespace py = pybind11;

// The interned str for a name; `name` must be a string literal (it is cached by address).
PyObject* interned(const char* name);

// The interned name as a handle for pybind11's attribute access: obj.attr(PY_NAME("step")) looks
// the attribute up without building a str at every access.
#define PY_NAME(text)                                                  \
  (::pybind11::handle([]() -> PyObject* {                              \
    static PyObject* interned_name = ::plixa::bridge::interned(text);  \
    return interned_name;                                              \
  }()))

// obj.<name> and obj.<name> = value with interned names.
py::object getattr_fast(py::handle obj, const char* name);
void setattr_fast(py::handle obj, const char* name, py::handle value);
// The same with an interned name (PY_NAME), for hot paths.
py::object getattr_fast(py::handle obj, py::handle name);
void setattr_fast(py::handle obj, py::handle name, py::handle value);

// fn(*prefix, *args, **kwargs) and obj.<name>(*prefix, *args, **kwargs) with the *args and **kwargs
// of the call `c`: handed on in vectorcall form when the call allows it, else as tuple and dict.
py::object call_passing(py::handle fn, std::initializer_list<py::handle> prefix, const Call& c);
py::object call_method_passing(py::handle obj, py::handle name, std::initializer_list<py::handle> prefix,
                               const Call& c);

namespace detail {
// Runs obj.<name> on a vectorcall stack whose first entry is obj. Returns a new reference, or null
// with a Python error set.
PyObject* method_vectorcall(PyObject* obj, PyObject* name, PyObject* const* stack, size_t nargs, PyObject* kwnames);
// Whether `callable` is a function of this bridge, and its entry point.
bool is_native(PyObject* callable);
PyObject* call_native(PyObject* callable, PyObject* const* stack, size_t nargs, PyObject* kwnames);
}  // namespace detail

}  // namespace plixa::bridge
