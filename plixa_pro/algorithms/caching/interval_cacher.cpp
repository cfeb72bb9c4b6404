// PeriodicCacher ("periodic"): the denoising backbone is computed on a fixed pattern of steps (the
// first `start_step` ones, then every `cache_interval`-th) and its output comes from the cache mode
// on the others. The cacher only assembles schedule, cache mode and hook through the caching
// factories; the hook it leaves on the model as `cache_helper` does the per-step work.
#include "plixa_pro/algorithms/caching/cacher_frame.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using namespace plixa::caching;

namespace {

constexpr const char* kCacheModeHelp =
    "Controls cache mode. Default uses a simple caching strategy, while taylor uses Taylor expansion for more "
    "accurate approximation, and ab uses Adams-Bashforth cache mode, and bdf uses Backward Differentiation Formula "
    "cache mode, and midpoint uses a mix of interpolation and extrapolation for better results.";

}  // namespace

PLIXA_MODULE(interval_cacher, m) {
  ModuleNames names(m);
  names.from("ConfigSpace", {"CategoricalHyperparameter", "OrdinalHyperparameter"})
      .from("plixa.algorithms.caching", {"PlixaCacher"})
      .from("plixa.config.hyperparameters", {"Boolean"})
      .from("plixa.config.whittle_config", {"WhittleConfigPrefixWrapper"})
      .from("plixa.engine.model_checks", {"is_transformer_pipeline", "is_unet_pipeline"})
      .from("plixa_pro.algorithms.caching.helper.factory", {"create_cache_helper"})
      .from("plixa_pro.algorithms.caching.mode.factory", {"create_cache"})
      .from("plixa_pro.algorithms.caching.schedule.factory", {"create_schedule"})
      .from("plixa_pro.algorithms.caching.utils", {"is_comfy_model"});

  ClassBuilder cacher(m, "PeriodicCacher", {names["PlixaCacher"]}, py::object(),
                      "Implement periodic caching for Image-Gen and Video-Gen models.\n\n"
                      "After `start_step` steps the backbone output is computed every `cache_interval` steps "
                      "and the cached output is reused on the steps in between.");
  set_cacher_attributes(cacher, "periodic",
                        compatible_algorithms({kFactorizers, kDistillers, kCompilers, kQuantizers, kKernels,
                                               kResamplers}));

  cacher.def("get_hyperparameters", "(self)", [names](Call&) {
    py::list out;
    out.append(cache_interval_hyperparameter(names));
    out.append(start_step_hyperparameter(names));
    out.append(categorical(names, "cache_mode", {"default", "taylor", "ab", "bdf", "midpoint"}, "default",
                           kCacheModeHelp));
    out.append(custom_model_hyperparameter(names));
    return py::object(out);
  });

  cacher.def("model_check_fn", "(self, model)",
             [names](Call& c) { return diffusion_model_check(names, c["model"]); });

  cacher.def("_apply", "(self, model, whittle_config)", [names](Call& c) {
    py::object model = c["model"], config = c["whittle_config"];
    py::object schedule = schedule_from_config(names, "periodic", config, {"cache_interval", "start_step"});
    py::object cache = names["create_cache"](read(config, "cache_mode"));
    attach_factory_hook(names, model, config, schedule, cache);
    return model;
  });

  cacher.def("import_algorithm_packages", "(self)", [](Call&) { return py::object(py::dict()); });

  cacher.finish();
}
