// The schedule-list operations of StepPlan, shared with the hooks: on every backbone call a hook
// reads the plan's entry, length and copy, and runs these directly when the plan's class keeps
// StepPlan's own versions.
#pragma once

#include "plixa_bridge/bridge.hpp"

namespace plixa::caching {
namespace py = pybind11;

inline py::object schedule_list(py::handle plan) { return plan.attr(PY_NAME("schedule")); }

// A fresh list at every call, so a cache mode may keep or alter what it is given.
inline py::object schedule_copy(py::handle plan) { return plixa::bridge::new_list(schedule_list(plan)); }

inline int64_t schedule_length(py::handle plan) { return static_cast<int64_t>(py::len(schedule_list(plan))); }

// Entry `idx`, range-checked; negative indices never count from the end. `given` is the index as
// the caller passed it, for the message (an int beyond 64 bits arrives saturated in `idx`).
inline py::object schedule_entry(py::handle plan, int64_t idx, py::handle given = py::handle()) {
  if (idx < 0) throw py::value_error("Index cannot be negative");
  py::object schedule = schedule_list(plan);
  int64_t n = static_cast<int64_t>(py::len(schedule));
  if (idx >= n) {
    std::string shown = given ? py::str(given).cast<std::string>() : std::to_string(idx);
    throw py::index_error("Index " + shown + " out of bounds for schedule of length " + std::to_string(n));
  }
  return plixa::bridge::item_at(schedule, idx);
}

// The length of a list built for `num_steps` steps: a negative count gives an empty list (as
// [1] * n does in Python); a count no list can hold is refused before anything is allocated.
inline size_t list_length(int64_t num_steps) {
  if (num_steps > plixa::bridge::kMaxListLength)
    throw py::value_error("The parameter `num_steps` must be at most " +
                          std::to_string(plixa::bridge::kMaxListLength) + ".");
  return static_cast<size_t>(std::max<int64_t>(num_steps, 0));
}

// A step count handed to a schedule builder: exactly an int, not negative, and a length a list
// can have.
inline int64_t checked_num_steps(py::handle value) {
  int64_t num_steps = plixa::bridge::exact_int(value, "num_steps");
  if (num_steps < 0) throw py::value_error("The parameter `num_steps` must be non-negative.");
  list_length(num_steps);
  return num_steps;
}

}  // namespace plixa::caching
