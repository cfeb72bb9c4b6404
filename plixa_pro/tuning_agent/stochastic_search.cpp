// Stochastic search: a multi-objective optuna study (NSGA-II) over the algorithm combinations that
// fit a model. The unchanged model is evaluated once and stands in the study as its first, finished
// trial; every later trial samples a configuration, applies it with whittle to a deep copy of the
// model, evaluates the copy and returns one value per target metric. The run folder keeps the
// configuration of every Pareto-front member while the search runs; at the end the knee point of
// the front is returned and saved as `best_config` beside the study, which is exported as an optuna
// journal (`study.journal`, reopened with optuna.load_study) holding the objectives as a user
// attribute and no configuration object.
//
// The names this module uses from other modules are module attributes, looked up at every call, so
// that a replaced one (a test double) is the one used.
#include <algorithm>
#include <memory>

#include "plixa_pro/replace_file.hpp"
#include "plixa_pro/tuning_agent/tuning.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using plixa::tuning::publish_folder;
using plixa::tuning::raise_instance;

namespace {

constexpr int kCritical = 50;  // logging.CRITICAL
constexpr const char* kStudyName = "Plixa Tuning Agent";

py::list target_results_in_order(py::handle mod, py::handle results_arg, py::handle objectives_arg) {
  py::list results = exact_list(results_arg, "results");
  py::list objectives = exact_list(objectives_arg, "objectives");
  py::list remaining = new_list(results);
  py::list selected;
  for (py::handle objective : objectives) {
    bool found = false;
    for (size_t i = 0; i < py::len(remaining); ++i) {
      py::object result = remaining[i];
      if (!py::object(result.attr("name")).equal(py::reinterpret_borrow<py::object>(objective))) continue;
      selected.append(result.attr("result"));
      remaining.attr("pop")(i);
      found = true;
      break;
    }
    if (!found) {
      std::string message = "Metric `'" + py::str(objective).cast<std::string>() + "'` not found enough times in results.";
      mod.attr("plixa_logger").attr("error")(message);
      throw std::runtime_error(message);
    }
  }
  return selected;
}

// The state one search shares with its trials.
struct Search {
  py::module_ mod;
  py::object model, config, device_cast_fn, verbose;
  py::list groups;
  py::dict possible;
  py::list completed;
  py::object eval_agent;
  py::list objectives;
};

// Runs each clean-up step of a trial; a failing one is logged and the others still run, so that a
// trial that was evaluated keeps its values.
void clean_up_trial(const Search& s, py::object& optimized, py::handle trial_cache) {
  py::object log = s.mod.attr("plixa_logger");
  auto guarded = [&](const char* what, const std::function<void()>& step) {
    try {
      step();
    } catch (py::error_already_set& e) {
      log.attr("warning")(std::string("Clean-up after a trial: ") + what + " failed: " + py::str(e.value()).cast<std::string>());
    }
  };
  if (optimized) {
    py::object model = optimized;
    optimized = py::object();
    guarded("destroying the optimized model", [&] {
      if (py::hasattr(model, "destroy")) model.attr("destroy")();
    });
  }
  guarded("freeing memory", [&] { s.mod.attr("safe_memory_cleanup")(); });
  guarded("removing the trial's cache folder", [&] {
    py::object os = s.mod.attr("os");
    if (py::bool_(os.attr("path").attr("isdir")(trial_cache))) s.mod.attr("shutil").attr("rmtree")(trial_cache);
  });
}

py::object run_trial(Search& s, py::handle trial) {
  py::module_ mod = s.mod;
  py::object log = mod.attr("plixa_logger");
  s.config.attr("flush_configuration")();
  py::object configuration = mod.attr("sample_configuration")(trial, s.groups, s.possible, s.config);
  // the fresh folder sampling made for this trial: the only one the trial removes
  py::object trial_cache = s.config.attr("cache_dir");
  py::object optimized;
  py::object results;
  try {
    if (py::bool_(s.completed.attr("__contains__")(trial.attr("params")))) {
      log.attr("debug")("Skipping trial due to duplicate configuration...");
      raise_instance(mod.attr("optuna").attr("TrialPruned")());
    }
    s.completed.append(trial.attr("params"));
    py::object copy = mod.attr("copy").attr("deepcopy")(s.model);
    s.device_cast_fn(copy, s.config.attr("device"));
    py::object context =
        mod.attr("PlixaLoggerContext")(py::arg("verbose") = s.verbose, py::arg("logging_level") = kCritical);
    with_context(context, [&]() -> py::object {
      optimized = mod.attr("whittle")(py::arg("model") = copy, py::arg("whittle_config") = configuration);
      copy = py::object();
      results = s.eval_agent.attr("evaluate")(optimized);
      mod.attr("move_to_device")(optimized, "cpu");
      return py::none();
    });
  } catch (...) {
    clean_up_trial(s, optimized, trial_cache);
    throw;
  }
  clean_up_trial(s, optimized, trial_cache);

  int64_t number = static_cast<int64_t>(py::len(mod.attr("get_successful_trials")(trial))) + 1;
  log.attr("info")("Trial " + std::to_string(number) + " completed with results:");
  for (py::handle result : results) log.attr("info")(result);
  log.attr("info")("Tested configuration: \n " + py::str(s.config).cast<std::string>());
  return target_results_in_order(mod, results, s.objectives);
}

std::string names_text(py::handle names) {
  std::string out;
  for (py::handle name : names) out += (out.empty() ? "" : ", ") + py::repr(name).cast<std::string>();
  return out.empty() ? "none" : out;
}

}  // namespace

