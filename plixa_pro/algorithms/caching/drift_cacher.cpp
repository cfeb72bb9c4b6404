// AdaptiveCacher ("adaptive"): the steps that reuse the cache are chosen while the pipeline
// generates, by a drift schedule that watches how much the latent changes from step to step and
// never lets more than `max_skip_steps` reused steps follow one another. Assembled through the
// caching factories like the periodic cacher.
#include "plixa_pro/algorithms/caching/cacher_frame.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using namespace plixa::caching;

namespace {

constexpr const char* kThresholdHelp =
    "How much the difference between the current and previous latent can be before caching.Higher is faster, "
    "but reduces quality.";
constexpr const char* kMaxSkipStepsHelp =
    "How many steps are allowed to be skipped in a row. Higher is faster, but reduces quality.";
constexpr const char* kCacheModeHelp =
    "Controls cache mode. Default uses a simple caching strategy, while taylor uses Taylor expansion for a more "
    "accurate approximation, and ab uses Adams-Bashforth cache mode, and bdf uses Backward Differentiation Formula "
    "cache mode.";

}  // namespace

PLIXA_MODULE(drift_cacher, m) {
  ModuleNames names(m);
  names.from("ConfigSpace", {"CategoricalHyperparameter", "OrdinalHyperparameter", "UniformFloatHyperparameter"})
      .from("plixa.algorithms.caching", {"PlixaCacher"})
      .from("plixa.config.hyperparameters", {"Boolean"})
      .from("plixa.config.whittle_config", {"WhittleConfigPrefixWrapper"})
      .from("plixa.engine.model_checks", {"is_transformer_pipeline", "is_unet_pipeline"})
      .from("plixa_pro.algorithms.caching.helper.factory", {"create_cache_helper"})
      .from("plixa_pro.algorithms.caching.mode.factory", {"create_cache"})
      .from("plixa_pro.algorithms.caching.schedule.factory", {"create_schedule"})
      .from("plixa_pro.algorithms.caching.utils", {"is_comfy_model"});

  ClassBuilder cacher(m, "AdaptiveCacher", {names["PlixaCacher"]}, py::object(),
                      "Implement adaptive caching for Image-Gen models.\n\n"
                      "Adaptive caching adjusts caching dynamically for each prompt, determining the optimal "
                      "inference steps to reuse cached outputs.");
  set_cacher_attributes(cacher, "adaptive",
                        compatible_algorithms({kFactorizers, kDistillers, kCompilers, kQuantizers, kKernels}));

  cacher.def("get_hyperparameters", "(self)", [names](Call&) {
    py::list out;
    out.append(uniform_float(names, "threshold", 0.001, 0.2, 0.01, kThresholdHelp));
    out.append(ordinal(names, "max_skip_steps", 1, 6, 4, kMaxSkipStepsHelp));
    out.append(categorical(names, "cache_mode", {"default", "taylor", "ab", "bdf"}, "default", kCacheModeHelp));
    out.append(custom_model_hyperparameter(names));
    return py::object(out);
  });

  cacher.def("model_check_fn", "(self, model)",
             [names](Call& c) { return diffusion_model_check(names, c["model"]); });

  cacher.def("_apply", "(self, model, whittle_config)", [names](Call& c) {
    py::object model = c["model"], config = c["whittle_config"];
    py::object schedule = schedule_from_config(names, "adaptive", config, {"threshold", "max_skip_steps"});
    py::object cache = names["create_cache"](read(config, "cache_mode"));
    attach_factory_hook(names, model, config, schedule, cache);
    return model;
  });

  cacher.def("import_algorithm_packages", "(self)", [](Call&) { return py::object(py::dict()); });

  cacher.finish();
}
