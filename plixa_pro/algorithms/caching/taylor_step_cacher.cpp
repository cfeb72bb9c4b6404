// TaylorCacher ("taylor", deprecated): the backbone of a diffusers pipeline is computed on an
// interval pattern of steps and the steps between are filled by a Taylor expansion of the computed
// ones, through one TaylorStoreHelper of the caching utilities. The periodic cacher with the cache
// mode "taylor" does the same and takes its place.
#include "plixa_pro/algorithms/caching/cacher_frame.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using namespace plixa::caching;

namespace {

constexpr const char* kDeprecation =
    "`taylor_step_cacher` is deprecated and will be removed in future versions.Please use the `periodic` cacher "
    "with cache_mode='taylor' instead.";

}  // namespace

PLIXA_MODULE(taylor_step_cacher, m) {
  ModuleNames names(m);
  names.from("functools", {"partial"})
      .from("ConfigSpace", {"OrdinalHyperparameter"})
      .from("plixa.algorithms.caching", {"PlixaCacher"})
      .from("plixa.config.whittle_config", {"WhittleConfigPrefixWrapper"})
      .from("plixa.engine.model_checks", {"is_transformer_pipeline", "is_unet_pipeline"})
      .from("plixa_pro.algorithms.caching.utils",
            {"TaylorStoreHelper", "create_interval_schedule", "get_model_backbone"});

  ClassBuilder cacher(m, "TaylorCacher", {names["PlixaCacher"]}, py::object(),
                      "Implement Taylor caching at fixed intervals for Image-Gen and Video-Gen models "
                      "(deprecated: use the `periodic` cacher with cache_mode='taylor').\n\n"
                      "The backbone output is computed every `cache_interval` steps after `start_step`, and the "
                      "steps between are approximated by a Taylor expansion of order `max_order`.");
  set_cacher_attributes(cacher, "taylor",
                        compatible_algorithms({kFactorizers, kDistillers, kCompilers, kQuantizers, kKernels}));

  cacher.def("get_hyperparameters", "(self)", [names](Call&) {
    py::list out;
    out.append(max_order_hyperparameter(names, 2));
    out.append(cache_interval_hyperparameter(names));
    out.append(start_step_hyperparameter(names));
    return py::object(out);
  });

  cacher.def("model_check_fn", "(self, model)",
             [names](Call& c) { return backbone_pipeline_check(names, c["model"]); });

  cacher.def("_apply", "(self, model, whittle_config)", [names](Call& c) {
    warn_deprecated(kDeprecation);
    py::object model = c["model"], config = c["whittle_config"];
    py::object backbone = names["get_model_backbone"](model);
    py::object cache_interval = read(config, "cache_interval");
    py::object start_step = read(config, "start_step");
    py::object schedule_fn = names["partial"](names["create_interval_schedule"],
                                              py::arg("cache_interval") = cache_interval,
                                              py::arg("start_step") = start_step);
    attach_taylor_helper(names, model, config, backbone, schedule_fn);
    return model;
  });

  cacher.def("import_algorithm_packages", "(self)", [](Call&) { return py::object(py::dict()); });

  cacher.finish();
}
