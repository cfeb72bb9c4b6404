// Task: what an evaluation measures (its metrics), on which data (the data module's test split) and
// on which device. Stateless metrics (BaseMetric) measure the model in one call; stateful ones
// (StatefulMetric) accumulate over the batches; a pairwise stateful metric makes the task a pairwise
// evaluation.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(task, m) {
  m.doc() = "Task: the metrics, data and device of an evaluation.";
  py::object BaseMetric = import("plixa.evaluation.metrics.metric_base", "BaseMetric");
  py::object StatefulMetric = import("plixa.evaluation.metrics.metric_stateful", "StatefulMetric");

  ClassBuilder task(m, "Task", {}, py::object(),
                    "An evaluation task: `metrics` (metric objects, in order), `datamodule`, `device` and "
                    "`dataloader`, which starts as the data module's test loader.");
  task.def("__init__", "(self, metrics, datamodule=None, device='cpu')",
           "A task measuring `metrics` (a list of BaseMetric or StatefulMetric objects) on the test split of "
           "`datamodule` (a PlixaDataModule or None) on `device` (a str such as 'cpu' or 'cuda').",
           [=](Call& c) {
             py::object self = c.self(), metrics = c["metrics"], datamodule = c["datamodule"];
             // Only a list is accepted, so a tuple of metrics raises.
             if (!py::isinstance<py::list>(metrics)) raise_type("metrics", "list", metrics);
             // The metrics are copied, so later changes to the caller's list do not alter the
             // task.
             py::list own;
             for (py::handle metric : metrics) {
               if (!py::isinstance(metric, BaseMetric) && !py::isinstance(metric, StatefulMetric))
                 raise_type("metrics", "list of BaseMetric or StatefulMetric", metric);
               own.append(metric);
             }
             self.attr("metrics") = own;
             self.attr("datamodule") = datamodule;
             // The device must be a str but is not checked against torch here.
             self.attr("device") = py::str(exact_str(c["device"], "device"));
             py::object loader = py::none();
             // A loader is made only when a data module is given and its `test_ds` is present and
             // not None. Otherwise `dataloader` stays None, which the stateful and latency metrics
             // refuse.
             if (!datamodule.is_none() && !py::getattr(datamodule, "test_ds", py::none()).is_none())
               loader = datamodule.attr("test_dataloader")();
             self.attr("dataloader") = loader;
           });
  // Task order is kept. A metric deriving from both bases appears in this list and in the stateful
  // one.
  task.def("get_stateless_metrics", "(self)", "The task's BaseMetric objects, in order.", [BaseMetric](Call& c) {
    py::list out;
    for (py::handle metric : c.self().attr("metrics"))
      if (py::isinstance(metric, BaseMetric)) out.append(metric);
    return out;
  });
  task.def("get_stateful_metrics", "(self)", "The task's StatefulMetric objects, in order.",
           [StatefulMetric](Call& c) {
             py::list out;
             for (py::handle metric : c.self().attr("metrics"))
               if (py::isinstance(metric, StatefulMetric)) out.append(metric);
             return out;
           });
  task.def("is_pairwise_evaluation", "(self)", "Whether a stateful metric of the task is pairwise.",
           [StatefulMetric](Call& c) {
             // A metric without `is_pairwise` counts as not pairwise. The first pairwise stateful
             // metric ends the search.
             for (py::handle metric : c.self().attr("metrics"))
               if (py::isinstance(metric, StatefulMetric) && py::bool_(py::getattr(metric, "is_pairwise", py::bool_(false))))
                 return true;
             return false;
           });
  task.def("__repr__", "(self)", [](Call& c) {
    py::object self = c.self();
    // The data module and dataloader are left out.
    return "Task(metrics=" + py::repr(self.attr("metrics")).cast<std::string>() +
           ", device=" + py::repr(self.attr("device")).cast<std::string>() + ")";
  });
  task.finish();
}
