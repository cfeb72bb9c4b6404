// whittle(model, whittle_config): applies the algorithms that a WhittleConfig names and returns the
// result wrapped in a PlixaModel.
//
// Groups are applied in WHITTLE_ORDER, then any other group the configuration names. Quality-costing
// steps come first and the recoverer right after them, so it trains on the pruned and quantized
// model before any hook wraps the backbone; the cacher comes before the resampler, the distributer
// and the enhancers, which find its cache_helper on the model and build on it.
//
// Nothing is changed before every chosen algorithm has accepted the model and the configuration;
// then every algorithm prepares (imports its packages, runs its pre-whittle hook on the untouched
// model), and only then are they applied one after another, each on the model the previous returned.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

const char* const kOrder[] = {"factorizer", "pruner",      "distiller", "quantizer", "recoverer", "cacher",
                              "resampler",  "distributer", "kernel",    "enhancer",  "decoder",   "compiler"};

struct Chosen {
  std::string group;
  std::string name;
  py::object algorithm;
  py::object config;  // the algorithm's WhittleConfigPrefixWrapper
};

std::string describe(const Chosen& a) { return "the " + a.group + " '" + a.name + "'"; }

void check_requirements(const Chosen& a, py::handle config) {
  py::object runs_on = a.algorithm.attr("runs_on");
  py::object device = config.attr("device");
  std::string kind = py::str(device).cast<std::string>();
  kind = kind.substr(0, kind.find(':'));
  if (!runs_on.contains(py::str(kind)))
    throw py::value_error(describe(a) + " runs on " + py::str(py::list(runs_on)).cast<std::string>() +
                          ", not on the device " + py::repr(device).cast<std::string>() + ".");
  const std::pair<const char*, const char*> needs[] = {
      {"tokenizer_required", "tokenizer"}, {"processor_required", "processor"}, {"dataset_required", "data"}};
  for (const auto& [flag, attribute] : needs)
    if (py::bool_(a.algorithm.attr(flag)) && config.attr(attribute).is_none())
      throw py::value_error(describe(a) + " needs the configuration's `" + attribute + "` to be set.");
}

}  // namespace

PLIXA_MODULE(whittling, m) {
  py::tuple order(std::size(kOrder));
  for (size_t i = 0; i < std::size(kOrder); ++i) order[i] = py::str(kOrder[i]);
  m.attr("WHITTLE_ORDER") = order;

  py::object WhittleConfig = import("plixa.config.whittle_config", "WhittleConfig");
  py::object PrefixWrapper = import("plixa.config.whittle_config", "WhittleConfigPrefixWrapper");
  py::object PlixaModel = import("plixa.engine.plixa_model", "PlixaModel");
  py::object base = import("plixa.algorithms.base");
  py::object log = import("plixa.logging", "plixa_logger");

  def_function(m, "whittle", "(model, whittle_config)", [=](Call& c) {
    py::object model = c["model"];
    py::object config = c["whittle_config"];
    if (!py::isinstance(config, WhittleConfig)) raise_type("whittle_config", "WhittleConfig", config);

    py::list groups(order);
    for (auto item : base.attr("registered_algorithms")().cast<py::dict>())
      if (!groups.contains(item.first)) groups.append(item.first);

    std::vector<Chosen> chosen;
    for (py::handle group : groups) {
      if (!config.attr("__contains__")(group).cast<bool>()) continue;
      py::object name = config[group];
      if (name.is_none()) continue;
      py::object cls = base.attr("get_algorithm")(group, name);
      chosen.push_back({group.cast<std::string>(), name.cast<std::string>(), cls(), PrefixWrapper(config, name)});
    }

    for (const Chosen& a : chosen) {
      check_requirements(a, config);
      if (!py::bool_(a.algorithm.attr("model_check_fn")(model)))
        throw py::value_error(describe(a) + " cannot be applied to a model of class " + type_name(model) + ".");
    }
    for (const Chosen& a : chosen) {
      a.algorithm.attr("import_algorithm_packages")();
      if (py::hasattr(a.algorithm, "_pre_whittle_hook")) a.algorithm.attr("_pre_whittle_hook")(model, a.config);
    }
    for (const Chosen& a : chosen) {
      log.attr("info")("Applying " + describe(a) + ".");
      model = a.algorithm.attr("_apply")(model, a.config);
    }
    return PlixaModel(model);
  });
}
