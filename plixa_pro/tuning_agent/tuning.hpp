// Shared by the tuning agent's modules: running a block inside a Python context manager, and the
// exact-type argument checks of the search entry points.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "plixa_bridge/bridge.hpp"

namespace plixa::tuning {
namespace py = pybind11;

// The traceback of a caught Python error; None for one raised without any.
inline py::object traceback_of(const py::error_already_set& e) {
  return e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
}

// `with context: return body()`: __exit__ runs on every way out and receives the exception that
// leaves the block (a C++ error is first turned into its Python exception); the exception then
// propagates unchanged, since these contexts never suppress one.
template <class F>
py::object with_context(py::handle context, F&& body) {
  context.attr("__enter__")();
  py::object result;
  try {
    result = body();
  } catch (py::error_already_set& e) {
    context.attr("__exit__")(e.type(), e.value(), traceback_of(e));
    throw;
  } catch (py::builtin_exception& e) {
    e.set_error();
    py::error_already_set error;
    context.attr("__exit__")(error.type(), error.value(), traceback_of(error));
    throw error;
  } catch (...) {
    context.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  context.attr("__exit__")(py::none(), py::none(), py::none());
  return result;
}

// The `metric_name` of each of the task's metrics, in order.
inline py::list metric_names(py::handle task) {
  py::list names;
  for (py::handle metric : task.attr("metrics")) names.append(metric.attr("metric_name"));
  return names;
}

// Whether any of `targets` is one of `names`: a search without one has nothing to optimise.
inline bool names_any(const py::list& names, py::handle targets) {
  for (py::handle target : targets)
    if (py::bool_(names.attr("__contains__")(target))) return true;
  return false;
}

// Raises the Python exception object `error` (an instance).
[[noreturn]] inline void raise_instance(py::handle error) {
  py::set_error(py::type::of(error), error);
  throw py::error_already_set();
}

// Writes the folder `name` of `parent` as a whole: `fill` writes into a new hidden folder beside it,
// which then takes the place of `name` (an older `name` is moved aside first and removed after), so
// that a reader, or a search that is stopped, finds the old content or the new one, never a part.
// A failure leaves the old folder in place and no temporary folder behind.
inline void publish_folder(py::handle parent, const std::string& name, const std::function<void(py::object)>& fill) {
  py::object os = plixa::bridge::import("os");
  py::object rmtree = plixa::bridge::import("shutil", "rmtree");
  py::object tmp = plixa::bridge::import("tempfile", "mkdtemp")(py::arg("prefix") = "." + name + ".",
                                                                 py::arg("dir") = parent);
  try {
    fill(os.attr("path").attr("join")(tmp, ""));
    py::object target = os.attr("path").attr("join")(parent, name);
    if (py::bool_(os.attr("path").attr("exists")(target))) {
      py::str old(py::str(tmp).cast<std::string>() + ".old");
      os.attr("rename")(target, old);
      os.attr("rename")(tmp, target);
      rmtree(old, py::arg("ignore_errors") = true);
    } else {
      os.attr("rename")(tmp, target);
    }
  } catch (...) {
    rmtree(tmp, py::arg("ignore_errors") = true);
    throw;
  }
}

}  // namespace plixa::tuning
