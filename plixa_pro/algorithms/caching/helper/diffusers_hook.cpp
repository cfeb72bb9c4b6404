// DiffusersHook: the cache helper for diffusers pipelines. Wraps the backbone's forward (through the
// base) and the pipeline's call, which resets the hook so that every generation starts at step 0
// with empty caches; the step count is the length of the scheduler's timesteps.
#include "plixa_bridge/bridge.hpp"
#include "plixa_pro/algorithms/caching/helper/steps.hpp"
#include "plixa_pro/algorithms/caching/helper/tuple_output.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

constexpr int kMiniters = 15;
constexpr double kMaxinterval = 1e4;

// The speed-target schedule counts on these progress-bar settings; they are set here and checked at
// every backbone call.
void configure_progress_bar(py::handle pipe) {
  pipe.attr(PY_NAME("set_progress_bar_config"))(py::arg("miniters") = kMiniters, py::arg("maxinterval") = kMaxinterval);
}

}  // namespace

PLIXA_MODULE(diffusers_hook, m) {
  m.doc() = "DiffusersHook: the cache helper for diffusers pipelines.";
  py::object CacheHelper = import("plixa_pro.algorithms.caching.helper.cache_helper", "CacheHelper");
  py::object TargetSpeedSchedule =
      import("plixa_pro.algorithms.caching.schedule.target_speed_schedule", "TargetSpeedSchedule");
  auto is_target_speed = [TargetSpeedSchedule](py::handle schedule) {
    return py::isinstance(schedule, TargetSpeedSchedule);
  };
  ClassBuilder hook(m, "DiffusersHook", {CacheHelper}, py::object(),
                    "Cache helper for diffusers pipelines: wraps the pipeline call and the "
                    "backbone's forward.");

  hook.def("__init__", "(self, schedule, cache, pipe, backbone)",
           "A hook on `backbone`'s forward that also wraps `pipe`'s call once enabled. With a speed-target "
           "schedule it sets the pipeline's progress-bar settings that the schedule relies on.", [CacheHelper, is_target_speed](Call& c) {
    py::object self = c.self();
    CacheHelper.attr(PY_NAME("__init__"))(self, c["schedule"], c["cache"], c["backbone"], "forward");
    self.attr(PY_NAME("pipe")) = c["pipe"];
    self.attr(PY_NAME("return_tuple")) = py::bool_(true);
    self.attr(PY_NAME("pipe_call")) = c["pipe"].attr(PY_NAME("__call__"));
    // the hook serves this pipeline's calls only (steps.hpp), on the backbone it holds now
    self.attr(PY_NAME("_served_pipe")) = c["pipe"];
    self.attr(PY_NAME("_backbone_attribute")) = plixa::caching::backbone_attribute(c["pipe"], c["backbone"]);
    if (is_target_speed(self.attr(PY_NAME("schedule")))) configure_progress_bar(c["pipe"]);
    return py::none();
  });

  hook.def("disable", "(self)",
           "Takes the wrappers off the pipeline call and the backbone's forward; does nothing when not "
           "enabled.", [CacheHelper](Call& c) {
    py::object self = c.self();
    if (py::cast<bool>(py::getattr(self, "enabled", py::bool_(false))))
      disable_wrapper(self, "_pipe_wrapper", self.attr(PY_NAME("pipe")), "__call__");
    CacheHelper.attr(PY_NAME("disable"))(self);
    return py::none();
  });

  hook.def("enable", "(self)",
           "Wraps the pipeline call and the backbone's forward; does nothing when already enabled.", [CacheHelper](Call& c) {
    py::object self = c.self();
    if (!py::cast<bool>(self.attr(PY_NAME("enabled"))))
      enable_wrapper(self, "_pipe_wrapper", "pipe_call", self.attr(PY_NAME("pipe")), "__call__",
                     self.attr(PY_NAME("_wrapped_pipe_call")));
    CacheHelper.attr(PY_NAME("enable"))(self);
    return py::none();
  });

  hook.def("set_params", "(self, **kwargs)",
           "Hands the keywords to the schedule and the caches; with a speed-target schedule it sets the "
           "progress-bar settings again.", [CacheHelper, is_target_speed](Call& c) {
    py::object self = c.self();
    call_passing(CacheHelper.attr(PY_NAME("set_params")), {self}, c);
    if (is_target_speed(self.attr(PY_NAME("schedule")))) configure_progress_bar(self.attr(PY_NAME("pipe")));
    return py::none();
  });

  hook.def("_get_num_steps", "(self, *args, **kwargs)",
           "The length of the pipeline scheduler's timesteps. Raises ValueError when a speed-target schedule "
           "finds the progress-bar settings changed.", [is_target_speed](Call& c) {
    py::object self = c.self();
    py::object pipe = self.attr(PY_NAME("pipe"));
    if (is_target_speed(self.attr(PY_NAME("schedule")))) {
      py::object config = pipe.attr(PY_NAME("_progress_bar_config"));
      py::object miniters = config.attr(PY_NAME("get"))("miniters", 0);
      py::object maxinterval = config.attr(PY_NAME("get"))("maxinterval", 0);
      if (miniters.not_equal(py::int_(kMiniters)) || maxinterval.not_equal(py::float_(kMaxinterval)))
        throw py::value_error("The pipeline was configured in a way that is not supported.");
    }
    py::object timesteps = pipe.attr(PY_NAME("scheduler")).attr(PY_NAME("timesteps"));
    if (is_tensor(timesteps)) {
      at::Tensor t = tensor_arg(timesteps, "timesteps");
      if (t.dim() > 0) return py::object(py::int_(t.size(0)));
    }
    return py::object(py::int_(py::len(timesteps)));
  });

  plixa::caching::def_tuple_output(hook);

  // Each generation starts at step 0 with empty caches, and its backbone calls tell its steps apart
  // (steps.hpp): how often the pipeline calls the backbone per step depends on this very call.
  hook.def("_wrapped_pipe_call", "(self, *args, **kwargs)",
           "Stands in for the pipeline call: starts at step 0 with empty caches, then runs the generation "
           "while its backbone calls tell its steps apart. Raises ValueError, before anything runs, when the "
           "pipeline's backbone was replaced since the hook was built.", [CacheHelper](Call& c) {
    py::object self = c.self();
    plixa::caching::refuse_replaced_backbone(self, self.attr(PY_NAME("pipe")));
    // the base's reset on purpose: a subclass's own reset belongs to the real step count
    CacheHelper.attr(PY_NAME("_reset"))(self, 1);
    return plixa::caching::run_generation(self, self.attr(PY_NAME("pipe")), self.attr(PY_NAME("pipe_call")), c);
  });

  hook.finish();
}
