// Resampler: runs a diffusion pipeline's denoising loop in stages at reduced latent resolutions
// without owning that loop. It wraps three callables of the pipeline: its call (to reset the step,
// the adapter and the stage plan), its transformer's forward (to make the first latent at the first
// stage's resolution and to rewrite the transformer's inputs for the step's resolution) and its
// scheduler's step (to hand the scheduler the adapter's latent at step 0 and to move the latent to
// the next resolution at a stage change). Everything specific to a pipeline family is the
// PipeAdapter's; which resolution a step runs at is the StagePlan's.
//
// Every call is bound to the pipeline's own call signature once, and the size, step count, sigmas,
// latents and generator are read from that binding, so an argument counts the same by position as
// by keyword. The scheduler is the pipeline's at the call: one swapped in since (a common diffusers
// idiom) gets the step wrapper, the one swapped out gets its own step back. The transformer is not
// followed so: a cache hook's wrapper must stay beneath the resampler's, and moving both to a new
// transformer in that order is beyond any one helper, so a call after a transformer swap is refused.
//
// With a cache hook on the pipeline (a cacher applied first), the resampler's wrappers run outside
// the hook's, the first step at every new resolution is made a computed step of the hook's schedule
// and the hook's caches are emptied after every resolution change: a cached output of another
// resolution has the wrong shape.
//
// Flow-matching convention: noise level sigma = timestep / 1000, clean latent = sample - velocity
// * sigma, re-noised latent = clean * (1 - sigma) + noise * sigma.
#include "plixa_pro/algorithms/resampling/pipe_adapter/adapter_tools.hpp"

#include <limits>

namespace py = pybind11;
using namespace plixa::bridge;
using plixa::resampling::bind_call;
using plixa::resampling::call_parameters;
using plixa::resampling::FlowMatchEuler;
using plixa::resampling::other_scheduler_notice;
using plixa::resampling::positional_parameters;
using plixa::resampling::serves_scheduler;
using plixa::resampling::unpack_three;

