"""TuningAgent: construction and its device probe, target metrics, the inputs it collects, and its two
searches with their CUDA gates (CUDA is switched on here by replacing torch.cuda.is_available)."""

import logging

import pytest
import torch

from plixa import PlixaDataModule, PlixaModel, WhittleConfig
from plixa.evaluation.metrics.metric_elapsed_time import LatencyMetric
from plixa.evaluation.task import Task
from plixa_pro.tuning_agent import tuning_agent as module
from plixa_pro.tuning_agent import TuningAgent
from tests.tuning_agent.conftest import Cost, Quality, ToyModel

NO_CUDA = "CUDA is not available. TuningAgent is currently only supported on GPUs."


def keep(model, device):
    pass


@pytest.fixture
def cuda(monkeypatch):
    """Switches CUDA on or off for the agent: cuda(True)."""
    return lambda available: monkeypatch.setattr(torch.cuda, "is_available", lambda: available)


# ---- construction -------------------------------------------------------------------------------------

def test_targets_start_as_the_tasks_metric_names_each_once_and_a_given_cast_is_not_called():
    calls = []
    cost, quality = Cost(), Quality()
    agent = TuningAgent("model", Task([cost, quality, Cost()]), device_cast_fn=lambda *a: calls.append(a))
    assert agent.target_metrics == ["cost", "quality"] and calls == []
    assert isinstance(agent.whittle_config, WhittleConfig) and agent.model == "model"
    assert TuningAgent("model", Task([]), keep).target_metrics == []


def test_the_default_cast_is_probed_and_returns_the_model_where_it_was(monkeypatch):
    moves = []
    monkeypatch.setattr(module, "get_device", lambda model: "cpu")
    monkeypatch.setattr(module, "move_to_device", lambda model, device, raise_error=True: moves.append(device))
    agent = TuningAgent("model", Task([]))
    assert moves == ["cuda", "cpu", "cpu"] and agent.device_cast_fn is module.move_to_device


def test_a_model_that_cannot_move_needs_a_cast_function_of_its_own():
    with pytest.raises(ValueError, match="Please provide a custom device cast function.") as info:
        TuningAgent(object(), Task([]))  # nothing to move, so move_to_device refuses
    assert isinstance(info.value.__context__, ValueError)


# ---- target metrics and inputs ----------------------------------------------------------------------

def test_target_metrics_are_names_or_metric_objects_of_the_task(plixa_log):
    cost = Cost()
    agent = TuningAgent("model", Task([cost, Quality()]), keep)
    agent.set_target_metrics(["quality", cost, "quality"])
    assert agent.target_metrics == ["quality", "cost", "quality"]
    other = Cost()
    agent.set_target_metrics(["latency", other, 5])
    assert agent.target_metrics == []
    assert plixa_log(logging.WARNING) == [
        "Metric `'latency'` not found in the task metrics. Unable to set as target metric.",
        f"Metric `'{other}'` not found in the task metrics. Unable to set as target metric."]
    assert plixa_log(logging.ERROR) == ["Metric `'5'` can only be a `list[str|BaseMetric|StatefulMetric]`."]
    agent.set_target_metrics(["cost"])
    with pytest.raises(TypeError, match="metrics"):
        agent.set_target_metrics(("quality",))
    assert agent.target_metrics == ["cost"]


def test_inputs_go_to_the_agents_configuration():
    agent = TuningAgent("model", Task([]), keep)
    data = PlixaDataModule(test_ds=[1])
    assert agent.add_data(data) is None and agent.whittle_config.data is data
    agent.add_tokenizer("tok")
    agent.add_processor("proc")
    assert (agent.whittle_config.tokenizer, agent.whittle_config.processor) == ("tok", "proc")


# ---- quick search -------------------------------------------------------------------------------------

def test_quick_search_returns_the_first_compatible_configuration_without_cuda(stand_ins, fake_comfy_model, cuda):
    cuda(False)
    agent = TuningAgent(fake_comfy_model, Task([LatencyMetric()]), keep)
    config = agent.quick_search(return_config=True)
    assert config is agent.whittle_config
    assert (config["cacher"], config["compiler"]) == ("auto", "torch_compile") and stand_ins.applied == []


