// The pieces of the stochastic search that do not depend on one search's state: the study
// callbacks that keep the run folder (one folder per Pareto-front member) and end the study, the
// logging context of a whole search, the knee-point choice of the final configuration, and the
// translation of the framework's configuration space into optuna suggestions.
//
// The names this module uses from other modules are module attributes, looked up at every call, so
// that a replaced one (a test double) is the one used.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "plixa_pro/tuning_agent/tuning.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using plixa::tuning::publish_folder;
using plixa::tuning::raise_instance;

namespace {

constexpr const char* kSeparator = "--------------------------------";

// Only trials in the COMPLETE state are returned; pruned, failed and running ones are left out.
// With deepcopy=False optuna hands back its stored trial objects, not copies, and the callers here
// only read them.
py::list complete_trials(py::handle mod, py::handle study) {
  py::object complete = mod.attr("optuna").attr("trial").attr("TrialState").attr("COMPLETE");
  return study.attr("get_trials")(py::arg("deepcopy") = false, py::arg("states") = py::make_tuple(complete));
}

// Whether each of the study's objectives is maximised, in the order of its directions.
std::vector<bool> maximized_objectives(py::handle mod, py::handle study) {
  py::object maximize = mod.attr("optuna").attr("study").attr("StudyDirection").attr("MAXIMIZE");
  std::vector<bool> out;
  // Each direction is compared with MAXIMIZE alone, so any other direction counts as minimised.
  for (py::handle direction : study.attr("directions")) out.push_back(direction.equal(maximize));
  return out;
}

// The study's Pareto front: its complete trials that no other complete trial dominates (as good in
// every objective and better in one, each objective taken in its direction), in the study's order.
// The same members as optuna's `best_trials`, read without the copy of every trial of the study that
// `best_trials` makes at each call: the callback runs after every trial.
py::list pareto_front(py::handle mod, py::handle study) {
  py::list trials = complete_trials(mod, study);
  std::vector<double> sign;
  // Each objective becomes a loss where smaller is better. A maximised accuracy of 0.9 becomes
  // -0.9, and a minimised latency of 12 stays 12.
  for (bool maximized : maximized_objectives(mod, study)) sign.push_back(maximized ? -1.0 : 1.0);
  size_t n = py::len(trials), m = sign.size();
  std::vector<std::vector<double>> loss(n, std::vector<double>(m, 0.0));
  for (size_t i = 0; i < n; ++i) {
    py::list values = new_list(py::object(trials[i]).attr("values"));
    // A trial whose value count differs from the number of directions raises here, instead of
    // being compared on only part of its values.
    if (py::len(values) != m)
      throw py::value_error("The number of the values and the number of the objectives must be identical.");
    for (size_t j = 0; j < m; ++j) loss[i][j] = sign[j] * real_number(values[j], "values");
  }
  py::list front;
  for (size_t i = 0; i < n; ++i) {
    bool dominated = false;
    // The inner scan stops at the first member found to dominate trial i, so the whole test costs
    // at most n*n*m comparisons.
    for (size_t k = 0; k < n && !dominated; ++k) {
      // A trial never dominates itself. Two trials with equal losses do not dominate each other
      // either, since neither is strictly better, so both stay on the front.
      if (k == i) continue;
      bool no_worse = true, better = false;
      for (size_t j = 0; j < m; ++j) {
        no_worse = no_worse && loss[k][j] <= loss[i][j];
        better = better || loss[k][j] < loss[i][j];
      }
      // Example: k has losses (1, 2) and i has (1, 3). k is no worse in both objectives and
      // strictly better in the second, so i is dominated and left out.
      dominated = no_worse && better;
    }
    if (!dominated) front.append(trials[i]);
  }
  return front;
}

// A trial with no parameters at all also returns true, because the loop never runs.
bool all_params_none(py::handle trial) {
  for (py::handle value : trial.attr("params").attr("values")())
    if (!value.is_none()) return false;
  return true;
}

// "name: value" for each objective and value at the same position, up to the shorter list.
void log_values(py::handle log, py::handle objectives, py::handle values) {
  py::list names = new_list(objectives), numbers = new_list(values);
  // Names or values beyond the shorter list are dropped without a message.
  size_t n = std::min(py::len(names), py::len(numbers));
  for (size_t i = 0; i < n; ++i)
    log.attr("info")(py::str(names[i]).cast<std::string>() + ": " + py::str(numbers[i]).cast<std::string>());
}

// The number of a trial folder "trial_<n>", or -1 for any other entry.
int64_t trial_folder_number(const std::string& entry) {
  const std::string prefix = "trial_";
  // rfind from position 0 is a starts-with test: "xtrial_3" fails it and "trial_3" passes.
  if (entry.rfind(prefix, 0) != 0) return -1;
  std::string digits = entry.substr(prefix.size());
  // "trial_" alone is rejected. Capping at 18 digits keeps std::stoll inside int64_t, where
  // nineteen nines would not fit.
  if (digits.empty() || digits.size() > 18) return -1;
  for (char ch : digits)
    if (ch < '0' || ch > '9') return -1;
  // Leading zeros are accepted, so "trial_007" yields 7. "trial_-7" and "trial_7a" fail the digit
  // check.
  return std::stoll(digits);
}

// ---- knee point -----------------------------------------------------------------------------------

// Solves a * w = b in place (Gaussian elimination with partial pivoting); false when `a` is singular.
bool solve(std::vector<std::vector<double>> a, std::vector<double> b, std::vector<double>& w) {
  size_t m = b.size();
  for (size_t col = 0; col < m; ++col) {
    size_t pivot = col;
    // With partial pivoting, the row at or below col with the largest magnitude in this column
    // becomes the pivot, which keeps the divisions below well scaled.
    for (size_t row = col + 1; row < m; ++row)
      if (std::fabs(a[row][col]) > std::fabs(a[pivot][col])) pivot = row;
    // A pivot under 1e-12 means the rows are (nearly) dependent, so no single plane passes through
    // them and knee_index falls back to equal weights.
    if (std::fabs(a[pivot][col]) < 1e-12) return false;
    std::swap(a[pivot], a[col]);
    std::swap(b[pivot], b[col]);
    // In Gauss-Jordan form the pivot column is cleared in every other row, above as well as below.
    // The matrix ends up diagonal and no back-substitution pass is needed.
    for (size_t row = 0; row < m; ++row) {
      if (row == col) continue;
      double factor = a[row][col] / a[col][col];
      // Columns left of col are already zero in the pivot row, so the update can start at col.
      for (size_t k = col; k < m; ++k) a[row][k] -= factor * a[col][k];
      b[row] -= factor * b[col];
    }
  }
  w.assign(m, 0.0);
  // With a diagonal matrix each unknown is read off its own row. For a = [[0, 1], [1, 0]] and b =
  // [1, 1], the pivot swap gives the identity and w = [1, 1].
  for (size_t i = 0; i < m; ++i) w[i] = b[i] / a[i][i];
  return true;
}

// The knee of a Pareto front: every objective is rescaled to [0, 1] over the front and turned into
// one to minimise (0 is the front's best value), so that neither units nor directions tilt the
// choice. The knee is the member that lies farthest on the ideal side of the plane through the
// front's extremes (with two objectives, the line through its two end members): the member that
// gives up least of every objective at once. The first member wins a tie, and a front of one member
// (or of equal members) gives its first member.
size_t knee_index(const std::vector<std::vector<double>>& values, const std::vector<bool>& maximize) {
  size_t n = values.size();
  // An empty front also returns 0; construct_final_config refuses an empty front before calling,
  // so that index is never used on nothing.
  if (n <= 1) return 0;
  size_t m = values[0].size();
  if (m == 0) return 0;
  std::vector<std::vector<double>> p(n, std::vector<double>(m, 0.0));
  for (size_t j = 0; j < m; ++j) {
    // Objectives beyond the length of maximize are treated as minimised.
    double sign = (j < maximize.size() && maximize[j]) ? -1.0 : 1.0;
    double lo = INFINITY, hi = -INFINITY;
    for (size_t i = 0; i < n; ++i) {
      lo = std::min(lo, sign * values[i][j]);
      hi = std::max(hi, sign * values[i][j]);
    }
    double range = hi - lo;
    for (size_t i = 0; i < n; ++i)
      p[i][j] = (std::isfinite(range) && range > 0.0) ? (sign * values[i][j] - lo) / range : 0.0;
  }
  // the extreme of each objective: the member best in it, then best in the others together
  std::vector<std::vector<double>> extremes;
  for (size_t j = 0; j < m; ++j) {
    size_t best = 0;
    // rest(i) sums member i's other rescaled objectives. It breaks the tie when several members
    // share the best value in objective j.
    auto rest = [&](size_t i) { return std::accumulate(p[i].begin(), p[i].end(), 0.0) - p[i][j]; };
    for (size_t i = 1; i < n; ++i)
      if (p[i][j] < p[best][j] || (p[i][j] == p[best][j] && rest(i) < rest(best))) best = i;
    extremes.push_back(p[best]);
  }
  // the plane w.x = offset through the extremes; when they do not span one (coinciding extremes),
  // the plane of equal weights through their centre
  std::vector<double> w;
  // The plane is written as w.x = 1, so solving extremes * w = 1 puts every extreme on it.
  double offset = 1.0;
  bool spans = solve(extremes, std::vector<double>(m, 1.0), w);
  if (spans)
    for (double weight : w) spans = spans && std::isfinite(weight) && weight > 0.0;
  if (!spans) {
    w.assign(m, 1.0);
    offset = 0.0;
    for (const auto& e : extremes) offset += std::accumulate(e.begin(), e.end(), 0.0);
    // With unit weights, this offset is w.x at the extremes' centroid: the sum of all their
    // coordinates divided by m.
    offset /= static_cast<double>(m);
  }
  double norm = std::sqrt(std::inner_product(w.begin(), w.end(), w.begin(), 0.0));
  size_t knee = 0;
  double farthest = -INFINITY;
  for (size_t i = 0; i < n; ++i) {
    // Signed distance from the plane, positive when w.p is below offset, on the origin side.
    // Example: members (0, 1), (1, 0) and (0.2, 0.3) give w = (1, 1), offset 1 and norm sqrt 2.
    // The distances are 0, 0 and about 0.354, so the third member is the knee.
    double distance = (offset - std::inner_product(w.begin(), w.end(), p[i].begin(), 0.0)) / norm;
    // Only a gain of more than 1e-12 replaces the current knee, so near-ties from rounding keep
    // the earlier member.
    if (distance > farthest + 1e-12) {
      farthest = distance;
      knee = i;
    }
  }
  return knee;
}

// ---- sampling ---------------------------------------------------------------------------------------

void sample_hyperparameters(py::handle mod, py::handle trial, py::handle config) {
  py::object configuration = config.attr("_configuration");
  py::object groups = mod.attr("ALGORITHM_GROUPS");
  for (py::handle name : new_list(configuration)) {
    // Algorithm group names are skipped because sample_configuration has already chosen the
    // groups; only the chosen algorithms' own hyperparameters are suggested here.
    if (py::bool_(groups.attr("__contains__")(name))) continue;
    py::object hp = configuration.attr("config_space")[name];
    py::object hp_name = hp.attr("name");
    // The hyperparameter's kind decides the value. Categorical choices and ordinal sequences both
    // go through suggest_categorical, so the ordinal order is not used. Integer and float bounds
    // go through suggest_int and suggest_float. A constant is taken without asking the trial, so
    // it never appears in trial.params.
    py::object value;
    if (py::isinstance(hp, mod.attr("CategoricalHyperparameter")))
      value = trial.attr("suggest_categorical")(hp_name, hp.attr("choices"));
    else if (py::isinstance(hp, mod.attr("OrdinalHyperparameter")))
      value = trial.attr("suggest_categorical")(hp_name, hp.attr("sequence"));
    else if (py::isinstance(hp, mod.attr("Constant")))
      value = hp.attr("value");
    else if (py::isinstance(hp, mod.attr("UniformIntegerHyperparameter")))
      value = trial.attr("suggest_int")(hp_name, hp.attr("lower"), hp.attr("upper"));
    else if (py::isinstance(hp, mod.attr("UniformFloatHyperparameter")))
      value = trial.attr("suggest_float")(hp_name, hp.attr("lower"), hp.attr("upper"));
    else
      throw py::value_error("Incompatible " + py::str(hp_name).cast<std::string>());
    // Each value is written under the hyperparameter's own name. An unsupported kind raises
    // partway through, with the earlier values already written.
    config[hp_name] = value;
  }
}

}  // namespace

