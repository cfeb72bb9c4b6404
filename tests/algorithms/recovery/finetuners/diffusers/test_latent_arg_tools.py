"""Reading and replacing the latent argument of denoiser calls, by position and by keyword."""

import contextlib
import copy
import logging
import pickle
import types
from collections import OrderedDict

import pytest
import torch
from peft import LoraConfig, PeftModel

from plixa_pro.algorithms.recovery.finetuners.diffusers import latent_arg_tools, utils
from plixa_pro.algorithms.recovery.finetuners.diffusers.latent_arg_tools import (
    _extract_latent,
    _get_expected_arg_name_and_idx,
    _replace_latent,
    get_latent_extractor_fn,
    get_latent_replacement_fn,
)
from tests.pipelines import make_flux_pipeline, make_unet_pipeline, run

# family -> (factory, denoiser attribute, latent name, position, passed by keyword in the pipeline's calls)
FAMILIES = {
    "unet": (make_unet_pipeline, "unet", "sample", 0, False),
    "flux": (make_flux_pipeline, "transformer", "hidden_states", 0, True),
}


@contextlib.contextmanager
def recording(denoiser, latent_fn=None):
    """Records (args, kwargs, output) of every call of ``denoiser`` while the block runs; ``latent_fn(i, args,
    kwargs)`` may return (args, kwargs) to run the i-th call with instead."""
    calls = []
    inner = denoiser.forward

    def forward(*args, **kwargs):
        if latent_fn is not None:
            args, kwargs = latent_fn(len(calls), args, kwargs)
        out = inner(*args, **kwargs)
        calls.append((args, dict(kwargs), out[0] if isinstance(out, tuple) else out.sample))
        return out

    denoiser.forward = forward
    try:
        yield calls
    finally:
        del denoiser.forward


def _pipeline(family):
    return FAMILIES[family][0]()


@pytest.mark.parametrize("family", FAMILIES)
def test_extractor_reads_the_latent_of_real_calls(family):
    pipe = _pipeline(family)
    _, attribute, name, idx, by_keyword = FAMILIES[family]
    assert _get_expected_arg_name_and_idx(pipe) == (name, idx)
    extract = get_latent_extractor_fn(pipe)
    denoiser = getattr(pipe, attribute)
    with recording(denoiser) as calls:
        run(pipe, 2, generator=torch.Generator().manual_seed(0))
    assert len(calls) == 2
    for args, kwargs, _ in calls:
        # the fixture passes the latent the way the family does
        assert (name in kwargs) is by_keyword
        expected = kwargs[name] if by_keyword else args[idx]
        assert extract(args, kwargs) is expected


@pytest.mark.parametrize("family", FAMILIES)
def test_replacement_drives_a_run_with_recorded_latents(family):
    # What the distiller does: a run from other noise, with every denoiser input replaced by the one a
    # first run recorded, reproduces the first run's denoiser outputs bit for bit.
    pipe = _pipeline(family)
    attribute = FAMILIES[family][1]
    denoiser = getattr(pipe, attribute)
    extract, replace = get_latent_extractor_fn(pipe), get_latent_replacement_fn(pipe)
    with recording(denoiser) as teacher:
        run(pipe, 3, generator=torch.Generator().manual_seed(0))
    with recording(denoiser) as free:
        run(pipe, 3, generator=torch.Generator().manual_seed(1))
    assert not torch.equal(free[0][2], teacher[0][2])  # other noise does change the outputs

    def forced(i, args, kwargs):
        latent = extract(teacher[i][0], teacher[i][1])
        new_args, new_kwargs = replace(latent, args, kwargs)
        assert new_kwargs is kwargs and len(new_args) == len(args)
        assert all(a is b for a, b in zip(new_args, args) if a is not latent)  # other arguments untouched
        assert extract(new_args, new_kwargs) is latent
        return new_args, new_kwargs

    with recording(denoiser, forced) as student:
        run(pipe, 3, generator=torch.Generator().manual_seed(1))
    assert len(student) == len(teacher) == 3
    for (_, _, out), (_, _, expected) in zip(student, teacher):
        assert torch.equal(out, expected)


class _Denoiser(torch.nn.Module):
    def forward(self, sample, timestep, encoder_hidden_states=None):
        return sample


def _with_forward(forward):
    module = _Denoiser()
    module.forward = forward
    return module


def _peft_unet():
    unet = make_unet_pipeline().unet
    return PeftModel(unet, LoraConfig(target_modules=["to_q"], r=2))


