// TargetSpeedSchedule: the plan of the speed-target cacher. Reuses the leading steps of a preset
// ranking (per pipeline class, scheduler class and step count) until only the requested share of
// steps is computed, then stretches or shrinks that list to the running step count.
#include "plixa_bridge/bridge.hpp"
#include "plixa_pro/algorithms/caching/schedule/step_plan.hpp"

#include <cmath>

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

constexpr const char* kRankings = "plixa_pro.algorithms.caching.schedule.cache_ranking";

double checked_speed_factor(py::handle value) {
  double factor = real_number(value, "speed_factor");
  if (!(factor > 0.0 && factor <= 1.0))  // NaN fails too
    throw py::value_error("The parameter `speed_factor` must be between 0.0 and 1.0.");
  return factor;
}

// Only a str instance can match, so a non-string objective picks the QUALITY_ tables and a
// non-string cache_mode adds no MIDPOINT_ prefix.
bool text_equals(py::handle value, const char* text) {
  return py::isinstance<py::str>(value) && py::cast<std::string>(value) == text;
}

// Rankings of one pipeline and one scheduler from the table set that objective and cache_mode pick,
// falling back through the set's default tables when a name is not tabled.
py::object choose_rankings(py::handle model_name, py::handle scheduler_name, py::handle objective,
                           py::handle cache_mode) {
  py::object tables = import(kRankings);
  // The prefix names one table set: cache_mode "midpoint" with objective "quality" reads
  // MIDPOINT_QUALITY_CACHE_RANKINGS and its three default tables.
  std::string prefix = text_equals(cache_mode, "midpoint") ? "MIDPOINT_" : "";
  prefix += text_equals(objective, "fidelity") ? "FIDELITY_" : "QUALITY_";
  py::dict rankings = tables.attr((prefix + "CACHE_RANKINGS").c_str());
  py::dict scheduler_for_model = tables.attr((prefix + "DEFAULT_SCHEDULER_FOR_MODEL").c_str());
  py::dict model_for_scheduler = tables.attr((prefix + "DEFAULT_MODEL_FOR_SCHEDULER").c_str());
  py::object default_scheduler = tables.attr((prefix + "DEFAULT_SCHEDULER").c_str());

  auto has = [](const py::dict& d, py::handle key) {
    try {
      return d.contains(key);
    } catch (py::error_already_set& e) {
      // Only TypeError means untabled; any other lookup error still propagates.
      if (!e.matches(PyExc_TypeError)) throw;
      return false;  // unhashable names are simply not tabled
    }
  };
  // Fallback order: a tabled pipeline uses its own scheduler's rankings, else its default
  // scheduler's.
  if (has(rankings, model_name)) {
    py::dict per_scheduler = rankings[model_name];
    if (has(per_scheduler, scheduler_name)) return per_scheduler[scheduler_name];
    return per_scheduler[scheduler_for_model[model_name]];
  }
  // An untabled pipeline with a tabled scheduler takes that scheduler's rankings under the
  // scheduler's default pipeline.
  if (has(model_for_scheduler, scheduler_name))
    return rankings[model_for_scheduler[scheduler_name]].cast<py::dict>()[scheduler_name];
  // With neither name tabled, the set's default scheduler under its default pipeline is used.
  return rankings[model_for_scheduler[default_scheduler]].cast<py::dict>()[default_scheduler];
}

// The ranking for num_steps: the one stored under that step count, else the one under the highest
// step count (keys compared as Python compares them, so any int key works).
py::object ranking_for(py::handle rankings, int64_t num_steps) {
  if (!is_mapping(rankings)) raise_type("cache_rankings", "dict", rankings);
  if (py::len(rankings) == 0)
    throw py::value_error("The parameter `cache_rankings` must hold at least one ranking.");
  // A Python int key, so it matches int keys of the mapping.
  py::int_ key(num_steps);
  if (rankings.contains(key)) return rankings[key];
  py::object highest;
  // Example: keys {20, 50} and num_steps 28 give the ranking under 50.
  for (py::handle count : rankings)
    if (!highest || count > highest) highest = py::reinterpret_borrow<py::object>(count);
  return rankings[highest];
}

