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

namespace {

py::object vectorcall(py::handle fn, std::initializer_list<py::handle> args, std::initializer_list<Kw> kwargs) {
  PyObject* stack[16];
  const size_t total = args.size() + kwargs.size();
  if (total > 16) throw std::length_error("too many arguments for vcall");
  size_t i = 0;
  for (py::handle a : args) stack[i++] = a.ptr();
  py::tuple names(kwargs.size());
  size_t k = 0;
  for (const Kw& kw : kwargs) {
    PyObject* name = PyUnicode_InternFromString(kw.name);
    if (!name) throw py::error_already_set();
    PyTuple_SET_ITEM(names.ptr(), k++, name);
    stack[i++] = kw.value.ptr();
  }
  PyObject* out = PyObject_Vectorcall(fn.ptr(), stack, args.size(), kwargs.size() ? names.ptr() : nullptr);
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

}  // namespace

py::object vcall(py::handle fn, std::initializer_list<py::handle> args, std::initializer_list<Kw> kwargs) {
  return vectorcall(fn, args, kwargs);
}

py::object vcall_method(py::handle obj, const char* name, std::initializer_list<py::handle> args,
                        std::initializer_list<Kw> kwargs) {
  py::object fn = py::reinterpret_steal<py::object>(PyObject_GetAttrString(obj.ptr(), name));
  if (!fn) throw py::error_already_set();
  return vectorcall(fn, args, kwargs);
}

void prepare_module(py::module_& module) {
  py::module_::import("torch");
  register_wrapping(module);
}

}  // namespace plixa::bridge
