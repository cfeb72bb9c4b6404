// MidpointCache: the "midpoint" cache mode. Keeps the last two (step, output) pairs and answers a
// step by the line through them: interpolated between the two steps, undamped below the older one,
// damped by 0.5 (first half of the schedule) or 0.75 (second half) beyond the newer one.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(midpoint, m) {
  m.doc() = "The 'midpoint' cache mode: skipped steps from the line through the last two outputs.";
  py::object Cache = import("plixa_pro.algorithms.caching.mode.cache", "Cache");
  ClassBuilder store(m, "MidpointCache", {Cache}, py::object(),
                     "Cache mode interpolating and extrapolating between the last two stored steps.");

  store.def("__init__", "(self)", "An empty cache.", [](Call& c) {
    py::object self = c.self();
    self.attr(PY_NAME("step_prev")) = py::none();
    self.attr(PY_NAME("cache_prev")) = py::none();
    self.attr(PY_NAME("step")) = py::none();
    self.attr(PY_NAME("cache")) = py::none();
  });

  store.def("put", "(self, noise_pred, **kwargs)",
            "Stores `noise_pred` (not copied) for the keyword `step`, keeping the previous pair as the "
            "older one. Raises ValueError without `step`.", [](Call& c) {
    // Checked before the shift: a refused put must not leave two pairs at one step behind.
    if (!c.passed("step")) throw py::value_error("Step is required to store a noise prediction");
    py::object self = c.self();
    self.attr(PY_NAME("step_prev")) = self.attr(PY_NAME("step"));
    self.attr(PY_NAME("cache_prev")) = self.attr(PY_NAME("cache"));
    self.attr(PY_NAME("step")) = *c.opt("step");
    self.attr(PY_NAME("cache")) = c["noise_pred"];
  });

  store.def("get", "(self, **kwargs)",
            "The output at the keyword `step`: the newest output while only one is stored; else the line "
            "through both pairs, undamped up to the newer step and beyond it damped by 0.5 (first half "
            "of the keyword `schedule`) or 0.75. Raises ValueError when empty or without `step` or "
            "`schedule`.", [](Call& c) {
    py::object self = c.self();
    py::object cache = self.attr(PY_NAME("cache"));
    py::object step = self.attr(PY_NAME("step"));
    if (cache.is_none() || step.is_none())
      throw py::value_error("Cache for current noise prediction is empty");
    if (!c.passed("step")) throw py::value_error("Step is required to retrieve a noise prediction");
    if (!c.passed("schedule")) throw py::value_error("Schedule is required to retrieve a noise prediction");
    double half = static_cast<double>(py::len(*c.opt("schedule"))) / 2.0;

    py::object cache_prev = self.attr(PY_NAME("cache_prev"));
    py::object step_prev = self.attr(PY_NAME("step_prev"));
    // With one pair the target is not used, so any value answers with the stored tensor.
    if (cache_prev.is_none() || step_prev.is_none()) return cache;

    py::object target_step = *c.opt("step");
    Number target = Number::from(target_step, "step");
    Number::from(step, "step");
    Number::from(step_prev, "step_prev");
    // Distances and the comparison in Python's own arithmetic, exact for ints of any size; only
    // the results become plain numbers for the tensor arithmetic.
    auto distance = [](py::handle to, py::handle from) { return Number::from(to - from, "step").scalar(); };
    at::Tensor now = tensor_arg(cache, "cache");
    at::Tensor before = tensor_arg(cache_prev, "cache_prev");
    at::Tensor gradient = at::div(now - before, distance(step, step_prev));
    if (target_step <= step) return py::cast(before + gradient * distance(target_step, step_prev));
    double damping = target.as_double() <= half ? 0.5 : 0.75;
    return py::cast(now + (gradient * distance(target_step, step)) * damping);
  });

  store.def("reset", "(self)", "Forgets both stored pairs.", [](Call& c) {
    py::object self = c.self();
    self.attr(PY_NAME("step_prev")) = py::none();
    self.attr(PY_NAME("cache_prev")) = py::none();
    self.attr(PY_NAME("step")) = py::none();
    self.attr(PY_NAME("cache")) = py::none();
  });

  store.finish();
}
