"""DiffusersHook: caching on diffusers pipelines, reset at every pipeline call, tuple outputs and the
progress-bar settings that the speed-target schedule relies on."""

import functools
import inspect

import pytest
import torch
from diffusers import FlowMatchEulerDiscreteScheduler

from plixa_pro.algorithms.caching.helper.diffusers_hook import DiffusersHook
from plixa_pro.algorithms.caching.mode.last_output_store import LastOutputStore
from plixa_pro.algorithms.caching.schedule.interval_schedule import IntervalSchedule
from plixa_pro.algorithms.caching.schedule.target_speed_schedule import TargetSpeedSchedule
from tests.plans import FixedPlan

CONFIG_MSG = "The pipeline was configured in a way that is not supported."




class Denoiser(torch.nn.Module):
    """A deterministic backbone whose output depends on latent and timestep; counts its real runs."""

    def __init__(self, output="tuple"):
        super().__init__()
        self.output = output
        self.runs = 0

    def forward(self, hidden_states, timestep, return_dict=True):
        self.runs += 1
        t = timestep.reshape(-1, *[1] * (hidden_states.dim() - 1))
        out = torch.sin(3 * hidden_states + t) - 0.5 * hidden_states
        return (out, torch.ones(1)) if self.output == "tuple" else out


class Interrupted(RuntimeError):
    pass


class MiniPipeline:
    """The denoising loop of a flow-matching diffusers pipeline, reduced to what the hook touches.
    `received` holds what the backbone call returned to the loop, per step."""

    def __init__(self, output="tuple"):
        self.transformer = Denoiser(output)
        self.scheduler = FlowMatchEulerDiscreteScheduler()
        self._progress_bar_config = {}
        self.calls = 0

    def set_progress_bar_config(self, **kwargs):
        self._progress_bar_config = kwargs

    def __call__(self, num_inference_steps=4, seed=0, stop_at=None):
        self.calls += 1
        self.scheduler.set_timesteps(num_inference_steps)
        x = torch.randn((2, 3, 4), generator=torch.Generator().manual_seed(seed))
        self.received = []
        for i, t in enumerate(self.scheduler.timesteps):
            if i == stop_at:
                raise Interrupted(i)
            out = self.transformer(hidden_states=x, timestep=(t / 1000).expand(2), return_dict=False)
            self.received.append(out)
            pred = out[0] if isinstance(out, tuple) else out
            x = self.scheduler.step(pred, t, x, return_dict=False)[0]
        return x


def make_hook(pipe, schedule=None, cls=DiffusersHook):
    backbone = pipe.transformer if hasattr(pipe, "transformer") else pipe.unet
    return cls(schedule if schedule is not None else FixedPlan([1, 0, 1, 0]), LastOutputStore(), pipe, backbone)


def count_runs(module):
    """Wraps `module.forward` before any hook does, so every real backbone run is recorded."""
    runs = []
    original = module.forward

    @functools.wraps(original)
    def forward(*args, **kwargs):
        out = original(*args, **kwargs)
        runs.append(out)
        return out

    module.forward = forward
    return runs


def record_received(module):
    """Records what the pipeline gets back from each backbone call (through the hook, if any)."""
    received = []
    module.register_forward_hook(lambda mod, args, out: received.append(out))
    return received


# ---- real pipelines ------------------------------------------------------------------------------

PATTERN = [1, 1, 0, 1, 0, 1]


@pytest.fixture(params=["flux", "unet"])
def real_pipeline(request):
    from tests.pipelines import make_flux_pipeline, make_unet_pipeline

    pipe = make_flux_pipeline() if request.param == "flux" else make_unet_pipeline()
    pipe.backbone = pipe.transformer if request.param == "flux" else pipe.unet
    return pipe


def generate(pipe, steps=len(PATTERN), **overrides):
    from tests.pipelines import run

    return run(pipe, steps, output_type="latent", **overrides)


def test_compute_steps_run_the_backbone_and_match_the_uncached_run(real_pipeline):
    pipe = real_pipeline
    received = record_received(pipe.backbone)
    reference = generate(pipe)
    uncached = list(received)
    received.clear()

    runs = count_runs(pipe.backbone)
    plan = FixedPlan(PATTERN)
    hook = make_hook(pipe, plan)
    hook.enable()
    cached = generate(pipe)

    assert len(runs) == sum(PATTERN)
    assert plan.rescaled == [1, len(PATTERN)]
    assert len(received) == len(PATTERN)
    assert all(isinstance(out, tuple) and len(out) == 1 for out in received)
    # bit for bit up to the first reuse step, which hands back the last computed output itself
    for step in (0, 1):
        assert torch.equal(received[step][0], uncached[step][0])
    assert received[2][0] is received[1][0]
    assert not torch.equal(received[2][0], uncached[2][0])
    assert not torch.equal(cached, reference)


