// StatefulMetric: a metric that accumulates over the batches of an evaluation (reset, update per
// batch, result), such as a quality score averaged over generated images. A pairwise one compares
// the model with a reference model's outputs; a task with one is a pairwise evaluation.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(metric_stateful, m) {
  m.doc() = "StatefulMetric, the base of the metrics that accumulate over batches.";
  ClassBuilder metric(m, "StatefulMetric", {}, abc_meta(),
                      "A metric that accumulates over batches: reset(), update(model, batch) per batch, result(). "
                      "`is_pairwise` marks one that compares against a reference model.");
  metric.attr("metric_name", py::none())
      .attr("higher_is_better", py::bool_(true))
      .attr("is_pairwise", py::bool_(false));
  metric.abstract("reset", "(self)", "Forgets what was accumulated.");
  metric.abstract("update", "(self, model, batch)", "Accumulates the model's measurement on one batch.");
  metric.abstract("result", "(self)", "The value accumulated since the last reset.");
  metric.def("compute", "(self, model, dataloader)",
             "Resets, updates with every batch of `dataloader` in order, and returns result().", [](Call& c) {
               py::object self = c.self(), model = c["model"], dataloader = c["dataloader"];
               if (dataloader.is_none()) throw py::value_error(type_name(self) + " needs data: the dataloader is None.");
               self.attr("reset")();
               for (py::handle batch : dataloader) self.attr("update")(model, batch);
               return self.attr("result")();
             });
  metric.def("__repr__", "(self)", [](Call& c) {
    py::object self = c.self();
    return type_name(self) + "(metric_name=" + py::repr(self.attr("metric_name")).cast<std::string>() + ")";
  });
  metric.finish();
}
