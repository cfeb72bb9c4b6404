// TaylorCacher ("taylor", deprecated): the backbone of a diffusers pipeline is computed on an
// interval pattern of steps and the steps between are filled by a Taylor expansion of the computed
// ones, through one TaylorStoreHelper of the caching utilities. The periodic cacher with the cache
// mode "taylor" does the same and takes its place.
#include "plixa_pro/algorithms/caching/cachers.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using namespace plixa::caching;
using plixa::algorithms::Algorithm;
using plixa::algorithms::Declaration;

namespace {

constexpr const char* kDeprecation =
    "`taylor_step_cacher` is deprecated and will be removed in future versions.Please use the `periodic` cacher "
    "with cache_mode='taylor' instead.";

const Declaration kTaylor =
    Declaration("cacher", "taylor", "TaylorCacher",
                "Implement Taylor caching at fixed intervals for Image-Gen and Video-Gen models (deprecated: use "
                "the `periodic` cacher with cache_mode='taylor').\n\n"
                "The backbone output is computed every `cache_interval` steps after `start_step`, and the steps "
                "between are approximated by a Taylor expansion of order `max_order`.")
        .runs_on(kCacherDevices)
        .compatible({kFactorizers, kDistillers, kCompilers, kQuantizers, kKernels})
        .hyperparameters({max_order(2), kCacheInterval, kStartStep})
        .model_checks(kBackbonePipeline)
        .imports({{"functools", {"partial"}},
                  {"ConfigSpace", {"OrdinalHyperparameter"}},
                  kPrefixWrapper,
                  kPipelineChecks,
                  {"plixa_pro.algorithms.caching.utils",
                   {"TaylorStoreHelper", "create_interval_schedule", "get_model_backbone"}}});

}  // namespace

PLIXA_MODULE(taylor_step_cacher, m) {
  m.doc() = "The deprecated taylor cacher: interval caching filled by Taylor expansion.";
  Algorithm cacher(m, kTaylor);
  ModuleNames names = cacher.names();
  cacher.apply([names](Call& c) {
    plixa::algorithms::warn_deprecated(kDeprecation);
    py::object model = c["model"], config = c["whittle_config"];
    py::object backbone = names["get_model_backbone"](model);
    py::object cache_interval = read(config, "cache_interval");
    py::object start_step = read(config, "start_step");
    py::object schedule_fn =
        names["partial"](names["create_interval_schedule"], py::arg("cache_interval") = cache_interval,
                         py::arg("start_step") = start_step);
    attach_taylor_helper(names, model, config, backbone, schedule_fn);
    return model;
  });
  cacher.finish();
}
