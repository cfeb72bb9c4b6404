// IntervalSchedule: the periodic plan. Computes the first `start_step` steps, then every
// `cache_interval`-th step, and on runs of more than 6 steps the last step.
#include "plixa_bridge/bridge.hpp"
#include "plixa_pro/algorithms/caching/schedule/step_plan.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

void validate(py::handle start_step, py::handle cache_interval) {
  int64_t start = exact_int(start_step, "start_step");
  int64_t interval = exact_int(cache_interval, "cache_interval");
  if (start < 0) throw py::value_error("The parameter `start_step` must be non-negative.");
  if (interval < 1) throw py::value_error("The parameter `cache_interval` must be at least 1.");
}

}  // namespace

PLIXA_MODULE(interval_schedule, m) {
  m.doc() = "The periodic schedule: leading steps, then one step in every `cache_interval`.";
  py::object StepPlan = import("plixa_pro.algorithms.caching.schedule.step_plan", "StepPlan");
  ClassBuilder plan(m, "IntervalSchedule", {StepPlan}, py::object(),
                    "Periodic plan: leading steps, then one step in every `cache_interval`.");

  plan.def("__init__", "(self, start_step=2, cache_interval=2)",
           "A periodic plan computing the first `start_step` steps (an int >= 0), then one step in every "
           "`cache_interval` (an int >= 1). Raises TypeError or ValueError for other values.",
           [StepPlan](Call& c) {
    py::object self = c.self();
    StepPlan.attr(PY_NAME("__init__"))(self);
    self.attr(PY_NAME("_validate_params"))(c["start_step"], c["cache_interval"]);
    self.attr(PY_NAME("start_step")) = c["start_step"];
    self.attr(PY_NAME("cache_interval")) = c["cache_interval"];
  });

  plan.def("_validate_params", "(self, start_step, cache_interval)",
           "Raises TypeError unless both are ints, ValueError when `start_step` < 0 or `cache_interval` "
           "< 1.", [](Call& c) {
    validate(c["start_step"], c["cache_interval"]);
  });

  plan.def("set_params", "(self, **kwargs)",
           "Takes a new `start_step` and/or `cache_interval` (validated); other keywords are ignored.",
           [](Call& c) {
    py::object self = c.self();
    py::object start = c.get("start_step", self.attr(PY_NAME("start_step")));
    py::object interval = c.get("cache_interval", self.attr(PY_NAME("cache_interval")));
    self.attr(PY_NAME("_validate_params"))(start, interval);
    self.attr(PY_NAME("start_step")) = start;
    self.attr(PY_NAME("cache_interval")) = interval;
  });

  plan.def("rescale", "(self, num_steps, **kwargs)",
           "Builds the list for `num_steps` steps: 1 for steps below `start_step` and for every "
           "`cache_interval`-th step from it, and for the last step when there are more than 6. "
           "`start_step` and `cache_interval` keywords override the plan's values for this build only.",
           [](Call& c) {
    py::object self = c.self();
    int64_t num_steps = exact_int(c["num_steps"], "num_steps");
    py::object start_obj = c.get("start_step", self.attr(PY_NAME("start_step")));
    py::object interval_obj = c.get("cache_interval", self.attr(PY_NAME("cache_interval")));
    // Overrides pass the constructor's checks before the list is touched.
    self.attr(PY_NAME("_validate_params"))(start_obj, interval_obj);
    // The interval divides below: checked here too, whatever a subclass's validation allows.
    validate(start_obj, interval_obj);
    // Values beyond 64 bits saturate, which builds exactly their list: a step index never reaches
    // them, so every step counts as leading (start_step) or only `start` itself lies on the
    // pattern (cache_interval).
    int64_t start = exact_int(start_obj, "start_step");
    int64_t interval = exact_int(interval_obj, "cache_interval");

    std::vector<int> entries(plixa::caching::list_length(num_steps), 0);
    for (int64_t i = 0; i < num_steps; ++i)
      if (i < start || (i - start) % interval == 0) entries[i] = 1;
    if (num_steps > 6) entries.back() = 1;
    self.attr(PY_NAME("schedule")) = py::cast(entries);
  });

  plan.finish();
}
