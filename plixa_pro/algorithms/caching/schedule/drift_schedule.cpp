// DriftSchedule: the adaptive plan. Every generation starts with all steps computed; from the
// latent of each step it tracks the mean absolute change between successive latents and, when the
// newest change continues the trend of the two before it, lets the next step reuse the cache.
// A forced compute bounds runs of reuse steps.
#include "plixa_bridge/bridge.hpp"
#include "plixa_pro/algorithms/caching/schedule/step_plan.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// An entry of diff_list as a tensor shaped like `like` (the leading entries are plain zeros).
at::Tensor diff_entry(py::handle entry, const at::Tensor& like) {
  // A recorded change is taken as is when it is already a tensor; the integer zeros stored for
  // steps 0 and 1 become a tensor of that value shaped like `like`, so the trend arithmetic in
  // estimate_skipping works on tensors only.
  if (is_tensor(entry)) return tensor_arg(entry, "diff_list");
  return at::full_like(like, real_number(entry, "diff_list"));
}

// One of the plan's lists as stored: what is appended or written must reach the plan itself, not a
// list converted from another sequence.
py::list own_list(py::handle self, const char* name) {
  py::object value = self.attr(name);
  // The list is borrowed rather than converted, so appends and item writes made through it change
  // the attribute itself. Anything other than a list raises TypeError.
  if (!py::isinstance<py::list>(value))
    throw py::type_error("Attribute `" + std::string(name) + "` must be of type list, got " + type_name(value) + ".");
  return py::reinterpret_borrow<py::list>(value);
}

at::Tensor mean_abs_difference(py::handle newer, py::handle older) {
  // Both latents must be tensors. The result is a zero-dimensional tensor averaged over every
  // element: latents that differ by 0.2 in half their elements and by 0 elsewhere give 0.1.
  return (tensor_arg(newer, "latent") - tensor_arg(older, "latent")).abs().mean();
}

}  // namespace

