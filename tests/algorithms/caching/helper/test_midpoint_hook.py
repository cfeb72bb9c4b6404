"""MidpointHook: compute steps after step 0 run the backbone once at the middle of the steps they
serve, on a latent carried there along the scheduler's noise levels."""

import functools
import inspect
import logging
import math

import pytest
import torch
from diffusers import FlowMatchEulerDiscreteScheduler

from plixa_pro.algorithms.caching.helper.midpoint_hook import MidpointHook, get_last_cache_step
from plixa_pro.algorithms.caching.mode.midpoint import MidpointCache
from plixa_pro.algorithms.caching.schedule.step_plan import StepPlan
from plixa_pro.algorithms.caching.schedule.target_speed_schedule import TargetSpeedSchedule

WARNING = (
    "The `midpoint` cache_mode was designed for the `FlowMatchEulerDiscreteScheduler`.It might not work "
    "as expected with other schedulers."
)
TRACE = [1, 0, 1, 0, 1, 1]


class FixedPlan(StepPlan):
    """Uses `pattern` when rebuilt for its length, all compute steps for any other count."""

    def __init__(self, pattern=TRACE):
        super().__init__()
        self.pattern = list(pattern)
        self.params = []

    def rescale(self, num_steps, **kwargs):
        self.schedule = list(self.pattern) if num_steps == len(self.pattern) else [1] * num_steps

    def set_params(self, **kwargs):
        self.params.append(kwargs)


class Denoiser(torch.nn.Module):
    """A deterministic backbone; records the inputs and the output of every real run."""

    def __init__(self):
        super().__init__()
        self.seen = []
        self.outputs = []

    def forward(self, hidden_states, timestep, return_dict=True):
        self.seen.append((hidden_states, timestep))
        t = timestep.reshape(-1, *[1] * (hidden_states.dim() - 1))
        out = torch.sin(3 * hidden_states + t) - 0.5 * hidden_states
        self.outputs.append(out)
        return (out,)


class FlowPipeline:
    """The denoising loop of a flow-matching diffusers pipeline with normalised 1-d timesteps;
    records what the loop gives the backbone and gets back, per step."""

    def __init__(self, scheduler=None):
        self.transformer = Denoiser()
        self.scheduler = scheduler if scheduler is not None else FlowMatchEulerDiscreteScheduler()
        self._progress_bar_config = {}

    def set_progress_bar_config(self, **kwargs):
        self._progress_bar_config = kwargs

    def __call__(self, num_inference_steps=len(TRACE), seed=0):
        self.scheduler.set_timesteps(num_inference_steps)
        x = torch.randn((2, 3, 4), generator=torch.Generator().manual_seed(seed))
        self.inputs, self.received = [], []
        for t in self.scheduler.timesteps:
            timestep = (t / 1000).expand(2)
            self.inputs.append((x, timestep))
            out = self.transformer(hidden_states=x, timestep=timestep, return_dict=False)
            self.received.append(out)
            x = self.scheduler.step(out[0], t, x, return_dict=False)[0]
        return x


def make_hook(pipe=None, plan=None, cache=None):
    pipe = pipe if pipe is not None else FlowPipeline()
    backbone = pipe.transformer if hasattr(pipe, "transformer") else pipe.unet
    plan = plan if plan is not None else FixedPlan()  # a plan is falsy while empty
    return MidpointHook(plan, cache if cache is not None else MidpointCache(), pipe, backbone)


# ---- last step served by a computation -----------------------------------------------------------


@pytest.mark.parametrize(
    "schedule, step, last",
    [
        (TRACE, 0, 1),
        (TRACE, 2, 3),
        (TRACE, 4, 4),
        (TRACE, 5, 5),
        ([1, 0, 0, 0], 0, 3),
        ([1, 1, 1], 1, 1),
        ([0, 1, 0, 2], 0, 0),  # any non-zero entry computes; the entry at `step` is not looked at
        ([0, 0, 0, 0], 1, 3),
    ],
)
def test_get_last_cache_step(schedule, step, last):
    assert get_last_cache_step(schedule, step) == last
    plan = FixedPlan(schedule)
    plan.reset(len(schedule))
    assert get_last_cache_step(plan, step) == last


# ---- the six-step trace --------------------------------------------------------------------------


class LoggingMidpointCache(MidpointCache):
    def __init__(self):
        super().__init__()
        self.puts, self.gets = [], []

    def put(self, noise_pred, **kwargs):
        self.puts.append(kwargs)
        super().put(noise_pred, **kwargs)

    def get(self, **kwargs):
        self.gets.append(kwargs)
        return super().get(**kwargs)


