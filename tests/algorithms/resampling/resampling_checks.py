"""What the resampler tests share: the WhittleConfig of a resampler, transformer runs recorded below
every hook, schedulers that record their timestep re-sets, and the checks every resampler must pass
on a real pipeline: a configuration it cannot use is refused before anything is applied; a whittled
call resamples and every call starts over; after destroy nothing is left behind and the plain output
comes back bit for bit; and a call's arguments (by position, sigmas, latents, a swapped scheduler, a
size too small for a stage) take effect as the plain pipeline takes them, or are refused up front."""

import functools
import inspect
import math
import types

import pytest
import torch
from diffusers import FlowMatchEulerDiscreteScheduler

from plixa import installed_helpers
from plixa_pro import WhittleConfig, whittle
from tests.conftest import assert_close_to_scale
from tests.pipelines import single_threaded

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


# ---- call arguments as the plain pipeline takes them ---------------------------------------------
# Each check gets a fresh pipeline and `generate(pipe, steps=..., **overrides)`, a call of that
# pipeline's family returning its latent output (`steps=None` leaves num_inference_steps out).


def output_of(result):
    """The images (or video frames) a pipeline call returned."""
    return result.frames if hasattr(result, "frames") else result.images


def call_of(pipe, generate):
    """The positional arguments and keywords `generate` calls `pipe` with, without running it."""
    seen = []

    class Capture:
        test_embeds = pipe.test_embeds

        def __call__(self, *args, **kwargs):
            seen.append((args, kwargs))
            return types.SimpleNamespace(images=None, frames=None)

    generate(Capture())
    return seen[0]


def fresh(kwargs):
    """`kwargs` with a new generator seeded 0 in place of the one given: a generator moves on with
    every call, and every call here starts from the same draw."""
    return {**kwargs, "generator": torch.Generator().manual_seed(0)} if "generator" in kwargs else dict(kwargs)


def by_position(cls, args, kwargs, through="generator"):
    """The call (`args`, `kwargs`) of a `cls` pipeline written as diffusers users write it: every
    parameter of the class's call up to `through` by position (the value given, else the declared
    default), the rest by keyword."""
    args, rest = list(args), dict(kwargs)
    for param in list(inspect.signature(cls.__call__).parameters.values())[1 + len(args):]:
        args.append(rest.pop(param.name, param.default))
        if param.name == through:
            break
    return tuple(args), rest


def check_by_position(pipe, config, generate, record):
    """A call with its size, frames, step count and generator by position (every parameter up to
    `generator`) against the very same call by keyword: the plain pipeline gives one output for both;
    whittled with `config`, the keyword call resamples and the positional one gives its output bit for
    bit, of the plain shape, from the same transformer runs (`record`, see record_runs)."""
    cls = type(pipe)
    args, kwargs = call_of(pipe, generate)

    def keyword(p):
        with single_threaded():
            return output_of(p(*args, **fresh(kwargs)))

    def positional(p):
        call_args, call_kwargs = by_position(cls, args, fresh(kwargs))
        with single_threaded():
            return output_of(p(*call_args, **call_kwargs))

    plain = keyword(pipe)
    assert torch.equal(positional(pipe), plain)
    runs = record_runs(pipe, record)
    whittled = whittle(pipe, config)
    by_keyword = keyword(whittled)
    keyword_runs = list(runs)
    runs.clear()
    out = positional(whittled)
    assert out.shape == plain.shape and not torch.equal(by_keyword, plain)
    assert torch.equal(out, by_keyword) and runs == keyword_runs
    whittled.destroy()
    del pipe.transformer.forward
    assert_nothing_applied(pipe, cls)


def record_timestep_resets(scheduler):
    """Replaces scheduler.set_timesteps by a function (signature included) recording the `sigmas` of
    every call; returns the list."""
    sigmas = []
    inner = scheduler.set_timesteps

    @functools.wraps(inner)
    def set_timesteps(*args, **kwargs):
        sigmas.append(kwargs.get("sigmas"))
        return inner(*args, **kwargs)

    scheduler.set_timesteps = set_timesteps
    return sigmas