def test_quick_search_whittles_the_model_with_cuda_and_refuses_without(stand_ins, fake_comfy_model, cuda, monkeypatch):
    agent = TuningAgent(fake_comfy_model, Task([LatencyMetric()]), keep)
    cuda(True)
    model = agent.quick_search()
    assert isinstance(model, PlixaModel) and model.model is fake_comfy_model
    assert stand_ins.applied == ["torch_compile"] and hasattr(fake_comfy_model, "cache_helper")
    model.destroy()

    searched = []
    monkeypatch.setattr(module, "quick_search", lambda **kwargs: searched.append(kwargs))
    cuda(False)
    with pytest.raises(RuntimeError, match=NO_CUDA):
        agent.quick_search()
    assert searched == []


# ---- stochastic search --------------------------------------------------------------------------------

class Limited(PlixaDataModule):
    def __init__(self):
        super().__init__(test_ds=list(range(10)))
        self.limits = []

    def limit_datasets(self, limit):
        self.limits.append(limit)
        super().limit_datasets(limit)


@pytest.fixture
def searching(monkeypatch):
    """An agent on 'cuda' whose module-level search is replaced: returns (agent, calls, casts)."""
    calls, casts = [], []
    found = WhittleConfig()

    def fake_search(**kwargs):
        calls.append(kwargs)
        return found

    monkeypatch.setattr(module, "stochastic_search", fake_search)
    task = Task([LatencyMetric(), Cost()], Limited(), "cuda")
    agent = TuningAgent(ToyModel(), task, lambda model, device: casts.append(device))
    return agent, calls, casts, found


def test_the_search_gets_the_agents_own_objects_with_limited_data_and_metric_counts(searching, cuda):
    agent, calls, casts, found = searching
    cuda(True)
    agent.set_target_metrics(["cost"])
    targets = agent.target_metrics
    assert agent.stochastic_search(n_trials=4, n_iterations=3, n_warmup_iterations=1, return_config=True,
                                   seed=7, log_dir="runs/") is found
    (kwargs,) = calls
    assert list(kwargs) == ["model", "whittle_config", "task", "device_cast_fn", "verbose", "seed", "n_trials",
                            "target_metrics", "log_dir"]
    assert kwargs["model"] is agent.model and kwargs["whittle_config"] is agent.whittle_config
    assert kwargs["task"] is agent.task and kwargs["target_metrics"] is targets
    assert (kwargs["seed"], kwargs["n_trials"], kwargs["log_dir"], kwargs["verbose"]) == (7, 4, "runs/", False)
    latency, cost = agent.task.metrics
    assert (latency.n_iterations, latency.n_warmup_iterations) == (3, 1) and not hasattr(cost, "n_iterations")
    assert agent.task.datamodule.limits == [3] and [int(b) for b in agent.task.dataloader] == [0, 1, 2]
    assert casts == ["cuda"]


def test_without_return_config_the_model_is_whittled_with_the_found_configuration(searching, cuda):
    agent, calls, casts, found = searching
    cuda(True)
    model = agent.stochastic_search()
    assert isinstance(model, PlixaModel) and model.model is agent.model and casts == ["cuda"]


@pytest.mark.parametrize("available, device, message", [
    (False, "cuda", NO_CUDA),
    (True, "cpu", "Task device is not CUDA. TuningAgent is currently only supported on CUDA."),
    (True, "cuda:0", "Task device is not CUDA"),
])
def test_the_search_needs_cuda_and_a_cuda_task_before_touching_anything(searching, cuda, available, device, message):
    agent, calls, casts, found = searching
    cuda(available)
    agent.task.device = device
    with pytest.raises(RuntimeError, match=message):
        agent.stochastic_search(return_config=True)
    assert calls == [] and casts == [] and agent.task.datamodule.limits == []


def test_a_search_with_nothing_to_optimise_is_refused_before_the_task_changes(searching, cuda):
    agent, calls, casts, found = searching
    cuda(True)
    agent.set_target_metrics([])
    with pytest.raises(ValueError, match=r"target_metrics \[\] name no metric of the task"):
        agent.stochastic_search(return_config=True)
    assert calls == [] and agent.task.datamodule.limits == []


@pytest.mark.parametrize("argument, value", [
    ("n_trials", True), ("n_iterations", 3.0), ("n_warmup_iterations", None), ("seed", None), ("log_dir", None),
])
def test_wrong_argument_types_are_refused_first(searching, cuda, argument, value):
    agent, calls, casts, found = searching
    cuda(False)  # the type test comes before the CUDA test
    with pytest.raises(TypeError, match=argument):
        agent.stochastic_search(**{argument: value})
    assert agent.task.datamodule.limits == []
