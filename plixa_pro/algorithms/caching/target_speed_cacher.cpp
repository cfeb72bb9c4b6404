// AutoCacher ("auto"): the user names a speed factor, the fraction of the uncached latency that a
// generation may take, and a target-speed schedule turns it into compute and reuse steps from the
// preset cache rankings of the pipeline's class and its scheduler's class. Models that are no
// diffusers pipeline (ComfyUI models, hand-wired pipelines) get the rankings' defaults.
#include "plixa_pro/algorithms/caching/cacher_frame.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using namespace plixa::caching;

namespace {

constexpr const char* kCacheModeHelp =
    "Controls caching mode. Default uses a simple caching strategy, while taylor uses Taylor expansion for more "
    "accurate approximation, and ab uses Adams-Bashforth cache mode, and bdf uses Backward Differentiation Formula "
    "cache mode, and midpoint uses a mix of interpolation and extrapolation for better results.";
constexpr const char* kObjectiveHelp =
    "Controls the objective of the caching schedule. Fidelity yields high similarityto the outputs of base model, "
    "while quality objective prioritizes quality.";

}  // namespace

PLIXA_MODULE(target_speed_cacher, m) {
  ModuleNames names(m);
  names.from("ConfigSpace", {"CategoricalHyperparameter", "UniformFloatHyperparameter"})
      .from("plixa.algorithms.caching", {"PlixaCacher"})
      .from("plixa.config.hyperparameters", {"Boolean"})
      .from("plixa.config.whittle_config", {"WhittleConfigPrefixWrapper"})
      .from("plixa.engine.model_checks", {"is_transformer_pipeline", "is_unet_pipeline"})
      .from("plixa_pro.algorithms.caching.helper.factory", {"create_cache_helper"})
      .from("plixa_pro.algorithms.caching.mode.factory", {"create_cache"})
      .from("plixa_pro.algorithms.caching.schedule.factory", {"create_schedule"})
      .from("plixa_pro.algorithms.caching.utils", {"is_comfy_model", "is_diffusers_model"});

  ClassBuilder cacher(m, "AutoCacher", {names["PlixaCacher"]}, py::object(),
                      "Implement caching at a target speed for Image-Gen and Video-Gen models.\n\n"
                      "`speed_factor` is the fraction of the uncached latency that a generation may take; the "
                      "steps to reuse follow preset cache rankings for the pipeline and its scheduler.");
  set_cacher_attributes(cacher, "auto",
                        compatible_algorithms({kFactorizers, kDistillers, kCompilers, kQuantizers, kDistributers,
                                               kKernels, kResamplers}));

  cacher.def("get_hyperparameters", "(self)", [names](Call&) {
    py::list out;
    out.append(speed_factor_hyperparameter(names));
    out.append(categorical(names, "cache_mode", {"default", "taylor", "ab", "bdf", "midpoint"}, "default",
                           kCacheModeHelp));
    out.append(categorical(names, "objective", {"fidelity", "quality"}, "fidelity", kObjectiveHelp));
    out.append(custom_model_hyperparameter(names));
    return py::object(out);
  });

  cacher.def("model_check_fn", "(self, model)",
             [names](Call& c) { return diffusion_model_check(names, c["model"]); });

  cacher.def("_apply", "(self, model, whittle_config)", [names](Call& c) {
    py::object model = c["model"], config = c["whittle_config"];
    // the cache mode reaches both the cache factory and the schedule, which takes the rankings made
    // for midpoint caching when it is "midpoint"
    py::object cache = names["create_cache"](read(config, "cache_mode"));
    // the class names only for a diffusers pipeline; other models leave the schedule its defaults
    py::dict names_of_classes;
    if (py::bool_(names["is_diffusers_model"](model))) {
      names_of_classes["model_name"] = class_name(model);
      names_of_classes["scheduler_name"] = class_name(model.attr("scheduler"));
    }
    py::object schedule =
        schedule_from_config(names, "auto", config, {"speed_factor", "objective", "cache_mode"}, names_of_classes);
    attach_factory_hook(names, model, config, schedule, cache);
    return model;
  });

  cacher.def("import_algorithm_packages", "(self)", [](Call&) { return py::object(py::dict()); });

  cacher.finish();
}