def test_six_step_trace():
    pipe = FlowPipeline()
    hook = make_hook(pipe, cache=LoggingMidpointCache())
    assert hook.current_compute_step == 1  # so the scheduler wrapper keeps the output of step 0
    hook.enable()
    pipe()

    sigmas, taus = pipe.scheduler.sigmas, pipe.scheduler.timesteps
    seen, outputs = pipe.transformer.seen, pipe.transformer.outputs
    received = [out[0] for out in pipe.received]
    assert len(seen) == sum(TRACE)

    # step 0: the backbone runs on the pipeline's own inputs
    assert seen[0][0] is pipe.inputs[0][0] and seen[0][1] is pipe.inputs[0][1]
    assert received[0] is outputs[0] and received[1] is outputs[0]

    # step 2: middle step 2.5, latent carried with the only stored model output, that of step 0
    x2 = pipe.inputs[2][0]
    torch.testing.assert_close(seen[1][0], x2 + received[0] * ((sigmas[3] + sigmas[2]) / 2 - sigmas[2]))
    torch.testing.assert_close(seen[1][1], ((taus[3] + taus[2]) / 2).expand(2) / 1000)
    p0, p25, p4, p5 = outputs
    torch.testing.assert_close(received[2], p0 + (p25 - p0) / 2.5 * 2)
    torch.testing.assert_close(received[3], p25 + (p25 - p0) / 2.5 * 0.5 * 0.5)

    # steps 4 and 5: computed at their own step, latent unchanged, their own timestep
    for run, step in ((2, 4), (3, 5)):
        assert torch.equal(seen[run][0], pipe.inputs[step][0])
        torch.testing.assert_close(seen[run][1], taus[step].expand(2) / 1000)
    torch.testing.assert_close(received[4], p4)
    torch.testing.assert_close(received[5], p5)

    cache = hook.cache_list[0]
    assert (cache.step_prev, cache.step) == (4.0, 5.0) and type(cache.step) is float
    # step 0 is stored the plain way; a midpoint computation stores its prediction under the middle
    # step alone and reads the current step back with the pipeline's latent, not the carried one
    assert [sorted(put) for put in cache.puts] == [["latent", "schedule", "step"]] + [["step"]] * 3
    assert [put["step"] for put in cache.puts] == [0, 2.5, 4.0, 5.0]
    assert [get["step"] for get in cache.gets] == [1, 2, 3, 4, 5]
    assert all(get["latent"] is pipe.inputs[get["step"]][0] for get in cache.gets)
    assert all(get["schedule"] == TRACE for get in cache.gets)
    assert (hook.scheduler_cache.step_prev, hook.scheduler_cache.step) == (4, 5)
    assert hook.scheduler_cache.cache_prev is received[4] and hook.scheduler_cache.cache is received[5]
    assert hook.current_compute_step == 6 and hook.step == 6


def test_each_generation_starts_afresh():
    pipe = FlowPipeline()
    make_hook(pipe).enable()
    first = pipe()
    runs = len(pipe.transformer.seen)
    assert torch.equal(pipe(), first)
    assert len(pipe.transformer.seen) == 2 * runs


def test_real_flow_matching_pipeline(flux_pipeline):
    from tests.pipelines import run

    pipe = flux_pipeline
    original_step = pipe.scheduler.step
    reference = run(pipe, len(TRACE), output_type="latent")
    runs = []
    original_forward = pipe.transformer.forward

    @functools.wraps(original_forward)
    def counting_forward(*args, **kwargs):
        runs.append(kwargs)
        return original_forward(*args, **kwargs)

    pipe.transformer.forward = counting_forward
    hook = make_hook(pipe)
    hook.enable()
    assert inspect.signature(pipe.scheduler.step) == inspect.signature(original_step)
    cached = run(pipe, len(TRACE), output_type="latent")
    assert len(runs) == sum(TRACE) and hook.current_compute_step == 6
    assert not torch.equal(cached, reference)

    hook.disable()
    assert pipe.scheduler.step == original_step and "step" not in vars(pipe.scheduler)
    assert "__call__" not in vars(pipe) and pipe.transformer.forward is counting_forward
    assert torch.equal(run(pipe, len(TRACE), output_type="latent"), reference)


# ---- timestep and latent of the middle step ------------------------------------------------------


def timesteps_hook():
    hook = make_hook()
    hook.scheduler.set_timesteps(len(TRACE))
    return hook, hook.scheduler.timesteps