// The steps of a ranking, each an int naming one of its len(ranking) + 1 steps.
std::vector<int64_t> ranked_steps(py::handle ranking) {
  py::list entries = new_list(ranking);
  // A ranking of n entries names steps of an n + 1 step list, so valid entries run from 0 to n; a
  // 3-entry ranking accepts 0 to 3.
  py::int_ zero(0), count(py::len(entries) + 1);
  std::vector<int64_t> out;
  for (py::handle entry : entries) {
    // bool is excluded explicitly because Python treats it as an int subclass.
    if (!py::isinstance<py::int_>(entry) || py::isinstance<py::bool_>(entry))
      throw py::type_error("The rankings of `cache_rankings` must hold int steps, got " + type_name(entry) + ".");
    if (entry < zero || !(entry < count))  // compared as ints of any size before any conversion
      throw py::index_error("Ranking entry " + py::str(entry).cast<std::string>() + " out of range for " +
                            std::to_string(py::len(entries) + 1) + " steps");
    // The range check has already bounded the value by the list length, so the cast to int64_t
    // cannot overflow.
    out.push_back(py::cast<int64_t>(entry));
  }
  return out;
}

// The list stretched (or shrunk) to num_steps entries. Compute and reuse entries carry their
// fractional remainders separately, so each kind keeps its share of the steps.
std::vector<int> stretch(const std::vector<int>& base, int64_t num_steps) {
  if (base.empty()) throw py::value_error("Cannot stretch an empty schedule.");
  // Example: base [1, 0, 1, 1] stretched to 10 gives ratio 2.5; the entries emit 2, 2, 3 and 2
  // copies (the third adds its carried 0.5), 9 in all.
  double ratio = static_cast<double>(num_steps) / static_cast<double>(base.size());
  std::vector<int> out;
  double compute_accumulator = 0.0, cache_accumulator = 0.0;
  for (int entry : base) {
    double& acc = entry != 0 ? compute_accumulator : cache_accumulator;
    acc += ratio;
    double whole = std::trunc(acc);
    for (int64_t k = 0; k < static_cast<int64_t>(whole); ++k) out.push_back(entry != 0 ? 1 : 0);
    acc -= whole;
  }
  // Truncation drops the fractional remainders, so the list can fall short; in the example above 1
  // is missing and a compute step is appended.
  int64_t remaining = num_steps - static_cast<int64_t>(out.size());
  if (remaining == 2) {
    out.push_back(0);
    out.push_back(1);
  } else if (remaining == 1) {
    out.push_back(1);
  }
  // Step 0 is set to compute whatever the ranking chose, so a non-empty list never opens with a
  // reuse step; a num_steps of 0 leaves the list empty.
  if (!out.empty()) out[0] = 1;
  return out;
}

}  // namespace