namespace {

const char* const kSizeKeys[] = {"height", "width", "num_frames", "num_inference_steps"};

bool flag(py::handle self, const char* name) { return py::cast<bool>(py::getattr(self, name, py::bool_(false))); }

int64_t current_step(py::handle self) {
  int64_t step = exact_int(self.attr("step"), "step");
  if (step < 0) throw py::value_error("The resampler's `step` must not be negative, got " + std::to_string(step) + ".");
  return step;
}

int64_t timestep_count(py::handle scheduler) {
  py::object timesteps = scheduler.attr("timesteps");
  return static_cast<int64_t>(py::len(timesteps));
}

py::object timestep_at(py::handle self, int64_t index) {
  // timesteps are a tensor (no sequence protocol): index it as Python does
  return item(self.attr("scheduler").attr("timesteps"), py::int_(index));
}

py::object plan_entry(py::handle self, int64_t index) { return self.attr("stage_plan")[py::int_(index)]; }

// The plan at `step` (the per-step wrappers read the step once and hand it to these).
py::object scale_factor(py::handle self, int64_t step) { return plan_entry(self, step); }

py::object scale_factor_next(py::handle self, int64_t step) {
  int64_t num_steps = exact_int(self.attr("stage_plan").attr("num_steps"), "stage_plan.num_steps");
  if (step == std::numeric_limits<int64_t>::max() || step + 1 >= num_steps) return plan_entry(self, num_steps - 1);
  return plan_entry(self, step + 1);
}

bool change_resolution(py::handle self, int64_t step) {
  return py::cast<bool>(py::bool_(self.attr("stage_plan").attr("is_stage_change")(step)));
}

// The defaults of the pipeline's call, read once: its parameters as the call's signature shows them
// (wrapper layers present the signature of what they wrap). A pipeline that derives its default
// size from its sample size (`default_sample_size` latent cells times `vae_scale_factor`) gets that
// size: it is what the pipeline itself makes when a call gives none.
struct CallDefaults {
  py::object height, width, num_inference_steps, num_frames;
};

py::object pipeline_default_size(py::handle pipe) {
  py::object sample = py::getattr(pipe, "default_sample_size", py::none());
  py::object factor = py::getattr(pipe, "vae_scale_factor", py::none());
  if (py::isinstance<py::int_>(sample) && py::isinstance<py::int_>(factor) && !py::isinstance<py::bool_>(sample) &&
      !py::isinstance<py::bool_>(factor)) {
    int64_t s = sample.cast<int64_t>(), f = factor.cast<int64_t>();
    if (s > 0 && f > 0 && s <= (int64_t{1} << 20) && f <= (int64_t{1} << 20)) return py::int_(s * f);
  }
  return py::none();
}

CallDefaults read_defaults(py::handle pipe, py::handle call) {
  py::object parameters;
  try {
    parameters = import("inspect", "signature")(call).attr("parameters");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    parameters = py::dict();
  }
  py::object empty = import("inspect", "Parameter").attr("empty");
  auto declared = [&](const char* name) -> std::optional<py::object> {
    if (!parameters.contains(name)) return std::nullopt;
    py::object value = parameters[py::str(name)].attr("default");
    if (value.is(empty)) return py::object(py::none());
    return value;
  };
  auto truthy_or = [&](const char* name, py::object fallback) {
    std::optional<py::object> value = declared(name);
    return value && truth(*value) ? *value : fallback;
  };
  CallDefaults d;
  py::object size = pipeline_default_size(pipe);
  d.height = size.is_none() ? truthy_or("height", py::int_(1024)) : size;
  d.width = size.is_none() ? truthy_or("width", py::int_(1024)) : size;
  d.num_inference_steps = truthy_or("num_inference_steps", py::int_(50));
  std::optional<py::object> frames = declared("num_frames");
  d.num_frames = frames ? *frames : py::none();
  return d;
}

// The distinct scale factors of the plan's steps, in the order they first run.
py::list stage_factors(py::handle plan) {
  py::list factors;
  for (py::handle factor : py::list(plan.attr("schedule")))
    if (!factors.contains(factor)) factors.append(factor);
  return factors;
}

// Moves the step wrapper to the pipeline's current scheduler when it was replaced since the last
// call: the swapped-out scheduler gets its own step back, the new one is wrapped, and the timesteps
// are read from it. The pipeline loops over whatever scheduler it holds at the call.
void follow_scheduler(py::handle self) {
  py::object scheduler = self.attr("pipe").attr("scheduler");
  py::object owner = self.attr("_step_owner");
  if (scheduler.is(owner)) return;
  disable_wrapper(self, "_step_wrapper", owner, "step");
  self.attr("_step_owner") = scheduler;
  self.attr("scheduler") = scheduler;
  enable_wrapper(self, "_step_wrapper", "scheduler_step", scheduler, "step", self.attr("_wrapped_scheduler_step"));
}

// The midpoint hook carries its latent with model outputs it keeps outside its caches, of the
// resolution they were made at: after a resolution change they no longer fit the latent, and the
// next cached step would fail on mismatched shapes. Refused up front instead.
void refuse_midpoint_hook(py::handle helper) {
  if (py::isinstance(helper, import("plixa_pro.algorithms.caching.helper.midpoint_hook", "MidpointHook")))
    throw py::value_error(
        "The resampler cannot follow a cache hook of the 'midpoint' cache_mode: its stored model outputs keep "
        "the resolution they were made at. Choose another cache_mode.");
}

// A resampler that an algorithm attached (`_scheduler_check`: its title) serves the schedulers the
// algorithm's model check accepts at whittle, and no other: one swapped in on the pipeline since is
// refused at the call's start, before anything changes, as whittle refuses it. Its step would not
// agree with the re-noising at a stage change, and the call would run on silently.
void refuse_other_scheduler(py::handle self) {
  py::object title = py::getattr(self, "_scheduler_check", py::none());
  if (title.is_none()) return;
  py::object scheduler = self.attr("pipe").attr("scheduler");
  if (serves_scheduler(scheduler, FlowMatchEuler.get())) return;
  std::string name = py::str(title).cast<std::string>();
  throw py::value_error(name + " cannot run this call on the pipeline's scheduler " + type_name(scheduler) +
                        ", which whittle refuses too: " + other_scheduler_notice(name) +
                        " Put a FlowMatchEulerDiscreteScheduler back on the pipeline, or destroy the whittled "
                        "model first.");
}

// Sets the argument `name` of one call as its caller passed it (`args`, `kwargs`; `positional`: the
// names the call's positional arguments go under): in its place when it came by position, else as
// a keyword.
void set_argument(const std::vector<std::string>& positional, py::list& args, py::dict& kwargs, const char* name,
                  py::handle value) {
  size_t count = std::min(positional.size(), py::len(args));
  for (size_t i = 0; i < count; ++i)
    if (positional[i] == name) {
      args[i] = value;
      return;
    }
  kwargs[py::str(name)] = value;
}

// diffusers lets a callback_on_step_end stop a generation (`pipe._interrupt = True`): the loop
// skips its remaining steps and decodes the latent as it stands. Stopped during a reduced stage,
// that latent is on the stage's grid, which the pipeline's unpacking and decoding of the full size
// do not take. So the call's callback runs inside `_step_end_callback`, which brings the latent to
// the full-size grid once the generation is stopped, and the pipeline is asked for the latents at
// every step end (the user's callback still sees only the tensors it asked for).
//
// The call's arguments (`args`, `kwargs`) with the callback of `call` (its binding) replaced so.
std::pair<py::tuple, py::dict> with_stop_callback(py::handle self, const py::dict& call, const py::tuple& args,
                                                   const py::dict& kwargs) {
  const char* const kInputs = "callback_on_step_end_tensor_inputs";
  py::object pipe = self.attr("pipe");
  py::object callback = call["callback_on_step_end"];
  std::vector<py::object> params = call_parameters(pipe);
  bool takes_inputs = std::any_of(params.begin(), params.end(), [&](const py::object& p) {
    return py::str(p.attr("name")).cast<std::string>() == kInputs;
  });
  // Some pipelines read an official callback's own tensor inputs in place of the call's, others the
  // call's alone; a function in its place no longer counts as one. So the call passes both.
  bool official = py::isinstance(callback, import("diffusers.callbacks", "PipelineCallback")) ||
                  py::isinstance(callback, import("diffusers.callbacks", "MultiPipelineCallbacks"));
  py::list inputs;
  auto add = [&](py::handle names) {
    if (names.is_none()) return;
    for (py::handle name : names)
      if (!inputs.contains(name)) inputs.append(name);
  };
  if (call.contains(kInputs)) add(call[kInputs]);
  if (official) add(callback.attr("tensor_inputs"));
  py::object offered = py::getattr(pipe, "_callback_tensor_inputs", py::none());
  bool hidden = takes_inputs && !inputs.contains("latents") && !offered.is_none() &&
                py::list(offered).contains("latents");
  if (hidden) inputs.append("latents");
  std::vector<std::string> positional = positional_parameters(params);
  py::list new_args(args);
  py::dict new_kwargs(kwargs);
  py::object wrapped =
      import("functools", "partial")(self.attr("_step_end_callback"), callback, py::bool_(hidden));
  set_argument(positional, new_args, new_kwargs, "callback_on_step_end", wrapped);
  if (takes_inputs && (hidden || official)) set_argument(positional, new_args, new_kwargs, kInputs, inputs);
  return {py::tuple(new_args), new_kwargs};
}

// The pipeline's latent after the steps run so far moved to the full-size grid (scale factor 1), as
// a stage change moves a latent (the adapter's unpadding, scale and padding); the latent itself when
// it is there already or no step has run (it is then the pipeline's own).
py::object to_full_grid(py::handle self, py::handle latent) {
  int64_t step = current_step(self);
  if (step == 0) return py::reinterpret_borrow<py::object>(latent);
  py::object sf = scale_factor_next(self, step - 1);
  if (real_number(sf, "scale_factor") == 1.0) return py::reinterpret_borrow<py::object>(latent);
  if (latent.is_none())
    throw py::value_error("The generation was stopped during a stage at scale_factor " +
                          py::repr(sf).cast<std::string>() +
                          ", and the pipeline hands its callback no `latents` to bring to the full size; stop it at a "
                          "full-size step or disable the resampler for this call.");
  py::object adapter = self.attr("pipe_adapter");
  py::object full = py::float_(1.0);
  py::object sample = item(adapter.attr("unpad_scheduler_args")(sf, py::make_tuple(latent, py::none(), latent)),
                           py::int_(2));
  py::object scaled = adapter.attr("scale")(sample, sf, full);
  return item(adapter.attr("pad_scheduler_args")(full, py::make_tuple(scaled, py::none(), scaled)), py::int_(2));
}

// Runs `fn` with the resampler marked as serving a pipeline call; outside one its wrappers pass
// every call on unchanged (a transformer or scheduler used on its own is not a resampled
// generation). The mark is put back also when the call raises.
template <class F>
py::object while_in_call(py::handle self, F&& fn) {
  py::bool_ previous(flag(self, "_in_call"));
  self.attr("_in_call") = py::bool_(true);
  py::object result;
  try {
    result = fn();
  } catch (...) {
    self.attr("_in_call") = previous;
    throw;
  }
  self.attr("_in_call") = previous;
  return result;
}

}  // namespace

