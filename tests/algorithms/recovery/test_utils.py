"""Recovery utilities: a model's dtype, defaults split by kind, trainable parameters, keywords split by what a
callable accepts, isolated random state."""

import os
import random

import numpy as np
import pytest
import torch

from plixa_pro.algorithms.recovery.utils import (
    filter_kwargs,
    get_dtype,
    get_trainable_parameters,
    isolated_random_state,
    split_defaults,
)


class _Pipeline:
    """The shape of a diffusers pipeline: components by name, also as attributes."""

    def __init__(self, **components):
        self.components = components
        for name, value in components.items():
            setattr(self, name, value)


def _linear(dtype=torch.float32):
    return torch.nn.Linear(2, 2).to(dtype)


@pytest.mark.parametrize("make, expected", [
    (lambda: _linear(torch.bfloat16), torch.bfloat16),
    (lambda: torch.nn.Sequential(torch.nn.Embedding(3, 2).half(), torch.nn.Linear(2, 2)), torch.float16),
    (lambda: torch.nn.ReLU(), torch.float32),  # no weights: torch's default
    # a pipeline trains its denoiser: its dtype, whatever comes first among the components
    (lambda: _Pipeline(text_encoder=_linear(torch.float16), unet=_linear(torch.bfloat16)), torch.bfloat16),
    (lambda: _Pipeline(text_encoder=_linear(torch.float16), transformer=_linear()), torch.float32),
    (lambda: _Pipeline(tokenizer="tok", vae=_linear(torch.float16)), torch.float16),
], ids=["module", "first-floating-parameter", "no-weights", "unet", "transformer", "no-denoiser"])
def test_get_dtype(make, expected):
    assert get_dtype(make()) is expected


def test_get_dtype_of_a_tiny_pipeline(unet_pipeline):
    assert get_dtype(unet_pipeline) is torch.float32
    unet_pipeline.unet.to(torch.bfloat16)
    assert get_dtype(unet_pipeline) is torch.bfloat16


def test_get_dtype_refuses_what_is_neither_module_nor_pipeline():
    with pytest.raises(TypeError, match="components"):
        get_dtype(object())


def test_split_defaults_puts_text_first_and_everything_else_second_in_order():
    text, other = split_defaults({"a": 1, "optimizer": "AdamW", "lr": 1e-4, "flag": False, "none": None,
                                  "report_to": "none"})
    assert text == {"optimizer": "AdamW", "report_to": "none"} and list(text) == ["optimizer", "report_to"]
    assert list(other.items()) == [("a", 1), ("lr", 1e-4), ("flag", False), ("none", None)]
    with pytest.raises(TypeError, match="defaults"):
        split_defaults([("a", 1)])


def test_get_trainable_parameters_of_a_module_and_of_a_pipeline():
    shared, frozen, trained = _linear(), _linear(), _linear()
    frozen.requires_grad_(False)
    trained.bias.requires_grad_(False)
    assert get_trainable_parameters(trained) == [trained.weight]
    pipeline = _Pipeline(text_encoder=shared, vae=frozen, unet=trained, also=shared, scheduler="s")
    got = get_trainable_parameters(pipeline)
    assert [id(p) for p in got] == [id(shared.weight), id(shared.bias), id(trained.weight)]
    torch.optim.AdamW(got)  # an optimizer takes it as it is


def _keyword_and_var_keyword(a, /, b, *, c, **rest):
    pass


def _no_var_keyword(a, /, b, *args, c=1):
    pass


@pytest.mark.parametrize("func, accepted", [
    (torch.optim.SGD, ["lr", "weight_decay"]),  # a class: its constructor's parameters
    (torch.optim.AdamW, ["lr", "weight_decay", "eps"]),
    (_no_var_keyword, ["b", "c"]),  # neither a positional-only parameter nor *args takes a keyword
    (_keyword_and_var_keyword, ["lr", "weight_decay", "eps", "a", "b", "c", "args"]),
])
def test_filter_kwargs_splits_by_what_the_callable_accepts(func, accepted):
    kwargs = {"lr": 0.1, "weight_decay": 0.0, "eps": 1e-7, "a": 1, "b": 2, "c": 3, "args": 4}
    kept, left = filter_kwargs(func, kwargs)
    assert list(kept) == [k for k in kwargs if k in accepted] and list(left) == [k for k in kwargs if k not in accepted]
    assert all(kept[k] is kwargs[k] for k in kept) and all(left[k] is kwargs[k] for k in left)
    with pytest.raises(TypeError, match="kwargs"):
        filter_kwargs(func, [("lr", 1)])


def _draws():
    return (torch.rand(3), np.random.rand(3), random.random())


def _assert_same_draws(a, b):
    assert torch.equal(a[0], b[0]) and np.array_equal(a[1], b[1]) and a[2] == b[2]


@pytest.mark.parametrize("raises", [False, True], ids=["returns", "raises"])
@pytest.mark.parametrize("environment", [{}, {"PL_GLOBAL_SEED": "7", "PL_SEED_WORKERS": "0"}], ids=["unset", "set"])
def test_isolated_random_state_puts_everything_back(raises, environment, monkeypatch):
    for name in ("PL_GLOBAL_SEED", "PL_SEED_WORKERS"):
        monkeypatch.delenv(name, raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    torch.manual_seed(1), np.random.seed(1), random.seed(1)
    expected = _draws()

    torch.manual_seed(1), np.random.seed(1), random.seed(1)
    with pytest.raises(RuntimeError, match="inside") if raises else _nothing():
        with isolated_random_state() as guard:
            assert isinstance(guard, isolated_random_state)
            torch.manual_seed(9), np.random.seed(9), random.seed(9)
            _draws()
            os.environ["PL_GLOBAL_SEED"], os.environ["PL_SEED_WORKERS"] = "9", "1"
            if raises:
                raise RuntimeError("inside")
    _assert_same_draws(_draws(), expected)
    assert {name: os.environ.get(name) for name in ("PL_GLOBAL_SEED", "PL_SEED_WORKERS")} == {
        "PL_GLOBAL_SEED": environment.get("PL_GLOBAL_SEED"), "PL_SEED_WORKERS": environment.get("PL_SEED_WORKERS")}


def test_isolated_random_state_nests_and_each_entry_takes_the_state_anew():
    guard = isolated_random_state()
    torch.manual_seed(3)
    with guard:
        torch.manual_seed(4)
        with isolated_random_state():
            torch.rand(5)
        inner = torch.rand(1)
    with guard:
        torch.rand(5)
    torch.manual_seed(3)
    torch.manual_seed(4)
    assert torch.equal(inner, torch.rand(1))
    with pytest.raises(ValueError, match="without being entered"):
        isolated_random_state().__exit__(None, None, None)


@pytest.mark.skipif(not torch.cuda.is_available(), reason="the CUDA generators exist only where CUDA is available")
def test_isolated_random_state_puts_back_the_cuda_generators():
    torch.cuda.manual_seed_all(1)
    expected = torch.rand(3, device="cuda")
    torch.cuda.manual_seed_all(1)
    with isolated_random_state():
        torch.cuda.manual_seed_all(2)
        torch.rand(3, device="cuda")
    assert torch.equal(torch.rand(3, device="cuda"), expected)


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False
