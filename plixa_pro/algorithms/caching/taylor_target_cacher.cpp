// TaylorAutoCacher ("taylor_auto", deprecated): reaches a speed factor by reusing backbone steps in
// the order of the preset fidelity rankings for the pipeline, and fills the reused steps by Taylor
// extrapolation of the computed ones, through one TaylorStoreHelper of the caching utilities. The
// `auto` cacher with the cache mode "taylor" takes its place.
#include "plixa_pro/algorithms/caching/cachers.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using namespace plixa::caching;
using plixa::algorithms::Algorithm;
using plixa::algorithms::Declaration;

namespace {

constexpr const char* kDeprecation =
    "`taylor_target_cacher` is deprecated and will be removed in future versions.Please use the `auto` cacher "
    "with cache_mode='taylor' instead.";

// The scheduler whose rankings serve a pipeline when neither its class nor its scheduler's class is
// tabled.
constexpr const char* kLastResortScheduler = "EulerDiscreteScheduler";

const Declaration kTaylorAuto =
    Declaration("cacher", "taylor_auto", "TaylorAutoCacher",
                "Implement Taylor caching at a target speed for Image-Gen and Video-Gen models (deprecated: use the "
                "`auto` cacher with cache_mode='taylor').\n\n"
                "The steps to reuse follow the fidelity cache rankings of the pipeline until `speed_factor` is "
                "met; they are approximated by a Taylor expansion of order `max_order`.")
        .runs_on(kCacherDevices)
        .compatible({kFactorizers, kDistillers, kCompilers, kQuantizers, kDistributers, kKernels})
        .hyperparameters({kSpeedFactor, max_order(1)})
        .model_checks(kBackbonePipeline)
        .imports({{"functools", {"partial"}},
                  {"ConfigSpace", {"OrdinalHyperparameter", "UniformFloatHyperparameter"}},
                  kPrefixWrapper,
                  kPipelineChecks,
                  {"plixa_pro.algorithms.caching.schedule.cache_ranking",
                   {"FIDELITY_CACHE_RANKINGS", "FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER",
                    "FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL"}},
                  {"plixa_pro.algorithms.caching.utils",
                   {"TaylorStoreHelper", "create_target_speed_schedule", "get_model_backbone"}}});

}  // namespace

PLIXA_MODULE(taylor_target_cacher, m) {
  m.doc() = "The deprecated taylor_auto cacher: speed-target caching filled by Taylor expansion.";
  Algorithm cacher(m, kTaylorAuto);
  ModuleNames names = cacher.names();

  // An untabled scheduler falls back to the pipeline's default scheduler, an untabled pipeline to
  // the scheduler's default pipeline, and when neither is tabled the last-resort scheduler under its
  // default pipeline. The table's own mapping is returned.
  cacher.def("get_cache_rankings", "(self, model)",
             "The fidelity cache rankings (step count -> steps in the order they are reused) of the pipeline's "
             "class and its scheduler's class.",
             [names](Call& c) {
               py::object model = c["model"];
               py::object model_name = class_name(model);
               py::object scheduler_name = class_name(model.attr("scheduler"));
               py::object rankings = names["FIDELITY_CACHE_RANKINGS"];
               if (rankings.contains(model_name)) {
                 py::object by_scheduler = rankings[model_name];
                 if (!by_scheduler.contains(scheduler_name))
                   scheduler_name = names["FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL"][model_name];
                 return py::object(rankings[model_name][scheduler_name]);
               }
               py::object model_for_scheduler = names["FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER"];
               if (!model_for_scheduler.contains(scheduler_name)) scheduler_name = py::str(kLastResortScheduler);
               model_name = model_for_scheduler[scheduler_name];
               return py::object(rankings[model_name][scheduler_name]);
             });

  cacher.apply([names](Call& c) {
    plixa::algorithms::warn_deprecated(kDeprecation);
    py::object self = c.self(), model = c["model"], config = c["whittle_config"];
    py::object backbone = names["get_model_backbone"](model);
    py::object rankings = self.attr("get_cache_rankings")(model);
    py::object schedule_fn =
        names["partial"](names["create_target_speed_schedule"], py::arg("speed_factor") = read(config, "speed_factor"),
                         py::arg("cache_rankings") = rankings);
    attach_taylor_helper(names, model, config, backbone, schedule_fn);
    return model;
  });
  cacher.finish();
}