def test_every_generation_starts_at_step_zero_even_after_an_interrupted_one(real_pipeline):
    pipe = real_pipeline
    runs = count_runs(pipe.backbone)
    hook = make_hook(pipe, FixedPlan(PATTERN))
    hook.enable()
    first = generate(pipe)
    assert len(runs) == sum(PATTERN)

    def interrupt(pipeline, i, t, callback_kwargs):
        if i == 2:
            raise Interrupted(i)
        return callback_kwargs

    runs.clear()
    with pytest.raises(Interrupted):
        generate(pipe, callback_on_step_end=interrupt)
    assert (hook.step, len(runs)) == (3, 2)

    for _ in range(2):
        runs.clear()
        assert torch.equal(generate(pipe), first)
        assert len(runs) == sum(PATTERN)
        assert hook.step == len(PATTERN)


def test_disable_restores_the_originals_and_the_uncached_output(flux_pipeline):
    from diffusers import FluxPipeline

    pipe = flux_pipeline
    reference = generate(pipe)
    original_call = pipe.__call__
    hook = make_hook(pipe, FixedPlan(PATTERN))
    hook.enable()
    cached = generate(pipe)
    assert not torch.equal(cached, reference)

    hook.disable()
    assert pipe.__call__ == original_call
    assert "__call__" not in vars(pipe) and "forward" not in vars(pipe.transformer)
    assert pipe.transformer.forward.__func__ is type(pipe.transformer).forward
    assert isinstance(pipe, FluxPipeline)
    assert torch.equal(generate(pipe), reference)

    hook.enable()
    assert torch.equal(generate(pipe), cached)


def test_both_call_forms_run_the_hook_and_the_pipeline_keeps_its_face(flux_pipeline):
    from diffusers import FluxPipeline

    pipe = flux_pipeline
    signature = inspect.signature(pipe.__call__)
    forward_signature = inspect.signature(pipe.transformer.forward)
    runs = count_runs(pipe.transformer)
    plan = FixedPlan(PATTERN)
    hook = make_hook(pipe, plan)
    hook.enable()

    assert type(pipe).__name__ == "FluxPipeline" and type(pipe).__qualname__ == "FluxPipeline"
    assert type(pipe).__module__ == FluxPipeline.__module__ and isinstance(pipe, FluxPipeline)
    assert inspect.signature(pipe.__call__) == signature
    assert inspect.signature(pipe.transformer.forward) == forward_signature

    from tests.pipelines import TEST_SIZE

    kwargs = dict(pipe.test_embeds, num_inference_steps=len(PATTERN), height=TEST_SIZE, width=TEST_SIZE,
                  output_type="latent")
    by_call = pipe(generator=torch.Generator().manual_seed(0), **kwargs).images
    by_attribute = pipe.__call__(generator=torch.Generator().manual_seed(0), **kwargs).images
    assert torch.equal(by_call, by_attribute)
    assert len(runs) == 2 * sum(PATTERN)
    assert plan.rescaled == [1, len(PATTERN)] * 2


def test_two_backbone_calls_per_step_use_separate_caches(flux_pipeline):
    class TwoCallHook(DiffusersHook):
        def __init__(self, *args):
            self.num_backbone_calls = 2
            super().__init__(*args)

    pipe = flux_pipeline
    received = record_received(pipe.transformer)
    generate(pipe, 4, true_cfg_scale=2.0)
    uncached = list(received)
    received.clear()

    runs = count_runs(pipe.transformer)
    hook = make_hook(pipe, FixedPlan([1, 0, 1, 1]), TwoCallHook)
    assert len(hook.cache_list) == 2 and hook.cache_list[0] is not hook.cache_list[1]
    hook.enable()
    generate(pipe, 4, true_cfg_scale=2.0)

    assert len(runs) == 2 * 3
    assert torch.equal(received[0][0], uncached[0][0]) and torch.equal(received[1][0], uncached[1][0])
    assert not torch.equal(uncached[0][0], uncached[1][0])  # conditional and unconditional differ
    # the reuse step hands each call the output of its own call in the step before
    assert received[2][0] is received[0][0] and received[3][0] is received[1][0]
    assert (hook.step, hook.cache_index) == (4, 0)


def reuse_sources(pattern):
    """For each step, the step whose computed outputs it gets: itself, or the last computed one."""
    last, out = None, []
    for t, entry in enumerate(pattern):
        last = t if entry else last
        out.append(last)
    return out


