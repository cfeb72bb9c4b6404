"""Quick search: the task's efficiency metric picks the speed or memory priority table, and the first entry
the configuration and the model accept wins; entries naming algorithms that are not installed are
skipped like any other incompatible one."""

import logging

import pytest

from plixa import WhittleConfig
from plixa.evaluation.metrics.metric_base import BaseMetric
from plixa.evaluation.metrics.metric_elapsed_time import LatencyMetric
from plixa.evaluation.metrics.metric_memory import DiskMemoryMetric
from plixa.evaluation.task import Task
from plixa_pro.tuning_agent import quick_search as module
from plixa_pro.tuning_agent.quick_search import check_configuration_compatibility, quick_search


def chosen(config):
    return {key: config[key] for key in config._configuration if config[key] is not None}


@pytest.mark.parametrize(
    "metric, refused, cuda_only, expected",
    [
        (LatencyMetric, set(), set(), {"cacher": "auto", "compiler": "torch_compile"}),
        (LatencyMetric, {"torch_compile"}, set(), {"compiler": "stable_fast"}),
        (LatencyMetric, set(), {"torch_compile", "stable_fast"}, {"compiler": "c_whisper"}),  # not on this device
        (DiskMemoryMetric, set(), set(), {"quantizer": "awq"}),
        (DiskMemoryMetric, {"awq"}, set(), {"quantizer": "quanto", "quanto_weight_bits": 4}),
        (DiskMemoryMetric, {"awq", "quanto"}, set(), {"quantizer": "torchao_autoquant", "compiler": "torch_compile"}),
        (DiskMemoryMetric, {"awq", "quanto", "torchao_autoquant"}, set(), {"quantizer": "torch_dynamic"}),
    ],
)
def test_the_first_compatible_entry_of_the_metrics_table_wins(
        stand_ins, fake_comfy_model, plixa_log, metric, refused, cuda_only, expected):
    stand_ins.accepting -= refused
    for name in cuda_only:
        stand_ins[name].runs_on = ["cuda"]
    config = WhittleConfig()
    config.tokenizer = "tok"
    result = quick_search(fake_comfy_model, config, Task([metric()]), True)
    assert result is config and config.tokenizer == "tok"
    got = chosen(config)
    assert {key: got[key] for key in expected} == expected and set(got) - set(expected) <= {
        f"{expected.get('cacher')}_{hp}" for hp in ("speed_factor", "cache_mode", "objective", "custom_model")}
    assert plixa_log(logging.INFO) == [f"Found configuration! Recommended configuration: {config}"]
    assert stand_ins.applied == []  # nothing is applied


@pytest.mark.parametrize("metric, entries", [(LatencyMetric, 6), (DiskMemoryMetric, 4)])
def test_with_no_installed_entry_the_flushed_configuration_comes_back_after_an_error(
        fake_comfy_model, plixa_log, metric, entries):
    config = WhittleConfig()
    config["cacher"] = "periodic"
    assert quick_search(fake_comfy_model, config, Task([metric()]), True) is config
    assert chosen(config) == {}
    assert len([m for m in plixa_log(logging.DEBUG) if m.startswith("Checking configuration compatibility")]) == entries
    assert plixa_log(logging.ERROR) == ["No compatible configuration found. Returning an empty configuration."]


def test_the_first_efficiency_metric_decides_and_a_repeated_one_counts_once(stand_ins, fake_comfy_model, plixa_log):
    latency = LatencyMetric()
    quick_search(fake_comfy_model, WhittleConfig(), Task([latency, latency]), True)
    assert plixa_log(logging.WARNING) == []
    config = quick_search(fake_comfy_model, WhittleConfig(), Task([DiskMemoryMetric(), latency]), True)
    assert config["quantizer"] == "awq"
    assert plixa_log(logging.WARNING) == [
        "More than one benchmark efficiency metric found which is currently not supported for quick search. "
        "\nUsing first metric `'disk_memory'`."]


class Other(BaseMetric):
    metric_name = "other"

    def compute(self, model, dataloader):
        return 0


@pytest.mark.parametrize("metrics, message", [
    ([], "No benchmark efficiency metric found"),
    ([Other(), LatencyMetric()], r"Other\(metric_name='other'\) is currently not yet supported."),
])
def test_a_task_without_a_supported_efficiency_metric_is_refused_before_any_entry(
        stand_ins, fake_comfy_model, metrics, message):
    config = WhittleConfig()
    config["cacher"] = "periodic"
    with pytest.raises(ValueError, match=message):
        quick_search(fake_comfy_model, config, Task(metrics), False)
    assert chosen(config) == {"cacher": "periodic", "periodic_cache_interval": 2, "periodic_start_step": 2,
                              "periodic_cache_mode": "default", "periodic_custom_model": False}


def test_a_candidate_the_configuration_refuses_is_not_checked_against_the_model(monkeypatch, fake_comfy_model):
    checked, flushed = [], []
    monkeypatch.setattr(module, "check_model_compatibility", lambda *args: checked.append(args))
    config = WhittleConfig()
    real_flush = config.flush_configuration
    config.flush_configuration = lambda: (flushed.append(1), real_flush())
    assert check_configuration_compatibility(fake_comfy_model, config, {"compiler": "torch_compile"}) is False
    assert checked == [] and flushed == [1]
    assert check_configuration_compatibility(fake_comfy_model, config, {"cacher": "auto"}) is True
    assert len(checked) == 1 and config["cacher"] == "auto"
    with pytest.raises(TypeError, match="configuration_dict"):
        check_configuration_compatibility(fake_comfy_model, config, None)
