"""linear_swapper: a dotted path leads to one layer; a torch.nn.Linear there (subclasses too) is handed, by
its parent and attribute name, to the replacement function with a copy of the keyword arguments; anything
else is left alone."""

import pytest
import torch

from plixa_pro.algorithms.quantization.utils.linear_swapper import linear_swapper


class Marked(torch.nn.Module):
    """What the recording replacement puts in a linear layer's place (no torch.nn.Linear)."""


class SubLinear(torch.nn.Linear):
    pass


def model():
    block = torch.nn.Module()
    block.proj = torch.nn.Linear(4, 4)
    block.sub = SubLinear(4, 4)
    block.conv = torch.nn.Conv1d(1, 1, 1)
    root = torch.nn.Module()
    root.blocks = torch.nn.ModuleList([block, torch.nn.Linear(4, 2)])
    root.head = torch.nn.Linear(4, 2)
    return root


@pytest.fixture
def replace():
    """A replacement that records (parent, child name, keyword arguments) and swaps in a Marked module."""
    calls = []

    def fn(parent, child_name, **kwargs):
        calls.append((parent, child_name, dict(kwargs)))
        kwargs["changed"] = True  # must not reach the caller's dict
        setattr(parent, child_name, Marked())

    fn.calls = calls
    return fn


@pytest.mark.parametrize("path, parent_path, child_name", [
    ("head", "", "head"),                        # a direct child: the parent is the root itself
    ("blocks.0.proj", "blocks.0", "proj"),
    ("blocks.0.sub", "blocks.0", "sub"),         # a subclass of torch.nn.Linear
    ("blocks.1", "blocks", "1"),                 # a container's member, by its index
])
def test_a_linear_layer_is_handed_to_the_replacement(replace, path, parent_path, child_name):
    root = model()
    parent = root.get_submodule(parent_path)
    kwargs = {"fp_quant_linear_config": object()}
    assert linear_swapper(root, replace, path=path, kwargs=kwargs) is None
    [(got_parent, got_name, got_kwargs)] = replace.calls
    assert got_parent is parent and got_name == child_name and type(got_name) is str
    assert got_kwargs["fp_quant_linear_config"] is kwargs["fp_quant_linear_config"]
    assert kwargs == {"fp_quant_linear_config": kwargs["fp_quant_linear_config"]}
    assert isinstance(root.get_submodule(path), Marked)


@pytest.mark.parametrize("path", ["blocks.0.conv", "blocks.0", "blocks"])
def test_other_layers_are_left_alone(replace, path):
    root = model()
    before = root.get_submodule(path)
    linear_swapper(root, replace, path)
    assert replace.calls == [] and root.get_submodule(path) is before


def test_a_swapped_path_is_not_swapped_again(replace):
    root = model()
    linear_swapper(root, replace, "head")
    linear_swapper(root, replace, "head")
    assert len(replace.calls) == 1


def test_default_keywords_are_only_the_two_positional_arguments(replace):
    linear_swapper(model(), replace, "head")
    linear_swapper(model(), replace, "head")  # the shared default stays empty
    assert [kwargs for _, _, kwargs in replace.calls] == [{}, {}]


@pytest.mark.parametrize("path, kwargs, error, message", [
    ("", {}, ValueError, "Unexpected empty path: $"),
    ("head.", {}, AttributeError, None),         # the empty last segment, though 'head' is linear
    ("blocks..proj", {}, AttributeError, None),
    ("missing", {}, AttributeError, None),
    (b"head", {}, TypeError, "path"),
    (None, {}, TypeError, "path"),
    ("head", None, TypeError, "kwargs"),
    ("head", {1: 2}, TypeError, "keywords must be strings"),
])
def test_refused_paths_and_arguments_change_nothing(replace, path, kwargs, error, message):
    root = model()
    with pytest.raises(error, match=message):
        linear_swapper(root, replace, path, kwargs)
    assert replace.calls == [] and type(root.head) is torch.nn.Linear


def test_the_replacements_error_propagates():
    def fail(parent, child_name):
        raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        linear_swapper(model(), fail, "head")
