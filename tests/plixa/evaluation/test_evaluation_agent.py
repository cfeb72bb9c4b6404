"""EvaluationAgent: one MetricResult per metric of the task, in the task's order, each measured on the
task's loader."""

import pytest

from plixa.evaluation.evaluation_agent import EvaluationAgent
from plixa.evaluation.metrics.metric_base import BaseMetric
from plixa.evaluation.task import Task


class Named(BaseMetric):
    def __init__(self, name, value):
        self.metric_name, self.value, self.seen = name, value, []

    def compute(self, model, dataloader):
        self.seen.append((model, dataloader))
        return self.value


def test_results_follow_the_task_order_and_each_metric_sees_the_model_and_the_tasks_loader():
    b, a = Named("b", 2.0), Named("a", 1)
    task = Task([b, a])
    task.dataloader = loader = object()
    results = EvaluationAgent(task).evaluate("model")
    assert [(r.name, r.result) for r in results] == [("b", 2.0), ("a", 1)]
    assert b.seen == a.seen == [("model", loader)]
    assert str(results[0]) == "b: 2.0" and repr(results[1]) == "MetricResult(name='a', result=1)"


def test_the_agent_needs_a_task():
    with pytest.raises(TypeError, match="task"):
        EvaluationAgent([Named("a", 1)])
