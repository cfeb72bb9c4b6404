"""BiasAdapter: the biases of the tiny models, and nothing else, become trainable."""

import torch

from plixa_pro.algorithms.recovery.adapters import bias
from plixa_pro.algorithms.recovery.adapters.bias import BiasAdapter
from tests.algorithms.recovery.adapters.models import frozen, model_kinds, trainable_names


@model_kinds
def test_activate_makes_exactly_the_biases_trainable(kind):
    model = frozen(kind)
    expected = {name for name, _ in model.named_parameters() if name.split(".")[-1] == "bias"}

    result, activated, skipped = BiasAdapter.activate(model, object(), seed=5)

    assert result is model and trainable_names(model) == expected
    assert activated == sum(p.numel() for p in model.parameters() if p.requires_grad) and skipped == 0
    assert (activated > 0) == (kind != "llama")  # the Llama layers have no biases


def test_activate_hands_bias_alone_on_and_returns_the_counts(monkeypatch):
    calls = []

    class Utils:
        @staticmethod
        def unfreeze_parameters_by_name(model, target_modules):
            calls.append((model, tuple(target_modules)))
            return (4, 0)

    monkeypatch.setattr(bias, "utils", Utils)
    model = torch.nn.Linear(2, 2)
    assert BiasAdapter.activate(model) == (model, 4, 0)
    assert calls == [(model, ("bias",))]
    assert BiasAdapter.adapter_prefix == "bias" and BiasAdapter.get_hyperparameters("text_to_text") == []
