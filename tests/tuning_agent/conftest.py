"""Stand-ins for the framework's own algorithms that the priority tables name (torch_compile, awq,
quanto, ...), registered for one test and removed afterwards, and a toy model whose algorithms move
two metrics in opposite directions, so that a search has a real Pareto front to find; and the
framework logger's messages of one level."""

import logging

import pytest
import torch
from ConfigSpace import OrdinalHyperparameter

from plixa import PlixaAlgorithm, unregister_algorithm
from plixa.evaluation.metrics.metric_base import BaseMetric
from plixa.evaluation.task import Task

COMPILERS = ["torch_compile", "stable_fast", "c_whisper", "c_generate", "c_translate", "x_fast"]
QUANTIZERS = ["awq", "quanto", "torchao_autoquant", "torch_dynamic"]


class StandIns:
    """The registered stand-ins. `accepting` holds the names whose model check passes (all by default);
    `runs_on` maps a name to the devices it runs on (cpu and cuda by default); `applied` lists the
    names applied, in order."""

    def __init__(self):
        self.accepting = set(COMPILERS + QUANTIZERS)
        self.classes = []
        self.applied = []

    def register(self, group, name, *, compatible, runs_on=("cpu", "cuda"), hyperparameters=(), apply=None):
        stand_ins = self

        def get_hyperparameters(self):
            return [build() for build in hyperparameters]

        def model_check_fn(self, model):
            return name in stand_ins.accepting

        def _apply(self, model, whittle_config):
            stand_ins.applied.append(name)
            if apply is not None:
                apply(model, whittle_config)
            return model

        body = {
            "algorithm_group": group,
            "algorithm_name": name,
            "runs_on": list(runs_on),
            "compatible_algorithms": compatible,
            "get_hyperparameters": get_hyperparameters,
            "model_check_fn": model_check_fn,
            "_apply": _apply,
        }
        cls = type(f"StandIn_{name}", (PlixaAlgorithm,), body)
        self.classes.append(cls)
        return cls

    def __getitem__(self, name):
        return next(cls for cls in self.classes if cls.algorithm_name == name)

    def remove(self):
        for cls in self.classes:
            unregister_algorithm(cls)
        self.classes.clear()


@pytest.fixture
def stand_ins():
    """Every framework algorithm of the priority tables, combinable as the tables combine them."""
    s = StandIns()
    caches = ["auto", "periodic"]
    for name in COMPILERS:
        s.register("compiler", name, compatible={"cacher": caches, "quantizer": ["torchao_autoquant"]})
    for name in QUANTIZERS:
        s.register(
            "quantizer",
            name,
            compatible={"compiler": ["torch_compile"]} if name == "torchao_autoquant" else {},
            hyperparameters=[lambda: OrdinalHyperparameter("weight_bits", sequence=[2, 4, 8], default_value=8)]
            if name == "quanto"
            else [],
        )
    yield s
    s.remove()


class ToyModel(torch.nn.Module):
    """A model that only carries the two numbers the toy metrics read."""

    def __init__(self):
        super().__init__()
        self.weight = torch.nn.Parameter(torch.ones(2))
        self.cost = 1.0
        self.quality = 1.0


class Cost(BaseMetric):
    metric_name = "cost"
    higher_is_better = False

    def compute(self, model, dataloader):
        return model.cost


class Quality(BaseMetric):
    metric_name = "quality"
    higher_is_better = True

    def compute(self, model, dataloader):
        return model.quality


def _compile(model, config):
    model.cost *= 0.5
    model.quality *= 0.9


def _quantize(model, config):
    bits = config["weight_bits"]
    model.cost *= bits / 16
    model.quality *= 1 - 1 / (2 * bits)


@pytest.fixture
def toy_stand_ins():
    """Two toy algorithms for the ToyModel: the compiler 'torch_compile' (half the cost, 0.9 of the
    quality) and the quantizer 'quanto' with weight_bits 2, 4 or 8 (cost bits/16, quality 1 - 1/(2 bits)),
    combinable; no other algorithm accepts the toy model."""
    s = StandIns()
    s.accepting = {"torch_compile", "quanto"}
    s.register("compiler", "torch_compile", compatible={"quantizer": ["quanto"]}, apply=_compile)
    s.register(
        "quantizer",
        "quanto",
        compatible={"compiler": ["torch_compile"]},
        hyperparameters=[lambda: OrdinalHyperparameter("weight_bits", sequence=[2, 4, 8], default_value=8)],
        apply=_quantize,
    )
    yield s
    s.remove()


@pytest.fixture
def toy_task():
    return Task([Cost(), Quality()])


@pytest.fixture
def plixa_log(caplog):
    """The framework logger's messages of one level (INFO by default), everything from DEBUG up recorded."""
    caplog.set_level(logging.DEBUG, logger="plixa")
    return lambda level=logging.INFO: [r.getMessage() for r in caplog.records if r.name == "plixa" and r.levelno == level]
