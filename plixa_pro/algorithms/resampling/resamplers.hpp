// What the two resamplers share on top of the algorithm frame: their devices, compatibility list
// and sampling-mode hyperparameter, the imports both modules make, the model check and the tail of
// `_apply` that attaches the Resampler.
#pragma once

#include "plixa_pro/algorithms/frame.hpp"
#include "plixa_pro/algorithms/resampling/pipe_adapter/adapter_tools.hpp"

namespace plixa::resampling {
namespace py = pybind11;
using plixa::algorithms::Compatible;
using plixa::algorithms::Hyperparameter;
using plixa::algorithms::Import;
using plixa::algorithms::ModuleNames;
using plixa::algorithms::read;

inline const std::vector<const char*> kResamplerDevices{"cpu", "cuda"};

inline const std::vector<Compatible> kResamplerCompatible{
    {"cacher", {"auto", "periodic"}},
    {"distiller", {"hyper"}},
    {"compiler", {"torch_compile", "stable_fast"}},
    {"quantizer", {"hqq_diffusers", "diffusers_int8", "torchao", "fp8", "fp4"}},
    {"factorizer", {"qkv_diffusers"}},
    {"pruner", {"pad_token_trim"}},
    {"distributer", {"ring_attn"}},
    {"kernel", {"flash_attn3"}},
};

inline const Hyperparameter kSamplingMode = Hyperparameter::categorical(
    "sampling_mode", {"bilinear", "bicubic", "trilinear", "area", "nearest", "default"}, "default",
    "Sampling mode. Use 'default' for automatic selection based on the pipeline.");

// The names both resampler modules bind; each adds its schedule factory.
inline std::vector<Import> resampler_imports(const char* schedule_factory) {
  return {{"ConfigSpace", {"UniformFloatHyperparameter", "CategoricalHyperparameter"}},
          {"diffusers", {"FlowMatchEulerDiscreteScheduler"}},
          {"plixa.config.whittle_config", {"WhittleConfigPrefixWrapper"}},
          {"plixa.logging", {"plixa_logger"}},
          {"plixa_pro.algorithms.resampling.pipe_adapter", {"SUPPORTED_PIPELINES", "get_pipe_adapter"}},
          {"plixa_pro.algorithms.resampling.resampler", {"Resampler"}},
          {"plixa_pro.algorithms.resampling.schedule", {schedule_factory}}};
}

// A supported pipeline class (by name) whose scheduler is a flow-matching Euler scheduler (or of a
// subclass). An unsupported class is logged as an error and another scheduler as a warning, the
// error first; a model without `scheduler` is refused silently.
inline bool supported_pipeline(const ModuleNames& names, py::handle model, const std::string& algorithm_title) {
  if (!py::hasattr(model, "scheduler")) return false;
  bool euler = serves_scheduler(model.attr("scheduler"), names["FlowMatchEulerDiscreteScheduler"]);
  py::object cls = py::getattr(model, "__class__", py::none());
  py::object pipe_name = py::getattr(cls, "__name__", py::none());
  bool supported = names["SUPPORTED_PIPELINES"].contains(pipe_name);
  py::object log = names["plixa_logger"];
  if (!supported)
    log.attr("error")("Pipeline " + py::str(pipe_name).cast<std::string>() + " is not supported by " +
                      algorithm_title + ".");
  if (!euler) log.attr("warning")(other_scheduler_notice(algorithm_title));
  // The ring cuts the inputs that the resampler rewrites for each stage, so its forward must lie
  // beneath the resampler's: a resampler goes on before the ring distributer, never onto a pipeline
  // the ring already runs.
  bool distributed = !plixa::bridge::enabled_helper(model, "ring_helper").is_none();
  if (distributed)
    log.attr("error")(algorithm_title +
                      " cannot be applied to a pipeline that is already distributed: apply it before ring_attn "
                      "(in one whittle, or destroy the distributed model first).");
  return supported && euler && !distributed;
}

// The tail of both `_apply`s: the adapter for the configured sampling mode, then a Resampler on the
// plan, attached as `resampling_helper` and enabled. A resampler already there is disabled and
// replaced (stacked, the old one would run inside the new one's wrappers). The Resampler keeps the
// algorithm's `algorithm_title` as `_scheduler_check`: a scheduler swapped in after whittle is then
// refused at the call as the model check refuses it at whittle.
inline py::object attach_resampler(const ModuleNames& names, py::handle model, py::handle config,
                                   const py::object& stage_plan, const char* algorithm_title) {
  py::object adapter = names["get_pipe_adapter"](model, py::arg("sampling_mode") = read(config, "sampling_mode"));
  plixa::algorithms::attach_helper(model, "resampling_helper", [&] {
    py::object resampler = names["Resampler"](model, stage_plan, adapter);
    resampler.attr("_scheduler_check") = py::str(algorithm_title);
    return resampler;
  });
  return py::reinterpret_borrow<py::object>(model);
}

}  // namespace plixa::resampling