def check_sigmas(pipe, config, generate, sigmas, other, runs_per_step=1):
    """A call with the user's own `sigmas` and no num_inference_steps, plain and whittled with
    `config`: the plain pipeline runs a step per sigma; the whittled call runs as many transformer
    runs, returns the plain shape, starts every timestep re-set (the pipeline's and each stage's) from
    the user's sigmas and brings the latent to the schedule's end (sigma 0); the `other` sigmas give
    another output."""
    cls = type(pipe)
    runs = record_runs(pipe, lambda kwargs: 1)
    plain = generate(pipe, steps=None, sigmas=sigmas)
    assert len(runs) == len(sigmas) * runs_per_step
    plain_runs = len(runs)
    runs.clear()
    resets = record_timestep_resets(pipe.scheduler)
    whittled = whittle(pipe, config)
    out = generate(whittled, steps=None, sigmas=sigmas)
    assert out.shape == plain.shape and torch.isfinite(out).all() and len(runs) == plain_runs
    assert len(resets) >= 2 and all(s is not None and [float(v) for v in s] == sigmas for s in resets)
    scheduler = pipe.scheduler
    assert scheduler.step_index == len(scheduler.timesteps) == len(sigmas)
    assert scheduler.sigmas[scheduler.step_index] == 0
    assert not torch.equal(generate(whittled, steps=None, sigmas=other), out)
    whittled.destroy()
    del pipe.transformer.forward, pipe.scheduler.set_timesteps
    assert_nothing_applied(pipe, cls)


def check_latents(pipe, generate, first_latent, scale_factor=0.5):
    """The call's own latents start the generation, as in the plain pipeline: two latents of the
    plain call's shape give two plain outputs and two resampled ones of the plain shape, under
    bottleneck sampling (the first stage at full size) and prores (the first stage at
    `scale_factor`). The first transformer run's latent (`first_latent` of its keyword arguments)
    is, under bottleneck sampling, the plain call's with the same latents, and under prores the
    latents moved to the first stage by the adapter's scale, as a stage change moves a latent."""
    cls = type(pipe)
    firsts = record_runs(pipe, first_latent)
    generate(pipe)
    shape = firsts[0].shape
    latents = [torch.randn(shape, generator=torch.Generator().manual_seed(seed)) for seed in (1, 2)]
    firsts.clear()
    plain = [generate(pipe, latents=latent) for latent in latents]
    plain_first = firsts[0]
    assert not torch.equal(plain[0], plain[1])
    for name, settings in [("bottleneck", {}), ("prores", {"prores_scale_factor": scale_factor})]:
        firsts.clear()
        whittled = whittle(pipe, config_for(name, **settings))
        out = [generate(whittled, latents=latent) for latent in latents]
        assert out[0].shape == plain[0].shape and torch.isfinite(out[0]).all()
        assert not torch.equal(out[0], out[1])
        if name == "bottleneck":
            assert_close_to_scale(firsts[0], plain_first)
        else:
            expected = pipe.resampling_helper.pipe_adapter.scale(latents[0], 1.0, scale_factor)
            assert firsts[0].shape == expected.shape != shape
            assert_close_to_scale(firsts[0], expected.to(firsts[0].dtype))
        whittled.destroy()
    del pipe.transformer.forward
    assert_nothing_applied(pipe, cls)


