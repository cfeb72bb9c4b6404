/*
 * Thin wrappers over the sequence C API that throw pybind11 errors instead of returning null. Also
 * a mapping test that checks for dict first and then for collections.abc.Mapping, which is looked
 * up once.
 */
#include "plixa_bridge/sequences.hpp"

#include <pybind11/gil_safe_call_once.h>

namespace plixa::bridge {

py::list new_list(py::handle iterable) {
  PyObject* out = PySequence_List(iterable.ptr());
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(out);
}

py::object item_at(py::handle sequence, int64_t index) {
  // A negative index counts from the end, as in Python, when the sequence has a length; -1 is the
  // last item.
  PyObject* item = PySequence_GetItem(sequence.ptr(), static_cast<Py_ssize_t>(index));
  if (!item) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(item);
}

bool is_mapping(py::handle value) {
  // An empty handle is not a mapping and raises nothing.
  if (!value) return false;
  if (PyDict_Check(value.ptr())) return true;
  // The Mapping class is imported once per process, under the GIL, and reused by every later call.
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> mapping;
  py::object& abc = mapping
                        .call_once_and_store_result(
                            [] { return py::object(py::module_::import("collections.abc").attr("Mapping")); })
                        .get_stored();
  // isinstance can run a custom `__instancecheck__` that raises, and -1 reports that error.
  int found = PyObject_IsInstance(value.ptr(), abc.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

}  // namespace plixa::bridge
