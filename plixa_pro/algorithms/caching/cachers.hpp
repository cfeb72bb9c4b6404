// What the cachers of this package share on top of the algorithm frame: their devices and
// compatibility lists, the hyperparameters several of them declare, the imports every cacher
// module makes, and the assembly of schedule, cache mode and hook from the configuration.
#pragma once

#include "plixa_pro/algorithms/frame.hpp"

namespace plixa::caching {
namespace py = pybind11;
using plixa::algorithms::Compatible;
using plixa::algorithms::Hyperparameter;
using plixa::algorithms::Import;
using plixa::algorithms::ModuleNames;
using plixa::algorithms::read;

// ---- declared data ------------------------------------------------------------------------------

inline const std::vector<const char*> kCacherDevices{"cpu", "cuda", "accelerate"};

inline const Compatible kFactorizers{"factorizer", {"qkv_diffusers"}};
inline const Compatible kDistillers{"distiller", {"hyper"}};
inline const Compatible kCompilers{"compiler", {"torch_compile", "stable_fast"}};
inline const Compatible kQuantizers{"quantizer",
                                    {"hqq_diffusers", "diffusers_int8", "diffusers_higgs", "torchao", "fp8"}};
inline const Compatible kDistributers{"distributer", {"ring_attn"}};
inline const Compatible kKernels{"kernel", {"flash_attn3"}};
inline const Compatible kResamplers{"resampler", {"bottleneck", "prores"}};

// The framework names every cacher module binds.
inline const Import kPrefixWrapper{"plixa.config.whittle_config", {"WhittleConfigPrefixWrapper"}};
inline const Import kPipelineChecks{"plixa.engine.model_checks", {"is_transformer_pipeline", "is_unet_pipeline"}};
// The caching factories that the cachers built on them call (schedule_from_config, create_cache,
// attach_factory_hook below).
inline const Import kHookFactory{"plixa_pro.algorithms.caching.helper.factory", {"create_cache_helper"}};
inline const Import kCacheFactory{"plixa_pro.algorithms.caching.mode.factory", {"create_cache"}};
inline const Import kScheduleFactory{"plixa_pro.algorithms.caching.schedule.factory", {"create_schedule"}};
// The model checks: a pipeline with a diffusers UNet or transformer backbone, or also a ComfyUI model.
inline const std::vector<const char*> kBackbonePipeline{"is_unet_pipeline", "is_transformer_pipeline"};
inline const std::vector<const char*> kDiffusionModel{"is_unet_pipeline", "is_transformer_pipeline", "is_comfy_model"};

inline const Hyperparameter kCacheInterval = Hyperparameter::ordinal(
    "cache_interval", 1, 8, 2, "How many model steps to skip in a row. Higher is faster, but reduces quality.");
inline const Hyperparameter kStartStep =
    Hyperparameter::ordinal("start_step", 0, 11, 2, "How many steps to wait before starting to cache.");
inline const Hyperparameter kCustomModel = Hyperparameter::boolean(
    "custom_model", false,
    "Enables caching for custom models. When enabled, the cache helper must be manually configured to work with "
    "the specific model architecture.");
inline const Hyperparameter kSpeedFactor = Hyperparameter::uniform_float(
    "speed_factor", 0.0, 1.0, 0.5,
    "Controls inference latency. Lower values yield faster inference but may compromise quality.");
inline Hyperparameter max_order(int64_t default_value) {
  return Hyperparameter::ordinal("max_order", 1, 5, default_value,
                                 "Taylor expansion order; higher is more accurate, slower.");
}

// ---- applying -----------------------------------------------------------------------------------

// The name of the object's own class (never a base's): the cache rankings are keyed by exact
// pipeline and scheduler class names.
inline py::object class_name(py::handle obj) { return py::type::of(obj).attr("__name__"); }

// The schedule from `create_schedule`, keywords only: `schedule_name`, then `leading` (already known
// values), then each hyperparameter of `keys` under its own name, read from the configuration in
// that order.
inline py::object schedule_from_config(const ModuleNames& names, const char* schedule_name, py::handle config,
                                       std::initializer_list<const char*> keys, const py::dict& leading = py::dict()) {
  py::dict kwargs;
  kwargs["schedule_name"] = py::str(schedule_name);
  for (auto item : leading) kwargs[item.first] = item.second;
  for (const char* key : keys) kwargs[key] = read(config, key);
  return names["create_schedule"](**kwargs);
}

// The deprecated Taylor cachers' tail: a Taylor store helper of the configured order on the
// pipeline's backbone, attached as `cache_helper`.
inline void attach_taylor_helper(const ModuleNames& names, py::handle model, py::handle config,
                                 const py::object& backbone, const py::object& schedule_fn) {
  py::object max_order = read(config, "max_order");
  plixa::algorithms::attach_helper(model, "cache_helper",
                                   [&] { return names["TaylorStoreHelper"](model, backbone, schedule_fn, max_order); });
}

// The tail that the cachers built on the caching factories share: the hook for the model, its
// schedule and cache mode (a hand-wired one with `custom_model`), attached as `cache_helper`.
inline void attach_factory_hook(const ModuleNames& names, py::handle model, py::handle config,
                                const py::object& schedule, const py::object& cache) {
  py::object custom_model = read(config, "custom_model");
  plixa::algorithms::attach_helper(model, "cache_helper",
                                   [&] { return names["create_cache_helper"](model, schedule, cache, custom_model); });
}

}  // namespace plixa::caching
