"""DiskMemoryMetric: the saved size of a model's weights, for a module, a pipeline's components and a
whittled model."""

import pytest
import torch

from plixa import PlixaModel
from plixa.evaluation.metrics.metric_memory import DiskMemoryMetric


class Pipe:
    def __init__(self):
        self.components = {"big": torch.nn.Linear(256, 256), "small": torch.nn.Linear(2, 2), "name": "x"}


@pytest.mark.parametrize("build, weights", [
    (lambda: torch.nn.Linear(256, 256), 256 * 257),
    (Pipe, 256 * 257 + 2 * 3),
    (lambda: PlixaModel(torch.nn.Linear(256, 256)), 256 * 257),
])
def test_the_size_is_that_of_the_saved_weights(build, weights):
    megabytes = DiskMemoryMetric().compute(build(), None)
    expected = weights * 4 / 2**20
    assert expected <= megabytes < expected + 0.01  # torch.save adds a little per file
