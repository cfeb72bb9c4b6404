/*
 * Small Python helpers shared by the bridge: importing a module or one of its attributes, issuing
 * warnings, and getting loggers. Also calling a method by name through method_vectorcall with
 * positional and keyword arguments on a C stack, calling with a tuple and dict, and setting up the
 * extension module.
 */
#include "plixa_bridge/pyutil.hpp"
#include "plixa_bridge/wrapping.hpp"
#include "plixa_bridge/fastcall.hpp"
#include "plixa_bridge/classes.hpp"

namespace plixa::bridge {

py::object import(const char* module, const char* attr) {
  py::object m = py::module_::import(module);
  return attr ? m.attr(attr) : m;
}

void warn(py::handle category, const std::string& message, int stacklevel) {
  // PyErr_WarnEx returns -1 when a warning filter turns the warning into an exception, which is
  // rethrown here.
  if (PyErr_WarnEx(category.ptr(), message.c_str(), stacklevel) < 0) throw py::error_already_set();
}

py::object logger(const char* name) { return import("logging").attr(PY_NAME("getLogger"))(name); }

namespace {

// obj.name(*args, **kwargs), building the vectorcall stack on the C stack.
py::object stack_call(py::handle obj, py::handle name, std::initializer_list<py::handle> args,
                      std::initializer_list<Kw> kwargs) {
  // The 17 slots hold the receiver plus up to 16 positional and keyword values. For example, 10
  // positional and 7 keyword arguments need 18 slots and raise length_error.
  PyObject* stack[17];
  if (1 + args.size() + kwargs.size() > 17) throw std::length_error("too many arguments for vcall_method");
  size_t i = 0;
  stack[i++] = obj.ptr();
  for (py::handle a : args) stack[i++] = a.ptr();
  py::tuple names(kwargs.size());
  size_t k = 0;
  for (const Kw& kw : kwargs) {
    // PyTuple_SET_ITEM steals a reference, so the name is increfed to stay alive in both `kw` and
    // `names`.
    PyTuple_SET_ITEM(names.ptr(), k++, kw.name.inc_ref().ptr());
    stack[i++] = kw.value.ptr();
  }
  // Vectorcall takes null, not an empty tuple, when there are no keywords.
  PyObject* kwnames = kwargs.size() ? names.ptr() : nullptr;
  // nargs counts the receiver in slot 0 but not the keyword values.
  PyObject* out = detail::method_vectorcall(obj.ptr(), name.ptr(), stack, 1 + args.size(), kwnames);
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

}  // namespace

py::object vcall_method(py::handle obj, py::handle name, std::initializer_list<py::handle> args,
                        std::initializer_list<Kw> kwargs) {
  return stack_call(obj, name, args, kwargs);
}

py::object call_with(py::handle fn, const py::tuple& args, const py::dict& kwargs) {
  PyObject* out = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

void prepare_module(py::module_& module) {
  // torch is imported before anything is registered, so a missing torch fails module setup with an
  // ImportError.
  py::module_::import("torch");
  detail::register_functions();
  register_wrapping(module);
}

}  // namespace plixa::bridge
