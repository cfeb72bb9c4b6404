// StagePlan: the scale factor of every denoising step of one pipeline call. Up to two reduced
// stages run first (stage 1, then stage 2), and the full resolution, 1.0, takes every step they
// leave. The per-step list is rebuilt by `reset` at the start of every call.
#include "plixa_bridge/bridge.hpp"
#include "plixa_pro/algorithms/resampling/schedule/to_float.hpp"

#include <cmath>

namespace py = pybind11;
using namespace plixa::bridge;

using plixa::resampling::to_float;

namespace {

constexpr const char* kKeys[4] = {"stage_1_scale_factor", "stage_1_fraction", "stage_2_scale_factor",
                                  "stage_2_fraction"};

void validate_scale_factor(double scale_factor) {
  if (!(scale_factor > 0.0)) throw py::value_error("Scale factor must be greater than 0.0");
  if (scale_factor > 1.0) throw py::value_error("Scale factor must be less than or equal to 1.0");
}

// The sum is tested first: with both tests failing (-0.5 and 2.0) the sum message is the one raised.
void validate_stage_fractions(double stage_1_fraction, double stage_2_fraction) {
  if (stage_1_fraction + stage_2_fraction > 1.0)
    throw py::value_error("Stage 1 and stage 2 fractions must sum to less than or equal to 1.0");
  if (stage_1_fraction < 0.0 || stage_2_fraction < 0.0)
    throw py::value_error("Stage 1 and stage 2 fractions must be greater than 0.0");
}

// floor(n * fraction) with the product in double precision, as Python computes it (0.29 * 100 is
// 28.999999999999996, so 28). The attributes can be assigned directly, past the checks, so a count
// that no list could hold is refused here instead of overflowing.
int64_t stage_count(int64_t n, double fraction) {
  double count = std::floor(static_cast<double>(n) * fraction);
  if (!(count >= -kMaxListLength && count <= kMaxListLength))
    throw py::value_error("The stage fractions give more steps than a list can hold for `num_steps` " +
                          std::to_string(n) + ".");
  return static_cast<int64_t>(count);
}

// Checks in the constructor's order, on values already converted to float.
void check_all(py::handle self, const double values[4]) {
  self.attr("_validate_scale_factor")(py::float_(values[0]));
  self.attr("_validate_scale_factor")(py::float_(values[2]));
  self.attr("_validate_stage_fractions")(py::float_(values[1]), py::float_(values[3]));
}

// Stored as floats, so what passed the checks is what `reset` computes with.
void store_all(py::handle self, const double values[4]) {
  self.attr("stage_1_scale_factor") = py::float_(values[0]);
  self.attr("stage_2_scale_factor") = py::float_(values[2]);
  self.attr("stage_1_fraction") = py::float_(values[1]);
  self.attr("stage_2_fraction") = py::float_(values[3]);
}

}  // namespace