PLIXA_MODULE(target_speed_schedule, m) {
  m.doc() = "The speed-target schedule: computes a requested share of steps, chosen by preset rankings.";
  py::object StepPlan = import("plixa_pro.algorithms.caching.schedule.step_plan", "StepPlan");
  import(kRankings);  // fail at load when the tables are missing
  ClassBuilder plan(m, "TargetSpeedSchedule", {StepPlan}, py::object(),
                    "Plan that computes a requested share of the steps, chosen from preset rankings.");

  plan.def("__init__",
           "(self, model_name='', scheduler_name='', speed_factor=0.5, objective='fidelity', "
           "cache_mode='default')",
           "A plan computing the share `speed_factor` (0 < f <= 1) of the steps. The pipeline and "
           "scheduler class names, `objective` ('fidelity', else quality) and `cache_mode` ('midpoint' "
           "or other) pick the rankings; names not tabled fall back to the table set's defaults.",
           [StepPlan](Call& c) {
             py::object self = c.self();
             // The base initialiser runs first so the plan's own state exists before these
             // attributes are set.
             StepPlan.attr(PY_NAME("__init__"))(self);
             // Validated through the method, so a subclass that overrides _validate_speed_factor
             // changes what the constructor accepts.
             self.attr(PY_NAME("_validate_speed_factor"))(c["speed_factor"]);
             self.attr(PY_NAME("speed_factor")) = py::float_(real_number(c["speed_factor"], "speed_factor"));
             self.attr(PY_NAME("model_name")) = c["model_name"];
             self.attr(PY_NAME("scheduler_name")) = c["scheduler_name"];
             self.attr(PY_NAME("objective")) = c["objective"];
             self.attr(PY_NAME("cache_mode")) = c["cache_mode"];
             // Rankings are picked through the method, so an override of _get_cache_rankings
             // decides them; objective is not validated here, unlike in set_params.
             self.attr(PY_NAME("cache_rankings")) = self.attr(PY_NAME("_get_cache_rankings"))(
                 c["model_name"], c["scheduler_name"], c["objective"], c["cache_mode"]);
           });

  plan.def("_validate_speed_factor", "(self, speed_factor)",
           "Raises ValueError unless 0 < `speed_factor` <= 1 (TypeError for a non-number).", [](Call& c) {
    checked_speed_factor(c["speed_factor"]);
  });

  plan.def("_validate_objective", "(self, objective)",
           "Raises ValueError unless `objective` is 'fidelity' or 'quality'.", [](Call& c) {
    py::object objective = c["objective"];
    // Stricter than choose_rankings, which treats any objective other than 'fidelity' as quality.
    if (!text_equals(objective, "fidelity") && !text_equals(objective, "quality"))
      throw py::value_error("The parameter `objective` must be either 'fidelity' or 'quality'.");
  });

  plan.def("_get_cache_rankings", "(self, model_name, scheduler_name, objective, cache_mode='default')",
           "The rankings by step count for the pipeline and scheduler names, from the table set of "
           "`objective` and `cache_mode`, falling back to the set's defaults.", [](Call& c) {
             return choose_rankings(c["model_name"], c["scheduler_name"], c["objective"], c["cache_mode"]);
           });

  plan.def("set_params", "(self, **kwargs)",
           "Takes new values for any constructor parameter (`speed_factor` and `objective` validated) "
           "and picks the rankings again; other keywords are ignored.", [](Call& c) {
    py::object self = c.self();
    // A keyword left out keeps the current value, which is validated again.
    py::object factor = c.get("speed_factor", self.attr(PY_NAME("speed_factor")));
    self.attr(PY_NAME("_validate_speed_factor"))(factor);
    self.attr(PY_NAME("speed_factor")) = py::float_(real_number(factor, "speed_factor"));
    py::object objective = c.get("objective", self.attr(PY_NAME("objective")));
    self.attr(PY_NAME("_validate_objective"))(objective);
    self.attr(PY_NAME("objective")) = objective;
    for (const char* name : {"model_name", "scheduler_name", "cache_mode"})
      self.attr(name) = c.get(name, self.attr(name));
    self.attr(PY_NAME("cache_rankings")) = self.attr(PY_NAME("_get_cache_rankings"))(
        self.attr(PY_NAME("model_name")), self.attr(PY_NAME("scheduler_name")), self.attr(PY_NAME("objective")), self.attr(PY_NAME("cache_mode")));
  });

  plan.def("rescale", "(self, num_steps, **kwargs)",
           "Builds the list for `num_steps` steps: the ranking tabled for that count (else for the "
           "highest count) turns its leading steps to reuse until int(n * speed_factor) of its n steps "
           "compute, then the list is stretched to `num_steps`. A `speed_factor` keyword overrides for "
           "this build.", [](Call& c) {
    py::object self = c.self();
    // Everything is checked before the list changes, so a refused call leaves the plan as it was.
    int64_t num_steps = plixa::caching::checked_num_steps(c["num_steps"]);
    // A speed_factor keyword applies to this build only and is not stored on the plan.
    py::object factor_obj = c.get("speed_factor", self.attr(PY_NAME("speed_factor")));
    self.attr(PY_NAME("_validate_speed_factor"))(factor_obj);
    double factor = real_number(factor_obj, "speed_factor");

    std::vector<int64_t> order = ranked_steps(ranking_for(self.attr(PY_NAME("cache_rankings")), num_steps));
    size_t n = order.size() + 1;
    std::vector<int> base(n, 1);
    // Example: a 9-entry ranking gives n = 10; factor 0.35 gives int(3.5) = 3 computed steps, so
    // the first 7 ranked steps turn to reuse.
    auto num_compute = static_cast<int64_t>(static_cast<double>(n) * factor);
    int64_t num_cache = static_cast<int64_t>(n) - num_compute;
    // At most len(order) = n - 1 steps can turn to reuse, so even a factor near 0 leaves one step
    // computed; a step ranked twice is set twice, leaving fewer reused.
    for (int64_t i = 0; i < num_cache && i < static_cast<int64_t>(order.size()); ++i) base[order[i]] = 0;

    self.attr(PY_NAME("schedule")) = py::cast(base);
    // The list of n entries is stored first, because _scale_schedule reads it back from the
    // attribute.
    self.attr(PY_NAME("_scale_schedule"))(py::int_(num_steps));
  });

  plan.def("_scale_schedule", "(self, num_steps)",
           "Stretches or shrinks the schedule to `num_steps` entries, keeping the shares of compute and "
           "reuse steps; the first entry always computes.", [](Call& c) {
    py::object self = c.self();
    int64_t num_steps = plixa::caching::checked_num_steps(c["num_steps"]);
    std::vector<int> base;
    // Each entry is taken by truthiness, so any values become 1 or 0 before stretching.
    for (py::handle entry : py::list(self.attr(PY_NAME("schedule")))) base.push_back(py::cast<bool>(entry) ? 1 : 0);
    self.attr(PY_NAME("schedule")) = py::cast(stretch(base, num_steps));
  });

  plan.finish();
}
