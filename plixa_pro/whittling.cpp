// whittle(model, whittle_config): applies the algorithms that a WhittleConfig names and returns the
// result wrapped in a PlixaModel.
//
// Groups are applied in the framework's group order (ALGORITHM_GROUPS, which says why it is that
// order; WHITTLE_ORDER here), then any other group the configuration names. Only the chosen
// algorithms are loaded.
//
// Nothing is changed before every chosen algorithm has accepted the model and its configuration
// (model_check_fn, then _check_config);
// then every algorithm prepares (imports its packages, runs its pre-whittle hook on the untouched
// model), and only then are they applied one after another, each on the model the previous returned.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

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
  m.doc() = "whittle: applies the algorithms a WhittleConfig chooses to a model.";
  py::object base = import("plixa.algorithms.base");
  m.attr("WHITTLE_ORDER") = base.attr("ALGORITHM_GROUPS");

  py::object WhittleConfig = import("plixa.config.whittle_config", "WhittleConfig");
  py::object PrefixWrapper = import("plixa.config.whittle_config", "WhittleConfigPrefixWrapper");
  py::object PlixaModel = import("plixa.engine.plixa_model", "PlixaModel");
  py::object log = import("plixa.logging", "plixa_logger");

  def_function(
      m, "whittle", "(model, whittle_config)",
      "Applies the algorithms that `whittle_config` chooses to `model`, group by group in the "
      "framework's order, after every chosen algorithm has accepted the model and been prepared; "
      "returns the result wrapped in a PlixaModel.",
      [=](Call& c) {
        py::object model = c["model"];
        py::object config = c["whittle_config"];
        if (!py::isinstance(config, WhittleConfig)) raise_type("whittle_config", "WhittleConfig", config);

        // the known groups in order, then those of other algorithms
        py::list groups(base.attr("algorithm_groups")());

        std::vector<Chosen> chosen;
        for (py::handle group : groups) {
          if (!config.attr("__contains__")(group).cast<bool>()) continue;
          py::object name = config[group];
          if (name.is_none()) continue;
          py::object cls = base.attr("get_algorithm")(group, name);
          std::string algorithm = name.cast<std::string>();
          chosen.push_back(
              {group.cast<std::string>(), algorithm, cls(), PrefixWrapper(config, py::str(algorithm + "_"))});
        }

        for (const Chosen& a : chosen) {
          check_requirements(a, config);
          if (!py::bool_(a.algorithm.attr("model_check_fn")(model)))
            throw py::value_error(describe(a) + " cannot be applied to a model of class " + type_name(model) + ".");
          a.algorithm.attr("_check_config")(model, a.config);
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
