// Caching utilities: model recognition, the backbone of a pipeline, the schedule functions that the
// deprecated cachers bind with functools.partial, and TaylorStoreHelper.
#include "plixa_bridge/bridge.hpp"
#include "plixa_pro/algorithms/caching/helper/steps.hpp"
#include "plixa_pro/algorithms/caching/schedule/step_plan.hpp"

#include <cmath>

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// torch.nn.Module, looked up when the module loads (not in a function-local static: its import
// would run Python under the C++ init guard). Kept for the process, like the module.
py::object* torch_module_class = nullptr;

py::handle torch_module() { return *torch_module_class; }

py::object module_attr(py::handle model, const char* name) {
  py::object value = py::getattr(model, name, py::none());
  return py::isinstance(value, torch_module()) ? value : py::object();
}

// A ComfyUI model is recognised by its calling convention: ComfyUI drives a diffusion model through
// forward(x, timestep, ..., transformer_options=...), and ComfyHook reads the step count from that
// very argument. So: a torch module whose forward declares a parameter named `transformer_options`
// (a **kwargs catch-all does not count; diffusers models take no such parameter).
bool comfy_model(py::handle model) {
  if (!py::isinstance(model, torch_module())) return false;
  py::object forward = py::getattr(model, "forward", py::none());
  if (forward.is_none()) return false;
  py::object signature;
  try {
    signature = import("inspect", "signature")(forward);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return false;
    throw;
  }
  py::object parameters = signature.attr("parameters");
  if (!parameters.contains("transformer_options")) return false;
  py::object kind = parameters["transformer_options"].attr("kind");
  py::object Parameter = import("inspect", "Parameter");
  return !kind.is(Parameter.attr("VAR_POSITIONAL")) && !kind.is(Parameter.attr("VAR_KEYWORD"));
}

py::object backbone_of(py::handle pipe) {
  for (const char* name : {"unet", "transformer"})
    if (py::object module = module_attr(pipe, name)) return module;
  throw py::value_error("Cannot find the denoising backbone of a " + type_name(pipe) +
                        ": it has neither a `unet` nor a `transformer` torch module.");
}

}  // namespace

