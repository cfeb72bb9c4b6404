// ManualHook: the caching hook for pipelines the package does not know. The user names, in one
// configure() call, the backbone and its call method, the pipeline and the method that starts a
// generation, the keyword that carries the step count and the backbone calls per step.
#include "plixa_bridge/bridge.hpp"
#include "plixa_pro/algorithms/caching/helper/tuple_output.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

// Builds ManualHook on top of CacheHelper. The base's own __init__ is not run when the hook is
// constructed but only inside configure(), once the backbone and its call method are known, so
// until then the hook only holds its schedule and cache.
PLIXA_MODULE(manual_hook, m) {
  m.doc() = "ManualHook: the cache helper that the user wires to a pipeline the package does not know.";
  py::object CacheHelper = import("plixa_pro.algorithms.caching.helper.cache_helper", "CacheHelper");
  import("plixa_pro.algorithms.caching.mode.cache");
  import("plixa_pro.algorithms.caching.schedule.step_plan");
  ClassBuilder hook(m, "ManualHook", {CacheHelper}, py::object(),
                    "Cache helper for hand-wired pipelines; call configure() to wire it.");

  // Sets only the state that enable, disable and _get_num_steps read before configure():
  // `configured` false turns enable into a no-op, and `enabled` false keeps disable from reading
  // `pipe_call_method`, which does not exist yet.
  hook.def("__init__", "(self, schedule, cache)",
           "An unconfigured, disabled hook; configure() wires it to a backbone and a pipeline.", [](Call& c) {
    py::object self = c.self();
    self.attr(PY_NAME("schedule")) = c["schedule"];
    self.attr(PY_NAME("cache")) = c["cache"];
    self.attr(PY_NAME("configured")) = py::bool_(false);
    self.attr(PY_NAME("enabled")) = py::bool_(false);
    // Gives _get_num_steps an int to return before any pipeline call has set the real count.
    self.attr(PY_NAME("pipe_num_steps")) = py::int_(1);
    return py::none();
  });

  hook.def("configure",
           "(self, backbone, backbone_call_method, pipe, pipe_call_method, step_argument, "
           "num_backbone_calls_per_step=1)",
           "Wires the hook to `backbone`.`backbone_call_method` and to `pipe`.`pipe_call_method`, whose "
           "keyword `step_argument` carries the step count, and enables it. Raises TypeError for non-str "
           "names or a non-int call count, ValueError for a call count below 1.",
           [CacheHelper](Call& c) {
             py::object self = c.self();
             // The three checks only raise on a wrong type; their results are discarded and the
             // original objects are stored below.
             exact_str(c["backbone_call_method"], "backbone_call_method");
             exact_str(c["pipe_call_method"], "pipe_call_method");
             exact_str(c["step_argument"], "step_argument");
             int64_t calls = exact_int(c["num_backbone_calls_per_step"], "num_backbone_calls_per_step");
             if (calls < 1)
               throw py::value_error("`num_backbone_calls_per_step` must be at least 1, got " + std::to_string(calls) +
                                     ".");
             // Re-wiring an active hook: put the originals back first, so the methods captured
             // below are never this hook's own wrappers.
             self.attr(PY_NAME("disable"))();
             // On a second configure the disable above still sees the old pipe and method name, so
             // the old wrapper comes off the old pipeline before these attributes are overwritten.
             self.attr(PY_NAME("pipe")) = c["pipe"];
             self.attr(PY_NAME("pipe_call_method")) = c["pipe_call_method"];
             // Kept as a bound method, so _wrapped_pipe_call can reach the original after the
             // attribute on `pipe` has been replaced by the wrapper.
             self.attr(PY_NAME("pipe_call")) = py::getattr(c["pipe"], c["pipe_call_method"]);
             self.attr(PY_NAME("step_argument")) = c["step_argument"];
             self.attr(PY_NAME("num_backbone_calls")) = c["num_backbone_calls_per_step"];
             // Runs the base's initialiser with the schedule and cache kept since __init__ and the
             // user's backbone and method name; each configure() runs it again.
             CacheHelper.attr(PY_NAME("__init__"))(self, self.attr(PY_NAME("schedule")), self.attr(PY_NAME("cache")), c["backbone"],
                                          c["backbone_call_method"]);
             // Must be set before enable(), which returns at once while `configured` is false.
             self.attr(PY_NAME("configured")) = py::bool_(true);
             self.attr(PY_NAME("enable"))();
             return py::none();
           });

  hook.def("enable", "(self)",
           "Wraps the pipeline call and the backbone call; does nothing before configure() or when already "
           "enabled.", [CacheHelper](Call& c) {
    py::object self = c.self();
    if (!py::cast<bool>(self.attr(PY_NAME("configured")))) return py::none();
    if (!py::cast<bool>(self.attr(PY_NAME("enabled")))) {
      // The name is copied into an owned std::string, so the pointer from c_str() stays valid for
      // the whole enable_wrapper call.
      std::string method = py::cast<std::string>(self.attr(PY_NAME("pipe_call_method")));
      enable_wrapper(self, "_pipe_wrapper", "pipe_call", self.attr(PY_NAME("pipe")), method.c_str(),
                     self.attr(PY_NAME("_wrapped_pipe_call")));
    }
    CacheHelper.attr(PY_NAME("enable"))(self);
    return py::none();
  });

  hook.def("disable", "(self)",
           "Takes the wrappers off the pipeline call and the backbone call; does nothing when not enabled.", [CacheHelper](Call& c) {
    py::object self = c.self();
    // Before configure() `enabled` is false, so `pipe_call_method`, which only configure() sets,
    // is never read here.
    if (py::cast<bool>(py::getattr(self, "enabled", py::bool_(false)))) {
      std::string method = py::cast<std::string>(self.attr(PY_NAME("pipe_call_method")));
      disable_wrapper(self, "_pipe_wrapper", self.attr(PY_NAME("pipe")), method.c_str());
    }
    CacheHelper.attr(PY_NAME("disable"))(self);
    return py::none();
  });

  // The compute-or-reuse loop of the base, unchanged: a computed output is unpacked and stored in
  // the cache of its backbone call; a reused one comes from that cache.
  hook.def("_wrapped_backbone_call", "(self, *args, **kwargs)",
           "The base's compute-or-reuse backbone call.", [CacheHelper](Call& c) {
    // `self` is passed explicitly because the base method is taken from the class, not bound to
    // this hook.
    return call_passing(CacheHelper.attr(PY_NAME("_wrapped_backbone_call")), {c.self()}, c);
  });

  hook.def("_wrapped_pipe_call", "(self, *args, **kwargs)",
           "Stands in for the pipeline call: starts at step 0 with empty caches and reads the step count "
           "from the `step_argument` keyword. Raises ValueError when the keyword is missing.", [CacheHelper](Call& c) {
    py::object self = c.self();
    // The reset comes before the keyword check, so a call that lacks the keyword has already reset
    // the hook when it raises.
    CacheHelper.attr(PY_NAME("_reset"))(self, 1);
    py::object argument = self.attr(PY_NAME("step_argument"));
    if (!c.var_kwargs().contains(argument))
      throw py::value_error("The argument " + py::cast<std::string>(argument) +
                            " was not found in the kwargs of the pipe call.");
    // Stored unchecked; its type is checked only when _get_num_steps reads it. A call with
    // `num_inference_steps=28` and `step_argument` "num_inference_steps" makes _get_num_steps
    // return 28.
    self.attr(PY_NAME("pipe_num_steps")) = c.var_kwargs()[argument];
    // `pipe_call` is already bound, so no self is prepended; the caller's arguments, the step
    // keyword included, go through unchanged.
    return call_passing(self.attr(PY_NAME("pipe_call")), {}, c);
  });

  hook.def("_get_num_steps", "(self, *args, **kwargs)",
           "The step count read from the last pipeline call (1 before any). Raises TypeError when it is not "
           "an int.", [](Call& c) {
    py::object steps = c.self().attr(PY_NAME("pipe_num_steps"));
    // Only a type check: the stored object itself is returned, not the converted int.
    exact_int(steps, "pipe_num_steps");
    return steps;
  });

  plixa::caching::def_tuple_output(hook);

  // No latent found gives no value, so schedules that need one refuse clearly instead of working
  // on an empty tensor.
  hook.def("_extract_latent", "(self, *args, **kwargs)",
           "The first positional argument, else the `hidden_states` keyword, else None.", [](Call& c) {
    // A positional argument wins over the keyword: for `(x, hidden_states=y)` the result is `x`.
    if (c.var_args().size() > 0) return py::object(c.var_args()[0]);
    if (c.var_kwargs().contains("hidden_states")) return py::object(c.var_kwargs()["hidden_states"]);
    return py::object(py::none());
  });

  hook.finish();
}