@pytest.mark.parametrize(
    "timestep, middle, normalised",
    [
        (torch.tensor([0.5, 0.5]), 2.5, True),
        (torch.tensor([0.999, 2.0]), 2.5, True),
        (torch.tensor([1.0]), 2.5, False),  # a 1-d timestep of exactly 1 is not normalised
        (torch.tensor([600.4, 600.4, 600.4]), 2.0, False),
        (torch.tensor(1.0), 2.5, True),  # a 0-d timestep of exactly 1 is
        (torch.tensor(0.25), 4.0, True),
        (torch.tensor(500.0), 3.5, False),
        (torch.tensor(700), 2.5, False),
        (torch.tensor([0.5, 0.5, 0.5], dtype=torch.float16), 2.5, True),
    ],
)
@pytest.mark.parametrize("by_keyword", [True, False], ids=["keyword", "positional"])
def test_change_timestep(timestep, middle, normalised, by_keyword):
    hook, taus = timesteps_hook()
    latent, extra = torch.zeros(2), object()
    expected = (taus[math.ceil(middle)] + taus[math.floor(middle)]) / 2
    if timestep.dim() == 1:
        expected = expected.expand(timestep.shape[0])
    expected = expected.to(timestep.dtype)
    if normalised:
        expected = expected / 1000

    if by_keyword:
        args, kwargs = hook._change_timestep(middle, latent, timestep=timestep, other=extra)
        assert args == (latent,) and kwargs.keys() == {"timestep", "other"} and kwargs["other"] is extra
        result = kwargs["timestep"]
    else:
        args, kwargs = hook._change_timestep(middle, latent, timestep, extra, other=extra)
        assert len(args) == 3 and args[0] is latent and args[2] is extra and kwargs == {"other": extra}
        result = args[1]
    assert result.dtype == timestep.dtype and result.shape == timestep.shape
    assert torch.equal(result, expected)


DIMENSIONS_MSG = "Timestep that is passed to the backbone must be a scalar or a 1D tensor."
MISSING_MSG = "Timestep must be provided."


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((torch.zeros(2), torch.ones(2, 1)), {}, DIMENSIONS_MSG),
        ((torch.zeros(2),), {"timestep": torch.ones(1, 1, 1)}, DIMENSIONS_MSG),
        ((torch.zeros(2),), {"t": torch.ones(1)}, MISSING_MSG),
        ((), {}, MISSING_MSG),
    ],
)
def test_change_timestep_refuses(args, kwargs, message):
    hook, _ = timesteps_hook()
    with pytest.raises(ValueError, match=f"^{message}$"):
        hook._change_timestep(2.5, *args, **kwargs)


def test_change_latent():
    hook = make_hook()
    new, old, other = torch.ones(1), torch.zeros(1), object()
    args, kwargs = hook._change_latent(new, other, hidden_states=old, timestep=other)
    assert args == (other,) and kwargs["hidden_states"] is new and kwargs["timestep"] is other
    args, kwargs = hook._change_latent(new, old, other, timestep=other)
    assert len(args) == 2 and args[0] is new and args[1] is other and kwargs == {"timestep": other}
    args, kwargs = hook._change_latent(new, timestep=other)
    assert len(args) == 1 and args[0] is new and kwargs == {"timestep": other}


# ---- the scheduler wrapper -----------------------------------------------------------------------


def test_scheduler_wrapper_stores_the_model_output_given_by_position_or_keyword():
    pipe = FlowPipeline()
    calls = []
    original = pipe.scheduler.step

    def counting_step(*args, **kwargs):
        calls.append(kwargs)
        return original(*args, **kwargs)

    pipe.scheduler.step = counting_step
    hook = make_hook(pipe)
    assert hook.scheduler is pipe.scheduler and hook.scheduler_call is counting_step
    hook.enable()
    pipe.scheduler.set_timesteps(len(TRACE))
    x, t, output = torch.zeros(2, 3, 4), pipe.scheduler.timesteps[0], torch.ones(2, 3, 4)

    with pytest.raises(ValueError, match="^Model does not support midpoint caching.$"):
        pipe.scheduler.step(timestep=t, sample=x)
    assert calls == [] and hook.scheduler_cache.cache is None

    hook.step = hook.current_compute_step = 3
    pipe.scheduler.step(model_output=output, timestep=t, sample=x)
    assert hook.scheduler_cache.step == 2 and hook.scheduler_cache.cache is output
    hook.step = 4  # not the step to keep
    pipe.scheduler.step(2 * output, t, x)
    assert hook.scheduler_cache.step == 2 and len(calls) == 2

    hook.disable()
    assert pipe.scheduler.step is counting_step


def test_enable_and_disable_patch_the_scheduler_once():
    pipe = FlowPipeline()
    original_step = pipe.scheduler.step
    hook = make_hook(pipe)
    assert isinstance(hook.scheduler_cache, MidpointCache) and hook.scheduler_cache.cache is None
    assert "step" not in vars(pipe.scheduler) and not hook.enabled

    hook.enable()
    hook.enable()
    assert pipe.scheduler.step.__wrapped__ == original_step
    assert inspect.signature(pipe.scheduler.step) == inspect.signature(original_step)
    hook.disable()
    assert "step" not in vars(pipe.scheduler) and "__call__" not in vars(pipe)
    assert "forward" not in vars(pipe.transformer)

    other = lambda *args, **kwargs: None  # noqa: E731
    pipe.scheduler.step = other
    hook.disable()
    assert pipe.scheduler.step is other