def test_true_cfg_calls_per_step_follow_each_pipeline_call(flux_pipeline):
    """Flux calls its transformer twice per step only with a negative prompt and true_cfg_scale > 1.
    The hook counts steps, not calls, whatever this call does, and every reused call gets the output
    of its own guidance branch at the last computed step."""
    pipe = flux_pipeline
    received = record_received(pipe.transformer)
    generate(pipe, true_cfg_scale=2.0)
    uncached = [out[0] for out in received]
    runs = count_runs(pipe.transformer)
    plan = FixedPlan(PATTERN)
    hook = make_hook(pipe, plan)
    hook.enable()

    n = len(PATTERN)
    for generation, (scale, calls) in enumerate([(2.0, 2), (1.0, 1), (2.0, 2)]):
        received.clear()
        runs.clear()
        generate(pipe, true_cfg_scale=scale)
        assert len(received) == calls * n and len(runs) == calls * sum(PATTERN)
        assert (hook.step, hook.cache_index) == (n, 0)
        assert plan.rescaled == [1, n] * (generation + 1)
        outs = [out[0] for out in received]
        by_step = [outs[t * calls:(t + 1) * calls] for t in range(n)]
        for t, source in enumerate(reuse_sources(PATTERN)):
            if source != t:
                assert all(by_step[t][b] is by_step[source][b] for b in range(calls))
        if calls == 2:
            assert len(hook.cache_list) == 2 and hook.num_backbone_calls == 2
            assert not torch.equal(by_step[1][0], by_step[1][1])  # the branches differ
            for i in range(4):  # computed bit for bit as uncached up to the first reuse
                assert torch.equal(outs[i], uncached[i])


class GuidedPipeline(MiniPipeline):
    """Calls the backbone twice (conditional, unconditional) on the steps in `guided`, once on the
    others, as pipelines with a guidance interval do. `marker` "latent": both calls of a step get
    the step's latent object; "timestep": the pipeline keeps `_current_timestep` and each call gets
    its own copy of the latent."""

    def __init__(self, guided, marker="latent"):
        super().__init__("tuple")
        self.guided, self.marker = set(guided), marker

    def __call__(self, num_inference_steps=4, seed=0):
        self.scheduler.set_timesteps(num_inference_steps)
        x = torch.randn((2, 3, 4), generator=torch.Generator().manual_seed(seed))
        self.received = []
        for i, t in enumerate(self.scheduler.timesteps):
            if self.marker == "timestep":
                self._current_timestep = t
            preds = []
            for _ in range(2 if i in self.guided else 1):
                latent = x.clone() if self.marker == "timestep" else x
                out = self.transformer(hidden_states=latent, timestep=(t / 1000).expand(2), return_dict=False)
                self.received.append((i, out[0]))
                preds.append(out[0])
            x = self.scheduler.step(sum(preds) / len(preds), t, x, return_dict=False)[0]
        self._current_timestep = None
        return x


@pytest.mark.parametrize("marker", ["latent", "timestep"])
def test_backbone_calls_per_step_may_vary_within_a_generation(marker):
    pipe = GuidedPipeline(guided={0, 1, 2}, marker=marker)
    plan = FixedPlan([1, 0, 1, 0])
    hook = make_hook(pipe, plan)
    hook.enable()
    pipe(4)
    steps = [step for step, _ in pipe.received]
    outs = [out for _, out in pipe.received]
    assert steps == [0, 0, 1, 1, 2, 2, 3]
    assert pipe.transformer.runs == 4 and (hook.step, hook.cache_index) == (4, 0)
    assert outs[0] is not outs[1] and outs[4] is not outs[5]  # each branch computed its own
    assert outs[2] is outs[0] and outs[3] is outs[1]  # step 1 reuses step 0, branch by branch
    assert outs[6] is outs[4]  # the single call of step 3 reuses the first branch of step 2


def test_backbone_calls_outside_a_pipeline_call_are_counted():
    """Driven without its pipeline (no generation to tell the steps by), the hook counts
    `num_backbone_calls` calls per step, as configured."""
    pipe = MiniPipeline()
    hook = make_hook(pipe, FixedPlan([1, 0, 1, 0]))
    hook.num_backbone_calls = 2
    hook.enable()
    pipe.scheduler.set_timesteps(4)
    x = torch.ones(2, 3, 4)
    for _ in range(4):
        pipe.transformer(hidden_states=x, timestep=torch.zeros(2), return_dict=False)
    assert (hook.step, hook.cache_index) == (2, 0) and pipe.transformer.runs == 2


# ---- wrappers ------------------------------------------------------------------------------------


