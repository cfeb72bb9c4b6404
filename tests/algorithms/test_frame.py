"""The algorithm frame (plixa_pro/algorithms/frame.hpp): a declaration and behaviour written in C++
become a registered algorithm class with the framework's attributes, hyperparameters and operations.
The six cachers are written on it too (tests/algorithms/caching/test_cachers.py)."""

import pytest
from ConfigSpace import (
    CategoricalHyperparameter,
    Constant,
    OrdinalHyperparameter,
    UniformFloatHyperparameter,
    UniformIntegerHyperparameter,
)

from plixa import Boolean, PlixaCacher, WhittleConfig, get_algorithm, unregister_algorithm
from plixa_pro import whittle
from tests.algorithms import frame_probe


@pytest.fixture
def log():
    """What the probe's operations are called with, in order."""
    return []


@pytest.fixture
def probe(log):
    cls = frame_probe.build(log)
    yield cls
    unregister_algorithm(cls)


def test_the_declaration_becomes_the_class_attributes_in_order(probe):
    assert issubclass(probe, PlixaCacher) and get_algorithm("cacher", "frame_probe") is probe
    assert probe.__name__ == "FrameProbe" and probe.__doc__ == "An algorithm written on the frame."
    assert probe.__module__ == "tests.algorithms.frame_probe" and frame_probe.PlixaCacher is PlixaCacher
    assert [key for key in vars(probe) if not key.startswith("_") or key in ("_apply", "_pre_whittle_hook")] == [
        "algorithm_name", "references", "tokenizer_required", "processor_required", "runs_on", "dataset_required",
        "compatible_algorithms", "get_hyperparameters", "model_check_fn", "describe", "_pre_whittle_hook", "_apply",
        "import_algorithm_packages"]
    assert probe.references == {"GitHub": "https://example.org/probe", "Paper": "https://example.org/paper"}
    assert (probe.tokenizer_required, probe.processor_required, probe.dataset_required) == (True, False, True)
    assert probe.runs_on == ["cpu", "cuda"]
    assert probe.compatible_algorithms == {"quantizer": ["q1", "q2"], "compiler": ["c1"]}
    assert "compatible_algorithms" not in probe.__annotations__
    assert probe().describe() == "probe" and probe().model_check_fn(object()) is True


def test_the_hyperparameters_are_built_anew_from_the_declarations(probe):
    steps, mode, rate, width, flag, fixed = probe().get_hyperparameters()
    assert type(steps) is OrdinalHyperparameter and steps.sequence == (1, 2, 3) and steps.default_value == 2
    assert type(mode) is CategoricalHyperparameter and mode.choices == ("a", "b") and mode.default_value == "b"
    assert type(rate) is UniformFloatHyperparameter and rate.log and (rate.lower, rate.upper) == (1e-4, 1.0)
    assert type(width) is UniformIntegerHyperparameter and not width.log and width.default_value == 8
    assert type(flag) is Boolean and flag.default_value is True
    assert type(fixed) is Constant and fixed.value == "x"
    assert [hp.meta for hp in (steps, mode, rate, width, flag)] == [{"desc": name} for name in
                                                                     ("steps", "mode", "rate", "width", "flag")]
    assert all(a is not b for a, b in zip(probe().get_hyperparameters(), [steps, mode, rate, width, flag, fixed]))


def test_whittle_runs_the_frames_operations_with_the_algorithms_view(probe, log):
    config = WhittleConfig()
    config["cacher"] = "frame_probe"
    config["frame_probe_steps"] = 3
    config["frame_probe_mode"] = "a"
    config.tokenizer = config.data = object()
    model = object()
    assert whittle(model, config).model is model
    assert log == [("import",), ("pre", "a"), ("apply", 3)]
    assert probe().import_algorithm_packages() == {"probe": "package"}
