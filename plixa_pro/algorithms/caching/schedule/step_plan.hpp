// The schedule-list operations of StepPlan, shared with the hooks: on every backbone call a hook
// reads the plan's entry, length and copy, and runs these directly when the plan's class keeps
// StepPlan's own versions.
#pragma once

#include "plixa_bridge/bridge.hpp"

namespace plixa::caching {
namespace py = pybind11;

inline py::object schedule_list(py::handle plan) { return plan.attr(PY_NAME("schedule")); }

// A fresh list at every call, so a cache mode may keep or alter what it is given. (py::list of a
// list only takes a new reference to the same list, hence PySequence_List.)
inline py::object schedule_copy(py::handle plan) {
  PyObject* fresh = PySequence_List(schedule_list(plan).ptr());
  if (!fresh) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(fresh);
}

inline int64_t schedule_length(py::handle plan) { return static_cast<int64_t>(py::len(schedule_list(plan))); }

// Entry `idx`, range-checked; negative indices never count from the end.
inline py::object schedule_entry(py::handle plan, int64_t idx) {
  if (idx < 0) throw py::value_error("Index cannot be negative");
  py::object schedule = schedule_list(plan);
  int64_t n = static_cast<int64_t>(py::len(schedule));
  if (idx >= n)
    throw py::index_error("Index " + std::to_string(idx) + " out of bounds for schedule of length " +
                          std::to_string(n));
  PyObject* item = PySequence_GetItem(schedule.ptr(), static_cast<Py_ssize_t>(idx));
  if (!item) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(item);
}

// A step count handed to a schedule builder: exactly an int, and not negative.
inline int64_t checked_num_steps(py::handle value) {
  int64_t num_steps = plixa::bridge::exact_int(value, "num_steps");
  if (num_steps < 0) throw py::value_error("The parameter `num_steps` must be non-negative.");
  return num_steps;
}

}  // namespace plixa::caching
