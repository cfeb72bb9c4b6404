"""NormAdapter: the normalization layers of the tiny models, and nothing else, become trainable."""

import torch

from plixa_pro.algorithms.recovery.adapters import norm
from plixa_pro.algorithms.recovery.adapters.norm import NORM_CLASS_NAMES, NormAdapter
from tests.algorithms.recovery.adapters.models import frozen, model_kinds, trainable_names


def norm_layer_types():
    from diffusers.models.normalization import RMSNorm as DiffusersRMSNorm
    from transformers.models.llama.modeling_llama import LlamaRMSNorm

    return (torch.nn.LayerNorm, torch.nn.GroupNorm, torch.nn.RMSNorm, DiffusersRMSNorm, LlamaRMSNorm)


@model_kinds
def test_activate_makes_exactly_the_normalization_parameters_trainable(kind):
    model = frozen(kind)
    expected = {f"{layer_name}.{name}" if layer_name else name
                for layer_name, layer in model.named_modules() if isinstance(layer, norm_layer_types())
                for name, _ in layer.named_parameters()}

    result, activated, skipped = NormAdapter.activate(model, object(), seed=5)

    assert result is model and expected and trainable_names(model) == expected
    assert activated == sum(p.numel() for p in model.parameters() if p.requires_grad) and skipped == 0


def test_activate_hands_the_ten_class_names_on_and_returns_the_counts(monkeypatch):
    calls = []

    class Utils:
        @staticmethod
        def unfreeze_submodules_by_class_name(model, target_classes):
            calls.append((model, target_classes))
            return (7, 2)

    monkeypatch.setattr(norm, "utils", Utils)
    model = torch.nn.Linear(2, 2)
    assert NormAdapter.activate(model, {"ignored": 1}, seed=9) == (model, 7, 2)
    assert calls == [(model, NORM_CLASS_NAMES)]
    assert list(NORM_CLASS_NAMES) == ["BatchNorm1d", "BatchNorm2d", "BatchNorm3d", "LayerNorm", "GroupNorm",
                                      "InstanceNorm1d", "InstanceNorm2d", "InstanceNorm3d", "RMSNorm", "LlamaRMSNorm"]


def test_no_hyperparameters_and_its_prefix():
    assert NormAdapter.adapter_prefix == "norm"
    assert NormAdapter.get_hyperparameters("text_to_text") == [] == NormAdapter.get_hyperparameters("text_to_image")
