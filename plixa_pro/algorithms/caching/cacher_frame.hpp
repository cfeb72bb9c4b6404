// What the cachers of this package have in common: the names they import, their class attributes
// and compatibility lists, the hyperparameter declarations several of them make, the model checks,
// the deprecation warning, and putting a helper on a model.
#pragma once

#include "plixa_bridge/bridge.hpp"

#include <functional>
#include <string>
#include <vector>

namespace plixa::caching {
namespace py = pybind11;

// The names a cacher module uses from other modules. They are bound on the module itself, as a
// Python module binds its imports, and looked up there at every use: a missing name fails the
// module's import, and a name replaced on the module (a test double) is the one the next call uses.
class ModuleNames {
 public:
  explicit ModuleNames(py::module_ module) : module_(std::move(module)) {}

  ModuleNames& from(const char* source, std::initializer_list<const char*> names) {
    py::object loaded = py::module_::import(source);
    for (const char* name : names) module_.attr(name) = loaded.attr(name);
    return *this;
  }

  py::object operator[](const char* name) const { return module_.attr(name); }

 private:
  py::module_ module_;
};

// ---- class attributes ---------------------------------------------------------------------------

// One group of `compatible_algorithms`: the group key and its algorithm names, in order.
struct Compatible {
  const char* group;
  std::vector<const char*> names;
};

inline const Compatible kFactorizers{"factorizer", {"qkv_diffusers"}};
inline const Compatible kDistillers{"distiller", {"hyper"}};
inline const Compatible kCompilers{"compiler", {"torch_compile", "stable_fast"}};
inline const Compatible kQuantizers{"quantizer",
                                    {"hqq_diffusers", "diffusers_int8", "diffusers_higgs", "torchao", "fp8"}};
inline const Compatible kDistributers{"distributer", {"ring_attn"}};
inline const Compatible kKernels{"kernel", {"flash_attn3"}};
inline const Compatible kResamplers{"resampler", {"bottleneck", "prores"}};

inline py::list str_list(const std::vector<const char*>& items) {
  py::list out;
  for (const char* item : items) out.append(py::str(item));
  return out;
}

inline py::dict compatible_algorithms(std::initializer_list<Compatible> groups) {
  py::dict out;
  for (const Compatible& g : groups) out[py::str(g.group)] = str_list(g.names);
  return out;
}

// Sets a cacher's class attributes in the framework's order. The first six carry declared types
// (class annotations, as a class body writes them); `compatible_algorithms` carries one only when
// `annotate_compatible` is set.
inline void set_cacher_attributes(plixa::bridge::ClassBuilder& cls, const char* algorithm_name, py::dict compatible,
                                  bool annotate_compatible = false) {
  py::module_ builtins = py::module_::import("builtins");
  py::object str = builtins.attr("str"), boolean = builtins.attr("bool");
  py::object dict = builtins.attr("dict"), list = builtins.attr("list");
  py::dict annotations;
  annotations["algorithm_name"] = str;
  annotations["references"] = dict[py::make_tuple(str, str)];
  annotations["tokenizer_required"] = boolean;
  annotations["processor_required"] = boolean;
  annotations["runs_on"] = list[str];
  annotations["dataset_required"] = boolean;
  if (annotate_compatible) annotations["compatible_algorithms"] = dict[py::make_tuple(str, list[str])];

  cls.attr("__annotations__", annotations)
      .attr("algorithm_name", py::str(algorithm_name))
      .attr("references", py::dict())
      .attr("tokenizer_required", py::bool_(false))
      .attr("processor_required", py::bool_(false))
      .attr("runs_on", str_list({"cpu", "cuda", "accelerate"}))
      .attr("dataset_required", py::bool_(false))
      .attr("compatible_algorithms", compatible);
}

// ---- hyperparameters ----------------------------------------------------------------------------
// Declared with the name as the only positional argument and a `meta` mapping whose single key
// `desc` holds the help text. The kinds are looked up among the module's names.

inline constexpr const char* kCacheIntervalHelp =
    "How many model steps to skip in a row. Higher is faster, but reduces quality.";
inline constexpr const char* kStartStepHelp = "How many steps to wait before starting to cache.";
inline constexpr const char* kCustomModelHelp =
    "Enables caching for custom models. When enabled, the cache helper must be manually configured to work with "
    "the specific model architecture.";
inline constexpr const char* kMaxOrderHelp = "Taylor expansion order; higher is more accurate, slower.";
inline constexpr const char* kSpeedFactorHelp =
    "Controls inference latency. Lower values yield faster inference but may compromise quality.";

inline py::dict help_meta(const char* help) {
  py::dict meta;
  meta["desc"] = py::str(help);
  return meta;
}

// The integers first, first + 1, ..., stop - 1.
inline py::object ordinal(const ModuleNames& names, const char* name, int64_t first, int64_t stop,
                          int64_t default_value, const char* help) {
  py::list sequence;
  for (int64_t v = first; v < stop; ++v) sequence.append(py::int_(v));
  return names["OrdinalHyperparameter"](name, py::arg("sequence") = sequence,
                                        py::arg("default_value") = py::int_(default_value),
                                        py::arg("meta") = help_meta(help));
}

inline py::object categorical(const ModuleNames& names, const char* name, const std::vector<const char*>& choices,
                              const char* default_value, const char* help) {
  return names["CategoricalHyperparameter"](name, py::arg("choices") = str_list(choices),
                                            py::arg("default_value") = py::str(default_value),
                                            py::arg("meta") = help_meta(help));
}

// A linear range (no `log` argument).
inline py::object uniform_float(const ModuleNames& names, const char* name, double lower, double upper,
                                double default_value, const char* help) {
  return names["UniformFloatHyperparameter"](name, py::arg("lower") = py::float_(lower),
                                             py::arg("upper") = py::float_(upper),
                                             py::arg("default_value") = py::float_(default_value),
                                             py::arg("meta") = help_meta(help));
}

// The framework's Boolean takes its default under `default`.
inline py::object boolean(const ModuleNames& names, const char* name, bool default_value, const char* help) {
  return names["Boolean"](name, py::arg("default") = py::bool_(default_value), py::arg("meta") = help_meta(help));
}

inline py::object cache_interval_hyperparameter(const ModuleNames& names) {
  return ordinal(names, "cache_interval", 1, 8, 2, kCacheIntervalHelp);
}
inline py::object start_step_hyperparameter(const ModuleNames& names) {
  return ordinal(names, "start_step", 0, 11, 2, kStartStepHelp);
}
inline py::object custom_model_hyperparameter(const ModuleNames& names) {
  return boolean(names, "custom_model", false, kCustomModelHelp);
}
inline py::object max_order_hyperparameter(const ModuleNames& names, int64_t default_value) {
  return ordinal(names, "max_order", 1, 5, default_value, kMaxOrderHelp);
}
inline py::object speed_factor_hyperparameter(const ModuleNames& names) {
  return uniform_float(names, "speed_factor", 0.0, 1.0, 0.5, kSpeedFactorHelp);
}

// ---- model checks -------------------------------------------------------------------------------
// Each check runs only when the ones before it failed; the result is that of the last one run.

inline py::object first_accepting(const ModuleNames& names, py::handle model,
                                  std::initializer_list<const char*> checks) {
  py::object result = py::bool_(false);
  for (const char* check : checks) {
    result = names[check](model);
    if (py::bool_(result)) break;
  }
  return result;
}

// A pipeline with a diffusers UNet or transformer backbone.
inline py::object backbone_pipeline_check(const ModuleNames& names, py::handle model) {
  return first_accepting(names, model, {"is_unet_pipeline", "is_transformer_pipeline"});
}

// Such a pipeline, or a ComfyUI model.
inline py::object diffusion_model_check(const ModuleNames& names, py::handle model) {
  return first_accepting(names, model, {"is_unet_pipeline", "is_transformer_pipeline", "is_comfy_model"});
}

// The name of the object's own class (never a base's): the cache rankings are keyed by exact
// pipeline and scheduler class names.
inline py::object class_name(py::handle obj) { return py::type::of(obj).attr("__name__"); }

// ---- applying -----------------------------------------------------------------------------------

// A deprecated cacher's warning, attributed to the code that called its `_apply`: what stack level 2
// means inside a Python method. A C++ method runs without a frame of its own, so the innermost
// Python frame, level 1 from here, already is that caller.
inline void warn_deprecated(const std::string& message) {
  plixa::bridge::warn(PyExc_DeprecationWarning, message, 1);
}

// Sets model.<attribute> to the helper that `build` returns and enables it. A helper already held
// there is disabled first, before the new one is built: hooks capture the callables they wrap when
// they are built or enabled, so an enabled predecessor would end up inside the new hook's wrapper,
// where no one could remove it any more. If `build` fails, the predecessor is enabled again and the
// model is as it was; if `enable` fails, the new helper stays attached.
inline void attach_helper(py::handle model, const char* attribute, const std::function<py::object()>& build) {
  py::object previous = py::getattr(model, attribute, py::none());
  bool restart = false;
  if (!previous.is_none() && py::hasattr(previous, "disable")) {
    restart = py::bool_(py::getattr(previous, "enabled", py::bool_(false)));
    previous.attr("disable")();
  }
  py::object helper;
  try {
    helper = build();
  } catch (...) {
    if (restart) previous.attr("enable")();
    throw;
  }
  py::setattr(model, attribute, helper);
  py::getattr(model, attribute).attr("enable")();
}

// The value of a configuration key; `config[key]` alone is a lazy accessor, this reads it now.
inline py::object read(py::handle config, const char* key) { return config[key]; }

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
  attach_helper(model, "cache_helper",
                [&] { return names["TaylorStoreHelper"](model, backbone, schedule_fn, max_order); });
}

// The tail that the cachers built on the caching factories share: the hook for the model, its
// schedule and cache mode (a hand-wired one with `custom_model`), attached as `cache_helper`.
inline void attach_factory_hook(const ModuleNames& names, py::handle model, py::handle config,
                                const py::object& schedule, const py::object& cache) {
  py::object custom_model = read(config, "custom_model");
  attach_helper(model, "cache_helper",
                [&] { return names["create_cache_helper"](model, schedule, cache, custom_model); });
}

}  // namespace plixa::caching
