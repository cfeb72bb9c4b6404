/*
 * Thin wrappers over the CPython C API that turn its error returns (a null pointer or a negative
 * int) into C++ exceptions carrying the pending Python error, and that hand back owned py::object
 * references. Lookups that may miss (find_item, find_attr, find_own) report a miss as
 * std::nullopt, while real errors still throw. Resolver holds an object's instance dict from
 * construction, so repeated resolves_to checks can tell whether a name reaches a given class
 * attribute without an instance entry in the way.
 */
#include "plixa_bridge/access.hpp"

namespace plixa::bridge {

namespace {

// Takes over the new reference a C API call returned; a null return means a Python error is
// already set, which error_already_set picks up and rethrows.
py::object steal_or_throw(PyObject* value) {
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

bool compare(py::handle a, py::handle b, int op) {
  // PyObject_RichCompareBool gives -1 on error and 0 or 1 otherwise, so only -1 throws.
  int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

}  // namespace

py::object item(py::handle container, py::handle key) { return steal_or_throw(PyObject_GetItem(container.ptr(), key.ptr())); }

void set_item(py::handle container, py::handle key, py::handle value) {
  if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

void set_item_at(py::handle sequence, int64_t index, py::handle value) {
  if (PySequence_SetItem(sequence.ptr(), static_cast<Py_ssize_t>(index), value.ptr()) < 0) throw py::error_already_set();
}

std::optional<py::object> find_item(py::handle mapping, py::handle key) {
  // Dicts take the fast path: PyDict_GetItemWithError returns a borrowed reference, and null both
  // for a missing key and for an error, so PyErr_Occurred tells the two apart.
  if (PyDict_Check(mapping.ptr())) {
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    return std::nullopt;
  }
  // Other mappings test membership with `in` first, then fetch with a separate getitem, so a
  // missing key never raises KeyError here.
  int contained = PySequence_Contains(mapping.ptr(), key.ptr());
  if (contained < 0) throw py::error_already_set();
  if (!contained) return std::nullopt;
  return item(mapping, key);
}

std::optional<py::object> find_attr(py::handle obj, py::handle name) {
  PyObject* value = nullptr;
  // Returns 1 with a new reference, 0 with AttributeError suppressed, and -1 for any other error.
  int found = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &value);
  if (found < 0) throw py::error_already_set();
  if (!found) return std::nullopt;
  return py::reinterpret_steal<py::object>(value);
}

std::optional<py::object> find_own(py::handle obj, py::handle name) {
  // Reads only the instance's own __dict__ and never the class or its descriptors; the dict comes
  // back as a new reference.
  PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (!dict) {
    PyErr_Clear();  // objects without a __dict__ have no own values
    return std::nullopt;
  }
  PyObject* value = PyDict_GetItemWithError(dict, name.ptr());
  // The dict lookup gives a borrowed value; take a reference before releasing the dict, which may
  // be its only holder.
  Py_XINCREF(value);
  Py_DECREF(dict);
  if (value) return py::reinterpret_steal<py::object>(value);
  if (PyErr_Occurred()) throw py::error_already_set();
  return std::nullopt;
}

bool truth(py::handle value) {
  int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

bool less(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
bool greater_equal(py::handle a, py::handle b) { return compare(a, b, Py_GE); }

py::object as_int(py::handle value) {
  // Exact ints come back as they are; bool, int subclasses and other numbers go through int(),
  // which may raise.
  if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  return steal_or_throw(PyNumber_Long(value.ptr()));
}

bool is_tuple(py::handle value) { return PyTuple_Check(value.ptr()); }

py::object first_of(py::handle tuple) {
  if (!PyTuple_Check(tuple.ptr())) throw py::type_error("expected a tuple");
  if (PyTuple_GET_SIZE(tuple.ptr()) == 0) throw py::index_error("tuple index out of range");
  return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(tuple.ptr(), 0));
}

// Keyword values follow the positional ones in the vectorcall array, in kwnames order: with 2
// positional arguments and kwnames ('a', 'b'), 'b' is args[3]. A null handle means the keyword was
// not passed.
py::handle forwarded_keyword(const Forward& call, const char* name) {
  for (size_t j = 0; j < call.nkw(); ++j) {
    if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(call.kwnames, j), name) == 0)
      return py::handle(call.args[call.nargs + j]);
  }
  return py::handle();
}

// Objects without a __dict__ leave dict_ empty, and resolves_to then checks the type alone.
Resolver::Resolver(py::handle obj) : obj_(obj) {
  PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (dict) {
    dict_ = py::reinterpret_steal<py::object>(dict);
  } else {
    PyErr_Clear();
  }
}

bool Resolver::resolves_to(py::handle name, py::handle expected) const {
  // Requires the type's MRO lookup to yield exactly `expected` by identity; any instance entry
  // under the same name then counts as shadowing it.
  if (_PyType_Lookup(Py_TYPE(obj_.ptr()), name.ptr()) != expected.ptr()) return false;
  if (!dict_) return true;
  int own = PyDict_Contains(dict_.ptr(), name.ptr());
  if (own < 0) throw py::error_already_set();
  return own == 0;
}

}  // namespace plixa::bridge
