"""LatencyMetric: warm-up calls untimed, then the mean time of the timed calls, over the batches in turn."""

import time

import pytest

from plixa.evaluation.metrics.metric_elapsed_time import LatencyMetric


class Sleeper:
    def __init__(self):
        self.inputs = []

    def __call__(self, inputs):
        self.inputs.append(inputs)
        time.sleep(0.002 if len(self.inputs) > 2 else 0.05)  # slow warm-up calls must not count


def test_the_timed_calls_cycle_over_the_batches_after_the_warm_up():
    model, metric = Sleeper(), LatencyMetric(n_iterations=4, n_warmup_iterations=2)
    assert (metric.metric_name, metric.higher_is_better) == ("latency", False)
    # an (inputs, target) pair passes its inputs; captions (a list of str) are the inputs themselves
    milliseconds = metric.compute(model, [[1, "target"], "x2", ["c1", "c2"]])
    assert model.inputs == [1, "x2", ["c1", "c2"], 1, "x2", ["c1", "c2"]]
    assert 2.0 <= milliseconds < 40.0


@pytest.mark.parametrize("loader, error", [(None, "dataloader is None"), ([], "empty")])
def test_without_data_nothing_is_timed(loader, error):
    with pytest.raises(ValueError, match=error):
        LatencyMetric().compute(Sleeper(), loader)


@pytest.mark.parametrize("kwargs", [{"n_iterations": 0}, {"n_warmup_iterations": -1}])
def test_iteration_counts_are_checked(kwargs):
    with pytest.raises(ValueError):
        LatencyMetric(**kwargs)
