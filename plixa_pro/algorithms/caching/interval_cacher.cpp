// PeriodicCacher ("periodic"): the denoising backbone is computed on a fixed pattern of steps (the
// first `start_step` ones, then every `cache_interval`-th) and its output comes from the cache mode
// on the others. The cacher only assembles schedule, cache mode and hook through the caching
// factories; the hook it leaves on the model as `cache_helper` does the per-step work.
#include "plixa_pro/algorithms/caching/cachers.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using namespace plixa::caching;
using plixa::algorithms::Algorithm;
using plixa::algorithms::Declaration;

namespace {

const Declaration kPeriodic =
    Declaration("cacher", "periodic", "PeriodicCacher",
                "Implement periodic caching for Image-Gen and Video-Gen models.\n\n"
                "After `start_step` steps the backbone output is computed every `cache_interval` steps and the "
                "cached output is reused on the steps in between.")
        .runs_on(kCacherDevices)
        .compatible({kFactorizers, kDistillers, kCompilers, kQuantizers, kKernels, kResamplers})
        .hyperparameters(
            {kCacheInterval, kStartStep,
             Hyperparameter::categorical(
                 "cache_mode", {"default", "taylor", "ab", "bdf", "midpoint"}, "default",
                 "Controls cache mode. Default uses a simple caching strategy, while taylor uses Taylor expansion "
                 "for more accurate approximation, and ab uses Adams-Bashforth cache mode, and bdf uses Backward "
                 "Differentiation Formula cache mode, and midpoint uses a mix of interpolation and extrapolation "
                 "for better results."),
             kCustomModel})
        .model_checks(kDiffusionModel)
        .imports({{"ConfigSpace", {"CategoricalHyperparameter", "OrdinalHyperparameter"}},
                  {"plixa.config.hyperparameters", {"Boolean"}},
                  kPrefixWrapper,
                  kPipelineChecks,
                  kHookFactory,
                  kCacheFactory,
                  kScheduleFactory,
                  {"plixa_pro.algorithms.caching.utils", {"is_comfy_model"}}});

}  // namespace

PLIXA_MODULE(interval_cacher, m) {
  m.doc() = "The periodic cacher: the backbone is computed on a fixed pattern of steps.";
  Algorithm cacher(m, kPeriodic);
  ModuleNames names = cacher.names();
  cacher.apply([names](Call& c) {
    py::object model = c["model"], config = c["whittle_config"];
    py::object schedule = schedule_from_config(names, "periodic", config, {"cache_interval", "start_step"});
    py::object cache = names["create_cache"](read(config, "cache_mode"));
    attach_factory_hook(names, model, config, schedule, cache);
    return model;
  });
  cacher.finish();
}
