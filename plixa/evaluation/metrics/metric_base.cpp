// BaseMetric: a stateless metric, one that measures a model as a whole in one call
// (compute(model, dataloader)) rather than accumulating over batches. The efficiency metrics
// (latency, disk memory) are stateless; tuners look them up among a task's stateless metrics.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(metric_base, m) {
  m.doc() = "BaseMetric, the base of the stateless metrics.";
  ClassBuilder metric(m, "BaseMetric", {}, abc_meta(),
                      "A stateless metric: `metric_name` names it and its results, `higher_is_better` tells the "
                      "direction, compute(model, dataloader) measures the model.");
  metric.attr("metric_name", py::none()).attr("higher_is_better", py::bool_(false));
  metric.abstract("compute", "(self, model, dataloader)", "The metric's value for `model` on `dataloader`.");
  metric.def("__repr__", "(self)", [](Call& c) {
    py::object self = c.self();
    return type_name(self) + "(metric_name=" + py::repr(self.attr("metric_name")).cast<std::string>() + ")";
  });
  metric.finish();
}
