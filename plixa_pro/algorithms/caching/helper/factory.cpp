// create_cache_helper: the hook that attaches a cacher's schedule and cache to a model.
//   custom_model      -> ManualHook, wired by the user afterwards (configure)
//   a ComfyUI model   -> ComfyHook (any cache mode; without a pipeline scheduler the midpoint mode
//                        interpolates between the computed steps as they come)
//   a diffusers pipeline -> MidpointHook for a MidpointCache, else DiffusersHook, on its backbone
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(factory, m) {
  m.doc() = "create_cache_helper: picks the caching hook that fits a model.";
  py::object ManualHook = import("plixa_pro.algorithms.caching.helper.manual_hook", "ManualHook");
  py::object ComfyHook = import("plixa_pro.algorithms.caching.helper.comfy_hook", "ComfyHook");
  py::object DiffusersHook = import("plixa_pro.algorithms.caching.helper.diffusers_hook", "DiffusersHook");
  py::object MidpointHook = import("plixa_pro.algorithms.caching.helper.midpoint_hook", "MidpointHook");
  py::object MidpointCache = import("plixa_pro.algorithms.caching.mode.midpoint", "MidpointCache");
  py::object utils = import("plixa_pro.algorithms.caching.utils");
  py::object is_comfy_model = utils.attr("is_comfy_model");
  py::object get_model_backbone = utils.attr("get_model_backbone");

  def_function(m, "create_cache_helper", "(model, schedule, cache, custom_model)",
               "The caching hook for `model`: a ManualHook when `custom_model` is true, a ComfyHook for a "
               "ComfyUI model, else a MidpointHook (for a MidpointCache) or a DiffusersHook on the "
               "pipeline's backbone.",
               [=](Call& c) {
                 py::object model = c["model"], schedule = c["schedule"], cache = c["cache"];
                 if (py::bool_(c["custom_model"])) return ManualHook(schedule, cache);
                 if (is_comfy_model(model).cast<bool>()) return ComfyHook(schedule, cache, model);
                 py::object backbone = get_model_backbone(model);
                 if (py::isinstance(cache, MidpointCache)) return MidpointHook(schedule, cache, model, backbone);
                 return DiffusersHook(schedule, cache, model, backbone);
               });
}
