// Quick search: a configuration for a model without running a trial. The task's efficiency metric
// picks a priority table (speed for a latency metric, memory for a disk-memory metric, both ranked
// for a model served on a GPU), and the first entry that the configuration accepts and the
// framework finds compatible with the model wins. Entries naming algorithms this installation does
// not have are refused when loaded and skipped like any other incompatible entry.
//
// The names this module uses from other modules are module attributes, looked up at every call, so
// that a replaced one (a test double) is the one used.
#include "plixa_pro/tuning_agent/tuning.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using plixa::tuning::with_context;

namespace {

py::dict entry(std::initializer_list<std::pair<const char*, py::object>> items) {
  py::dict out;
  for (const auto& [key, value] : items) out[py::str(key)] = value;
  return out;
}

// Built anew at every search: a caller may change what it receives without touching the next search.
py::list speed_ranking() {
  py::list out;
  out.append(entry({{"cacher", py::str("auto")}, {"compiler", py::str("torch_compile")}}));
  for (const char* compiler : {"stable_fast", "c_whisper", "c_generate", "c_translate", "x_fast"})
    out.append(entry({{"compiler", py::str(compiler)}}));
  return out;
}

py::list memory_ranking() {
  py::list out;
  out.append(entry({{"quantizer", py::str("awq")}}));
  out.append(entry({{"quantizer", py::str("quanto")}, {"quanto_weight_bits", py::int_(4)}}));
  out.append(entry({{"quantizer", py::str("torchao_autoquant")}, {"compiler", py::str("torch_compile")}}));
  out.append(entry({{"quantizer", py::str("torch_dynamic")}}));
  return out;
}

}  // namespace

PLIXA_MODULE(quick_search, m) {
  m.doc() = "Quick search: the first compatible entry of a speed or memory priority table.";
  m.attr("LatencyMetric") = import("plixa.evaluation.metrics.metric_elapsed_time", "LatencyMetric");
  m.attr("DiskMemoryMetric") = import("plixa.evaluation.metrics.metric_memory", "DiskMemoryMetric");
  m.attr("Task") = import("plixa.evaluation.task", "Task");
  m.attr("PlixaLoggerContext") = import("plixa.logging.logger", "PlixaLoggerContext");
  m.attr("plixa_logger") = import("plixa.logging.logger", "plixa_logger");
  m.attr("check_model_compatibility") = import("plixa.whittle", "check_model_compatibility");
  m.attr("WhittleConfig") = import("plixa_pro", "WhittleConfig");
  m.attr("PLIXA_PRO_ALGORITHMS") = import("plixa_pro.algorithms.registry", "PLIXA_PRO_ALGORITHMS");
  py::module_ mod = m;

  def_function(
      m, "check_configuration_compatibility", "(model, whittle_config, configuration_dict)",
      "Whether the candidate `configuration_dict` (a dict of group and hyperparameter keys) loads into "
      "`whittle_config` and the framework finds it compatible with `model`. True leaves the candidate loaded; "
      "false leaves the configuration flushed. Only a ValueError makes a candidate incompatible; other errors pass.",
      [mod](Call& c) {
        py::object model = c["model"], config = c["whittle_config"];
        py::dict candidate = exact_dict(c["configuration_dict"], "configuration_dict");
        mod.attr("plixa_logger").attr("debug")("Checking configuration compatibility with " +
                                               py::str(candidate).cast<std::string>() + "...");
        // a ValueError of a step refuses the candidate and flushes the configuration
        auto refused = [&](const std::function<void()>& step) {
          try {
            step();
          } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            config.attr("flush_configuration")();
            return true;
          }
          return false;
        };
        if (refused([&] { config.attr("load_dict")(candidate); })) return false;
        return !refused([&] { mod.attr("check_model_compatibility")(model, config, mod.attr("PLIXA_PRO_ALGORITHMS")); });
      });

  def_function(
      m, "quick_search", "(model, whittle_config, task, verbose)",
      "Loads into `whittle_config` the first entry of the priority table of the task's efficiency metric (speed "
      "for a LatencyMetric, memory for a DiskMemoryMetric) that is compatible with `model`, and returns that same "
      "object; with no compatible entry it is returned flushed, after an error message. Raises ValueError when "
      "the task has no efficiency metric or one of another kind.",
      [mod](Call& c) {
        py::object model = c["model"], config = c["whittle_config"], task = c["task"];
        py::object log = mod.attr("plixa_logger");
        py::object context = mod.attr("PlixaLoggerContext")(c["verbose"]);
        return with_context(context, [&]() -> py::object {
          // each metric once (the same object, or equal ones), in the task's order: the first decides
          py::list metrics;
          py::set seen;
          for (py::handle metric : task.attr("get_stateless_metrics")()) {
            if (seen.contains(metric)) continue;
            seen.add(metric);
            metrics.append(metric);
          }
          if (py::len(metrics) == 0)
            throw py::value_error(
                "No benchmark efficiency metric found. Please provide at least one benchmark efficiency metric.");
          py::object metric = metrics[0];
          if (py::len(metrics) > 1)
            log.attr("warning")(
                "More than one benchmark efficiency metric found which is currently not supported for quick "
                "search. \nUsing first metric `'" +
                py::str(metric.attr("metric_name")).cast<std::string>() + "'`.");
          py::list table;
          if (py::isinstance(metric, mod.attr("LatencyMetric")))
            table = speed_ranking();
          else if (py::isinstance(metric, mod.attr("DiskMemoryMetric")))
            table = memory_ranking();
          else
            throw py::value_error(py::str(metric).cast<std::string>() + " is currently not yet supported.");

          bool compatible = false;
          for (py::handle candidate : table) {
            compatible = py::bool_(mod.attr("check_configuration_compatibility")(model, config, candidate));
            if (compatible) {
              config.attr("load_dict")(candidate);
              log.attr("info")("Found configuration! Recommended configuration: " +
                               py::str(config).cast<std::string>());
              break;
            }
          }
          if (!compatible) log.attr("error")("No compatible configuration found. Returning an empty configuration.");
          return config;
        });
      });
}