def test_enable_and_disable_are_idempotent():
    pipe = MiniPipeline()
    original_call, original_forward = pipe.__call__, pipe.transformer.forward
    hook = make_hook(pipe)
    assert hook.pipe_call == original_call and hook.return_tuple is True
    assert pipe.__call__ == original_call and "forward" not in vars(pipe.transformer)

    hook.enable()
    hook.enable()  # already enabled: nothing is wrapped twice
    assert pipe.__call__.__wrapped__ == original_call and pipe.transformer.forward.__wrapped__ == original_forward
    pipe(4)
    assert pipe.transformer.runs == 2

    hook.disable()
    assert pipe.__call__ == original_call and "forward" not in vars(pipe.transformer)
    assert "__call__" not in vars(pipe) and type(pipe) is MiniPipeline
    hook.disable()
    assert pipe.__call__ == original_call and hook.enabled is False
    pipe(4)
    assert pipe.transformer.runs == 6


def test_disable_of_a_never_enabled_hook_touches_nothing():
    pipe = MiniPipeline()
    hook = make_hook(pipe)
    other = lambda *args, **kwargs: None  # noqa: E731
    pipe.__call__ = other
    hook.disable()
    assert pipe.__call__ is other


@pytest.mark.parametrize("visible", [False, True], ids=["opaque-outer", "functools-wraps-outer"])
def test_a_later_wrapper_survives_the_hooks_disable(visible):
    """Disabling a hook under a wrapper installed after it leaves that wrapper in place: the hook's
    layer passes calls through, so the pipeline runs uncached through the later wrapper. Enabling
    again switches the layer back on where the later wrapper still leads to it; otherwise the hook
    wraps anew on top of the later wrapper, calls through it, and puts it back when disabled."""
    pipe = MiniPipeline()
    log = []
    hook = make_hook(pipe)
    hook.enable()
    inner = pipe.__call__

    def outer(*args, **kwargs):
        log.append("outer")
        return inner(*args, **kwargs)

    if visible:
        outer = functools.wraps(inner)(outer)
    pipe.__call__ = outer
    pipe(4)
    pipe.__call__(4)
    assert log == ["outer", "outer"]
    assert pipe.transformer.runs == 4  # both calls went on through the hook: 2 of 4 steps computed

    hook.disable()
    assert pipe.__call__ is outer
    pipe(4)
    assert log == ["outer"] * 3 and pipe.transformer.runs == 8  # through the dead layer, every step

    hook.enable()
    pipe(4)
    assert log == ["outer"] * 4 and pipe.transformer.runs == 10
    if visible:
        assert pipe.__call__ is outer  # the hook's layer is back on inside the later wrapper
    else:
        assert pipe.__call__ is not outer and pipe.__call__.__wrapped__ is outer and hook.pipe_call is outer
        hook.disable()
        assert pipe.__call__ is outer

    pipe.__call__ = inner  # the later wrapper comes off: nothing of the hook is left
    hook.disable()
    assert "__call__" not in vars(pipe) and type(pipe) is MiniPipeline


def test_a_wrapper_present_at_construction_is_what_disable_puts_back():
    pipe = MiniPipeline()
    original = pipe.__call__
    first = make_hook(pipe, FixedPlan([1, 0, 1, 0]))
    first.enable()
    first_wrapper, first_forward = pipe.__call__, pipe.transformer.forward

    second = make_hook(pipe, FixedPlan([1, 1, 1, 0]))
    assert second.pipe_call is first_wrapper and second.backbone_call is first_forward
    second.enable()
    pipe(4)
    # the outer hook reuses step 3; below it the inner hook computes only steps 0 and 2
    assert pipe.transformer.runs == 2

    second.disable()
    assert pipe.__call__ is first_wrapper and pipe.transformer.forward is first_forward
    first.disable()
    assert pipe.__call__ == original and "forward" not in vars(pipe.transformer)


def test_a_plain_wrapper_present_at_construction_is_put_back():
    pipe = MiniPipeline()
    original = pipe.__call__
    log = []

    def plain(*args, **kwargs):
        log.append("plain")
        return original(*args, **kwargs)

    pipe.__call__ = plain
    hook = make_hook(pipe)
    assert hook.pipe_call is plain
    hook.enable()
    pipe.__call__(4)
    assert log == ["plain"] and pipe.transformer.runs == 2
    hook.disable()
    assert pipe.__call__ is plain


# ---- outputs -------------------------------------------------------------------------------------


