// AutoCacher ("auto"): the user names a speed factor, the fraction of the uncached latency that a
// generation may take, and a target-speed schedule turns it into compute and reuse steps from the
// preset cache rankings of the pipeline's class and its scheduler's class. Models that are no
// diffusers pipeline (ComfyUI models, hand-wired pipelines) get the rankings' defaults.
#include "plixa_pro/algorithms/caching/cachers.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using namespace plixa::caching;
using plixa::algorithms::Algorithm;
using plixa::algorithms::Declaration;

namespace {

const Declaration kAuto =
    Declaration("cacher", "auto", "AutoCacher",
                "Implement caching at a target speed for Image-Gen and Video-Gen models.\n\n"
                "`speed_factor` is the fraction of the uncached latency that a generation may take; the steps to "
                "reuse follow preset cache rankings for the pipeline and its scheduler.")
        .runs_on(kCacherDevices)
        .compatible({kFactorizers, kDistillers, kCompilers, kQuantizers, kDistributers, kKernels, kResamplers})
        .hyperparameters(
            {kSpeedFactor,
             Hyperparameter::categorical(
                 "cache_mode", {"default", "taylor", "ab", "bdf", "midpoint"}, "default",
                 "Controls caching mode. Default uses a simple caching strategy, while taylor uses Taylor expansion "
                 "for more accurate approximation, and ab uses Adams-Bashforth cache mode, and bdf uses Backward "
                 "Differentiation Formula cache mode, and midpoint uses a mix of interpolation and extrapolation "
                 "for better results."),
             Hyperparameter::categorical(
                 "objective", {"fidelity", "quality"}, "fidelity",
                 "Controls the objective of the caching schedule. Fidelity yields high similarityto the outputs of "
                 "base model, while quality objective prioritizes quality."),
             kCustomModel})
        .model_checks(kDiffusionModel)
        .imports({{"ConfigSpace", {"CategoricalHyperparameter", "UniformFloatHyperparameter"}},
                  {"plixa.config.hyperparameters", {"Boolean"}},
                  kPrefixWrapper,
                  kPipelineChecks,
                  kHookFactory,
                  kCacheFactory,
                  kScheduleFactory,
                  {"plixa_pro.algorithms.caching.utils", {"is_comfy_model", "is_diffusers_model"}}});

}  // namespace

PLIXA_MODULE(target_speed_cacher, m) {
  m.doc() = "The auto cacher: a speed factor turned into reused steps by preset cache rankings.";
  Algorithm cacher(m, kAuto);
  ModuleNames names = cacher.names();
  cacher.apply([names](Call& c) {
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
  cacher.finish();
}
