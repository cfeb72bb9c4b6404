// EvaluationAgent: evaluates models on one task, metric by metric in the task's order. The model is
// measured where it is: moving it to the task's device is the caller's part.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(evaluation_agent, m) {
  m.doc() = "EvaluationAgent: measures a model with the metrics of a task.";
  py::object Task = import("plixa.evaluation.task", "Task");
  py::object MetricResult = import("plixa.evaluation.metrics.result", "MetricResult");

  ClassBuilder agent(m, "EvaluationAgent", {}, py::object(), "Evaluates models with the metrics of one task.");
  agent.def("__init__", "(self, task)", "An agent for `task` (a Task).", [Task](Call& c) {
    if (!py::isinstance(c["task"], Task)) raise_type("task", "Task", c["task"]);
    c.self().attr("task") = c["task"];
  });
  agent.def("evaluate", "(self, model)",
            "One MetricResult(metric_name, value) per metric of the task, in the task's order; each value is the "
            "metric's compute(model, task.dataloader).",
            [MetricResult](Call& c) {
              py::object task = c.self().attr("task"), model = c["model"];
              py::list results;
              for (py::handle metric : task.attr("metrics"))
                results.append(MetricResult(metric.attr("metric_name"),
                                            metric.attr("compute")(model, task.attr("dataloader"))));
              return results;
            });
  agent.finish();
}
