"""What the resampler tests share: the WhittleConfig of a resampler, transformer runs recorded below
every hook, schedulers that record their timestep re-sets, and the checks every resampler must pass
on a real pipeline: a configuration it cannot use is refused before anything is applied; a whittled
call resamples and every call starts over; after destroy nothing is left behind and the plain output
comes back bit for bit."""

import math

import pytest
import torch
from diffusers import FlowMatchEulerDiscreteScheduler

from plixa import installed_helpers
from plixa_pro import WhittleConfig, whittle

#: The interpolation modes of the image adapters' tests.
IMAGE_MODES = ["bilinear", "bicubic", "area", "nearest"]


class Config(dict):
    """A dict whose keys read as attributes, as a diffusers model's `config` does."""

    __getattr__ = dict.__getitem__


def config_for(resampler=None, cacher=None, **settings):
    """A WhittleConfig choosing `resampler` (and `cacher`), with the hyperparameters of `settings`."""
    config = WhittleConfig()
    if cacher:
        config["cacher"] = cacher
    if resampler:
        config["resampler"] = resampler
    for key, value in settings.items():
        config[key] = value
    return config


# ---- transformer runs ----------------------------------------------------------------------------


def record_runs(pipe, record):
    """Installs a `forward` on `pipe.transformer` that appends `record(kwargs)` of every run before
    running the transformer's own; returns the list. Installed before whittle, it sits below every
    wrapper and hook, so it sees the runs that really happen."""
    runs = []
    inner = pipe.transformer.forward

    def forward(*args, **kwargs):
        runs.append(record(kwargs))
        return inner(*args, **kwargs)

    pipe.transformer.forward = forward
    return runs


def tokens(kwargs):
    """The token count of a run on a packed latent (batch, tokens, channels)."""
    return kwargs["hidden_states"].shape[1]


def patches(kwargs):
    """The 2 x 2 patches of a run on a plain 4-D or 5-D latent: rows x columns (x frames) / 4."""
    return math.prod(kwargs["hidden_states"].shape[2:]) // 4


def batch_and_patches(kwargs):
    """(batch, 2 x 2 patches) of a run on a plain 4-D or 5-D latent."""
    return kwargs["hidden_states"].shape[0], patches(kwargs)


def first_transformer_kwargs(pipe, generate):
    """The keyword arguments of the transformer's first run in `generate()`, a call of `pipe`."""
    seen = record_runs(pipe, dict)
    try:
        generate()
    finally:
        del pipe.transformer.forward
    return seen[0]


# ---- schedulers ----------------------------------------------------------------------------------


def recording(cls=FlowMatchEulerDiscreteScheduler, **config):
    """A `cls(**config)` whose `calls` lists its timestep re-sets as (args, kwargs)."""

    class Recording(cls):
        def set_timesteps(self, *args, **kwargs):
            self.calls = getattr(self, "calls", []) + [(args, kwargs)]
            return super().set_timesteps(*args, **kwargs)

    return Recording(**config)


def shift_recording(**config):
    """A FlowMatchEulerDiscreteScheduler(**config) whose `calls` lists, in order, its shift changes
    ("set_shift", shift) and timestep re-sets ("set_timesteps", args, kwargs, the shift in force)."""

    class Recording(FlowMatchEulerDiscreteScheduler):
        def set_shift(self, shift):
            self.calls = getattr(self, "calls", []) + [("set_shift", shift)]
            super().set_shift(shift)

        def set_timesteps(self, *args, **kwargs):
            self.calls = getattr(self, "calls", []) + [("set_timesteps", args, kwargs, self.shift)]
            return super().set_timesteps(*args, **kwargs)

    return Recording(**config)


def assert_failed_overwrite_changes_nothing(adapter, hidden_states, missing_step=1):
    """With a single scheduler timestep, the adapter's overwrite_kwargs raises KeyError at
    `missing_step` for keywords without 'hidden_states' and IndexError at step 1 for keywords with
    `hidden_states`, and leaves those keywords as they were."""
    adapter.scheduler.timesteps = torch.tensor([1000.0])
    with pytest.raises(KeyError, match="hidden_states"):
        adapter.overwrite_kwargs(missing_step, 0.5, {})
    kwargs = {"hidden_states": hidden_states}
    with pytest.raises(IndexError, match="Step 1"):
        adapter.overwrite_kwargs(1, 0.5, kwargs)
    assert list(kwargs) == ["hidden_states"]


# ---- whittled pipelines --------------------------------------------------------------------------


def assert_nothing_applied(pipe, cls):
    """Nothing of a whittle is on `pipe`: its own class `cls`, no installed helper, no wrapper on its
    call, its transformer's forward or its scheduler's step, no resampler or cache hook."""
    assert type(pipe) is cls and installed_helpers(pipe) == []
    assert "__call__" not in vars(pipe) and "forward" not in vars(pipe.transformer)
    assert "step" not in vars(pipe.scheduler)
    assert not hasattr(pipe, "resampling_helper") and not hasattr(pipe, "cache_helper")


def assert_refused_at_whittle(pipe, config, match):
    """whittle(pipe, config) raises ValueError matching `match` before anything is applied."""
    cls = type(pipe)
    with pytest.raises(ValueError, match=match):
        whittle(pipe, config)
    assert_nothing_applied(pipe, cls)


def check_whittled(pipe, config, generate, record=None):
    """The whittled `pipe` against the plain one: `generate(pipe)` plain, then whittled with `config`,
    with `record` noting every transformer run (see record_runs) when given. The whittled output is
    finite and not the plain one, and a second whittled call gives it again bit for bit (every call
    starts over); after destroy the hooks have put back what they found, nothing of the whittle is
    left and `generate` gives the plain output bit for bit. Returns the plain output, the whittled one
    and the records of the first whittled call."""
    cls = type(pipe)
    plain = generate(pipe)
    runs = record_runs(pipe, record) if record else []
    counting = vars(pipe.transformer).get("forward")
    whittled = whittle(pipe, config)
    out = generate(whittled)
    first = list(runs)
    assert torch.isfinite(out).all() and not torch.equal(out, plain)
    assert torch.equal(generate(whittled), out)
    whittled.destroy()
    assert vars(pipe.transformer).get("forward") is counting
    if record:
        del pipe.transformer.forward
    assert_nothing_applied(pipe, cls)
    assert torch.equal(generate(pipe), plain)
    return plain, out, first


def check_own_first_latents(pipe, config, generate, shape, batch):
    """`generate(pipe)`, a call of two images or videos, plain and then whittled with `config`, the
    transformer runs recorded below every hook: both outputs have `shape`, the whittled call's two
    differ (each drew its own first latent), and every transformer run saw a batch of `batch`.
    Leaves `pipe` whittled."""
    plain = generate(pipe)
    counts = record_runs(pipe, batch_and_patches)
    out = generate(whittle(pipe, config))
    assert out.shape == plain.shape == shape
    assert not torch.equal(out[0], out[1])
    assert {b for b, _ in counts} == {batch}
