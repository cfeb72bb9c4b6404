// The stage plans of the two resampler algorithms, built from their hyperparameters.
#include "plixa_bridge/bridge.hpp"
#include "plixa_pro/algorithms/resampling/schedule/to_float.hpp"

#include <cmath>

namespace py = pybind11;
using namespace plixa::bridge;

using plixa::resampling::to_float;

namespace {

// A resampled call returns its output at the requested size, so the plan has to end with at least
// one step at 1.0. The downsampled share is capped just below 1.0: floor(n * (1 - 1e-6)) < n for
// every step count below a million, far past any real call. Shares above 1.0 are left alone, for
// the plan's own checks to refuse them.
constexpr double kMaxShare = 1.0 - 1e-6;

// The bottleneck plan starts with this share of its steps at full resolution.
constexpr double kBottleneckLead = 0.1;

double capped_share(double fraction) { return fraction <= 1.0 ? std::min(fraction, kMaxShare) : fraction; }

}  // namespace

PLIXA_MODULE(factories, m) {
  m.doc() = "The schedule factories of the resampler algorithms: progressive resolution and bottleneck sampling.";
  py::object StagePlan = import("plixa_pro.algorithms.resampling.schedule.stage_plan", "StagePlan");

  def_function(m, "get_prores_schedule", "(scale_factor=0.5, fraction=0.4, stages=2)",
               "The progressive-resolution plan. With `stages` 2: the share `fraction` of the steps at "
               "`scale_factor`, the rest at 1.0. With `stages` 3: half of `fraction` at `scale_factor`, half "
               "at the mean of `scale_factor` and 1.0, the rest at 1.0. The last step is always at 1.0. "
               "Raises ValueError for `stages` other than 2 or 3 and for values the StagePlan refuses.",
               [StagePlan](Call& c) {
    double scale_factor = to_float(c["scale_factor"], "scale_factor");
    double fraction = to_float(c["fraction"], "fraction");
    int64_t stages = exact_int(c["stages"], "stages");
    if (stages != 2 && stages != 3) throw py::value_error("The parameter `stages` must be 2 or 3.");
    double share = capped_share(fraction);
    if (stages == 2) return StagePlan(scale_factor, share, 1.0, 0.0);
    return StagePlan(scale_factor, share / 2, (scale_factor + 1.0) / 2, share / 2);
  });

  def_function(m, "get_bottleneck_sampling_schedule", "(scale_factor=0.4, fraction=0.5)",
               "The bottleneck-sampling plan: a short lead at 1.0 (a tenth of the steps, at most half of "
               "what `fraction` leaves), then the share `fraction` of the steps at `scale_factor`, then the "
               "rest at 1.0. The last step is always at 1.0. Raises ValueError for values the StagePlan "
               "refuses.",
               [StagePlan](Call& c) {
    double scale_factor = to_float(c["scale_factor"], "scale_factor");
    double share = capped_share(to_float(c["fraction"], "fraction"));
    // The full-resolution tail (1 - share - lead) is never shorter than the lead.
    double lead = std::min(kBottleneckLead, (1.0 - share) / 2);
    return StagePlan(1.0, lead, scale_factor, share);
  });
}
