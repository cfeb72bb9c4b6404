// TuningAgent: the user's entry to the tuning of one model for one evaluation task. It holds the
// model, the task, the target metrics and a configuration that collects the data, tokenizer and
// processor the algorithms need, and hands them, not copies, to the module-level quick search or
// stochastic search. Optimising a model is only supported on a GPU: both entries refuse to run
// without CUDA, except a quick search that only returns the configuration.
//
// The names this module uses from other modules are module attributes, looked up at every call, so
// that a replaced one (a test double) is the one used.
#include "plixa_pro/tuning_agent/tuning.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// The message both entries raise without CUDA; quick_search raises it only when a whittled model
// is asked for, not for a bare configuration.
constexpr const char* kNoCuda = "CUDA is not available. TuningAgent is currently only supported on GPUs.";

// Goes through the module's `torch` attribute at each call, so a replaced torch, or a patched
// is_available, decides the answer.
bool cuda_available(py::handle mod) {
  return py::bool_(mod.attr("torch").attr("cuda").attr("is_available")());
}

}  // namespace

PLIXA_MODULE(tuning_agent, m) {
  m.doc() = "TuningAgent: picks the algorithms and hyperparameters that suit a model for an evaluation task.";
  m.attr("torch") = import("torch");
  m.attr("quick_search") = import("plixa_pro.tuning_agent.quick_search", "quick_search");
  m.attr("stochastic_search") = import("plixa_pro.tuning_agent.stochastic_search", "stochastic_search");
  m.attr("whittle") = import("plixa_pro.whittling", "whittle");
  m.attr("WhittleConfig") = import("plixa_pro", "WhittleConfig");
  m.attr("move_to_device") = import("plixa.engine.utils", "move_to_device");
  m.attr("get_device") = import("plixa.engine.utils", "get_device");
  m.attr("BaseMetric") = import("plixa.evaluation.metrics.metric_base", "BaseMetric");
  m.attr("StatefulMetric") = import("plixa.evaluation.metrics.metric_stateful", "StatefulMetric");
  m.attr("Task") = import("plixa.evaluation.task", "Task");
  m.attr("plixa_logger") = import("plixa.logging.logger", "plixa_logger");
  // `mod` is captured by value in every method below, which is how they reach the attributes just
  // set on the module.
  py::module_ mod = m;

  ClassBuilder agent(m, "TuningAgent", {}, py::object(),
                     "Finds the algorithms and hyperparameters that suit `model` for the evaluation `task`: at once "
                     "from priority tables (quick_search) or by a multi-objective search over the configuration "
                     "space (stochastic_search). `target_metrics` are the names of the task's metrics the search "
                     "optimises (all of them unless set); add_data, add_tokenizer and add_processor give the "
                     "algorithms their inputs.");

  agent.def(
      "__init__", "(self, model, task, device_cast_fn=None)",
      "An agent for `model` and `task` (a Task). `device_cast_fn(model, device)` moves a model to a device and "
      "raises ValueError when it cannot; without one the framework's move_to_device is used, after a probe that "
      "moves the model to 'cuda', to 'cpu' and back to where it was.",
      [mod](Call& c) {
        py::object self = c.self(), model = c["model"], task = c["task"];
        self.attr("model") = model;
        self.attr("task") = task;
        // Collects the task's metric names once each, in first-seen order. For example, metrics
        // named acc, latency, acc give [acc, latency]. The search's own check in stochastic_search
        // uses metric_names, which keeps duplicates.
        py::list names;
        for (py::handle metric : task.attr("metrics")) {
          py::object name = metric.attr("metric_name");
          if (!py::bool_(names.attr("__contains__")(name))) names.append(name);
        }
        self.attr("target_metrics") = names;
        // Each agent gets its own WhittleConfig. add_data, add_tokenizer and add_processor fill
        // it, and both searches receive that same object.
        self.attr("whittle_config") = mod.attr("WhittleConfig")();
        // A caller's cast function is stored as given, and the probe below is skipped.
        if (!c["device_cast_fn"].is_none()) {
          self.attr("device_cast_fn") = c["device_cast_fn"];
          return;
        }
        py::object log = mod.attr("plixa_logger");
        // The probe moves the model to 'cuda' and then 'cpu' with raise_error, so an unsupported
        // move raises instead of passing silently. The stored function then returns the model to
        // the device recorded before the probe, so construction leaves the model where it started.
        try {
          log.attr("debug")("Testing if default device cast function is supported...");
          py::object start = mod.attr("get_device")(model);
          py::object move = mod.attr("move_to_device");
          move(model, "cuda", py::arg("raise_error") = true);
          move(model, "cpu", py::arg("raise_error") = true);
          self.attr("device_cast_fn") = move;
          self.attr("device_cast_fn")(model, start);
        } catch (py::error_already_set& e) {
          // Only a ValueError becomes the agent's own message; any other error from the probe
          // passes through unchanged.
          if (!e.matches(PyExc_ValueError)) throw;
          py::object error = py::module_::import("builtins").attr("ValueError")(
              "Model does not support device movement. Please provide a custom device cast function.");
          // the probe's error stays attached, as when raised while it is being handled
          error.attr("__context__") = e.value();
          plixa::tuning::raise_instance(error);
        }
      });

  agent.def(
      "stochastic_search",
      "(self, n_trials=15, n_iterations=15, n_warmup_iterations=5, return_config=False, verbose=False, seed=42, "
      "log_dir='')",
      "Runs the multi-objective search (CUDA and a task on 'cuda' required): limits the task's data to "
      "`n_iterations`, sets the metrics' iteration counts, searches `n_trials` configurations and returns the knee "
      "point of the Pareto front (with `return_config`) or the model whittled with it. The run folder goes under "
      "`log_dir`. The model is moved back to 'cuda' afterwards.",
      [mod](Call& c) {
        py::object self = c.self();
        // Types are checked before CUDA or the task are looked at, so a wrong argument fails
        // first. n_trials and seed are only checked here and then passed on as the caller gave
        // them.
        exact_int(c["n_trials"], "n_trials");
        int64_t n_iterations = exact_int(c["n_iterations"], "n_iterations");
        int64_t n_warmup_iterations = exact_int(c["n_warmup_iterations"], "n_warmup_iterations");
        exact_int(c["seed"], "seed");
        exact_str(c["log_dir"], "log_dir");
        if (!cuda_available(mod)) throw std::runtime_error(kNoCuda);
        py::object task = self.attr("task");
        // The device is compared by Python equality with the string 'cuda', so a string such as
        // 'cuda:0' is refused.
        if (!py::object(task.attr("device")).equal(py::str("cuda")))
          throw std::runtime_error("Task device is not CUDA. TuningAgent is currently only supported on CUDA.");
        // nothing of the task changes for a search that has nothing to optimise
        if (!plixa::tuning::names_any(plixa::tuning::metric_names(task), self.attr("target_metrics")))
          throw py::value_error("target_metrics " + py::repr(self.attr("target_metrics")).cast<std::string>() +
                                " name no metric of the task, so there is nothing to optimise; set them with "
                                "set_target_metrics.");
        // From here the task is changed and not restored. Its datasets are limited to
        // n_iterations, and its dataloader is replaced by a test dataloader built after that
        // limit, so the search sees only the limited data.
        py::object datamodule = task.attr("datamodule");
        datamodule.attr("limit_datasets")(n_iterations);
        task.attr("dataloader") = datamodule.attr("test_dataloader")();
        // Only metrics that already have these attributes get them. With the defaults, each such
        // metric gets n_iterations 15 and n_warmup_iterations 5, as Python ints.
        for (py::handle metric : task.attr("metrics")) {
          if (py::hasattr(metric, "n_iterations")) metric.attr("n_iterations") = py::int_(n_iterations);
          if (py::hasattr(metric, "n_warmup_iterations"))
            metric.attr("n_warmup_iterations") = py::int_(n_warmup_iterations);
        }
        // Model, WhittleConfig, task and cast function are the agent's own objects, not copies, so
        // whatever the search does to them stays visible on the agent.
        py::object config = mod.attr("stochastic_search")(
            py::arg("model") = self.attr("model"), py::arg("whittle_config") = self.attr("whittle_config"),
            py::arg("task") = task, py::arg("device_cast_fn") = self.attr("device_cast_fn"),
            py::arg("verbose") = c["verbose"], py::arg("seed") = c["seed"], py::arg("n_trials") = c["n_trials"],
            py::arg("target_metrics") = self.attr("target_metrics"), py::arg("log_dir") = c["log_dir"]);
        // Returns the model to 'cuda' whatever device the search left it on; if the search raises,
        // this step is not reached.
        self.attr("device_cast_fn")(self.attr("model"), "cuda");
        // return_config is read by truthiness; otherwise the agent's own model is whittled with
        // the knee-point configuration.
        if (py::bool_(c["return_config"])) return config;
        return mod.attr("whittle")(self.attr("model"), config);
      });

  agent.def("quick_search", "(self, return_config=False, verbose=False)",
            "The first compatible entry of the priority table of the task's efficiency metric, as a configuration "
            "(with `return_config`, also without CUDA) or as the model whittled with it (CUDA required).",
            [mod](Call& c) {
              py::object self = c.self();
              // Read by truthiness, so any true value lets the call go on without CUDA.
              bool return_config = py::bool_(c["return_config"]);
              if (!cuda_available(mod) && !return_config) throw std::runtime_error(kNoCuda);
              // Unlike stochastic_search, there is no check here of the task's device or of
              // target_metrics; the task is passed unchanged.
              py::object config = mod.attr("quick_search")(
                  py::arg("model") = self.attr("model"), py::arg("whittle_config") = self.attr("whittle_config"),
                  py::arg("task") = self.attr("task"), py::arg("verbose") = c["verbose"]);
              if (return_config) return config;
              return mod.attr("whittle")(self.attr("model"), config);
            });

  agent.def("add_tokenizer", "(self, tokenizer)", "Gives the algorithms a tokenizer (stored in whittle_config).",
            [](Call& c) { c.self().attr("whittle_config").attr("add_tokenizer")(c["tokenizer"]); });

  agent.def("add_processor", "(self, processor)", "Gives the algorithms a processor (stored in whittle_config).",
            [](Call& c) { c.self().attr("whittle_config").attr("add_processor")(c["processor"]); });

  agent.def("add_data", "(self, *args, **kwargs)",
            "Gives the algorithms data: the arguments go to whittle_config.add_data unchanged.", [](Call& c) {
              // Positional and keyword arguments are forwarded exactly as received, so add_data's
              // own signature decides what is valid.
              call_with(c.self().attr("whittle_config").attr("add_data"), c.var_args(), c.var_kwargs());
            });

  agent.def(
      "set_target_metrics", "(self, metrics)",
      "Sets the metrics the stochastic search optimises from `metrics` (exactly a list) of metric names or metric "
      "objects of the task, in order; an item the task does not have is logged and left out.",
      [mod](Call& c) {
        py::object self = c.self();
        // Only a list passes exact_list; this check happens before any item is looked at.
        py::list metrics = exact_list(c["metrics"], "metrics");
        py::object log = mod.attr("plixa_logger");
        py::list names;
        for (py::handle metric : metrics) {
          // The task's metrics are read again for each item, so each comparison uses the current
          // list.
          py::object task_metrics = self.attr("task").attr("metrics");
          // An item that is neither a name nor a metric object is logged as an error and skipped,
          // not raised, so the rest of the list still counts.
          bool by_name = py::isinstance<py::str>(metric);
          if (!by_name && !py::isinstance(metric, mod.attr("BaseMetric")) &&
              !py::isinstance(metric, mod.attr("StatefulMetric"))) {
            log.attr("error")("Metric `'" + py::str(metric).cast<std::string>() +
                              "'` can only be a `list[str|BaseMetric|StatefulMetric]`.");
            continue;
          }
          bool known = false;
          // A name is known when any task metric has an equal metric_name. An object is known when
          // the task's list contains it, by the list's own equality test.
          if (by_name) {
            for (py::handle candidate : task_metrics)
              known = known || py::object(candidate.attr("metric_name")).equal(py::reinterpret_borrow<py::object>(metric));
          } else {
            known = py::bool_(task_metrics.attr("__contains__")(metric));
          }
          // Objects are stored by their metric_name, so target_metrics always holds names.
          // Duplicates are kept: [acc, acc] stays [acc, acc].
          if (known)
            names.append(by_name ? py::reinterpret_borrow<py::object>(metric) : py::object(metric.attr("metric_name")));
          else
            log.attr("warning")("Metric `'" + py::str(metric).cast<std::string>() +
                                "'` not found in the task metrics. Unable to set as target metric.");
        }
        // The old targets are replaced only after every item is handled, and an empty list is
        // stored too; stochastic_search then refuses to run until valid targets are set.
        self.attr("target_metrics") = names;
      });

  agent.finish();
}
