"""PlixaAdapter: the base whose hooks do nothing and whose `activate` a subclass must define."""

import pytest
import torch

from plixa_pro.algorithms.recovery.adapters import PlixaAdapter


class NamedOnly(PlixaAdapter):
    adapter_prefix = "named"


def test_the_base_hooks_do_nothing_and_activate_must_be_defined():
    model = torch.nn.Linear(2, 2)
    before = [p.clone() for p in model.parameters()]
    assert NamedOnly.pre_whittle_hook(model, {}, seed=3) is None
    assert NamedOnly.check_config(model, {}) is None
    first, second = NamedOnly.get_hyperparameters("text_to_text"), NamedOnly.get_hyperparameters("text_to_image")
    assert first == second == [] and first is not second
    with pytest.raises(TypeError, match="NamedOnly does not define `activate`"):
        NamedOnly.activate(model, {}, seed=3)
    assert all(torch.equal(a, b) for a, b in zip(before, model.parameters()))
