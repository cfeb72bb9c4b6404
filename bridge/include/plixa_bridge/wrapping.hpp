// Installing and removing wrappers on other objects' callables.
//
// A wrapper installed on an object must be reached however the object is called: `pipe(...)` looks
// `__call__` up on the type, so an instance attribute alone is skipped. install() gives such an
// object a per-instance subclass (same name, qualname and module) whose `__call__` is a data
// descriptor reading the instance's own `__call__` when one is stored, else the class's. Then
// `pipe(...)` and `pipe.__call__(...)` both run the newest wrapper, wrappers stack in the order of
// installation, and restoring a captured callable undoes exactly one layer.
#pragma once

#include "plixa_bridge/pch.hpp"

namespace plixa::bridge {
namespace py = pybind11;

// A callable forwarding to `fn` that presents itself as `wrapped` (functools.wraps-style:
// __wrapped__, __name__, __qualname__, __doc__, __module__), so inspect.signature and friends see
// the wrapped callable's signature. Copies and deep copies return the wrapper itself, as for
// functions.
py::object wrap_callable(py::object fn, py::handle wrapped);

// Sets obj.<name> = value so that every call path through the object reaches it.
void install(py::handle obj, const char* name, py::object value);

// Puts back a callable captured from obj.<name>. When it is the class's own method bound to obj,
// the instance override is removed rather than a bound method stored on the instance.
void restore(py::handle obj, const char* name, py::object value);

// Registers the wrapper types of this extension module (called by prepare_module).
void register_wrapping(py::module_& module);

}  // namespace plixa::bridge