@pytest.mark.parametrize("attribute, make, expected", [
    ("unet", _Denoiser, ("sample", 0)),
    ("unet", lambda: _with_forward(lambda self, sample, timestep: sample), ("sample", 0)),
    ("transformer", lambda: _with_forward(lambda timestep, encoder_hidden_states, hidden_states: 0),
     ("hidden_states", 2)),
    # a `self` after the latent is no receiver in front of it: the position stays
    ("unet", lambda: _with_forward(lambda sample, timestep, self=None: sample), ("sample", 0)),
    ("unet", lambda: _with_forward(lambda timestep, self, sample: sample), ("sample", 1)),
    # the wrapper's own forward takes (*args, **kwargs); the wrapped UNet's is inspected
    ("unet", _peft_unet, ("sample", 0)),
], ids=["bound", "plain-self-first", "third", "self-after-latent", "self-between", "peft"])
def test_name_and_position_from_the_forward_signature(attribute, make, expected):
    pipeline = types.SimpleNamespace(**{attribute: make()})
    assert _get_expected_arg_name_and_idx(pipeline) == expected
    # both callables address that very argument of a call
    args = tuple(torch.full((1,), float(i)) for i in range(expected[1] + 2))
    latent = torch.zeros(1)
    new_args, _ = get_latent_replacement_fn(pipeline)(latent, args, {})
    assert get_latent_extractor_fn(pipeline)(args, {}) is args[expected[1]]
    assert [a is latent for a in new_args] == [i == expected[1] for i in range(len(args))]


def test_the_callables_are_fixed_when_made_and_survive_pickle_and_copy():
    pipeline = types.SimpleNamespace(transformer=_with_forward(lambda timestep, hidden_states: 0))
    extract = get_latent_extractor_fn(pipeline)
    pipeline.transformer.forward = lambda hidden_states: 0  # a later rewrap is not seen
    x, t = torch.ones(1), torch.zeros(1)
    assert extract((t, x), {}) is x
    for clone in (pickle.loads(pickle.dumps(extract)), copy.deepcopy(extract)):
        assert clone((t, x), {}) is x


@pytest.mark.parametrize("found, error, message", [
    ((None, "unet"), ValueError, "^No denoiser attribute found in pipeline$"),
    ((None, "vae"), ValueError, "^No denoiser attribute found in pipeline$"),
    ((_Denoiser(), "vae"), ValueError, "^Unknown denoiser attribute: vae$"),
    ((_Denoiser(), None), ValueError, "^Unknown denoiser attribute: None$"),
    ((_Denoiser(),), ValueError, "not enough values to unpack"),
    ((_Denoiser(), "unet", 1), ValueError, "too many values to unpack"),
    (7, TypeError, "not iterable"),
], ids=["none-unet", "none-other", "unknown", "name-none", "short", "long", "not-iterable"])
@pytest.mark.parametrize("public", [get_latent_extractor_fn, get_latent_replacement_fn])
def test_pipelines_without_a_usable_denoiser_are_refused(monkeypatch, public, found, error, message):
    monkeypatch.setattr(utils, "get_denoiser_attr", lambda pipeline: found)
    with pytest.raises(error, match=message):
        public(object())


def test_a_real_pipeline_without_denoiser_is_refused():
    with pytest.raises(ValueError, match="^No denoiser attribute found in pipeline$"):
        get_latent_extractor_fn(types.SimpleNamespace(vae=torch.nn.Linear(1, 1)))


@pytest.mark.parametrize("public", [get_latent_extractor_fn, get_latent_replacement_fn])
def test_a_forward_without_the_latent_parameter_logs_and_raises(public, caplog):
    pipeline = types.SimpleNamespace(transformer=_with_forward(lambda *args, **kwargs: 0))
    with caplog.at_level(logging.ERROR, logger="plixa"), \
            pytest.raises(ValueError, match=r"^Argument 'hidden_states' not found in the denoiser's signature$"):
        public(pipeline)
    assert [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "plixa"] == [
        (logging.ERROR, "Argument 'hidden_states' not found in the denoiser's signature.")]


X, Y, T = torch.ones(1), torch.zeros(1), torch.full((1,), 5.0)


