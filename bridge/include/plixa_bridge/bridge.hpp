// The bridge library: everything an extension module of this package needs to expose C++
// behaviour as ordinary Python classes and functions.
//
// Writing a module
// ----------------
// One .cpp is one module, named by its path (plixa_pro/a/b.cpp -> plixa_pro.a.b):
//
//   #include "plixa_bridge/bridge.hpp"
//   namespace py = pybind11;
//   using namespace plixa::bridge;
//
//   PLIXA_MODULE(b, m) {
//     m.doc() = "One line on what the module holds.";
//     py::object Cache = import("plixa_pro.algorithms.caching.mode.cache", "Cache");  // imports at load
//
//     ClassBuilder store(m, "LastOutputStore", {Cache}, py::object(), "Class docstring.");
//     store.attr("kind", py::str("default"));                         // class attribute
//     store.def("put", "(self, noise_pred, *, step=None, **kwargs)",  // the signature Python shows
//               "Method docstring.", [](Call& c) {
//                 c.self().attr("cache") = c["noise_pred"];            // c["x"]: value or default
//                 if (c.passed("step")) ...;                           // passed at all / c.present: not None
//               });                                                    // void -> None
//     store.def_classmethod("create", "(cls, size=2)", "Doc.", [](Call& c) { return c.self()(c["size"]); });
//     store.property("size", "Doc.", [](py::handle self) { return int64_t{2}; });
//     store.abstract("get", "(self, **kwargs)", "Doc.");              // in a class made with abc_meta()
//     store.finish();                                                  // the class exists from here on
//
//     def_function(m, "create_store", "(*, name, **kwargs)", "Function docstring.", [](Call& c) { ... });
//   }
//
// - Return void (None), a py::object, or any value pybind11 converts (bool, int64_t, double,
//   std::string, at::Tensor, std::vector, std::optional, ...).
// - Arguments: c["name"], c.self(), c.var_args() / c.var_kwargs(); checks from checks.hpp
//   (exact_int, exact_str, real_number, tensor_arg) raise TypeErrors naming the parameter.
// - The class of the running method is c.owner(); super() is c.super() (e.g.
//   c.super().attr("__init__")(...)). ClassBuilder::cls() exists only after finish().
// - Subclassing a third-party class works as in Python: a method that overrides a Python function
//   of a base (LightningModule.training_step, its __init__, ...) becomes a Python function with the
//   declared signature, its own __code__ and the __class__ cell, so libraries that compare code,
//   read the constructor's frame (save_hyperparameters) or inspect the function see a Python
//   method. Its declared parameters always count as passed.
// - Everything public gets a docstring and each module one (m.doc() = ...).
//
// Reading attributes and calling Python in cold code (construction, configuration, checks): plain
// pybind11, one idiom.
//   obj.attr("x"); obj.attr("x") = v; py::getattr(obj, "x", py::none());
//   fn(a, b, py::arg("k") = v); obj.attr("method")(a, py::arg("k") = v); fn(*args, **kwargs)
//
// Imports: at module init (import(...)), which the module's own import pays for; or, for a heavy or
// optional library needed only when some code runs, a LazyObject (pyutil.hpp) declared as a static.
// Never run Python in the initializer of a C++ static: the init guard and the GIL deadlock when two
// threads race to it.
//
// The fast-call tier (fastcall.hpp, access.hpp, pyutil.hpp: PY_NAME, getattr_fast/setattr_fast, vcall_method,
// call_passing/call_method_passing, Resolver) is for the code that runs on every backbone call
// only; everywhere else the plain idiom above is the one to write and read.
#pragma once

#include "plixa_bridge/access.hpp"
#include "plixa_bridge/args.hpp"
#include "plixa_bridge/checks.hpp"
#include "plixa_bridge/classes.hpp"
#include "plixa_bridge/context.hpp"
#include "plixa_bridge/pyutil.hpp"
#include "plixa_bridge/sequences.hpp"
#include "plixa_bridge/wrapping.hpp"
#include "plixa_bridge/fastcall.hpp"
#include "plixa_bridge/helper_stack.hpp"

namespace plixa::bridge {
namespace py = pybind11;
}  // namespace plixa::bridge
