"""Task: its metrics, the test loader it starts with, and how it sorts its metrics."""

import pytest
import torch

from plixa import PlixaDataModule
from plixa.evaluation.metrics.metric_elapsed_time import LatencyMetric
from plixa.evaluation.metrics.metric_memory import DiskMemoryMetric
from plixa.evaluation.metrics.metric_stateful import StatefulMetric
from plixa.evaluation.task import Task


class Mean(StatefulMetric):
    metric_name = "mean"

    def __init__(self, pairwise=False):
        self.is_pairwise = pairwise

    def reset(self):
        pass

    def update(self, model, batch):
        pass

    def result(self):
        return 0.0


def test_the_task_starts_on_the_test_loader_and_sorts_its_metrics():
    latency, memory, mean = LatencyMetric(), DiskMemoryMetric(), Mean()
    task = Task([latency, mean, memory], PlixaDataModule(test_ds=[torch.zeros(2)] * 3), "cuda")
    assert task.device == "cuda" and task.metrics == [latency, mean, memory]
    assert [b.shape for b in task.dataloader] == [torch.Size([1, 2])] * 3
    assert task.get_stateless_metrics() == [latency, memory] and task.get_stateful_metrics() == [mean]
    assert Task([latency]).dataloader is None


@pytest.mark.parametrize("metrics, pairwise", [([LatencyMetric()], False), ([Mean()], False), ([Mean(), Mean(True)], True)])
def test_a_pairwise_stateful_metric_makes_a_pairwise_evaluation(metrics, pairwise):
    assert Task(metrics).is_pairwise_evaluation() is pairwise


@pytest.mark.parametrize("metrics", [(LatencyMetric(),), ["latency"], [LatencyMetric(), object()]])
def test_metrics_must_be_a_list_of_metric_objects(metrics):
    with pytest.raises(TypeError, match="metrics"):
        Task(metrics)
