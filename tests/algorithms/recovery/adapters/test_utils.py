"""The adapters' parameter switches: freezing a module or a pipeline, unfreezing by module class or
parameter name (counted in elements, untrainable parameters skipped), and which parameters can train."""

import pytest
import torch
from torch import nn

from plixa_pro.algorithms.recovery.adapters.utils import (
    freeze_parameters,
    is_trainable,
    unfreeze_parameters_by_name,
    unfreeze_submodules_by_class_name,
)


class Packed(torch.Tensor):
    """A tensor subclass, the form a quantized weight with packed storage takes."""


class Params4bitLike(nn.Parameter):
    """A parameter subclass, as quantization libraries define for their weights."""


class Block(nn.Module):
    """A linear layer with bias, a LayerNorm and a GroupNorm, and a LayerNorm shared with another block."""

    def __init__(self, shared_norm=None):
        super().__init__()
        self.proj = nn.Linear(4, 3)
        self.norm = nn.LayerNorm(3)
        self.group = nn.GroupNorm(1, 3)
        self.shared = shared_norm if shared_norm is not None else nn.LayerNorm(3)


def model_with_shared_norm():
    first = Block()
    model = nn.Sequential(first, Block(shared_norm=first.shared))
    freeze_parameters(model)
    return model


def trainable_names(model):
    return sorted(name for name, p in model.named_parameters() if p.requires_grad)


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: nn.Parameter(torch.zeros(2)), True),
        (lambda: nn.Parameter(torch.zeros(2, dtype=torch.float16)), True),
        (lambda: nn.Parameter(torch.zeros(2, dtype=torch.bfloat16)), True),
        (lambda: torch.zeros(2), True),
        (lambda: nn.Parameter(torch.zeros(2, dtype=torch.int8), requires_grad=False), False),
        (lambda: nn.Parameter(torch.zeros(2, dtype=torch.uint8), requires_grad=False), False),
        (lambda: nn.Parameter(torch.zeros(2).as_subclass(Packed)), False),
        (lambda: Params4bitLike(torch.zeros(2)), False),
    ],
    ids=["float32", "float16", "bfloat16", "plain tensor", "int8", "uint8", "tensor subclass", "parameter subclass"],
)
def test_is_trainable(make, expected):
    assert is_trainable(make()) is expected


def test_is_trainable_refuses_a_non_tensor():
    with pytest.raises(TypeError, match="parameter"):
        is_trainable([1.0])


def test_freeze_parameters_freezes_a_module_and_every_module_of_a_pipeline(unet_pipeline):
    model = Block()
    freeze_parameters(model)
    assert trainable_names(model) == []

    freeze_parameters(unet_pipeline)
    modules = [c for c in unet_pipeline.components.values() if isinstance(c, nn.Module)]
    assert len(modules) == 3 and not any(p.requires_grad for m in modules for p in m.parameters())


def test_freeze_parameters_refuses_what_is_neither_module_nor_pipeline():
    with pytest.raises(TypeError, match="torch module or a pipeline"):
        freeze_parameters(object())


def test_unfreeze_by_class_name_counts_elements_and_each_shared_parameter_once():
    model = model_with_shared_norm()
    activated, skipped = unfreeze_submodules_by_class_name(model, target_classes=("LayerNorm",))
    assert trainable_names(model) == ["0.norm.bias", "0.norm.weight", "0.shared.bias", "0.shared.weight",
                                      "1.norm.bias", "1.norm.weight"]
    assert (activated, skipped) == (3 * 2 * 3, 0)  # three LayerNorms of weight and bias, 3 elements each


def test_unfreeze_by_class_name_matches_the_class_name_only():
    model = model_with_shared_norm()
    # a subclass of LayerNorm under another name is not a match, nor is the base-class name of GroupNorm
    model[0].norm.__class__ = type("FusedNorm", (nn.LayerNorm,), {})
    unfreeze_submodules_by_class_name(model, ["GroupNorm", "Module"])
    assert trainable_names(model) == ["0.group.bias", "0.group.weight", "1.group.bias", "1.group.weight"]


def test_untrainable_parameters_are_skipped_and_counted():
    model = model_with_shared_norm()
    model[1].norm.weight = nn.Parameter(torch.zeros(3, dtype=torch.int8), requires_grad=False)
    model[1].proj.bias = nn.Parameter(torch.zeros(3).as_subclass(Packed))
    model[1].proj.bias.requires_grad_(False)

    assert unfreeze_submodules_by_class_name(model, ("LayerNorm",)) == (15, 3)
    assert not model[1].norm.weight.requires_grad
    assert unfreeze_parameters_by_name(model, ("bias",)) == (6 * 3, 3)
    assert not model[1].proj.bias.requires_grad


@pytest.mark.parametrize(
    "targets, expected",
    [
        (("bias",), ["0.group.bias", "0.norm.bias", "0.proj.bias", "0.shared.bias", "1.group.bias", "1.norm.bias",
                     "1.proj.bias"]),
        (("proj.bias",), ["0.proj.bias", "1.proj.bias"]),
        (("1.norm.weight", "0.proj.weight"), ["0.proj.weight", "1.norm.weight"]),
        (("ias",), []),  # a match covers whole dotted components
    ],
    ids=["bias", "dotted suffix", "full names", "partial component"],
)
def test_unfreeze_by_name_matches_whole_trailing_components(targets, expected):
    model = model_with_shared_norm()
    activated, skipped = unfreeze_parameters_by_name(model, target_modules=targets)
    assert trainable_names(model) == expected
    assert activated == sum(p.numel() for p in model.parameters() if p.requires_grad) and skipped == 0


@pytest.mark.parametrize("function, keyword", [(unfreeze_submodules_by_class_name, "target_classes"),
                                               (unfreeze_parameters_by_name, "target_modules")])
def test_a_bare_string_of_targets_is_refused(function, keyword):
    model = model_with_shared_norm()
    with pytest.raises(TypeError, match=keyword):
        function(model, **{keyword: "bias"})
    assert trainable_names(model) == []
