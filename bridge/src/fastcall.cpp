/*
 * Calls Python callables and methods through vectorcall, turning a null result into a thrown
 * pybind11 error. Attribute names passed as C strings are interned once and cached, then used by
 * the fast getattr and setattr overloads. method_vectorcall resolves `obj.name` in three steps:
 * first the instance's own dict, then a native descriptor found on the type, which goes straight
 * to call_native, and last the generic method call. call_passing and call_method_passing put a
 * prefix in front of a forwarded Call on one vectorcall stack when the Call is forwardable.
 * Otherwise they rebuild a tuple and a dict for call_with.
 */
#include "plixa_bridge/fastcall.hpp"
#include "plixa_bridge/pyutil.hpp"

#include <unordered_map>

namespace plixa::bridge {

PyObject* interned(const char* name) {
  // The cache is keyed by the pointer's address, not the text, so names must live for the whole
  // process, as literals do. A buffer reused at the same address would get back the name cached
  // for its earlier contents.
  static auto* cache = new std::unordered_map<const void*, PyObject*>();
  auto it = cache->find(name);
  if (it != cache->end()) return it->second;
  PyObject* s = PyUnicode_InternFromString(name);
  if (!s) throw py::error_already_set();
  cache->emplace(name, s);  // kept for the process, like the literal it stands for
  return s;
}

py::object getattr_fast(py::handle obj, py::handle name) {
  PyObject* out = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (!out) throw py::error_already_set();
  // PyObject_GetAttr returns a new reference, so the result is stolen rather than borrowed.
  return py::reinterpret_steal<py::object>(out);
}

void setattr_fast(py::handle obj, py::handle name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object getattr_fast(py::handle obj, const char* name) { return getattr_fast(obj, py::handle(interned(name))); }

void setattr_fast(py::handle obj, const char* name, py::handle value) {
  setattr_fast(obj, py::handle(interned(name)), value);
}

namespace detail {

// stack[0] is the receiver and nargs counts it. The result is a new reference, or null with a
// Python error set.
PyObject* method_vectorcall(PyObject* obj, PyObject* name, PyObject* const* stack, size_t nargs, PyObject* kwnames) {
  // An attribute of the instance itself wins over the class's method, as in Python.
  PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
  if (dict) {
    PyObject* own = PyDict_GetItemWithError(dict, name);
    Py_DECREF(dict);
    if (own) {
      Py_INCREF(own);
      // An instance attribute is not bound, so the receiver is dropped. For obj.f(a, b) the stack
      // is [obj, a, b] with nargs 3, and `own` gets [a, b] with nargs 2.
      PyObject* out = PyObject_Vectorcall(own, stack + 1, nargs - 1, kwnames);
      Py_DECREF(own);
      return out;
    }
    // A null from PyDict_GetItemWithError means either a missing key or a failed lookup, and only
    // the second leaves an error set.
    if (PyErr_Occurred()) return nullptr;
  } else {
    PyErr_Clear();  // objects without a __dict__
  }
  // _PyType_Lookup searches the MRO without running descriptors. A native function gets the full
  // stack with the receiver as its first argument.
  PyObject* descr = _PyType_Lookup(Py_TYPE(obj), name);
  if (descr && is_native(descr)) return call_native(descr, stack, nargs, kwnames);
  return PyObject_VectorcallMethod(name, stack, nargs, kwnames);
}

}  // namespace detail

namespace {

// callable(*prefix, *forward) or, with no callable, obj.name(*prefix, *forward), on one stack.
py::object forward_call(PyObject* callable_or_null, py::handle obj, py::handle name,
                        std::initializer_list<py::handle> prefix, const Forward& forward) {
  // A method call reserves slot 0 for the receiver. With 2 prefix items, 3 forwarded positionals
  // and 1 keyword: head is 3, nargs is 6 and total is 7, which fits `small`.
  const size_t head = (callable_or_null ? 0 : 1) + prefix.size();
  const size_t nargs = head + forward.nargs;
  const size_t total = nargs + forward.nkw();
  PyObject* small[24];
  std::vector<PyObject*> big;
  PyObject** stack = small;
  // Only calls with more than 24 stack entries allocate the heap vector.
  if (total > 24) {
    big.resize(total);
    stack = big.data();
  }
  size_t i = 0;
  if (!callable_or_null) stack[i++] = obj.ptr();
  for (py::handle h : prefix) stack[i++] = h.ptr();
  // forward.args holds the positional values followed by the keyword values, the order vectorcall
  // expects next to kwnames.
  for (size_t k = 0; k < forward.nargs + forward.nkw(); ++k) stack[i++] = forward.args[k];
  PyObject* out = callable_or_null
                      ? PyObject_Vectorcall(callable_or_null, stack, nargs, forward.kwnames)
                      : detail::method_vectorcall(obj.ptr(), name.ptr(), stack, nargs, forward.kwnames);
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

py::tuple with_prefix(std::initializer_list<py::handle> prefix, const py::tuple& rest) {
  py::tuple out(prefix.size() + rest.size());
  size_t i = 0;
  for (py::handle h : prefix) out[i++] = h;
  for (py::handle h : rest) out[i++] = h;
  return out;
}

}  // namespace

py::object call_passing(py::handle fn, std::initializer_list<py::handle> prefix, const Call& c) {
  if (c.forwardable()) return forward_call(fn.ptr(), py::handle(), py::handle(), prefix, c.forward());
  // A Call that cannot be forwarded goes through a fresh tuple, with the prefix first, and its
  // keyword dict.
  return call_with(fn, with_prefix(prefix, c.var_args()), c.var_kwargs());
}

py::object call_method_passing(py::handle obj, py::handle name, std::initializer_list<py::handle> prefix,
                               const Call& c) {
  if (c.forwardable()) return forward_call(nullptr, obj, name, prefix, c.forward());
  // This path uses an ordinary attribute lookup, not method_vectorcall's instance-dict-first
  // order.
  return call_with(getattr_fast(obj, name), with_prefix(prefix, c.var_args()), c.var_kwargs());
}

}  // namespace plixa::bridge
