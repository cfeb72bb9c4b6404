// MidpointHook: the diffusers hook of the "midpoint" cache mode. A compute step after step 0 runs the
// backbone once, at the middle of the stretch of steps that live off it, on a latent carried there
// by a flow-matching Euler step; the prediction for the current step is then interpolated from the
// step's midpoint cache. The scheduler's step is wrapped to collect the model outputs that the
// Euler carry needs.
#include "plixa_bridge/bridge.hpp"
#include "plixa_pro/algorithms/caching/helper/steps.hpp"

#include <cmath>
#include <limits>

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// The scheduler wrapper stores the model output when the hook's step counter equals this value.
// The counter has moved past denoising step t when the pipeline runs the scheduler's step for t, so
// 1 collects the output of step 0: the first midpoint computation then has an estimate to carry
// the latent with.
constexpr int64_t kFirstStoredCounter = 1;

// Logged once for each hook whose pipeline scheduler fails is_flow_match; construction goes on
// either way.
constexpr const char* kNotFlowMatch =
    "The `midpoint` cache_mode was designed for the `FlowMatchEulerDiscreteScheduler`.It might not work "
    "as expected with other schedulers.";

// The scheduler the midpoint carry is made for. Looked up when a hook is built, not with the
// package (importing diffusers pulls in much of torch's compiler stack, which users of the other
// cache modes need not pay for) and not kept in a C++ static: Python's import machinery is safe for
// threads that build their first hooks at the same time.
bool is_flow_match(py::handle scheduler) {
  return py::isinstance(scheduler, import("diffusers", "FlowMatchEulerDiscreteScheduler"));
}

// A step index from Python, usable as an index into a schedule of `num_steps` entries.
int64_t step_index(py::handle value, int64_t num_steps, const char* name) {
  // Accepts only 0 to num_steps - 1: with 10 steps, 10 and -1 both raise IndexError.
  int64_t step = exact_int(value, name);
  if (step < 0 || step >= num_steps)
    throw py::index_error("`" + std::string(name) + "` " + std::to_string(step) + " is outside the schedule of " +
                          std::to_string(num_steps) + " steps.");
  return step;
}

// Finds the first truthy schedule entry after `step` and returns the index before it. With
// schedule [T, F, F, T, F], step 0 finds 3 and gives 2; step 3 finds none, so next_compute stays 5
// and it gives 4.
int64_t last_cache_step(py::handle schedule, int64_t step) {
  int64_t num_steps = static_cast<int64_t>(py::len(schedule));
  if (step >= num_steps) return num_steps - 1;  // no step after it; also keeps step + 1 in range
  int64_t next_compute = num_steps;
  // The clamp to -1 makes every negative step start the search at entry 0.
  for (int64_t i = std::max<int64_t>(step, -1) + 1; i < num_steps; ++i) {
    if (truth(item(schedule, py::int_(i)))) {
      next_compute = i;
      break;
    }
  }
  return next_compute - 1;
}

// Mean of the entries at floor(m) and ceil(m) of a per-step tensor (sigmas or timesteps); m must lie
// within the tensor's entries.
at::Tensor at_fractional_step(const at::Tensor& per_step, double m, const char* name) {
  // A 0-D tensor counts as having no entries, so any m raises.
  int64_t size = per_step.dim() == 0 ? 0 : per_step.size(0);
  // With 10 entries, m = 9.5 raises because ceil gives 10, while m = 9.0 is allowed.
  if (!std::isfinite(m) || m < 0 || std::ceil(m) >= static_cast<double>(size))
    throw py::index_error("`" + std::string(name) + "` " + std::to_string(m) + " is outside the " +
                          std::to_string(size) + " entries of the scheduler.");
  // For a whole m, floor and ceil coincide and the entry itself comes back; m = 2.5 gives the mean
  // of entries 2 and 3.
  return (per_step[static_cast<int64_t>(std::ceil(m))] + per_step[static_cast<int64_t>(std::floor(m))]) / 2;
}

}  // namespace

