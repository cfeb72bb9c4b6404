// TaylorStore: the "taylor" cache mode. Each computed output refreshes finite-difference estimates
// of its derivatives in the step index (up to max_order); a reuse step evaluates the Taylor
// polynomial around the last computed step.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

constexpr const char* kNoStep = "Taylor store mode is not available for the given model.";

// The derivative estimates as held in the `cache` dict: orders 0..k without gaps.
std::vector<at::Tensor> ordered_entries(py::handle cache) {
  std::vector<at::Tensor> out;
  py::dict d = py::reinterpret_borrow<py::dict>(cache);
  for (int64_t order = 0;; ++order) {
    py::int_ key(order);
    if (!d.contains(key)) break;
    out.push_back(tensor_arg(d[key], "cache"));
  }
  return out;
}

// The step of a put or get, type-checked (an int or a float).
py::object required_step(const Call& c) {
  if (!c.present("step")) throw py::value_error(kNoStep);
  py::object step = *c.opt("step");
  Number::from(step, "step");
  return step;
}

// step - last_activated_step in Python's own arithmetic (exact for ints of any size), as a plain
// number for the tensor arithmetic.
Number distance(py::handle step, py::handle last) {
  Number::from(last, "last_activated_step");
  return Number::from(step - last, "step");
}

}  // namespace

PLIXA_MODULE(taylor_store, m) {
  m.doc() = "The 'taylor' cache mode: skipped steps from a truncated Taylor series in the step index.";
  py::object Cache = import("plixa_pro.algorithms.caching.mode.cache", "Cache");
  ClassBuilder store(m, "TaylorStore", {Cache}, py::object(),
                     "Cache mode that extrapolates skipped steps by a truncated Taylor series in "
                     "the step index.");

  store.def("__init__", "(self, max_order=1)",
            "An empty store estimating derivatives up to `max_order` (an int from 1 to 4). Raises "
            "TypeError or ValueError for other values.", [](Call& c) {
    py::object self = c.self();
    self.attr(PY_NAME("_validate_max_order"))(c["max_order"]);
    self.attr(PY_NAME("max_order")) = c["max_order"];
    self.attr(PY_NAME("cache")) = py::dict();
    self.attr(PY_NAME("last_activated_step")) = py::int_(0);
  });

  store.def("_validate_max_order", "(self, max_order)",
            "Raises ValueError unless `max_order` is an int from 1 to 4 (TypeError for a non-int).",
            [](Call& c) {
    int64_t order = exact_int(c["max_order"], "max_order");
    if (order < 1 || order > 4) throw py::value_error("`max_order` must be an integer between 1 and 4.");
  });

  store.def("put", "(self, noise_pred, **kwargs)",
            "Stores a detached copy of `noise_pred` for the keyword `step` (an int or float) and "
            "refreshes the finite-difference derivative estimates; a second put at the same step "
            "replaces only the output. Raises ValueError when `step` is missing or None.", [](Call& c) {
    py::object self = c.self();
    py::object step = required_step(c);
    Number step_diff = distance(step, self.attr(PY_NAME("last_activated_step")));
    int64_t max_order = exact_int(self.attr(PY_NAME("max_order")), "max_order");
    std::vector<at::Tensor> old = ordered_entries(self.attr(PY_NAME("cache")));

    std::vector<at::Tensor> updated;
    updated.push_back(tensor_arg(c["noise_pred"], "noise_pred").detach().clone());
    if (step_diff.is_zero() && !old.empty()) {
      // A second output at the step of the last one: there is no distance to difference over,
      // so the new output replaces order 0 and the derivative estimates stay as they were.
      for (size_t i = 1; i < old.size() && static_cast<int64_t>(i) <= max_order; ++i)
        updated.push_back(old[i]);
    } else {
      for (int64_t i = 0; i < max_order; ++i) {
        if (static_cast<size_t>(i) >= old.size()) break;
        updated.push_back(at::div(updated[i] - old[i], step_diff.scalar()));
      }
    }
    // Replace the whole map only at the end, so a failure above leaves the store untouched.
    py::dict fresh;
    for (size_t i = 0; i < updated.size(); ++i) fresh[py::int_(i)] = py::cast(updated[i]);
    self.attr(PY_NAME("cache")) = fresh;
    self.attr(PY_NAME("last_activated_step")) = step;
  });

  store.def("get", "(self, **kwargs)",
            "The Taylor polynomial around the last stored step, evaluated at the keyword `step`. Raises "
            "ValueError when the store is empty or `step` is missing or None.", [](Call& c) {
    py::object self = c.self();
    py::object target = required_step(c);
    std::vector<at::Tensor> entries = ordered_entries(self.attr(PY_NAME("cache")));
    if (entries.empty()) throw py::value_error("Taylor store is empty.");
    // x**i stays an exact integer while it fits in 64 bits and continues in floating point beyond
    Number x = distance(target, self.attr(PY_NAME("last_activated_step")));
    at::Tensor output = at::zeros_like(entries[0]);
    double factorial = 1.0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) factorial *= static_cast<double>(i);
      output.add_(entries[i].mul(1.0 / factorial).mul(x.pow(static_cast<int>(i)).scalar()));
    }
    return py::cast(output);
  });

  store.def("reset", "(self)", "Forgets the stored estimates; the last step goes back to 0.", [](Call& c) {
    c.self().attr(PY_NAME("cache")) = py::dict();
    c.self().attr(PY_NAME("last_activated_step")) = py::int_(0);
  });

  store.def("set_params", "(self, **kwargs)",
            "Takes a new `max_order` (validated); other keywords are ignored.", [](Call& c) {
    py::object self = c.self();
    py::object order = c.get("max_order", self.attr(PY_NAME("max_order")));
    self.attr(PY_NAME("_validate_max_order"))(order);
    self.attr(PY_NAME("max_order")) = order;
  });

  store.finish();
}
