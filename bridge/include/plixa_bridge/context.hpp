// `with context: body()` from C++: __exit__ runs on every way out and receives the exception that
// leaves the block (a C++ error is first turned into its Python exception). The exception then
// propagates unchanged (the contexts used this way never suppress one); an exception raised by
// __exit__ itself replaces it, as in Python.
//
//   py::object out = with_context(torch.attr("no_grad")(), [&] { return model(x); });
#pragma once

#include <type_traits>

#include "plixa_bridge/pch.hpp"

namespace plixa::bridge {
namespace py = pybind11;

template <class F>
auto with_context(py::handle context, F&& body) -> decltype(body()) {
  context.attr("__enter__")();
  auto leave = [&](py::handle type, py::handle value, py::handle trace) {
    context.attr("__exit__")(type, value, trace ? trace : py::handle(Py_None));
  };
  auto run = [&]() -> decltype(body()) {
    try {
      return body();
    } catch (py::error_already_set& e) {
      leave(e.type(), e.value(), e.trace());
      throw;
    } catch (py::builtin_exception& e) {
      e.set_error();
      py::error_already_set error;
      leave(error.type(), error.value(), error.trace());
      throw error;
    } catch (...) {
      leave(Py_None, Py_None, Py_None);
      throw;
    }
  };
  if constexpr (std::is_void_v<decltype(body())>) {
    run();
    leave(Py_None, Py_None, Py_None);
  } else {
    decltype(body()) result = run();
    leave(Py_None, Py_None, Py_None);
    return result;
  }
}

}  // namespace plixa::bridge