PLIXA_MODULE(midpoint_hook, m) {
  m.doc() = "MidpointHook: the diffusers hook of the 'midpoint' cache mode.";
  import("plixa_pro.algorithms.caching.mode.cache");
  import("plixa_pro.algorithms.caching.schedule.step_plan");
  py::object DiffusersHook = import("plixa_pro.algorithms.caching.helper.diffusers_hook", "DiffusersHook");
  py::object MidpointCache = import("plixa_pro.algorithms.caching.mode.midpoint", "MidpointCache");
  py::object plixa_logger = import("plixa.logging", "plixa_logger");

  // The midpoint hook inherits the pipeline-call and backbone wrapping from DiffusersHook and adds
  // a wrapper around the scheduler's step.
  ClassBuilder hook(m, "MidpointHook", {DiffusersHook}, py::object(),
                    "Diffusers hook of the midpoint cache mode: computes each stretch of steps at its "
                    "middle.");

  hook.def("__init__", "(self, schedule, cache, pipe, backbone)",
           "A diffusers hook that also wraps the scheduler's step, to keep the model outputs the midpoint "
           "carry needs. Logs a warning when the scheduler is not a FlowMatchEulerDiscreteScheduler.",
           [DiffusersHook, MidpointCache, plixa_logger](Call& c) {
             py::object self = c.self();
             // The parent initialiser runs first: it sets up the base state and `pipe`, which the
             // lines below rely on.
             DiffusersHook.attr(PY_NAME("__init__"))(self, c["schedule"], c["cache"], c["pipe"], c["backbone"]);
             py::object scheduler = c["pipe"].attr(PY_NAME("scheduler"));
             self.attr(PY_NAME("scheduler")) = scheduler;
             // Captured as a bound method before enable() puts the wrapper in place of `step`, so
             // the wrapper can still call the original.
             self.attr(PY_NAME("scheduler_call")) = scheduler.attr(PY_NAME("step"));
             // A MidpointCache separate from `cache_list`: it holds the scheduler's model outputs
             // by step, which the Euler carry in _extrapolate_middle_latent reads.
             self.attr(PY_NAME("scheduler_cache")) = MidpointCache();
             self.attr(PY_NAME("current_compute_step")) = py::int_(kFirstStoredCounter);
             if (!is_flow_match(scheduler))
               plixa_logger.attr(PY_NAME("warning"))(kNotFlowMatch);
             return py::none();
           });

  // Calls set_params directly on each cache and on the schedule, without going through
  // DiffusersHook.set_params.
  hook.def("set_params", "(self, **kwargs)",
           "Hands the keywords on to the set_params of every cache and of the schedule.", [](Call& c) {
    py::object self = c.self();
    // Iterates over a list built from `cache_list`, so the loop does not walk the attribute
    // itself.
    for (py::handle cache : py::list(self.attr(PY_NAME("cache_list")))) call_method_passing(cache, PY_NAME("set_params"), {}, c);
    call_method_passing(self.attr(PY_NAME("schedule")), PY_NAME("set_params"), {}, c);
    return py::none();
  });

  hook.def("disable", "(self)",
           "Takes the wrappers off the scheduler's step, the pipeline call and the backbone's forward; does "
           "nothing when not enabled.", [DiffusersHook](Call& c) {
    py::object self = c.self();
    if (py::cast<bool>(py::getattr(self, "enabled", py::bool_(false))))
      disable_wrapper(self, "_scheduler_wrapper", self.attr(PY_NAME("scheduler")), "step");
    DiffusersHook.attr(PY_NAME("disable"))(self);
    return py::none();
  });

  hook.def("enable", "(self)",
           "Wraps the scheduler's step, the pipeline call and the backbone's forward; does nothing when "
           "already enabled.", [DiffusersHook](Call& c) {
    py::object self = c.self();
    if (!py::cast<bool>(self.attr(PY_NAME("enabled"))))
      enable_wrapper(self, "_scheduler_wrapper", "scheduler_call", self.attr(PY_NAME("scheduler")), "step",
                     self.attr(PY_NAME("_wrapped_scheduler_call")));
    DiffusersHook.attr(PY_NAME("enable"))(self);
    return py::none();
  });

  hook.def("_wrapped_scheduler_call", "(self, *args, **kwargs)",
           "Stands in for the scheduler's step: when the step counter equals `current_compute_step` it "
           "stores the model output for the step before, then runs the step.", [](Call& c) {
    py::object self = c.self();
    // the scheduler of another pipeline's call (a shared one) is none of this hook's business
    if (plixa::caching::in_other_pipeline_call(self, self.attr(PY_NAME("pipe")), self.attr(PY_NAME("scheduler"))))
      return call_passing(self.attr(PY_NAME("scheduler_call")), {}, c);
    // Read before the counter test, so a step call with no model output raises ValueError even on
    // steps where nothing is stored.
    py::object model_output = call_method_passing(self, PY_NAME("_extract_noise_pred"), {}, c);
    py::object counter = self.attr(PY_NAME("step"));
    // After a compute at `step` with middle m, current_compute_step is ceil(m) + 1, so the output
    // stored is the one for step ceil(m). With the first value, 1, it is step 0's output.
    if (counter.equal(self.attr(PY_NAME("current_compute_step")))) {
      int64_t step = exact_int(counter, "step");
      // Keeps `step - 1` from overflowing.
      if (step == std::numeric_limits<int64_t>::min()) throw py::value_error("`step` is too small to go back from.");
      self.attr(PY_NAME("scheduler_cache")).attr(PY_NAME("put"))(model_output, py::arg("step") = py::int_(step - 1),
                                               py::arg("schedule") = self.attr(PY_NAME("schedule")).attr(PY_NAME("copy")));
    }
    return call_passing(self.attr(PY_NAME("scheduler_call")), {}, c);
  });

  hook.def("_extract_noise_pred", "(self, *args, **kwargs)",
           "The model output of a scheduler step call: the first positional argument, else the "
           "`model_output` keyword. Raises ValueError when there is none.", [](Call& c) {
    // Positional first: `step(noise, t, x)` yields `noise`.
    if (c.var_args().size() > 0) return py::object(c.var_args()[0]);
    if (c.var_kwargs().contains("model_output")) return py::object(c.var_kwargs()["model_output"]);
    throw py::value_error("Model does not support midpoint caching.");
  });

  hook.def("_reset", "(self, num_steps)",
           "The diffusers hook's reset, plus an empty scheduler cache and the first collection step again.", [DiffusersHook](Call& c) {
    py::object self = c.self();
    // Parent reset first, then the midpoint state. DiffusersHook's pipeline wrapper calls
    // CacheHelper._reset directly, so this override runs only where `_reset` is looked up on the
    // hook itself.
    DiffusersHook.attr(PY_NAME("_reset"))(self, c["num_steps"]);
    // Going back to 1 makes a new run collect its own step 0 output before its first midpoint
    // compute.
    self.attr(PY_NAME("current_compute_step")) = py::int_(kFirstStoredCounter);
    self.attr(PY_NAME("scheduler_cache")).attr(PY_NAME("reset"))();
    return py::none();
  });

  hook.def("_compute_step", "(self, latent, *args, **kwargs)",
           "Step 0 computes as usual; a later step runs the backbone once at the middle of the steps that "
           "live off it, on a latent carried there, and returns the prediction interpolated for the current "
           "step.", [DiffusersHook](Call& c) {
    py::object self = c.self();
    // Step 0 has no stored model output to carry a latent with, so it computes as the parent does.
    int64_t step = exact_int(self.attr(PY_NAME("step")), "step");
    if (step == 0)
      return call_passing(DiffusersHook.attr(PY_NAME("_compute_step")), {self, c["latent"]}, c);

    py::object schedule = self.attr(PY_NAME("schedule"));
    // Only a range check, with its result discarded; it keeps `step` inside the schedule before
    // last_cache_step, which would otherwise clamp it.
    step_index(py::int_(step), static_cast<int64_t>(py::len(schedule)), "step");
    int64_t last_step = last_cache_step(schedule, step);
    // With 10 steps, a compute at 2 and the next at 6: last_step 5, middle 3.5. When no later step
    // is computed and step is 9, middle is 9.0.
    double middle = static_cast<double>(step + last_step) / 2.0;
    py::object middle_latent = self.attr(PY_NAME("_extrapolate_middle_latent"))(c["latent"], middle);
    // The timestep is changed first; the args and kwargs that come back are then passed with the
    // carried latent in front to _change_latent, so the backbone gets both changes.
    py::tuple changed = call_method_passing(self, PY_NAME("_change_timestep"), {py::float_(middle)}, c);
    changed = call_with(self.attr(PY_NAME("_change_latent")),
                        py::make_tuple(middle_latent) + changed[0].cast<py::tuple>(), changed[1].cast<py::dict>());
    py::object output = call_with(self.attr(PY_NAME("backbone_call")), changed[0].cast<py::tuple>(),
                                  changed[1].cast<py::dict>());
    py::object middle_noise_pred = self.attr(PY_NAME("_unpack_noise_pred"))(output);

    py::object caches = self.attr(PY_NAME("cache_list"));
    int64_t index = exact_int(self.attr(PY_NAME("cache_index")), "cache_index");
    // Checked before item_at so a bad index raises IndexError with the index in the message.
    if (index < 0 || index >= static_cast<int64_t>(py::len(caches)))
      throw py::index_error("`cache_index` " + std::to_string(index) + " is outside `cache_list`.");
    py::object cache = item_at(caches, index);
    // Stored under the fractional middle step (3.5 in the example above); the prediction for the
    // current whole step is then asked of the same cache.
    cache.attr(PY_NAME("put"))(py::arg("noise_pred") = middle_noise_pred, py::arg("step") = py::float_(middle));
    py::object noise_pred = cache.attr(PY_NAME("get"))(py::arg("step") = py::int_(step), py::arg("latent") = c["latent"],
                                              py::arg("schedule") = schedule.attr(PY_NAME("copy")));
    // For middle 3.5 this gives 5, so the scheduler output collected is the one for step 4.
    self.attr(PY_NAME("current_compute_step")) = py::int_(static_cast<int64_t>(std::ceil(middle)) + 1);
    return noise_pred;
  });

  // Flow-matching Euler step from the current noise level to the middle one, with the mean of the
  // two model-output estimates as velocity.
  hook.def("_extrapolate_middle_latent", "(self, latent, middle_step)",
           "`latent` carried by an Euler step from the current step's sigma to the sigma at `middle_step`, "
           "with the mean of the stored model outputs at both steps as velocity.", [](Call& c) {
    py::object self = c.self();
    // x + v·(σ_mid − σ_step): with σ[2] = 0.8, σ[3] = 0.7 and σ[4] = 0.6, a carry from step 2 to
    // middle 3.5 uses σ_mid = 0.65 and moves the latent by v·(−0.15).
    double middle = real_number(c["middle_step"], "middle_step");
    at::Tensor sigmas = tensor_arg(self.attr(PY_NAME("scheduler")).attr(PY_NAME("sigmas")), "sigmas");
    // The step is checked against the number of sigmas, not against the schedule length.
    int64_t step = step_index(self.attr(PY_NAME("step")), sigmas.dim() == 0 ? 0 : sigmas.size(0), "step");
    at::Tensor first_sigma = sigmas[step];
    at::Tensor middle_sigma = at_fractional_step(sigmas, middle, "middle_step");
    py::object scheduler_cache = self.attr(PY_NAME("scheduler_cache"));
    at::Tensor first = tensor_arg(scheduler_cache.attr(PY_NAME("get"))(py::arg("step") = py::int_(step),
                                                              py::arg("schedule") = self.attr(PY_NAME("schedule")).attr(PY_NAME("copy"))),
                                  "noise_pred");
    // The middle step is passed to the cache as given, fractional or not.
    at::Tensor at_middle = tensor_arg(scheduler_cache.attr(PY_NAME("get"))(py::arg("step") = c["middle_step"],
                                                                  py::arg("schedule") = self.attr(PY_NAME("schedule")).attr(PY_NAME("copy"))),
                                      "noise_pred");
    at::Tensor velocity = (first + at_middle) / 2;
    at::Tensor x = tensor_arg(c["latent"], "latent");
    return py::cast(x + velocity * (middle_sigma - first_sigma));
  });

  hook.def("_change_timestep", "(self, step, *args, **kwargs)",
           "(args, kwargs) of the backbone call with its timestep set to the scheduler's at fractional step "
           "`step` (scaled to [0, 1] when the call's is). Raises ValueError for a missing or non-0-D/1-D "
           "timestep.", [](Call& c) {
    py::object self = c.self();
    double middle = real_number(c["step"], "step");
    at::Tensor timesteps = tensor_arg(self.attr(PY_NAME("scheduler")).attr(PY_NAME("timesteps")), "timesteps");
    // Middle 2.5 with timesteps 900 and 800 at entries 2 and 3 gives 850, or 0.85 once scaled
    // below.
    at::Tensor compute_timestep = at_fractional_step(timesteps, middle, "step");
    const py::tuple& args = c.var_args();
    bool by_keyword = c.var_kwargs().contains("timestep");
    // A positional timestep is taken to be the second argument, so it needs at least two
    // positional arguments.
    if (!by_keyword && args.size() < 2) throw py::value_error("Timestep must be provided.");
    at::Tensor timestep = tensor_arg(by_keyword ? py::object(c.var_kwargs()["timestep"]) : py::object(args[1]), "timestep");
    bool normalized;
    if (timestep.dim() == 0) {
      compute_timestep = compute_timestep.to(timestep.scalar_type());
      // A 0-D timestep counts as scaled when it is at most 1; a 1-D one is judged by its first
      // entry being below 1.
      normalized = (timestep <= 1).item<bool>();
    } else if (timestep.dim() == 1) {
      // Expanded to the batch length of the call's 1-D timestep and cast to its dtype before any
      // scaling.
      compute_timestep = compute_timestep.expand({timestep.size(0)}).to(timestep.scalar_type());
      normalized = (timestep[0] < 1).item<bool>();
    } else {
      throw py::value_error("Timestep that is passed to the backbone must be a scalar or a 1D tensor.");
    }
    if (normalized) compute_timestep = compute_timestep / 1000;
    py::dict kwargs = c.var_kwargs().attr(PY_NAME("copy"))();  // own copies: the pipeline's call stays untouched
    // The tuple is only replaced below, never changed in place, so sharing it with the call is
    // enough.
    py::tuple new_args = args;
    if (by_keyword) {
      kwargs["timestep"] = py::cast(compute_timestep);
    } else {
      // Tuples cannot be assigned into, so only the second entry is swapped in a list copy.
      py::list changed(args);
      changed[1] = py::cast(compute_timestep);
      new_args = py::tuple(changed);
    }
    return py::object(py::make_tuple(new_args, kwargs));
  });

  hook.def("_change_latent", "(self, latent, *args, **kwargs)",
           "(args, kwargs) of the backbone call with `latent` in place of the `hidden_states` keyword, else "
           "of the first positional argument.", [](Call& c) {
    py::dict kwargs = c.var_kwargs().attr(PY_NAME("copy"))();
    const py::tuple& args = c.var_args();
    py::tuple new_args = args;
    // The `hidden_states` keyword wins; otherwise the first positional argument is replaced, so
    // `(x, t)` becomes `(latent, t)`.
    if (kwargs.contains("hidden_states")) {
      kwargs["hidden_states"] = c["latent"];
    } else {
      // With no positional arguments the result is a one-entry tuple holding the latent alone.
      new_args = py::tuple(args.size() == 0 ? 1 : args.size());
      new_args[0] = c["latent"];
      for (size_t i = 1; i < args.size(); ++i) new_args[i] = args[i];
    }
    return py::object(py::make_tuple(new_args, kwargs));
  });

  hook.finish();

  def_function(m, "get_last_cache_step", "(schedule, step)",
               "The last step that lives off the computed step `step`: the one before the next computed step "
               "of `schedule`, else the schedule's last step.", [](Call& c) {
    // Unlike _compute_step, no range check on `step` here: a step at or beyond the schedule length
    // gives the schedule's last index.
    return py::object(py::int_(last_cache_step(c["schedule"], exact_int(c["step"], "step"))));
  });
}
