// StepPlan: the per-step compute-or-reuse list of one generation (1 computes the backbone, 0 reuses
// the cache) and the operations through which the hooks drive it step by step.
#include "plixa_bridge/bridge.hpp"
#include "plixa_pro/algorithms/caching/schedule/step_plan.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {
// StepPlan itself, once built (the module keeps it alive): where __setattr__ continues the MRO.
py::handle step_plan_class;
}  // namespace

PLIXA_MODULE(step_plan, m) {
  m.doc() = "The base of the cache schedules: one entry per denoising step, 1 compute, 0 reuse.";
  ClassBuilder plan(m, "StepPlan", {}, abc_meta(),
                    "Base of the cache schedules: holds the schedule list, one entry per step.");

  // `schedule` stays an ordinary instance attribute, read at full speed on every backbone call, but
  // only ever holds a list: writers change entries in place (the drift schedule, the resampler), so
  // a tuple or other sequence stored here would make them write into a copy. Checked on assignment
  // (rare: once per rebuild), then handed on along the MRO as super().__setattr__ does.
  py::object super = import("builtins", "super");
  plan.def("__setattr__", "(self, name, value)",
           "Sets an attribute; raises TypeError when `schedule` is given anything but a list.",
           [super](Call& c) {
    py::object name = c["name"], value = c["value"];
    if (py::isinstance<py::str>(name) && py::cast<std::string>(name) == "schedule" &&
        !py::isinstance<py::list>(value))
      throw py::type_error("Attribute `schedule` must be of type list, got " + type_name(value) + ".");
    super(step_plan_class, c.self()).attr(PY_NAME("__setattr__"))(name, value);
  });

  plan.def("__init__", "(self)", "A plan with an empty schedule.", [](Call& c) {
    c.self().attr(PY_NAME("schedule")) = py::list();
  });

  plan.property("copy", "A new list with the schedule's entries, made at every read.",
                [](py::handle self) { return plixa::caching::schedule_copy(self); });
  plan.property("num_steps", "The number of entries in the schedule.", [](py::handle self) {
    return py::object(py::int_(plixa::caching::schedule_length(self)));
  });

  plan.def("adapt_before_step", "(self, step, latent=None, **kwargs)",
           "Called before step `step` (an int) runs; the base only checks the type. Adaptive plans "
           "change the schedule here.", [](Call& c) {
    exact_int(c["step"], "step");
  });
  plan.def("adapt_after_step", "(self, step, noise_pred, latent=None, **kwargs)",
           "Called after step `step` (an int) produced `noise_pred`; the base only checks the type.",
           [](Call& c) {
    exact_int(c["step"], "step");
  });

  plan.def("get_iter", "(self, idx)",
           "Entry `idx` of the schedule. Raises ValueError for a negative index, IndexError past the "
           "end.", [](Call& c) {
    return plixa::caching::schedule_entry(c.self(), exact_int(c["idx"], "idx"), c["idx"]);
  });

  // Looks rescale up on the object at every call: a component may replace it on one plan (the
  // resampler post-processes every rebuild that way).
  plan.def("reset", "(self, num_steps)",
           "Rebuilds the schedule for `num_steps` steps (an int) through `self.rescale(num_steps)`.",
           [](Call& c) {
    exact_int(c["num_steps"], "num_steps");
    c.self().attr(PY_NAME("rescale"))(c["num_steps"]);
  });

  plan.abstract("rescale", "(self, num_steps, **kwargs)",
                "Builds the schedule list for `num_steps` steps; keywords may override the plan's "
                "parameters for this build.");

  plan.def("set_params", "(self, **kwargs)",
           "Tunes the plan with the parameters a user gave the hook; the base takes none of them.",
           [](Call&) {});

  plan.def("__len__", "(self)", "The number of entries in the schedule.",
           [](Call& c) { return py::object(py::int_(py::len(c.self().attr(PY_NAME("schedule"))))); });

  plan.def("__getitem__", "(self, idx)", "Entry `idx` of the schedule, as `get_iter`.",
           [](Call& c) { return vcall_method(c.self(), PY_NAME("get_iter"), {c["idx"]}); });

  auto text = [](Call& c) {
    py::list schedule = c.self().attr(PY_NAME("schedule"));
    std::string out = "StepPlan(steps=" + std::to_string(py::len(schedule)) + ", schedule=[";
    bool first = true;
    for (py::handle entry : schedule) {
      if (!first) out += ", ";
      out += py::str(entry).cast<std::string>();
      first = false;
    }
    return py::object(py::str(out + "])"));
  };
  plan.def("__str__", "(self)", "'StepPlan(steps=N, schedule=[...])'.", text);
  plan.def("__repr__", "(self)", "'StepPlan(steps=N, schedule=[...])'.", text);

  step_plan_class = plan.finish();
}
