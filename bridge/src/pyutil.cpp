#include "plixa_bridge/pyutil.hpp"
#include "plixa_bridge/wrapping.hpp"

namespace plixa::bridge {

py::object import(const char* module, const char* attr) {
  py::object m = py::module_::import(module);
  return attr ? m.attr(attr) : m;
}

void warn(py::handle category, const std::string& message, int stacklevel) {
  if (PyErr_WarnEx(category.ptr(), message.c_str(), stacklevel) < 0) throw py::error_already_set();
}

py::object logger(const char* name) { return import("logging").attr("getLogger")(name); }

void prepare_module(py::module_& module) {
  py::module_::import("torch");
  register_wrapping(module);
}

}  // namespace plixa::bridge