@pytest.mark.parametrize("output", ["tensor", "tuple"])
def test_outputs_keep_the_backbone_form_on_compute_and_reuse_steps(output):
    pipe = MiniPipeline(output)
    hook = make_hook(pipe)
    hook.enable()
    pipe(4)
    assert pipe.transformer.runs == 2
    if output == "tuple":
        assert all(type(out) is tuple and len(out) == 1 for out in pipe.received)
        preds = [out[0] for out in pipe.received]
    else:
        assert all(isinstance(out, torch.Tensor) for out in pipe.received)
        preds = pipe.received
    assert preds[1] is preds[0] and preds[3] is preds[2]
    assert hook.return_tuple is (output == "tuple")


class NamedOutput(tuple):
    pass


@pytest.mark.parametrize(
    "value, is_tuple",
    [((1, 2), True), (NamedOutput((1, 2)), True), ([1, 2], False), ("tensor", False)],
    ids=["tuple", "tuple-subclass", "list", "other"],
)
def test_unpack_and_pack(value, is_tuple):
    hook = make_hook(MiniPipeline())
    if value == "tensor":
        value = torch.ones(2)
    unpacked = hook._unpack_noise_pred(value)
    assert hook.return_tuple is is_tuple
    assert unpacked is (value[0] if is_tuple else value)
    packed = hook._pack_noise_pred(unpacked)
    if is_tuple:
        assert type(packed) is tuple and len(packed) == 1 and packed[0] is unpacked
    else:
        assert packed is unpacked


def test_single_step_generation_needs_no_second_reset():
    pipe = MiniPipeline()
    plan = FixedPlan([1, 0, 1, 0])
    make_hook(pipe, plan).enable()
    pipe(1)
    pipe(4)
    pipe(1)
    assert plan.rescaled == [1, 1, 4, 1]


# ---- progress-bar settings of the speed-target schedule -----------------------------------------


def test_speed_target_schedule_sets_the_progress_bar_settings():
    pipe = MiniPipeline()
    make_hook(pipe, TargetSpeedSchedule())
    config = pipe._progress_bar_config
    assert config == {"miniters": 15, "maxinterval": 10000.0}
    assert type(config["miniters"]) is int and type(config["maxinterval"]) is float


def test_other_schedules_never_touch_the_progress_bar():
    class Guarded(MiniPipeline):
        @property
        def _progress_bar_config(self):
            raise AssertionError("progress-bar settings read")

        @_progress_bar_config.setter
        def _progress_bar_config(self, value):
            pass

        def set_progress_bar_config(self, **kwargs):
            raise AssertionError("progress-bar settings written")

    pipe = Guarded()
    hook = make_hook(pipe, IntervalSchedule())
    hook.set_params(start_step=1)
    hook.enable()
    pipe(4)
    assert pipe.transformer.runs == 3


@pytest.mark.parametrize(
    "config, accepted",
    [
        ({"miniters": 15.0, "maxinterval": 10000}, True),
        ({"miniters": 15, "maxinterval": 1e4, "disable": True}, True),
        ({"disable": True}, False),
        ({"miniters": 15}, False),
        ({"maxinterval": 10000.0}, False),
        ({"miniters": 14, "maxinterval": 10000.0}, False),
        ({"miniters": 15, "maxinterval": 10000.5}, False),
    ],
)
def test_changed_progress_bar_settings_fail_the_next_generation(config, accepted):
    pipe = MiniPipeline()
    hook = make_hook(pipe, TargetSpeedSchedule(speed_factor=0.5))
    hook.enable()
    pipe.set_progress_bar_config(**config)
    if accepted:
        pipe(8)
        assert pipe.transformer.runs == sum(hook.schedule.copy) < 8
        return
    with pytest.raises(ValueError, match=f"^{CONFIG_MSG}$"):
        pipe(8)
    with pytest.raises(ValueError, match=f"^{CONFIG_MSG}$"):
        pipe(8)
    assert pipe.transformer.runs == 0

    hook.set_params()
    assert pipe._progress_bar_config == {"miniters": 15, "maxinterval": 10000.0}
    pipe(8)
    assert pipe.transformer.runs == sum(hook.schedule.copy)


def test_speed_target_schedule_on_a_real_pipeline(flux_pipeline):
    runs = count_runs(flux_pipeline.transformer)
    hook = make_hook(flux_pipeline, TargetSpeedSchedule("FluxPipeline", "FlowMatchEulerDiscreteScheduler", 0.5))
    hook.enable()
    generate(flux_pipeline, 8, generator=torch.Generator().manual_seed(0))
    assert 0 < len(runs) == sum(hook.schedule.copy) < 8
    flux_pipeline.set_progress_bar_config(disable=True)
    with pytest.raises(ValueError, match=CONFIG_MSG):
        generate(flux_pipeline, 8)