PLIXA_MODULE(stage_plan, m) {
  m.doc() = "The stage plan of resampling: the scale factor of every denoising step of a call.";
  ClassBuilder plan(m, "StagePlan", {}, py::object(),
                    "Scale factor per denoising step: stage 1 at `stage_1_scale_factor` for the share "
                    "`stage_1_fraction` of the steps, then stage 2 at `stage_2_scale_factor` for the share "
                    "`stage_2_fraction`, then 1.0 (the requested resolution) for the rest. `reset(n)` "
                    "builds the list for n steps; indexing by step reads it.");

  plan.def("__init__", "(self, stage_1_scale_factor, stage_1_fraction, stage_2_scale_factor, stage_2_fraction)",
           "A plan of the two reduced stages. Each value is converted to float; scale factors must lie in "
           "(0.0, 1.0], fractions must not be negative and sum to at most 1.0 (ValueError otherwise). "
           "`num_steps` exists only after the first `reset`.",
           [](Call& c) {
    py::object self = c.self();
    self.attr("schedule") = py::list();
    double values[4];
    for (int i = 0; i < 4; ++i) values[i] = to_float(c[kKeys[i]], kKeys[i]);
    check_all(self, values);
    store_all(self, values);
  });

  plan.def("_validate_scale_factor", "(self, scale_factor)",
           "Raises ValueError unless 0.0 < `scale_factor` <= 1.0.",
           [](Call& c) { validate_scale_factor(to_float(c["scale_factor"], "scale_factor")); });

  plan.def("_validate_stage_fractions", "(self, stage_1_fraction, stage_2_fraction)",
           "Raises ValueError when the fractions sum to more than 1.0, then when either is negative.",
           [](Call& c) {
    validate_stage_fractions(to_float(c["stage_1_fraction"], "stage_1_fraction"),
                             to_float(c["stage_2_fraction"], "stage_2_fraction"));
  });

  plan.def("set_params", "(self, **kwargs)",
           "Takes new values for any of `stage_1_scale_factor`, `stage_1_fraction`, "
           "`stage_2_scale_factor`, `stage_2_fraction` (others keep theirs; other keywords are ignored), "
           "checks them as the constructor does and stores them as floats only when all pass. The list "
           "changes at the next `reset`.",
           [](Call& c) {
    py::object self = c.self();
    double values[4];
    for (int i = 0; i < 4; ++i) values[i] = to_float(c.get(kKeys[i], self.attr(kKeys[i])), kKeys[i]);
    check_all(self, values);
    store_all(self, values);
  });

  plan.def("reset", "(self, num_steps)",
           "Rebuilds `schedule` for `num_steps` steps (an int): floor(n * stage_1_fraction) entries of "
           "the stage-1 factor, floor(n * stage_2_fraction) of the stage-2 factor, the remaining steps "
           "at 1.0; stores `num_steps`.",
           [](Call& c) {
    py::object self = c.self();
    py::object num_steps = c["num_steps"];
    int64_t n = exact_int(num_steps, "num_steps");
    // A list holds at most kMaxListLength entries; the bound on the negative side keeps every count
    // and their sum inside 64 bits.
    if (n > kMaxListLength)
      throw py::value_error("The parameter `num_steps` must be at most " + std::to_string(kMaxListLength) + ".");
    if (n < -kMaxListLength)
      throw py::value_error("The parameter `num_steps` must be at least " + std::to_string(-kMaxListLength) + ".");
    double values[4];
    for (int i = 0; i < 4; ++i) values[i] = to_float(self.attr(kKeys[i]), kKeys[i]);

    int64_t counts[3];
    counts[0] = stage_count(n, values[1]);
    counts[1] = stage_count(n, values[3]);
    counts[2] = n - (counts[0] + counts[1]);  // every rounding remainder goes to full resolution
    const double factors[3] = {values[0], values[2], 1.0};
    int64_t total = 0;
    for (int64_t& count : counts) {
      count = std::max<int64_t>(count, 0);  // a zero or negative count contributes nothing
      total += count;
    }
    if (total > kMaxListLength)
      throw py::value_error("The parameter `num_steps` must be at most " + std::to_string(kMaxListLength) + ".");

    std::vector<double> entries;
    entries.reserve(static_cast<size_t>(total));
    for (int s = 0; s < 3; ++s) entries.insert(entries.end(), static_cast<size_t>(counts[s]), factors[s]);
    self.attr("schedule") = py::cast(entries);
    self.attr("num_steps") = num_steps;
  });

  plan.def("__getitem__", "(self, idx)",
           "The scale factor of step `idx` (an int). Raises ValueError for a negative index (no counting "
           "from the end) and IndexError from `num_steps` on; AttributeError before the first `reset`.",
           [](Call& c) {
    py::object self = c.self();
    py::object idx = c["idx"];
    int64_t i = exact_int(idx, "idx");
    if (i < 0) throw py::value_error("Index cannot be negative");
    py::object num_steps = self.attr("num_steps");
    // Saturated beyond 64 bits on both sides: an index that large is past any list's end either way.
    if (i >= exact_int(num_steps, "num_steps"))
      throw py::index_error("Index " + py::str(idx).cast<std::string>() + " out of bounds for schedule of length " +
                            py::str(num_steps).cast<std::string>());
    return py::object(self.attr("schedule")[idx]);
  });

  plan.def("is_stage_change", "(self, step)",
           "Whether the scale factor changes after `step`: False at the last step, else whether the "
           "entries at `step` and `step` + 1 differ (both read by indexing, with its errors).",
           [](Call& c) {
    py::object self = c.self();
    py::object num_steps = self.attr("num_steps");
    py::object step = c["step"];
    __int128 s = exact_int(step, "step");
    if (s == static_cast<__int128>(exact_int(num_steps, "num_steps")) - 1) return false;
    py::object here = self[step];
    py::object next = self[step + py::int_(1)];
    return here.not_equal(next);
  });

  plan.finish();
}
