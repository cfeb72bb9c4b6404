"""StatefulMetric: compute resets, updates with every batch in order and returns the result."""

import pytest

from plixa.evaluation.metrics.metric_stateful import StatefulMetric


class Total(StatefulMetric):
    metric_name = "total"

    def reset(self):
        self.sum = 0

    def update(self, model, batch):
        self.sum += model * batch

    def result(self):
        return self.sum


def test_compute_starts_afresh_each_time():
    metric = Total()
    assert metric.compute(2, [1, 2, 3]) == 12
    assert metric.compute(1, [5]) == 5
    with pytest.raises(ValueError, match="dataloader is None"):
        metric.compute(1, None)