PLIXA_MODULE(drift_schedule, m) {
  m.doc() = "The adaptive schedule: reuses the cache while the latent drifts smoothly.";
  py::object StepPlan = import("plixa_pro.algorithms.caching.schedule.step_plan", "StepPlan");
  ClassBuilder plan(m, "DriftSchedule", {StepPlan}, py::object(),
                    "Adaptive plan: reuses the cache while the latent drifts smoothly.");
  // The methods read this through self, so a subclass or instance value takes effect. With 4, the
  // first estimate is made at step 4 and the first reuse can come at step 5.
  plan.attr("MIN_HISTORY_LENGTH", py::int_(4));

  plan.def("__init__", "(self, threshold=0.01, max_skip_steps=4)",
           "An adaptive plan: `threshold` (a real >= 0) scales the tolerated departure from the drift's "
           "trend, `max_skip_steps` (an int >= 0) bounds runs of reuse steps. Raises TypeError or "
           "ValueError for other values.", [StepPlan](Call& c) {
    py::object self = c.self();
    // The base initializer runs first and gives the plan an empty schedule. Both parameters are
    // then validated before either is stored.
    StepPlan.attr(PY_NAME("__init__"))(self);
    self.attr(PY_NAME("_validate_params"))(c["threshold"], c["max_skip_steps"]);
    self.attr(PY_NAME("threshold")) = py::float_(real_number(c["threshold"], "threshold"));
    self.attr(PY_NAME("max_skip_steps")) = c["max_skip_steps"];
    self.attr(PY_NAME("prev_latents")) = py::list();
    self.attr(PY_NAME("diff_list")) = py::list();
    self.attr(PY_NAME("mask")) = py::list();
    self.attr(PY_NAME("reset_caches"))();
  });

  plan.def("adapt_before_step", "(self, step, latent=None, **kwargs)",
           "Before step `step`: with enough history, sets this step to reuse (0) when the last estimate "
           "allowed it and estimates the next step from `latent`; records `latent`. Raises ValueError "
           "when `latent` is None (model without adaptive support).", [](Call& c) {
    py::object self = c.self();
    int64_t step = exact_int(c["step"], "step");
    py::object latent = c["latent"];
    if (latent.is_none()) throw py::value_error("Model does not support adaptive caching");
    py::list prev_latents = own_list(self, "prev_latents");
    py::list diff_list = own_list(self, "diff_list");
    int64_t min_history = exact_int(self.attr(PY_NAME("MIN_HISTORY_LENGTH")), "MIN_HISTORY_LENGTH");
    int64_t n = static_cast<int64_t>(py::len(prev_latents));

    // While at most 4 latents are recorded, the plan only collects history. Steps 0 and 1 append a
    // zero, and steps 2 to 4 append the change between the two latents recorded before, so at step
    // 4 diff_list holds 0, 0, d(1,0), d(2,1), d(3,2).
    if (n <= min_history) {
      if (n <= 1) diff_list.append(py::int_(0));
      else diff_list.append(py::cast(mean_abs_difference(prev_latents[n - 1], prev_latents[n - 2])));
    } else {
      py::list mask = own_list(self, "mask");
      // From step 5 on, the flag estimated at the previous step decides this step. False turns
      // this step's entry to 0 (reuse), and True leaves the entry as rescale built it.
      if (py::len(mask) > 0 && !py::cast<bool>(mask[py::len(mask) - 1])) {
        py::list schedule = own_list(self, "schedule");
        int64_t length = static_cast<int64_t>(py::len(schedule));
        // A negative step is rejected here instead of counting from the end as Python indexing
        // would.
        if (step < 0 || step >= length) throw py::index_error("list assignment index out of range");
        schedule[static_cast<size_t>(step)] = py::int_(0);
      }
    }
    // Step 4 is the first step whose history holds the two changes estimate_skipping needs. The
    // flag recorded here governs step + 1.
    if (n >= min_history) {
      py::object flag = self.attr(PY_NAME("estimate_skipping"))(latent);
      own_list(self, "mask").append(flag);
    }
    // The current latent is recorded last, so every change measured above compares only latents of
    // earlier steps.
    prev_latents.append(latent);
  });

  plan.def("estimate_skipping", "(self, latent)",
           "Records the mean absolute change from the last latent to `latent` and returns True when the "
           "next step must compute: the change departs from the trend of the two before it by more than "
           "`threshold` times the previous change, or the last `max_skip_steps` estimates were all "
           "reuse. Raises ValueError with too little history.", [](Call& c) {
    py::object self = c.self();
    py::list prev_latents = own_list(self, "prev_latents");
    py::list diff_list = own_list(self, "diff_list");
    py::list mask = own_list(self, "mask");
    size_t diffs = py::len(diff_list);
    if (py::len(prev_latents) < 1 || diffs < 2)
      throw py::value_error("estimate_skipping needs at least one latent and two differences in the history.");
    at::Tensor cur_diff = mean_abs_difference(c["latent"], prev_latents[py::len(prev_latents) - 1]);
    at::Tensor prev_diff = diff_entry(diff_list[diffs - 1], cur_diff);
    at::Tensor prev_prev_diff = diff_entry(diff_list[diffs - 2], cur_diff);
    // cur_diff is appended only after the two older entries have been read, so they remain the
    // previous change and the one before it.
    diff_list.append(py::cast(cur_diff));

    int64_t min_history = exact_int(self.attr(PY_NAME("MIN_HISTORY_LENGTH")), "MIN_HISTORY_LENGTH");
    int64_t max_skip = exact_int(self.attr(PY_NAME("max_skip_steps")), "max_skip_steps");
    int64_t flags = static_cast<int64_t>(py::len(mask));
    // The forced compute applies only once more than 4 flags exist; before that, the trend alone
    // decides.
    if (flags > min_history) {
      // the window mask[-max_skip_steps:]: the last max_skip_steps flags, all of them for 0 or more
      // than there are (a negative value, which validation keeps out, slices as Python would)
      int64_t first = max_skip >= 0 ? (max_skip == 0 || max_skip >= flags ? 0 : flags - max_skip)
                                    : (max_skip <= -flags ? flags : -max_skip);
      bool any_compute = false;
      for (int64_t i = first; i < flags && !any_compute; ++i) any_compute = py::cast<bool>(mask[i]);
      // A window holding nothing but reuse flags forces a compute. For example, with
      // max_skip_steps 2 and flags ending False, False, the result is True whatever the trend.
      if (!any_compute) return py::object(py::bool_(true));
    }
    double threshold = real_number(self.attr(PY_NAME("threshold")), "threshold");
    // This measures how far prev_diff lies from the mean of its neighbours. With changes 0.10,
    // 0.08, 0.06 the result is 0, which is not above 0.08 × 0.01, so the next step reuses. With
    // 0.10, 0.08, 0.08 it is 0.01 > 0.0008, so the next step computes.
    at::Tensor second_difference = ((cur_diff + prev_prev_diff) / 2 - prev_diff).abs();
    bool compute = (second_difference > prev_diff * threshold).item<bool>();
    return py::object(py::bool_(compute));
  });

  plan.def("reset", "(self, num_steps)",
           "Rebuilds the schedule for `num_steps` steps (all compute) and clears the history.",
           [StepPlan](Call& c) {
    StepPlan.attr(PY_NAME("reset"))(c.self(), c["num_steps"]);
    // StepPlan.reset checks the count and calls self.rescale, which builds all ones. The history
    // is cleared afterwards so the new generation collects it from step 0.
    c.self().attr(PY_NAME("reset_caches"))();
  });

  plan.def("reset_caches", "(self)", "Clears the recorded latents, changes and estimates.", [](Call& c) {
    py::object self = c.self();
    self.attr(PY_NAME("prev_latents")) = py::list();
    self.attr(PY_NAME("diff_list")) = py::list();
    self.attr(PY_NAME("mask")) = py::list();
  });

  plan.def("rescale", "(self, num_steps, **kwargs)",
           "Sets the schedule to `num_steps` ones (every step computes); keywords are ignored.", [](Call& c) {
    int64_t num_steps = exact_int(c["num_steps"], "num_steps");
    // Every step starts as a compute; adapt_before_step later turns single entries to 0.
    std::vector<int> ones(plixa::caching::list_length(num_steps), 1);
    c.self().attr(PY_NAME("schedule")) = py::cast(ones);
  });

  plan.def("_validate_params", "(self, threshold, max_skip_steps)",
           "Raises TypeError unless `threshold` is a real number and `max_skip_steps` an int, ValueError "
           "when either is negative.", [](Call& c) {
    double threshold = real_number(c["threshold"], "threshold");
    int64_t max_skip = exact_int(c["max_skip_steps"], "max_skip_steps");
    // Both values are converted first, so a wrong type raises TypeError before a negative value is
    // reported.
    if (threshold < 0) throw py::value_error("The parameter `threshold` must be non-negative.");
    if (max_skip < 0) throw py::value_error("The parameter `max_skip_steps` must be non-negative.");
  });

  plan.def("set_params", "(self, **kwargs)",
           "Takes a new `threshold` and/or `max_skip_steps` (validated); other keywords are ignored.",
           [](Call& c) {
    py::object self = c.self();
    // A keyword that is absent keeps the current value. Both values are validated together before
    // either is stored, so a failing call leaves the plan unchanged.
    py::object threshold = c.get("threshold", self.attr(PY_NAME("threshold")));
    py::object max_skip = c.get("max_skip_steps", self.attr(PY_NAME("max_skip_steps")));
    self.attr(PY_NAME("_validate_params"))(threshold, max_skip);
    self.attr(PY_NAME("threshold")) = threshold;
    self.attr(PY_NAME("max_skip_steps")) = max_skip;
  });

  plan.finish();
}