@pytest.mark.parametrize("arg_idx, args, kwargs, arg_name, where", [
    (0, (X, T), {"sample": Y}, "sample", "sample"),  # keyword first, even with the position available
    (0, (X, T), {"other": Y}, "sample", 0),
    (1, (T, X), {}, "sample", 1),
    (0, (X,), {"sample": Y}, None, 0),  # without a name the keywords are not consulted
], ids=["keyword-wins", "position", "second-position", "no-name"])
def test_extract_and_replace_address_the_same_argument(arg_idx, args, kwargs, arg_name, where):
    expected = kwargs[where] if isinstance(where, str) else args[where]
    assert _extract_latent(arg_idx, args, kwargs, arg_name=arg_name) is expected
    before = dict(kwargs)
    latent = torch.full((1,), 9.0)
    new_args, new_kwargs = _replace_latent(arg_idx, latent, args, kwargs, arg_name=arg_name)
    assert new_kwargs is kwargs
    if isinstance(where, str):
        assert new_args is args and kwargs == {**before, where: latent} and kwargs[where] is latent
    else:
        assert kwargs == before and new_args is not args and args[where] is expected  # given tuple untouched
        assert [a is latent for a in new_args] == [i == where for i in range(len(args))]
        assert all(n is a for i, (n, a) in enumerate(zip(new_args, args)) if i != where)


@pytest.mark.parametrize("arg_idx, args, kwargs, arg_name, shown", [
    (2, (X, T), {"timestep": T}, "sample", "sample at position 2, but found 2 positional arguments, and keyword "
                                           "arguments ['timestep']"),
    (0, (), {}, "sample", "sample at position 0, but found 0 positional arguments, and keyword arguments []"),
    (0, (), {"sample": X}, None, "None at position 0, but found 0 positional arguments, and keyword arguments "
                                 "['sample']"),
    # a negative position never addresses an argument, for either operation
    (-1, (X, T), {}, "sample", "sample at position -1, but found 2 positional arguments"),
    (2**70, (X, T), {}, "sample", f"sample at position {2**70}, but found 2"),
], ids=["past-the-end", "empty", "no-name", "negative", "huge"])
def test_a_call_without_the_latent_is_a_mismatch(arg_idx, args, kwargs, arg_name, shown):
    before = dict(kwargs)
    with pytest.raises(ValueError) as extracting:
        _extract_latent(arg_idx, args, kwargs, arg_name=arg_name)
    with pytest.raises(ValueError) as replacing:
        _replace_latent(arg_idx, Y, args, kwargs, arg_name=arg_name)
    assert str(extracting.value).startswith(
        "Argument mismatch when extracting denoiser arguments: attempted to extract " + shown)
    assert str(replacing.value).startswith(
        "Argument mismatch when replacing denoiser arguments: attempted to replace " + shown)
    assert kwargs == before


@pytest.mark.parametrize("args, kwargs, shown", [
    ((X,), {"sample": None}, "<class 'NoneType'>"),  # no fall-back to the position
    (([1.0],), {}, "<class 'list'>"),
], ids=["keyword-none", "positional-list"])
def test_extracting_a_non_tensor_is_refused(args, kwargs, shown):
    with pytest.raises(ValueError, match=f"^Expected a tensor, got {shown}$"):
        _extract_latent(0, args, kwargs, arg_name="sample")


class _Tuple(tuple):
    pass


@pytest.mark.parametrize("arg_idx, args, kwargs, arg_name, parameter", [
    (True, (X,), {}, "sample", "arg_idx"),
    (0.0, (X,), {}, "sample", "arg_idx"),
    (0, [X], {}, "sample", "args"),
    (0, _Tuple((X,)), {}, "sample", "args"),
    (0, (X,), OrderedDict(sample=X), "sample", "kwargs"),
    (0, (X,), {"sample": X}, b"sample", "arg_name"),
], ids=["bool", "float", "list", "tuple-subclass", "dict-subclass", "bytes"])
def test_bad_argument_types_are_refused_by_name(arg_idx, args, kwargs, arg_name, parameter):
    before = dict(kwargs)
    for call in (lambda: _extract_latent(arg_idx, args, kwargs, arg_name=arg_name),
                 lambda: _replace_latent(arg_idx, Y, args, kwargs, arg_name=arg_name)):
        with pytest.raises(TypeError, match=f"`{parameter}`"):
            call()
    assert dict(kwargs) == before


def test_module_surface_is_documented():
    import inspect

    for name in ("get_latent_extractor_fn", "get_latent_replacement_fn"):
        function = getattr(latent_arg_tools, name)
        assert list(inspect.signature(function).parameters) == ["pipeline"] and function.__doc__
    assert str(inspect.signature(_replace_latent)) == "(arg_idx, latent, args, kwargs, arg_name=None)"