PLIXA_MODULE(resampler, m) {
  m.doc() = "Resampler: runs a pipeline's denoising steps in stages at reduced latent resolutions.";
  // the annotations of the constructor name these classes; loading them here also fails this module
  // early when one of them is missing
  m.attr("PipeAdapter") = import("plixa_pro.algorithms.resampling.pipe_adapter.pipe_adapter", "PipeAdapter");
  m.attr("StagePlan") = import("plixa_pro.algorithms.resampling.schedule.stage_plan", "StagePlan");

  ClassBuilder resampler(m, "Resampler", {}, py::object(),
                         "Wraps a pipeline's call, its transformer's forward and its scheduler's step so that the "
                         "denoising steps run at the resolutions of a StagePlan, with a PipeAdapter doing what is "
                         "specific to the pipeline's family. Disabled after construction; `enable` installs the "
                         "wrappers, `disable` takes them off again.");

  resampler.def("__init__", "(self, pipe, stage_plan, pipe_adapter)",
                "A disabled resampler for `pipe` (with `transformer`, `scheduler` and a call), following "
                "`stage_plan` (a StagePlan) through `pipe_adapter` (a PipeAdapter for the pipeline's family). "
                "A cache hook already on the pipeline (`cache_helper`) is served as well.",
                [](Call& c) {
                  py::object self = c.self(), pipe = c["pipe"];
                  self.attr("pipe") = pipe;
                  self.attr("stage_plan") = c["stage_plan"];
                  self.attr("pipe_adapter") = c["pipe_adapter"];
                  py::object backbone = pipe.attr("transformer");
                  self.attr("backbone") = backbone;
                  self.attr("backbone_call") = backbone.attr("forward");
                  self.attr("pipe_call") = pipe.attr("__call__");
                  py::object scheduler = pipe.attr("scheduler");
                  self.attr("scheduler") = scheduler;
                  self.attr("scheduler_step") = scheduler.attr("step");
                  bool use_caching = py::hasattr(pipe, "cache_helper");
                  if (use_caching) refuse_midpoint_hook(pipe.attr("cache_helper"));
                  self.attr("use_caching") = py::bool_(use_caching);
                  if (use_caching) self.attr("rescale") = pipe.attr("cache_helper").attr("schedule").attr("rescale");
                  CallDefaults d = read_defaults(pipe, self.attr("pipe_call"));
                  self.attr("default_height") = d.height;
                  self.attr("default_width") = d.width;
                  self.attr("default_num_inference_steps") = d.num_inference_steps;
                  self.attr("default_num_frames") = d.num_frames;
                  self.attr("generator") = py::none();
                  self.attr("step") = py::int_(0);
                  self.attr("enabled") = py::bool_(false);
                  self.attr("_in_call") = py::bool_(false);
                  self.attr("_scheduler_check") = py::none();
                });

  resampler.property("t", "The scheduler's timestep at the current step (a tensor).",
                     [](py::handle self) { return timestep_at(self, current_step(self)); });
  resampler.property("t_next", "The scheduler's timestep at the step after the current one.", [](py::handle self) {
    int64_t step = current_step(self);
    if (step == std::numeric_limits<int64_t>::max()) throw py::index_error("No step follows the current one.");
    return timestep_at(self, step + 1);
  });
  resampler.property("scale_factor", "The stage plan's scale factor at the current step.",
                     [](py::handle self) { return scale_factor(self, current_step(self)); });
  resampler.property("scale_factor_next",
                     "The stage plan's scale factor at the next step; at its last step, that step's own.",
                     [](py::handle self) { return scale_factor_next(self, current_step(self)); });
  resampler.property("change_resolution", "Whether the stage plan changes resolution after the current step.",
                     [](py::handle self) { return change_resolution(self, current_step(self)); });

  resampler.def("disable", "(self)",
                "Takes the wrappers off the pipeline call, the transformer's forward, the scheduler's step and "
                "the cache schedule's rescale; does nothing when not enabled.",
                [](Call& c) {
                  py::object self = c.self();
                  if (!flag(self, "enabled")) return;
                  disable_wrapper(self, "_pipe_wrapper", self.attr("pipe"), "__call__");
                  disable_wrapper(self, "_backbone_wrapper", self.attr("backbone"), "forward");
                  disable_wrapper(self, "_step_wrapper", self.attr("_step_owner"), "step");
                  if (flag(self, "use_caching")) disable_wrapper(self, "_rescale_wrapper", self.attr("_rescale_owner"), "rescale");
                  self.attr("enabled") = py::bool_(false);
                });

  resampler.def("enable", "(self)",
                "Installs the wrappers on the pipeline call, the transformer's forward, the pipeline scheduler's "
                "step and, with a cache hook, its schedule's rescale; does nothing when already enabled.",
                [](Call& c) {
                  py::object self = c.self();
                  if (flag(self, "enabled")) return;
                  py::object pipe = self.attr("pipe");
                  enable_wrapper(self, "_pipe_wrapper", "pipe_call", pipe, "__call__", self.attr("_wrapped_pipe_call"));
                  enable_wrapper(self, "_backbone_wrapper", "backbone_call", self.attr("backbone"), "forward",
                                 self.attr("_wrapped_backbone_call"));
                  py::object scheduler = pipe.attr("scheduler");
                  self.attr("_step_owner") = scheduler;
                  self.attr("scheduler") = scheduler;
                  enable_wrapper(self, "_step_wrapper", "scheduler_step", scheduler, "step",
                                 self.attr("_wrapped_scheduler_step"));
                  if (flag(self, "use_caching")) {
                    py::object schedule = pipe.attr("cache_helper").attr("schedule");
                    self.attr("_rescale_owner") = schedule;
                    enable_wrapper(self, "_rescale_wrapper", "rescale", schedule, "rescale",
                                   self.attr("_wrapped_rescale"));
                  }
                  self.attr("enabled") = py::bool_(true);
                });

  resampler.def("set_params", "(self, **kwargs)",
                "Hands the keywords to the stage plan (its four stage keys), then to the adapter "
                "(`sampling_mode`); a plan that refuses them raises before the adapter is touched.",
                [](Call& c) {
                  py::object self = c.self();
                  self.attr("stage_plan").attr("set_params")(**c.var_kwargs());
                  self.attr("pipe_adapter").attr("set_params")(**c.var_kwargs());
                });

  resampler.def("_wrapped_rescale", "(self, num_steps, **kwargs)",
                "Stands in for the cache schedule's rescale: rebuilds it, then makes the first step at every "
                "new resolution a computed step.",
                [](Call& c) {
                  py::object self = c.self();
                  self.attr("rescale")(c["num_steps"], **c.var_kwargs());
                  py::object schedule = self.attr("_rescale_owner");
                  int64_t n = exact_int(schedule.attr("num_steps"), "num_steps");
                  py::object plan = self.attr("stage_plan");
                  py::object entries = schedule.attr("schedule");
                  // every step is asked, the last too: a plan shorter than the cache schedule fails
                  // here rather than being served halfway
                  for (int64_t i = 0; i < n; ++i)
                    if (truth(plan.attr("is_stage_change")(i)) && i + 1 < n) set_item_at(entries, i + 1, py::int_(1));
                });

  resampler.def("_wrapped_pipe_call", "(self, *args, **kwargs)",
                "Stands in for the pipeline call: starts at step 0, binds the call's arguments to the "
                "pipeline's own call signature once (by position or keyword alike, declared defaults for the "
                "rest), resets the adapter and the stage plan from them, refuses a stage with an empty latent "
                "grid before anything runs (ValueError), moves the scheduler step's wrapper "
                "to the pipeline's current scheduler when it was replaced, then runs the call as given. A "
                "call after the pipeline's `transformer` was replaced is refused first (ValueError). A "
                "resampler an algorithm attached first refuses (ValueError) a scheduler swapped in that the "
                "algorithm does not serve. A `callback_on_step_end` runs inside `_step_end_callback`, so that a "
                "generation it stops during a reduced stage ends on the full-size grid.",
                [](Call& c) {
                  py::object self = c.self();
                  // the wrappers sit on the transformer the resampler was built on; another one put
                  // in its place would run unresampled against a latent the adapter never made
                  refuse_replaced(self.attr("pipe"), "transformer", self.attr("backbone"), "resampler");
                  refuse_other_scheduler(self);
                  self.attr("step") = py::int_(0);
                  py::dict call = bind_call(self.attr("pipe"), c.var_args(), c.var_kwargs(), true);
                  const char* const defaults[] = {"default_height", "default_width", "default_num_frames",
                                                  "default_num_inference_steps"};
                  for (size_t i = 0; i < std::size(kSizeKeys); ++i) {
                    const char* key = kSizeKeys[i];
                    // an explicit None asks for the pipeline's own default as much as leaving it out
                    // does (num_frames may legitimately be None)
                    bool given = call.contains(key) && (std::string(key) == "num_frames" || !call[key].is_none());
                    if (!given) call[key] = self.attr(defaults[i]);
                  }
                  self.attr("generator") = call.contains("generator") ? py::object(call["generator"]) : py::none();
                  self.attr("pipe_adapter").attr("reset")(**call);
                  // the adapter counts the steps the pipeline will loop over (a user's sigmas set them)
                  self.attr("stage_plan").attr("reset")(self.attr("pipe_adapter").attr("num_steps"));
                  // a stage too small for the call's size would fail at its first resize, mid-generation
                  self.attr("pipe_adapter").attr("check_stages")(stage_factors(self.attr("stage_plan")));
                  follow_scheduler(self);
                  if (!call.contains("callback_on_step_end") || call["callback_on_step_end"].is_none())
                    return while_in_call(self, [&] { return call_passing(self.attr("pipe_call"), {}, c); });
                  auto [args, kwargs] = with_stop_callback(self, call, c.var_args(), c.var_kwargs());
                  return while_in_call(self, [&] { return call_with(self.attr("pipe_call"), args, kwargs); });
                });

  resampler.def("_step_end_callback", "(self, callback, hidden, pipeline, step_index, timestep, callback_kwargs)",
                "Runs the call's `callback` at a step end with `callback_kwargs` (without 'latents' when "
                "`hidden`: the callback did not ask for them) and returns what it returns; when it stopped the "
                "generation (the pipeline's `_interrupt`), its 'latents' (those it returned, else the "
                "pipeline's) come back moved to the full-size grid.",
                [](Call& c) -> py::object {
                  py::object self = c.self(), pipeline = c["pipeline"];
                  py::object tensors = c["callback_kwargs"];
                  py::object seen = tensors;
                  if (truth(c["hidden"]) && py::isinstance<py::dict>(tensors)) {
                    py::dict visible;
                    for (auto entry : py::reinterpret_borrow<py::dict>(tensors))
                      if (!py::str("latents").equal(entry.first)) visible[entry.first] = entry.second;
                    seen = std::move(visible);
                  }
                  py::object outputs = c["callback"](pipeline, c["step_index"], c["timestep"], seen);
                  if (!truth(py::getattr(pipeline, "_interrupt", py::bool_(false))) ||
                      !py::isinstance<py::dict>(outputs))
                    return outputs;
                  py::dict returned = py::reinterpret_borrow<py::dict>(outputs);
                  py::object latent = py::none();
                  if (returned.contains("latents")) latent = returned["latents"];
                  else if (py::isinstance<py::dict>(tensors) && tensors.contains("latents"))
                    latent = tensors["latents"];
                  py::object full = to_full_grid(self, latent);
                  if (full.is(latent)) return outputs;
                  py::dict out(returned);  // the callback's own dict stays as it returned it
                  out["latents"] = full;
                  return std::move(out);
                });

  resampler.def("_wrapped_backbone_call", "(self, *args, **kwargs)",
                "Stands in for the transformer's forward: at the first call of a generation the adapter makes "
                "the first latent and sets the first stage's timesteps; every call gets its inputs rewritten "
                "for the step's resolution.",
                [](Call& c) {
                  py::object self = c.self();
                  if (!flag(self, "_in_call")) return call_passing(self.attr("backbone_call"), {}, c);
                  py::object adapter = self.attr("pipe_adapter");
                  int64_t step = current_step(self);
                  py::object sf = scale_factor(self, step);
                  py::dict kwargs = c.var_kwargs();
                  if (step == 0 && adapter.attr("latent").is_none()) {
                    adapter.attr("generate_first_latent")(sf, self.attr("generator"), kwargs);
                    adapter.attr("change_scheduler_timesteps")(sf);
                  }
                  py::object rewritten = adapter.attr("overwrite_kwargs")(step, sf, kwargs);
                  return self.attr("backbone_call")(*c.var_args(), **rewritten);
                });

  resampler.def(
      "_wrapped_scheduler_step", "(self, *args, **kwargs)",
      "Stands in for the scheduler's step: at step 0 the scheduler gets the adapter's first latent; at a "
      "stage change the clean latent is predicted, moved to the next resolution and re-noised to the next "
      "timestep of that resolution, which the scheduler's own step then returns.",
      [](Call& c) {
        py::object self = c.self();
        if (!flag(self, "_in_call")) return call_passing(self.attr("scheduler_step"), {}, c);
        py::object adapter = self.attr("pipe_adapter");
        int64_t step = current_step(self);
        py::object sf = scale_factor(self, step);
        py::object sf_next = scale_factor_next(self, step);
        bool change = change_resolution(self, step);

        auto [noise_pred, passed_timestep, x_t] = unpack_three(adapter.attr("unpad_scheduler_args")(sf, c.var_args()));
        (void)passed_timestep;  // the scheduler's own timesteps may have been re-set since the pipeline read it
        py::object t = timestep_at(self, step);
        py::tuple args = py::make_tuple(noise_pred, t, x_t);
        if (step == 0) {
          x_t = adapter.attr("latent");
          noise_pred = adapter.attr("extract_noise_pred")(noise_pred, x_t, sf);
          args = py::make_tuple(noise_pred, t, x_t);
        }
        // also right after step 0: a first stage of one step changes resolution there
        if (change) {
          at::Tensor velocity = tensor_arg(noise_pred, "model output");
          at::Tensor sample = tensor_arg(x_t, "sample");
          at::Tensor timestep = tensor_arg(t, "timestep");
          at::Tensor clean = sample - velocity * timestep / 1000;
          py::object x_0 = adapter.attr("scale")(clean, sf, sf_next);
          adapter.attr("change_scheduler_timesteps")(sf_next);
          py::object noise = adapter.attr("generate_noise")(x_0, sf_next);
          t = timestep_at(self, step);
          at::Tensor sigma_next = step + 1 < timestep_count(self.attr("scheduler"))
                                      ? tensor_arg(timestep_at(self, step + 1), "timestep") / 1000
                                      : tensor_arg(t, "timestep") * 0.0;
          at::Tensor x0 = tensor_arg(x_0, "rescaled latent");
          at::Tensor x_t_next = x0 * (1 - sigma_next) + tensor_arg(noise, "noise") * sigma_next;
          args = py::make_tuple(at::zeros_like(x_t_next), t, x_t_next);
        }
        py::object padded = adapter.attr("pad_scheduler_args")(sf_next, args);
        py::object result = call_with(self.attr("scheduler_step"), py::tuple(new_list(padded)), c.var_kwargs());
        if (change && flag(self, "use_caching")) self.attr("_reset_caching")();
        self.attr("step") = py::int_(step + 1);
        return result;
      });

  resampler.def("_reset_caching", "(self)", "Empties every cache of the pipeline's cache hook.", [](Call& c) {
    // a hand-wired hook that was never configured has no caches yet (and serves no backbone call)
    py::object caches = py::getattr(c.self().attr("pipe").attr("cache_helper"), "cache_list", py::list());
    for (py::handle cache : py::list(caches)) cache.attr("reset")();
  });

  resampler.finish();
}