PLIXA_MODULE(stochastic_search, m) {
  m.doc() = "Stochastic search: a multi-objective optuna search over the algorithm combinations that fit a model.";
  m.attr("copy") = import("copy");
  m.attr("gc") = import("gc");
  m.attr("os") = import("os");
  m.attr("shutil") = import("shutil");
  m.attr("tempfile") = import("tempfile");
  m.attr("functools") = import("functools");
  m.attr("datetime") = import("datetime", "datetime");
  m.attr("optuna") = import("optuna");
  m.attr("ALGORITHM_GROUPS") = import("plixa.config.whittle_space", "ALGORITHM_GROUPS");
  m.attr("plixa_logger") = import("plixa.logging.logger", "plixa_logger");
  m.attr("PlixaLoggerContext") = import("plixa.logging.logger", "PlixaLoggerContext");
  m.attr("EvaluationAgent") = import("plixa.evaluation.evaluation_agent", "EvaluationAgent");
  m.attr("move_to_device") = import("plixa.engine.utils", "move_to_device");
  m.attr("safe_memory_cleanup") = import("plixa.engine.utils", "safe_memory_cleanup");
  m.attr("PlixaModel") = import("plixa", "PlixaModel");
  m.attr("WhittleConfig") = import("plixa_pro", "WhittleConfig");
  m.attr("whittle") = import("plixa_pro.whittling", "whittle");
  py::object tools = import("plixa_pro.tuning_agent.search_tools");
  for (const char* name : {"ParetoCBState", "TuningAgentLoggingContext", "get_successful_trials", "best_trial_callback",
                           "n_complete_trials_callback", "construct_final_config", "construct_possible_methods_dict",
                           "sample_configuration"})
    m.attr(name) = tools.attr(name);
  py::module_ mod = m;

  // An optuna journal backend that keeps the log in memory, in the file backend's line format, and
  // writes it out once.
  py::object Backend = import("optuna.storages.journal", "BaseJournalBackend");
  ClassBuilder buffer(m, "JournalBuffer", {Backend}, py::object(),
                      "A journal backend in memory: the log lines of an optuna JournalStorage, written to a journal "
                      "file (the format optuna's JournalFileBackend reads) by write().");
  buffer.def("__init__", "(self)", "An empty log.", [](Call& c) { c.self().attr("lines") = py::list(); });
  buffer.def("append_logs", "(self, logs)", "Appends the operations `logs` (json-serializable dicts).", [](Call& c) {
    static LazyObject dumps("json", "dumps");
    py::list lines = c.self().attr("lines");
    for (py::handle log : c["logs"])
      lines.append(dumps(log, py::arg("separators") = py::make_tuple(",", ":")));
  });
  buffer.def("read_logs", "(self, log_number_from)", "The operations from number `log_number_from` on.", [](Call& c) {
    static LazyObject loads("json", "loads");
    py::list lines = c.self().attr("lines");
    int64_t from = exact_int(c["log_number_from"], "log_number_from");
    py::list out;
    for (size_t i = static_cast<size_t>(std::max<int64_t>(from, 0)); i < py::len(lines); ++i) out.append(loads(lines[i]));
    return out;
  });
  buffer.def("write", "(self, path)",
             "Writes the log to the journal file `path` as a whole: a reader finds the old file or the new one.",
             [](Call& c) {
               py::list lines = c.self().attr("lines");
               plixa::files::replace_file(
                   c["path"],
                   [&](py::handle file) {
                     for (py::handle line : lines) {
                       file.attr("write")(line);
                       file.attr("write")("\n");
                     }
                   },
                   /*text=*/true);
             });
  buffer.finish();

  def_function(m, "get_target_results_in_order", "(results, objectives)",
               "The `result` of the first not yet taken metric result named after each objective, in the order of "
               "`objectives` (both exactly lists); RuntimeError when an objective finds no such result.",
               [mod](Call& c) { return target_results_in_order(mod, c["results"], c["objectives"]); });

  def_function(
      m, "construct_empty_trial", "(base_results, objectives)",
      "The finished trial that stands for the unchanged model: every algorithm group None, the base results' "
      "values of the objectives, and the user attribute 'info'.",
      [mod](Call& c) {
        py::list base_results = exact_list(c["base_results"], "base_results");
        py::list objectives = exact_list(c["objectives"], "objectives");
        py::object optuna = mod.attr("optuna");
        py::dict params, distributions;
        for (py::handle group : mod.attr("ALGORITHM_GROUPS")) params[group] = py::none();
        for (auto item : params) {
          py::list choices;
          choices.append(item.second);
          distributions[item.first] =
              optuna.attr("distributions").attr("CategoricalDistribution")(py::arg("choices") = choices);
        }
        py::list values = target_results_in_order(mod, base_results, objectives);
        py::dict user_attrs;
        user_attrs["info"] = py::str("Initial base model evaluation.");
        py::object start = mod.attr("datetime").attr("now")();
        py::object complete = mod.attr("datetime").attr("now")();
        return optuna.attr("trial").attr("FrozenTrial")(
            py::arg("number") = -1, py::arg("trial_id") = -1,
            py::arg("state") = optuna.attr("trial").attr("TrialState").attr("COMPLETE"), py::arg("value") = py::none(),
            py::arg("values") = values, py::arg("params") = params, py::arg("distributions") = distributions,
            py::arg("user_attrs") = user_attrs, py::arg("system_attrs") = py::dict(),
            py::arg("intermediate_values") = py::dict(), py::arg("datetime_start") = start,
            py::arg("datetime_complete") = complete);
      });

  def_function(
      m, "get_objective_direction_list", "(results, metrics_mapping, target_metrics)",
      "(directions, objectives): for each result whose name is a target metric, in the order of `results`, "
      "'maximize' or 'minimize' after the metric's higher_is_better, and the name.",
      [](Call& c) {
        py::list results = exact_list(c["results"], "results");
        py::dict mapping = exact_dict(c["metrics_mapping"], "metrics_mapping");
        py::list targets = exact_list(c["target_metrics"], "target_metrics");
        py::list directions, objectives;
        for (py::handle result : results) {
          py::object name = result.attr("name");
          if (!py::bool_(targets.attr("__contains__")(name))) continue;
          if (!mapping.contains(name)) throw py::key_error(py::str(name).cast<std::string>());
          bool higher = py::bool_(py::object(mapping[name]).attr("higher_is_better"));
          directions.append(py::str(higher ? "maximize" : "minimize"));
          objectives.append(name);
        }
        return py::make_tuple(directions, objectives);
      });

  def_function(
      m, "stochastic_search",
      "(model, whittle_config, task, device_cast_fn, verbose, seed, n_trials, target_metrics, log_dir)",
      "Searches the algorithm combinations that fit `model` for the Pareto front of `target_metrics` (names of "
      "the task's metrics) with an NSGA-II study seeded by `seed`, stopping after `n_trials` evaluated "
      "configurations; returns `whittle_config` loaded with the knee point of the front. The run folder "
      "`<log_dir>/tuneagent_run_*/` keeps trial_<n>/ per front member, best_config/ and study.journal; it is made "
      "before the first evaluation (an OSError making or writing it names the folder) and taken away again when "
      "the search fails before anything is written into it. The model itself is evaluated unchanged and left "
      "on the CPU.",
      [mod](Call& c) {
        // every argument is tested before anything changes
        exact_int(c["seed"], "seed");
        int64_t n_trials = exact_int(c["n_trials"], "n_trials");
        py::list targets = exact_list(c["target_metrics"], "target_metrics");
        std::string log_dir = exact_str(c["log_dir"], "log_dir");
        for (py::handle target : targets)
          if (!py::isinstance<py::str>(target)) raise_type("target_metrics", "list of str", target);
        if (n_trials < 1) throw py::value_error("n_trials must be positive, got " + std::to_string(n_trials) + ".");
        py::object task = c["task"];
        py::list task_metrics = plixa::tuning::metric_names(task);
        if (!plixa::tuning::names_any(task_metrics, targets))
          throw py::value_error("target_metrics " + py::repr(targets).cast<std::string>() +
                                " name no metric of the task, so there is nothing to optimise; the task's metrics "
                                "are " + names_text(task_metrics) + ".");

        // The run folder is made before anything is evaluated: a log_dir the search cannot write in is
        // refused now, not after the base model's evaluation. A search that fails before anything is
        // written into it takes the empty folder away again.
        py::object run_folder = plixa::tuning::make_run_folder(mod.attr("os"), mod.attr("tempfile"), log_dir);

        // shared with the objective, which may outlive this call in the hands of whoever kept it
        auto shared_state = std::make_shared<Search>(Search{mod, c["model"], c["whittle_config"], c["device_cast_fn"],
                                                            c["verbose"], py::list(), py::dict(), py::list(),
                                                            py::object(), py::list()});
        Search& s = *shared_state;
        py::object log = mod.attr("plixa_logger");
        py::object optuna = mod.attr("optuna");
        // Every trial points the configuration's cache at a fresh folder of its own and removes that
        // folder when it ends. A finished search leaves the final configuration a fresh one; a search
        // that stops early (an error, an interrupt) puts back the cache the user had, which would
        // otherwise still name the removed folder of the trial that was running.
        py::object users_cache_dir = py::getattr(s.config, "_cache_dir", py::none());
        py::object users_cache_root = py::getattr(s.config, "_cache_root", py::none());
        py::object context = mod.attr("TuningAgentLoggingContext")(s.verbose);
        py::object found;
        try {
          found = with_context(context, [&]() -> py::object {
            log.attr("info")("Setting up search space for the TuningAgent...");
            for (py::handle group : mod.attr("ALGORITHM_GROUPS")) {
              std::string name = py::str(group).cast<std::string>();
              if (name != "recoverer" && name != "pruner") s.groups.append(group);
            }
            s.possible = mod.attr("construct_possible_methods_dict")(s.model, s.config, s.groups);

            log.attr("info")("Evaluating base model...");
            s.eval_agent = mod.attr("EvaluationAgent")(task);
            auto quiet = [&] {
              return mod.attr("PlixaLoggerContext")(py::arg("verbose") = s.verbose,
                                                    py::arg("logging_level") = kCritical);
            };
            py::object base_results =
                with_context(quiet(), [&]() -> py::object { return s.eval_agent.attr("evaluate")(s.model); });
            log.attr("info")("Base results:");
            for (py::handle result : base_results) log.attr("info")(result);
            if (py::bool_(task.attr("is_pairwise_evaluation")())) {
              log.attr("info")("Pairwise evaluation detected, evaluating base model against itself for reference.");
              py::object marker = mod.attr("WhittleConfig")();
              // any non-empty configuration marks the wrapped model as the compared one; the compiler is
              // only named where this installation has it
              try {
                marker["compiler"] = py::str("torch_compile");
              } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_ImportError)) throw;
              }
              py::object wrapped = mod.attr("PlixaModel")(s.model, py::arg("whittle_config") = marker);
              base_results =
                  with_context(quiet(), [&]() -> py::object { return s.eval_agent.attr("evaluate")(wrapped); });
              log.attr("info")("Self-comparison results:");
              for (py::handle result : base_results) log.attr("info")(result);
            }

            py::object sorted_results = import("builtins", "sorted")(
                base_results, py::arg("key") = import("operator", "attrgetter")("name"));
            py::dict metrics_mapping;
            for (py::handle metric : task.attr("metrics")) metrics_mapping[metric.attr("metric_name")] = metric;
            py::tuple pair =
                mod.attr("get_objective_direction_list")(sorted_results, metrics_mapping, targets);
            py::list directions = pair[0];
            s.objectives = pair[1];
            if (py::len(s.objectives) == 0)
              throw py::value_error("target_metrics " + py::repr(targets).cast<std::string>() +
                                    " name no result of the base evaluation; its results are " +
                                    names_text([&] {
                                      py::list names;
                                      for (py::handle r : sorted_results) names.append(r.attr("name"));
                                      return names;
                                    }()) +
                                    ".");

            s.device_cast_fn(s.model, "cpu");

            py::object objective = make_method(
                "whittle_objective", "(trial)",
                [shared_state](Call& call) { return run_trial(*shared_state, call["trial"]); }, mod.attr("__name__"));
            py::object partial = mod.attr("functools").attr("partial");
            py::object limit_callback = partial(mod.attr("n_complete_trials_callback"), py::arg("n_trials") = n_trials);
            py::object sampler = optuna.attr("samplers").attr("NSGAIISampler")(py::arg("seed") = c["seed"]);
            // held here so that the finished study can be exported from it
            py::object storage = optuna.attr("storages").attr("InMemoryStorage")();
            py::object study = optuna.attr("create_study")(py::arg("storage") = storage,
                                                           py::arg("directions") = directions,
                                                           py::arg("sampler") = sampler,
                                                           py::arg("study_name") = kStudyName);
            study.attr("log_dir") = py::str(log_dir);
            study.attr("saved_trials_folder") = run_folder;
            study.attr("add_trial")(mod.attr("construct_empty_trial")(sorted_results, s.objectives));
            log.attr("info")("Starting stochastic search...");
            study.attr("objectives") = s.objectives;
            study.attr("whittle_config") = s.config;
            study.attr("set_user_attr")("objectives", s.objectives);
            py::list callbacks;
            callbacks.append(limit_callback);
            callbacks.append(partial(mod.attr("best_trial_callback"), py::arg("state") = mod.attr("ParetoCBState")()));
            // Every trial ends with a full garbage collection, which walks every object the process tracks:
            // with torch and diffusers loaded that is a quarter of a second, longer than a small trial. What
            // exists now (libraries, the model) is not garbage during the search, so it is set aside for
            // its duration and each collection walks only what the trials made; cyclic garbage made
            // before the search is collected after it instead. A process that froze objects of its own
            // is left as it is.
            py::object gc = mod.attr("gc");
            bool freeze = py::int_(gc.attr("get_freeze_count")()).cast<int64_t>() == 0;
            if (freeze) gc.attr("freeze")();
            try {
              study.attr("optimize")(objective, py::arg("n_trials") = py::none(), py::arg("callbacks") = callbacks,
                                     py::arg("catch") = py::make_tuple(import("builtins", "Exception")));
            } catch (...) {
              if (freeze) gc.attr("unfreeze")();
              throw;
            }
            if (freeze) gc.attr("unfreeze")();

            py::object final_config = mod.attr("construct_final_config")(study, s.config);
            py::object folder = study.attr("saved_trials_folder");
            plixa::tuning::writing_run_folder(folder, [&] {
              publish_folder(folder, "best_config", [&](py::object path) { final_config.attr("save_to_json")(path); });
            });

            // The study as an optuna journal: its log is gathered in memory and written as one file beside
            // the target, then moved into place (the file backend would lock and sync the file for
            // every operation of the copy).
            py::object buffer = mod.attr("JournalBuffer")();
            py::object journal = optuna.attr("storages").attr("journal");
            optuna.attr("copy_study")(py::arg("from_study_name") = kStudyName, py::arg("from_storage") = storage,
                                      py::arg("to_storage") = journal.attr("JournalStorage")(buffer));
            plixa::tuning::writing_run_folder(folder, [&] {
              buffer.attr("write")(mod.attr("os").attr("path").attr("join")(folder, "study.journal"));
            });
            return final_config;
          });
        } catch (...) {
          try {
            s.config.attr("_cache_dir") = users_cache_dir;
            s.config.attr("_cache_root") = users_cache_root;
          } catch (py::error_already_set&) {
            // the error that stopped the search is the one to report
          }
          try {
            if (py::len(mod.attr("os").attr("listdir")(run_folder)) == 0) mod.attr("os").attr("rmdir")(run_folder);
          } catch (py::error_already_set&) {
          }
          throw;
        }
        return found;
      });
}