PLIXA_MODULE(utils, m) {
  m.doc() = "Caching utilities: model recognition, a pipeline's backbone, schedules as lists, TaylorStoreHelper.";
  torch_module_class = new py::object(import("torch.nn", "Module"));
  py::object is_diffusers_pipeline = import("plixa.engine.model_checks", "is_diffusers_pipeline");
  py::object IntervalSchedule = import("plixa_pro.algorithms.caching.schedule.interval_schedule", "IntervalSchedule");
  py::object TargetSpeedSchedule =
      import("plixa_pro.algorithms.caching.schedule.target_speed_schedule", "TargetSpeedSchedule");
  py::object FunctionSchedule = import("plixa_pro.algorithms.caching.schedule.function_schedule", "FunctionSchedule");
  py::object TaylorStore = import("plixa_pro.algorithms.caching.mode.taylor_store", "TaylorStore");
  py::object DiffusersHook = import("plixa_pro.algorithms.caching.helper.diffusers_hook", "DiffusersHook");

  def_function(m, "is_comfy_model", "(model)",
               "True when `model` is a torch module whose forward declares a `transformer_options` parameter "
               "(ComfyUI's calling convention; a **kwargs catch-all does not count).", [](Call& c) {
    return py::object(py::bool_(comfy_model(c["model"])));
  });

  def_function(m, "is_diffusers_model", "(model)",
               "True when `model` is a diffusers pipeline that has a scheduler.", [is_diffusers_pipeline](Call& c) {
    py::object model = c["model"];
    bool yes = is_diffusers_pipeline(model).cast<bool>() && py::hasattr(model, "scheduler");
    return py::object(py::bool_(yes));
  });

  // The UNet of a UNet pipeline, else the transformer of a transformer pipeline.
  def_function(m, "get_model_backbone", "(pipe)",
               "The denoising backbone of `pipe`: its `unet`, else its `transformer` torch module. Raises "
               "ValueError when it has neither.", [](Call& c) { return backbone_of(c["pipe"]); });

  // The periodic schedule as a list: the first `start_step` steps, then every `cache_interval`-th
  // step, and on runs of more than 6 steps the last one, are computed (1); the others reuse (0).
  // Step 0 is always computed.
  def_function(m, "create_interval_schedule", "(num_steps, *, cache_interval, start_step)",
               "The periodic schedule for `num_steps` steps as a list, 1 to compute and 0 to reuse: the "
               "first `start_step` steps, then every `cache_interval`-th step, and on runs of more than 6 "
               "steps the last one.",
               [IntervalSchedule](Call& c) {
                 plixa::caching::checked_num_steps(c["num_steps"]);
                 py::object plan = IntervalSchedule(py::arg("start_step") = c["start_step"],
                                                    py::arg("cache_interval") = c["cache_interval"]);
                 plan.attr("rescale")(c["num_steps"]);
                 return py::object(plan.attr("schedule"));
               });

  // The speed-target schedule as a list, from rankings given directly (step count -> steps in the
  // order in which they are to be reused) instead of pipeline and scheduler names.
  def_function(m, "create_target_speed_schedule", "(num_steps, *, speed_factor, cache_rankings)",
               "The speed-target schedule for `num_steps` steps as a list, 1 to compute and 0 to reuse, from "
               "`cache_rankings` (step count -> steps in reuse order). Raises ValueError unless 0 <= "
               "`speed_factor` <= 1.",
               [TargetSpeedSchedule](Call& c) {
                 plixa::caching::checked_num_steps(c["num_steps"]);
                 double factor = real_number(c["speed_factor"], "speed_factor");
                 if (!(factor >= 0.0 && factor <= 1.0))
                   throw py::value_error("The parameter `speed_factor` must be between 0.0 and 1.0.");
                 // The schedule object refuses 0 as a user setting; a factor of 0 keeps no ranked step
                 // computed, exactly like any factor too small to keep one, such as the least double.
                 if (factor == 0.0) factor = std::nextafter(0.0, 1.0);
                 py::object plan = TargetSpeedSchedule(py::arg("speed_factor") = factor);
                 plan.attr("cache_rankings") = c["cache_rankings"];
                 plan.attr("rescale")(c["num_steps"]);
                 return py::object(plan.attr("schedule"));
               });

  // TaylorStoreHelper: a diffusers hook whose plan is schedule_fn(num_steps) for each generation
  // and whose cache is a TaylorStore of order max_order, so reused steps get the Taylor expansion of
  // the computed ones.
  ClassBuilder helper(m, "TaylorStoreHelper", {DiffusersHook}, py::object(),
                      "Caches a pipeline's backbone on the steps of a schedule function, filling the "
                      "reused steps by Taylor extrapolation.");

  helper.def("__init__", "(self, pipe, backbone, schedule_fn, max_order)",
             "A diffusers hook on `backbone` whose plan is `schedule_fn(num_steps)` for each generation and "
             "whose cache is a TaylorStore of order `max_order`.",
             [DiffusersHook, FunctionSchedule, TaylorStore](Call& c) {
               py::object self = c.self();
               py::object schedule = FunctionSchedule(c["schedule_fn"]);
               py::object cache = TaylorStore(c["max_order"]);
               DiffusersHook.attr("__init__")(self, schedule, cache, c["pipe"], c["backbone"]);
               self.attr("schedule_fn") = c["schedule_fn"];
               self.attr("max_order") = c["max_order"];
               return py::none();
             });

  // Every generation starts at step 0 with an empty store. The step count is only known once the
  // pipeline has set its timesteps, so the plan is marked as run through: the first backbone call
  // then rebuilds it from schedule_fn for the generation's count and resets the store.
  helper.def("_wrapped_pipe_call", "(self, *args, **kwargs)",
             "Stands in for the pipeline call: marks the plan as run through, so that the first backbone "
             "call rebuilds it for the generation's step count and empties the store, then runs the "
             "generation. Raises ValueError, before anything runs, when the pipeline's backbone was replaced.", [](Call& c) {
    py::object self = c.self();
    plixa::caching::refuse_replaced_backbone(self, self.attr("pipe"));
    self.attr("step") = self.attr("schedule").attr("num_steps");
    self.attr("cache_index") = py::int_(0);
    return plixa::caching::run_generation(self, self.attr("pipe"), self.attr("pipe_call"), c);
  });

  helper.finish();
}