def check_swapped_scheduler(make, config, generate, **changes):
    """The diffusers idiom `pipe.scheduler = FlowMatchEulerDiscreteScheduler.from_config(...)` on a
    pipeline of `make()` after whittle with `config`: a copy of the scheduler's config gives the old
    scheduler's output, the new scheduler's step is wrapped and the old one's is its own again; a
    scheduler of the config with `changes` (another schedule) gives another output, bit for bit the
    one of a pipeline whittled with that scheduler in place from the start. destroy takes the wrapper
    off the scheduler that holds it, and no scheduler keeps one."""
    pipe = make()
    cls = type(pipe)
    old = pipe.scheduler
    whittled = whittle(pipe, config)
    before = generate(whittled)
    pipe.scheduler = same = FlowMatchEulerDiscreteScheduler.from_config(old.config)
    assert torch.equal(generate(whittled), before)
    assert "step" not in vars(old) and "step" in vars(same)
    pipe.scheduler = changed = FlowMatchEulerDiscreteScheduler.from_config(old.config, **changes)
    out = generate(whittled)
    assert "step" not in vars(same) and "step" in vars(changed)
    assert out.shape == before.shape and not torch.equal(out, before)
    reference = make()
    reference.scheduler = FlowMatchEulerDiscreteScheduler.from_config(old.config, **changes)
    assert torch.equal(generate(whittle(reference, config)), out)
    whittled.destroy()
    assert_nothing_applied(pipe, cls)
    assert all("step" not in vars(s) for s in (old, same, changed))


def check_empty_stage_refused(pipe, config, generate, match):
    """A call the plain pipeline generates, too small for a stage of `config` (its grid rounds to no
    cell): whittled, the call is refused at its start with a ValueError matching `match` (the scale
    factor and the size), before any transformer run and with the scheduler untouched."""
    cls = type(pipe)
    assert torch.isfinite(generate(pipe)).all()
    runs = record_runs(pipe, lambda kwargs: 1)
    timesteps = pipe.scheduler.timesteps.clone()
    whittled = whittle(pipe, config)
    with pytest.raises(ValueError, match=match):
        generate(whittled)
    assert runs == [] and torch.equal(pipe.scheduler.timesteps, timesteps)
    whittled.destroy()
    del pipe.transformer.forward
    assert_nothing_applied(pipe, cls)


def stopping_after(step):
    """A callback_on_step_end that stops the generation after `step` as diffusers documents it
    (`pipe._interrupt = True`); its `seen` lists the keys of the tensors it was handed."""

    def callback(pipe, index, timestep, tensors):
        callback.seen.append(sorted(tensors))
        if index == step:
            pipe._interrupt = True
        return {}

    callback.seen = []
    return callback


def check_early_stop(pipe, generate, output_types=("latent", "np")):
    """A generation stopped from its callback_on_step_end (diffusers' `pipe._interrupt`) during a
    reduced stage, under prores (its low first stage) and bottleneck (its low middle stage), with
    each of `output_types` (`generate(pipe, output_type=..., **overrides)` returns the images, frames
    or latent): the call returns the shape the plain call stopped after the same step returns, its
    latent has every cell of the full-size grid filled (none left empty or zero), and the next call
    of the whittled pipeline runs whole again, bit for bit."""
    cls = type(pipe)
    for name in ("prores", "bottleneck"):
        whittled = whittle(pipe, config_for(name))
        whole = generate(whittled, output_type="latent")
        plan = pipe.resampling_helper.stage_plan
        # after step i the latent is on the grid of the plan's entry i + 1
        stop = next(i for i in range(plan.num_steps - 1) if plan[i + 1] < 1.0)
        stopped = {kind: generate(whittled, output_type=kind, callback_on_step_end=stopping_after(stop))
                   for kind in output_types}
        assert torch.equal(generate(whittled, output_type="latent"), whole)
        whittled.destroy()
        assert_nothing_applied(pipe, cls)
        for kind, out in stopped.items():
            plain = generate(pipe, output_type=kind, callback_on_step_end=stopping_after(stop))
            assert out.shape == plain.shape, (name, kind)
            out = torch.as_tensor(out)
            assert torch.isfinite(out).all(), (name, kind)
            if kind == "latent":
                assert torch.count_nonzero(out) == out.numel(), name