PLIXA_MODULE(search_tools, m) {
  m.doc() =
      "Study callbacks and run folder, logging context, knee-point final configuration and search-space sampling "
      "of the stochastic search.";
  m.attr("os") = import("os");
  m.attr("shutil") = import("shutil");
  m.attr("tempfile") = import("tempfile");
  m.attr("optuna") = import("optuna");
  // These are the five hyperparameter kinds sample_hyperparameters dispatches on; any other kind
  // raises there.
  for (const char* name : {"CategoricalHyperparameter", "Constant", "OrdinalHyperparameter", "UniformFloatHyperparameter",
                           "UniformIntegerHyperparameter"})
    m.attr(name) = import("ConfigSpace", name);
  // This is the only error that sample_configuration turns into a pruned trial.
  m.attr("ForbiddenValueError") = import("ConfigSpace.exceptions", "ForbiddenValueError");
  m.attr("transformers_logging") = import("transformers.utils.logging");
  m.attr("WhittleConfig") = import("plixa", "WhittleConfig");
  m.attr("ALGORITHM_GROUPS") = import("plixa.config.whittle_space", "ALGORITHM_GROUPS");
  m.attr("plixa_logger") = import("plixa.logging.logger", "plixa_logger");
  m.attr("PlixaLoggerContext") = import("plixa.logging.logger", "PlixaLoggerContext");
  m.attr("check_algorithm_combination") = import("plixa.whittle", "check_algorithm_combination");
  m.attr("check_configuration_compatibility") =
      import("plixa_pro.tuning_agent.quick_search", "check_configuration_compatibility");
  // The lambdas below capture this handle by value, so each call reads the module's current
  // attributes.
  py::module_ mod = m;

  // ---- classes ------------------------------------------------------------------------------------

  ClassBuilder state(m, "ParetoCBState", {}, py::object(),
                     "What the Pareto-front callback remembers of one study: `previous_pareto_trials`, the trial "
                     "numbers of the front it last wrote.");
  // The set starts empty, so the first callback writes the folder unless the front is empty too.
  // An empty front also gives an empty set, and then nothing is done.
  state.def("__init__", "(self)", "An empty state.",
            [](Call& c) { c.self().attr("previous_pareto_trials") = py::set(); });
  state.finish();

  ClassBuilder context(m, "TuningAgentLoggingContext", {}, py::object(),
                       "Keeps the libraries quiet for a whole search: optuna at ERROR (DEBUG when verbose), the "
                       "transformers progress bars off, and the framework logger under a PlixaLoggerContext. On exit "
                       "the framework logger is restored and the progress bars are switched on; optuna's verbosity "
                       "stays.");
  // The framework logger context is created here but entered only in __enter__.
  context.def("__init__", "(self, verbose)", "A context for a search with the given verbosity.", [mod](Call& c) {
    c.self().attr("verbose") = c["verbose"];
    c.self().attr("plixa_logger_context") = mod.attr("PlixaLoggerContext")(c["verbose"]);
  });
  context.def("__enter__", "(self)", "Sets the verbosity of optuna, transformers and the framework.", [mod](Call& c) {
    py::object self = c.self();
    py::object optuna_logging = mod.attr("optuna").attr("logging");
    bool verbose = py::bool_(self.attr("verbose"));
    optuna_logging.attr("set_verbosity")(optuna_logging.attr(verbose ? "DEBUG" : "ERROR"));
    mod.attr("transformers_logging").attr("disable_progress_bar")();
    // It is entered last; if an earlier step raises, Python never calls __exit__, and this context
    // was never entered.
    self.attr("plixa_logger_context").attr("__enter__")();
  });
  context.def("__exit__", "(self, exc_type, exc_val, exc_tb)",
              "Restores the framework logger and switches the transformers progress bars on; never suppresses "
              "the block's exception.",
              [mod](Call& c) {
                // The exception triple is passed through. This method returns None, so the block's
                // exception keeps propagating.
                c.self().attr("plixa_logger_context").attr("__exit__")(c["exc_type"], c["exc_val"], c["exc_tb"]);
                // The progress bars are switched on even if they were off before the context was
                // entered.
                mod.attr("transformers_logging").attr("enable_progress_bar")();
              });
  context.finish();

  // ---- trial queries and study callbacks ------------------------------------------------------------

  def_function(m, "get_successful_trials", "(trial)",
               "The complete trials of the running trial's study, in the study's order (a new list).",
               [mod](Call& c) { return complete_trials(mod, c["trial"].attr("study")); });

  def_function(m, "is_base_trial", "(trial)",
               "Whether every parameter of `trial` is None (also when it has none): the base-model trial.",
               [](Call& c) { return all_params_none(c["trial"]); });

  def_function(
      m, "best_trial_callback", "(study, trial, state)",
      "After each trial: when the Pareto front changed since `state` last saw it, logs the front and rewrites the "
      "run folder so that it holds one folder trial_<n> per front member with its configuration, and nothing of "
      "members that left the front. The run folder, a new one under the study's `log_dir`, is made on the first "
      "call unless the study holds one as `saved_trials_folder` already, and kept there. An OSError writing it "
      "names the folder.",
      [mod](Call& c) {
        py::object study = c["study"], state = c["state"];
        py::object os = mod.attr("os");
        py::object log = mod.attr("plixa_logger");
        // stochastic_search attaches saved_trials_folder before optimising, so in that path this
        // branch is skipped.
        if (!py::hasattr(study, "saved_trials_folder")) {
          std::string log_dir = exact_str(study.attr("log_dir"), "log_dir");
          // a fresh folder whose name no other search holds, inside `log_dir` itself
          study.attr("saved_trials_folder") = plixa::tuning::make_run_folder(os, mod.attr("tempfile"), log_dir);
        }
        py::object folder = study.attr("saved_trials_folder");
        py::object config = study.attr("whittle_config");
        py::object objectives = study.attr("objectives");

        py::list front = pareto_front(mod, study);
        py::set numbers;
        for (py::handle member : front) numbers.add(member.attr("number"));
        // The front's optuna trial numbers are compared with the set written last time, so an
        // unchanged front costs no logging and no file writes.
        if (numbers.equal(state.attr("previous_pareto_trials"))) return;

        log.attr("info")(kSeparator);
        // Members are ordered by their first objective, largest first, whatever that objective's
        // direction. stable_sort keeps the study's order on ties, so first values 0.7, 0.9, 0.9
        // give the order 1, 2, 0.
        std::vector<size_t> order(py::len(front));
        std::vector<double> first(order.size());
        for (size_t i = 0; i < order.size(); ++i) {
          order[i] = i;
          first[i] = real_number(front[i].attr("values")[py::int_(0)], "values");
        }
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return first[a] > first[b]; });

        // These sorted numbers of all complete trials turn an optuna trial number into a count of
        // completed trials.
        std::vector<int64_t> complete;
        for (py::handle t : complete_trials(mod, study)) complete.push_back(t.attr("number").cast<int64_t>());
        std::sort(complete.begin(), complete.end());

        py::set current;
        for (size_t index : order) {
          py::object member = front[index];
          int64_t number = member.attr("number").cast<int64_t>();
          // best_number is the member's 1-based position among complete trials, so pruned and
          // failed trials leave no gaps. With complete numbers [0, 2, 5], trial 5 sits at index 2
          // and becomes "Trial 3" with folder trial_3.
          int64_t best_number = 1 + (std::lower_bound(complete.begin(), complete.end(), number) - complete.begin());
          // The base-model trial gets its own log line but still gets a trial_<n> folder.
          if (all_params_none(member))
            log.attr("info")("Base model is on the pareto front with results:");
          else
            log.attr("info")("Trial " + std::to_string(best_number) + " is on the pareto front with results:");
          log_values(log, objectives, member.attr("values"));
          // Flushing before loading keeps the previous member's hyperparameters out of the shared
          // configuration; the flush after saving empties it again.
          config.attr("flush_configuration")();
          config.attr("load_dict")(member.attr("params"));
          plixa::tuning::writing_run_folder(folder, [&] {
            publish_folder(folder, "trial_" + std::to_string(best_number),
                           [&](py::object path) { config.attr("save_to_json")(path); });
          });
          config.attr("flush_configuration")();
          // current holds folder numbers (best_number), not optuna numbers, because folder names
          // are what the sweep below compares.
          current.add(py::int_(best_number));
        }
        log.attr("info")(kSeparator);

        // only the names of this search's trial folders are looked at: whatever else is there stays
        plixa::tuning::writing_run_folder(folder, [&] {
          for (py::handle entry : os.attr("listdir")(folder)) {
            int64_t number = trial_folder_number(py::str(entry).cast<std::string>());
            if (number < 0 || current.contains(py::int_(number))) continue;
            plixa::tuning::remove_entry(folder, entry);
          }
        });
        // The state is updated last. If writing raised, the old set stays, and the next call
        // redoes the whole rewrite.
        state.attr("previous_pareto_trials") = numbers;
      });

  def_function(
      m, "n_complete_trials_callback", "(study, trial, n_trials, trial_factor=100.0)",
      "Stops the study once more than `n_trials` (an int) of its trials are complete, the base-model trial "
      "included, and, with an error message, once it holds more than n_trials * trial_factor trials of any state.",
      [mod](Call& c) {
        py::object study = c["study"];
        int64_t n_trials = exact_int(c["n_trials"], "n_trials");
        double factor = real_number(c["trial_factor"], "trial_factor");
        // The base-model trial counts as complete. With n_trials = 10 the study stops once 11
        // trials are complete: the base and ten evaluated ones.
        if (static_cast<int64_t>(py::len(complete_trials(mod, study))) > n_trials) study.attr("stop")();
        // Here trials of every state count, pruned and failed included. With n_trials = 10 and the
        // default factor 100, a study whose trials keep being pruned stops once it holds more than
        // 1000 trials.
        double all = static_cast<double>(py::len(study.attr("get_trials")(py::arg("deepcopy") = false)));
        if (all > static_cast<double>(n_trials) * factor) {
          mod.attr("plixa_logger").attr("error")("Trial limit reached. Stopping study.");
          study.attr("stop")();
        }
      });

  // ---- the final configuration ------------------------------------------------------------------------

  def_function(
      m, "construct_final_config", "(study, whittle_config)",
      "Loads the knee point of the study's Pareto front into `whittle_config` and returns it, with a fresh cache "
      "folder and `_prepare_saving` set. Each objective is rescaled over the front and taken in its direction; "
      "the knee is the member farthest on the ideal side of the line (plane) through the front's extremes, the "
      "first on a tie.",
      [mod](Call& c) {
        py::object study = c["study"], config = c["whittle_config"];
        py::object log = mod.attr("plixa_logger");
        log.attr("info")("Determining knee point of pareto front...");
        // best_trials is read once here, unlike in the per-trial callback, which computes the
        // front itself.
        py::list front = new_list(study.attr("best_trials"));
        if (py::len(front) == 0) throw py::value_error("The study has no complete trial to choose from.");
        std::vector<std::vector<double>> values;
        for (py::handle member : front) {
          std::vector<double> row;
          for (py::handle v : member.attr("values")) row.push_back(real_number(v, "values"));
          values.push_back(row);
        }
        // knee_index receives raw values; its own rescaling makes objectives of different units
        // comparable.
        py::object best = front[knee_index(values, maximized_objectives(mod, study))];

        // Flushing before loading leaves none of an earlier trial's values in the configuration.
        config.attr("flush_configuration")();
        config.attr("load_dict")(best.attr("params"));
        // The final configuration gets a fresh cache folder of its own, not one a trial used.
        config.attr("reset_cache_dir")();
        config.attr("_prepare_saving") = py::bool_(true);
        log.attr("info")("Optimal configuration found: \n" + py::str(config).cast<std::string>());
        log.attr("info")("Optimal configuration results:");
        log_values(log, study.attr("objectives"), best.attr("values"));
        // The same whittle_config object that was passed in is returned, now loaded.
        return config;
      });

  // ---- sampling --------------------------------------------------------------------------------------

  def_function(
      m, "sample_hyperparameters_with_trial", "(trial, whittle_config)",
      "Gives every hyperparameter of the chosen algorithms a value suggested by `trial` (categorical and ordinal "
      "values as categories, integer and float ranges linearly over their bounds, constants as they are); another "
      "kind raises ValueError 'Incompatible <name>'.",
      [mod](Call& c) { sample_hyperparameters(mod, c["trial"], c["whittle_config"]); });

  def_function(
      m, "construct_possible_methods_dict", "(model, whittle_config, currently_supported_groups)",
      "group -> the names of the group's algorithms that suit `model`, each checked alone on a flushed "
      "configuration, in the order of the configuration space (one key per group, also when its list is empty).",
      [mod](Call& c) {
        py::object model = c["model"], config = c["whittle_config"];
        py::list groups = exact_list(c["currently_supported_groups"], "currently_supported_groups");
        py::dict out;
        for (py::handle group : groups) {
          py::list choices = new_list(config.attr("_configuration").attr("config_space")[group].attr("choices"));
          // list.remove drops the first None and raises ValueError when the group has none, so
          // each supported group's choices must include None.
          choices.attr("remove")(py::none());
          py::list fitting;
          // The empty list is stored before it is filled and appends go into the same object, so a
          // group with no fitting algorithm still gets its key.
          out[group] = fitting;
          for (py::handle choice : choices) {
            py::dict candidate;
            candidate[group] = choice;
            // each algorithm alone: what an earlier check left loaded must not be judged with it
            config.attr("flush_configuration")();
            // Each candidate is a single-entry dict naming just this group and algorithm.
            if (py::bool_(mod.attr("check_configuration_compatibility")(model, config, candidate)))
              fitting.append(choice);
          }
        }
        return out;
      });

  def_function(
      m, "sample_configuration", "(trial, currently_supported_groups, possible_methods_dict, whittle_config)",
      "Lets `trial` choose None or one fitting algorithm per group and the chosen algorithms' hyperparameters, "
      "and writes them into `whittle_config` (which the caller flushed), with a fresh cache folder; returns it. "
      "An all-None choice, or algorithms that may not be combined, prune the trial. On any way out but a return "
      "the fresh cache folder is removed again.",
      [mod](Call& c) {
        py::object trial = c["trial"], config = c["whittle_config"];
        py::list groups = exact_list(c["currently_supported_groups"], "currently_supported_groups");
        py::dict possible = exact_dict(c["possible_methods_dict"], "possible_methods_dict");
        py::object log = mod.attr("plixa_logger");
        py::object sorted = import("builtins", "sorted");
        py::list sampled;
        bool any = false;
        for (py::handle group : groups) {
          py::list choices;
          // None comes first and stands for leaving the group out of the configuration.
          choices.append(py::none());
          // The names are sorted, so a group's category list has a fixed order whatever order the
          // compatibility check produced them in.
          for (py::handle name : sorted(possible[group])) choices.append(name);
          py::object choice = trial.attr("suggest_categorical")(group, choices);
          any = any || !choice.is_none();
          sampled.append(choice);
        }
        // With every group None there is nothing to apply, so the trial is pruned. This happens
        // before reset_cache_dir, so no folder is left to remove.
        if (!any) {
          log.attr("debug")("Skipping trial due to empty configuration...");
          raise_instance(mod.attr("optuna").attr("TrialPruned")());
        }
        config.attr("reset_cache_dir")();
        py::object fresh = config.attr("cache_dir");
        // The outer handler removes the fresh folder on any exception. That includes the
        // TrialPruned raised by the inner handler and errors from sample_hyperparameters.
        try {
          try {
            for (size_t i = 0; i < py::len(groups); ++i)
              if (!py::object(sampled[i]).is_none()) config[groups[i]] = sampled[i];
            mod.attr("check_algorithm_combination")(config);
          } catch (py::error_already_set& e) {
            // Only a ForbiddenValueError, whether from an assignment or from
            // check_algorithm_combination, becomes a prune; any other error propagates unchanged.
            if (!e.matches(mod.attr("ForbiddenValueError"))) throw;
            log.attr("debug")("Skipping trial due to invalid configuration...");
            raise_instance(mod.attr("optuna").attr("TrialPruned")());
          }
          sample_hyperparameters(mod, trial, config);
        } catch (...) {
          // ignore_errors makes a failed removal leave the error being re-raised in place.
          mod.attr("shutil").attr("rmtree")(fresh, py::arg("ignore_errors") = true);
          throw;
        }
        // On success the fresh folder stays; run_trial removes it after evaluating the trial.
        return config;
      });
}
