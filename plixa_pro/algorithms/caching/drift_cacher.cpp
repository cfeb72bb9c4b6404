// AdaptiveCacher ("adaptive"): the steps that reuse the cache are chosen while the pipeline
// generates, by a drift schedule that watches how much the latent changes from step to step and
// never lets more than `max_skip_steps` reused steps follow one another. Assembled through the
// caching factories like the periodic cacher.
#include "plixa_pro/algorithms/caching/cachers.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using namespace plixa::caching;
using plixa::algorithms::Algorithm;
using plixa::algorithms::Declaration;

namespace {

// Leaves out the distributer and resampler groups, so those algorithms are not listed as
// compatible here; the model check accepts a UNet or transformer pipeline, or a ComfyUI model,
// whose check is imported separately because the shared pipeline-check import does not bind it.
const Declaration kAdaptive =
    Declaration("cacher", "adaptive", "AdaptiveCacher",
                "Implement adaptive caching for Image-Gen models.\n\n"
                "Adaptive caching adjusts caching dynamically for each prompt, determining the optimal inference "
                "steps to reuse cached outputs.")
        .runs_on(kCacherDevices)
        .compatible({kFactorizers, kDistillers, kCompilers, kQuantizers, kKernels})
        .hyperparameters(
            {Hyperparameter::uniform_float(
                 "threshold", 0.001, 0.2, 0.01,
                 "How much the difference between the current and previous latent can be before caching.Higher "
                 "is faster, but reduces quality."),
             Hyperparameter::ordinal("max_skip_steps", 1, 6, 4,
                                     "How many steps are allowed to be skipped in a row. Higher is faster, but "
                                     "reduces quality."),
             Hyperparameter::categorical(
                 "cache_mode", {"default", "taylor", "ab", "bdf"}, "default",
                 "Controls cache mode. Default uses a simple caching strategy, while taylor uses Taylor expansion "
                 "for a more accurate approximation, and ab uses Adams-Bashforth cache mode, and bdf uses Backward "
                 "Differentiation Formula cache mode."),
             kCustomModel})
        .model_checks(kDiffusionModel)
        .imports({{"ConfigSpace", {"CategoricalHyperparameter", "OrdinalHyperparameter", "UniformFloatHyperparameter"}},
                  {"plixa.config.hyperparameters", {"Boolean"}},
                  kPrefixWrapper,
                  kPipelineChecks,
                  kHookFactory,
                  kCacheFactory,
                  kScheduleFactory,
                  {"plixa_pro.algorithms.caching.utils", {"is_comfy_model"}}});

}  // namespace

PLIXA_MODULE(drift_cacher, m) {
  m.doc() = "The adaptive cacher: the steps to reuse are chosen from the latent's drift during generation.";
  Algorithm cacher(m, kAdaptive);
  // Copied into the apply closure, so each call looks names up through this object.
  ModuleNames names = cacher.names();
  cacher.apply([names](Call& c) {
    py::object model = c["model"], config = c["whittle_config"];
    // Keywords go to `create_schedule` as schedule_name="adaptive", then `threshold` and
    // `max_skip_steps` read from the configuration, for example threshold=0.01 and
    // max_skip_steps=4 at their defaults.
    py::object schedule = schedule_from_config(names, "adaptive", config, {"threshold", "max_skip_steps"});
    // The declared `cache_mode` choice (default, taylor, ab or bdf) is passed positionally as the
    // only argument.
    py::object cache = names["create_cache"](read(config, "cache_mode"));
    // Reads `custom_model` and sets `model.cache_helper`; a helper already there is disabled
    // before the new one is built.
    attach_factory_hook(names, model, config, schedule, cache);
    // The same model object, changed in place, is returned.
    return model;
  });
  // Runs after `apply` is registered, once the cacher's declaration and behaviour are both set.
  cacher.finish();
}