def test_reset_empties_the_scheduler_cache():
    hook = make_hook()
    hook.scheduler_cache.put(torch.ones(1), step=0)
    hook.current_compute_step = 4
    hook._reset(len(TRACE))
    assert hook.scheduler_cache.cache is None and hook.current_compute_step == 1
    assert hook.schedule.copy == TRACE and hook.step == 0


# ---- parameters and the scheduler warning --------------------------------------------------------


class RecordingCache(MidpointCache):
    def __init__(self):
        super().__init__()
        self.params = []

    def set_params(self, **kwargs):
        self.params.append(kwargs)


def test_set_params_goes_to_the_caches_and_the_schedule_only():
    class TwoCalls(MidpointHook):
        def __init__(self, *args):
            self.num_backbone_calls = 2
            super().__init__(*args)

    pipe = FlowPipeline()
    plan = FixedPlan()
    hook = TwoCalls(plan, RecordingCache(), pipe, pipe.transformer)
    hook.scheduler_cache = RecordingCache()
    hook.set_params(order=2, threshold=0.5)
    assert [cache.params for cache in hook.cache_list] == [[{"order": 2, "threshold": 0.5}]] * 2
    assert plan.params == [{"order": 2, "threshold": 0.5}]
    assert hook.scheduler_cache.params == []


def test_set_params_does_not_restore_progress_bar_settings():
    pipe = FlowPipeline()
    hook = make_hook(pipe, TargetSpeedSchedule())
    assert pipe._progress_bar_config == {"miniters": 15, "maxinterval": 10000.0}
    pipe.set_progress_bar_config(disable=True)
    hook.set_params()
    assert pipe._progress_bar_config == {"disable": True}


def midpoint_warnings(caplog):
    return [r for r in caplog.records if r.name == "plixa" and r.getMessage() == WARNING]


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # numpy 2 notice from diffusers' Euler scheduler
def test_warning_once_at_construction_for_another_scheduler(caplog):
    from diffusers import EulerDiscreteScheduler

    caplog.set_level(logging.WARNING, logger="plixa")
    pipe = FlowPipeline(EulerDiscreteScheduler())
    hook = make_hook(pipe)
    assert [r.levelno for r in midpoint_warnings(caplog)] == [logging.WARNING]
    hook.enable()
    pipe()
    assert len(pipe.transformer.seen) == sum(TRACE)
    assert len(midpoint_warnings(caplog)) == 1


def test_no_warning_for_flow_matching_schedulers(caplog):
    class OwnFlowMatch(FlowMatchEulerDiscreteScheduler):
        pass

    caplog.set_level(logging.WARNING, logger="plixa")
    make_hook(FlowPipeline())
    make_hook(FlowPipeline(OwnFlowMatch()))
    assert midpoint_warnings(caplog) == []


def test_warning_on_a_ddim_pipeline(unet_pipeline, caplog):
    caplog.set_level(logging.WARNING, logger="plixa")
    make_hook(unet_pipeline)
    assert len(midpoint_warnings(caplog)) == 1


# ---- building the first hooks from two threads ----------------------------------------------------

FIRST_HOOKS_IN_TWO_THREADS = """
import sys, threading, types
import torch
from plixa_pro.algorithms.caching.helper.midpoint_hook import MidpointHook
from plixa_pro.algorithms.caching.mode.midpoint import MidpointCache
from plixa_pro.algorithms.caching.schedule.interval_schedule import IntervalSchedule

assert "diffusers" not in sys.modules  # the first hook loads it
barrier = threading.Barrier(2)
built = []

def build():
    pipe = types.SimpleNamespace(__call__=lambda: None, scheduler=types.SimpleNamespace(step=lambda: None),
                                 set_progress_bar_config=lambda **kw: None)
    barrier.wait()
    built.append(MidpointHook(IntervalSchedule(), MidpointCache(), pipe, torch.nn.Identity()))

threads = [threading.Thread(target=build, daemon=True) for _ in range(2)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(timeout=120)
print("built", len(built), flush=True)
"""


def test_two_threads_building_the_first_hooks_do_not_deadlock():
    """The first hook loads diffusers. Two threads doing that at once once deadlocked the
    interpreter: one held a C++ static initialiser's guard while importing (and so released the
    GIL), the other held the GIL while waiting on the guard."""
    import os
    import subprocess
    import sys

    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(__file__)))))
    try:
        done = subprocess.run([sys.executable, "-c", FIRST_HOOKS_IN_TWO_THREADS], cwd=root, capture_output=True,
                              text=True, timeout=180, env=dict(os.environ, PYTHONPATH=root))
    except subprocess.TimeoutExpired:
        pytest.fail("building the first hooks in two threads deadlocked")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().endswith("built 2")
