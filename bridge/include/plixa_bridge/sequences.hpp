// Lists, sequences and mappings as the schedule code and the hooks' per-call paths use them.
#pragma once

#include "plixa_bridge/pch.hpp"

namespace plixa::bridge {
namespace py = pybind11;

// The most entries a Python list can hold: a step count beyond it can never become a list.
constexpr int64_t kMaxListLength = static_cast<int64_t>(PY_SSIZE_T_MAX / sizeof(PyObject*));

// list(iterable): always a new list, also when `iterable` is a list already (py::list(value) would
// hand back that very list).
py::list new_list(py::handle iterable);

// sequence[index] without building an int object. The caller range-checks `index` first (the
// sequence's own error is raised otherwise).
py::object item_at(py::handle sequence, int64_t index);

// Whether `value` is a mapping: a dict or any collections.abc.Mapping (mappingproxy, user mappings).
bool is_mapping(py::handle value);

}  // namespace plixa::bridge
