"""HeadAdapter: the one linear head among a model's direct attributes becomes trainable; none or several
are a warning and change nothing."""

import logging

import pytest
import torch
from torch import nn

from plixa_pro.algorithms.recovery.adapters.head import HeadAdapter
from tests.algorithms.recovery.adapters.models import frozen, trainable_names

SKIP = "Found multiple heads but expected only one: {}. Skipping head finetuning."


class Model(nn.Module):
    def __init__(self, **members):
        super().__init__()
        self.body = nn.Linear(8, 8)
        for name, member in members.items():
            setattr(self, name, member)
        self.requires_grad_(False)


def nested_head():
    inner = nn.Module()
    inner.head = nn.Linear(8, 10)
    return Model(decoder=inner)


def quantized_weight_head():
    model = Model(lm_head=nn.Linear(8, 10))
    model.lm_head.weight = nn.Parameter(torch.zeros(10, 8, dtype=torch.int8), requires_grad=False)
    return model


@pytest.mark.parametrize(
    "make, trainable, counts",
    [
        (lambda: Model(lm_head=nn.Linear(8, 10)), {"lm_head.weight", "lm_head.bias"}, (90, 0)),
        (lambda: Model(LM_HEAD=nn.Linear(8, 10, bias=False)), {"LM_HEAD.weight"}, (80, 0)),
        (quantized_weight_head, {"lm_head.bias"}, (10, 80)),
    ],
    ids=["lm_head", "name in capitals", "quantized weight"],
)
def test_the_single_head_becomes_trainable(make, trainable, counts, caplog):
    model = make()
    with caplog.at_level(logging.WARNING, logger="plixa"):
        result = HeadAdapter.activate(model, object(), seed=1)
    assert result == (model, *counts) and result[0] is model
    assert trainable_names(model) == trainable and not caplog.records


@pytest.mark.parametrize(
    "make, listed",
    [
        (lambda: Model(z_head=nn.Linear(8, 2), a_head=nn.Linear(8, 2)), "['a_head', 'z_head']"),
        (nested_head, "[]"),
        (lambda: Model(head=nn.Sequential(nn.Linear(8, 2))), "[]"),
        (lambda: Model(), "[]"),
    ],
    ids=["two heads", "head below a child", "head that is a sequence", "no head"],
)
def test_no_head_or_several_warn_and_change_nothing(make, listed, caplog):
    model = make()
    with caplog.at_level(logging.WARNING, logger="plixa"):
        assert HeadAdapter.activate(model) == (model, 0, 0)
    assert [r.getMessage() for r in caplog.records] == [SKIP.format(listed)]
    assert trainable_names(model) == set()


def test_the_head_of_a_causal_language_model_and_the_same_counts_again():
    model = frozen("llama")
    elements = model.lm_head.weight.numel()
    assert HeadAdapter.activate(model) == (model, elements, 0)
    assert HeadAdapter.activate(model) == (model, elements, 0)
    assert trainable_names(model) == {"lm_head.weight"}


def test_no_hyperparameters_and_its_prefix():
    assert HeadAdapter.adapter_prefix == "head" and HeadAdapter.get_hyperparameters("text_to_image") == []
