// FunctionSchedule: a plan whose list comes from a schedule function, called with the step count of
// each generation. Lets a hook run on a plain function (e.g. a functools.partial of
// create_interval_schedule) where it expects a StepPlan.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(function_schedule, m) {
  m.doc() = "A schedule built by a plain schedule function.";
  py::object StepPlan = import("plixa_pro.algorithms.caching.schedule.step_plan", "StepPlan");
  ClassBuilder plan(m, "FunctionSchedule", {StepPlan}, py::object(),
                    "Plan whose list is schedule_fn(num_steps), rebuilt for every step count.");

  plan.def("__init__", "(self, schedule_fn)",
           "A plan whose list is `schedule_fn(num_steps)`; raises TypeError unless `schedule_fn` is "
           "callable.", [StepPlan](Call& c) {
    py::object self = c.self();
    py::object fn = c["schedule_fn"];
    if (!py::isinstance<py::function>(fn)) raise_type("schedule_fn", "callable", fn);  // any callable
    StepPlan.attr("__init__")(self);
    self.attr("schedule_fn") = fn;
  });

  plan.def("rescale", "(self, num_steps, **kwargs)",
           "Sets the schedule to the entries of `schedule_fn(num_steps)`. Raises ValueError for a "
           "negative count or when the function returns another number of entries.", [](Call& c) {
    py::object self = c.self();
    int64_t num_steps = exact_int(c["num_steps"], "num_steps");
    if (num_steps < 0) throw py::value_error("The parameter `num_steps` must be non-negative.");
    py::object entries = self.attr("schedule_fn")(c["num_steps"]);
    py::list schedule = new_list(entries);
    if (static_cast<int64_t>(py::len(schedule)) != num_steps)
      throw py::value_error("The schedule function returned " + std::to_string(py::len(schedule)) +
                            " entries for " + std::to_string(num_steps) + " steps.");
    self.attr("schedule") = schedule;
  });

  // A bound schedule function (functools.partial) takes new values for the keywords it binds; the
  // next rebuild uses them. Other keywords belong to the helper's other parts and are left alone.
  plan.def("set_params", "(self, **kwargs)",
           "When the schedule function is a functools.partial, replaces the values of the keywords it "
           "binds; other keywords are ignored.", [](Call& c) {
    py::object keywords = py::getattr(c.self().attr("schedule_fn"), "keywords", py::none());
    if (!is_mapping(keywords)) return;
    for (auto item : c.var_kwargs())
      if (keywords.contains(item.first)) keywords[item.first] = item.second;
  });

  plan.finish();
}
