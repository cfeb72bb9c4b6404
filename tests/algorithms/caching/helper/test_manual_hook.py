"""ManualHook: caching on a hand-wired pipeline through configure(), enable() and disable()."""

import pytest
import torch

from plixa_pro.algorithms.caching.helper.manual_hook import ManualHook
from plixa_pro.algorithms.caching.mode.last_output_store import LastOutputStore
from plixa_pro.algorithms.caching.schedule.drift_schedule import DriftSchedule
from tests.plans import LatentRecordingPlan

STEP_MSG = "The argument num_inference_steps was not found in the kwargs of the pipe call."
PATTERN = [1, 1, 0, 1, 0, 1]


class FixedPlan(LatentRecordingPlan):
    def __init__(self, pattern=PATTERN):
        super().__init__(pattern)


class Model:
    """A plain (non-torch-module) backbone; `denoise` returns a tensor or a two-element tuple."""

    def __init__(self, output="tensor"):
        self.output = output
        self.runs = 0
        self.seen = []  # the latent of every run

    def denoise(self, x=None, t=None, cond=0, **kwargs):
        self.runs += 1
        x = x if x is not None else kwargs.get("hidden_states", kwargs.get("sample"))
        self.seen.append(x)
        out = torch.sin(2 * x + t) * (1 + cond)
        return (out, torch.zeros(1)) if self.output == "tuple" else out


class Pipeline:
    """A hand-written sampling loop: `generate` calls `model.denoise` `calls_per_step` times a step,
    passing the latent positionally, as `hidden_states`, or under another keyword."""

    def __init__(self, model=None, calls_per_step=1, latent_as="positional"):
        self.model = model or Model()
        self.calls_per_step = calls_per_step
        self.latent_as = latent_as
        self.runs = 0

    def generate(self, prompt=None, num_inference_steps=None, seed=0):
        self.runs += 1
        x = torch.randn((2, 3), generator=torch.Generator().manual_seed(seed))
        self.received = []
        for i in range(int(num_inference_steps)):
            t = torch.tensor(float(i))
            preds = []
            for cond in range(self.calls_per_step):
                if self.latent_as == "positional":
                    out = self.model.denoise(x, t, cond=cond)
                elif self.latent_as == "hidden_states":
                    out = self.model.denoise(hidden_states=x, t=t, cond=cond)
                else:
                    out = self.model.denoise(sample=x, t=t, cond=cond)
                self.received.append(out)
                preds.append(out[0] if isinstance(out, tuple) else out)
            x = x - 0.1 * sum(preds)
        return x


def configured(pipe=None, plan=None, calls=1):
    pipe = pipe if pipe is not None else Pipeline(calls_per_step=calls)
    # a plan is falsy while empty
    hook = ManualHook(plan if plan is not None else FixedPlan(), LastOutputStore())
    hook.configure(pipe.model, "denoise", pipe, "generate", "num_inference_steps", calls)
    return hook, pipe


# ---- states --------------------------------------------------------------------------------------


def test_a_built_hook_is_inert():
    plan, cache = FixedPlan(), LastOutputStore()
    hook = ManualHook(schedule=plan, cache=cache)
    assert (hook.schedule, hook.cache) == (plan, cache)
    assert (hook.configured, hook.enabled, hook.pipe_num_steps) == (False, False, 1)
    hook.enable()
    hook.disable()
    assert hook.enabled is False
    assert not any(hasattr(hook, name) for name in ("pipe", "cache_list", "step", "backbone_call"))


def test_configure_wires_and_disable_and_enable_switch_the_wrappers():
    pipe = Pipeline()
    model = pipe.model
    original_generate, original_denoise = pipe.generate, model.denoise
    hook = ManualHook(FixedPlan(), LastOutputStore())
    hook.configure(backbone=model, backbone_call_method="denoise", pipe=pipe, pipe_call_method="generate",
                   step_argument="num_inference_steps")

    assert (hook.configured, hook.enabled, hook.num_backbone_calls, hook.pipe_num_steps) == (True, True, 1, 1)
    assert hook.pipe is pipe and hook.pipe_call_method == "generate" and hook.step_argument == "num_inference_steps"
    assert hook.pipe_call == original_generate and hook.backbone_call == original_denoise
    assert pipe.generate.__wrapped__ == original_generate and model.denoise.__wrapped__ == original_denoise
    assert (hook.step, hook.cache_index) == (0, 0) and len(hook.cache_list) == 1

    hook.disable()
    assert hook.enabled is False
    assert "generate" not in vars(pipe) and "denoise" not in vars(model)
    hook.disable()
    assert "generate" not in vars(pipe)

    hook.enable()
    hook.enable()
    assert pipe.generate.__wrapped__ == original_generate and model.denoise.__wrapped__ == original_denoise
    pipe.generate(num_inference_steps=len(PATTERN))
    assert model.runs == sum(PATTERN)
    hook.disable()
    assert "generate" not in vars(pipe) and "denoise" not in vars(model)


def test_configure_on_an_active_hook_never_captures_its_own_wrappers():
    pipe = Pipeline()
    original_generate = pipe.generate
    hook, _ = configured(pipe)
    other = Model()
    other_denoise = other.denoise
    hook.configure(other, "denoise", pipe, "generate", "num_inference_steps", 2)

    assert hook.pipe_call == original_generate and hook.backbone_call == other_denoise
    assert "denoise" not in vars(pipe.model)  # the first backbone got its own method back
    assert pipe.generate.__wrapped__ == original_generate and len(hook.cache_list) == 2
    hook.configure(other, "denoise", pipe, "generate", "num_inference_steps", 2)
    assert hook.backbone_call.__self__ is other and not hasattr(hook.backbone_call, "__wrapped__")

    hook.disable()
    assert pipe.generate == original_generate and "generate" not in vars(pipe)
    assert "denoise" not in vars(other)


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "change",
    [
        {"backbone_call_method": 1},
        {"pipe_call_method": None},
        {"step_argument": StrSub("num_inference_steps")},
        {"num_backbone_calls_per_step": 2.0},
        {"num_backbone_calls_per_step": True},
    ],
    ids=lambda change: "-".join(f"{k}={v!r}" for k, v in change.items()),
)
def test_configure_refuses_wrong_types_before_setting_anything(change):
    pipe = Pipeline()
    hook = ManualHook(FixedPlan(), LastOutputStore())
    arguments = dict(backbone=pipe.model, backbone_call_method="denoise", pipe=pipe, pipe_call_method="generate",
                     step_argument="num_inference_steps", num_backbone_calls_per_step=1)
    arguments.update(change)
    with pytest.raises(TypeError, match=next(iter(change))):
        hook.configure(**arguments)
    assert hook.configured is False and hook.enabled is False
    assert not any(hasattr(hook, name) for name in ("pipe", "pipe_call", "step_argument", "num_backbone_calls"))
    assert "generate" not in vars(pipe) and "denoise" not in vars(pipe.model)


# ---- generations ---------------------------------------------------------------------------------


@pytest.mark.parametrize("calls", [0, -3])
def test_configure_refuses_fewer_than_one_backbone_call_per_step_before_setting_anything(calls):
    pipe = Pipeline()
    hook = ManualHook(FixedPlan(), LastOutputStore())
    with pytest.raises(ValueError, match=rf"`num_backbone_calls_per_step` must be at least 1, got {calls}\."):
        hook.configure(pipe.model, "denoise", pipe, "generate", "num_inference_steps", calls)
    assert hook.configured is False and not hasattr(hook, "pipe") and not hasattr(hook, "num_backbone_calls")
    assert "generate" not in vars(pipe) and "denoise" not in vars(pipe.model)


def test_backbone_calls_set_to_zero_after_configure_are_refused_at_the_next_backbone_call():
    hook, pipe = configured()
    hook.num_backbone_calls = 0
    with pytest.raises(ValueError, match="`num_backbone_calls` must be at least 1, got 0."):
        pipe.generate(num_inference_steps=len(PATTERN))
    assert pipe.model.runs == 0


def test_generation_resets_to_the_step_keyword_and_computes_the_scheduled_steps():
    plan = FixedPlan()
    hook, pipe = configured(plan=plan)
    reference = Pipeline().generate(num_inference_steps=len(PATTERN))
    cached = pipe.generate("a prompt", num_inference_steps=len(PATTERN))

    assert pipe.model.runs == sum(PATTERN)
    assert plan.rescaled == [1, len(PATTERN)]
    assert (hook.pipe_num_steps, hook.step) == (len(PATTERN), len(PATTERN))
    assert pipe.received[2] is pipe.received[1] and pipe.received[4] is pipe.received[3]
    assert not torch.equal(cached, reference)

    # the backbone driven again without a pipeline call: the count of the last call, from step 0
    x = torch.ones(2, 3)
    pipe.model.denoise(x, torch.tensor(0.0))
    assert plan.rescaled == [1, len(PATTERN), len(PATTERN)] and hook.step == 1

    again = pipe.generate("a prompt", num_inference_steps=len(PATTERN))
    assert torch.equal(again, cached)


def test_backbone_calls_before_any_pipeline_call_count_one_step():
    plan = FixedPlan()
    hook, pipe = configured(plan=plan)
    for _ in range(2):
        pipe.model.denoise(torch.ones(2, 3), torch.tensor(0.0))
    assert plan.rescaled == [1, 1] and pipe.model.runs == 2 and hook.step == 1


@pytest.mark.parametrize(
    "call",
    [lambda pipe: pipe.generate("a prompt", steps=4), lambda pipe: pipe.generate("a prompt", 4)],
    ids=["other-keyword", "positional"],
)
def test_a_pipeline_call_without_the_step_keyword_is_refused(call):
    plan = FixedPlan()
    hook, pipe = configured(plan=plan)
    pipe.generate(num_inference_steps=len(PATTERN))
    runs = pipe.model.runs

    with pytest.raises(ValueError, match=f"^{STEP_MSG}$"):
        call(pipe)
    assert pipe.runs == 1 and pipe.model.runs == runs
    assert hook.pipe_num_steps == len(PATTERN)
    assert (hook.schedule.num_steps, hook.step, hook.cache_index) == (1, 0, 0)


@pytest.mark.parametrize("steps", [4.0, "4"])
def test_a_step_count_that_is_not_an_integer_fails_at_the_next_backbone_call(steps):
    plan = FixedPlan()
    hook, pipe = configured(plan=plan)
    with pytest.raises(TypeError, match="pipe_num_steps"):
        pipe.generate(num_inference_steps=steps)
    assert hook.pipe_num_steps == steps
    assert pipe.model.runs == 0 and plan.rescaled == [1]


# ---- outputs and latents -------------------------------------------------------------------------


def test_tuple_outputs_come_back_as_one_element_tuples():
    hook, pipe = configured(Pipeline(Model(output="tuple")))
    pipe.generate(num_inference_steps=len(PATTERN))
    assert pipe.model.runs == sum(PATTERN)
    assert all(type(out) is tuple and len(out) == 1 for out in pipe.received)
    assert pipe.received[2][0] is pipe.received[1][0]
    assert hook.return_tuple is True


@pytest.mark.parametrize("latent_as", ["positional", "hidden_states", "sample"])
def test_latent_is_the_first_positional_argument_or_hidden_states(latent_as):
    plan = FixedPlan()
    _, pipe = configured(Pipeline(latent_as=latent_as), plan)
    pipe.generate(num_inference_steps=len(PATTERN))
    if latent_as == "sample":
        # no latent at all rather than a stand-in tensor
        assert plan.latents == [None] * len(PATTERN)
    else:
        computed = [latent for latent, c in zip(plan.latents, PATTERN) if c]
        assert len(computed) == len(pipe.model.seen) == sum(PATTERN)
        assert all(a is b for a, b in zip(computed, pipe.model.seen))


def test_no_latent_makes_an_adaptive_schedule_refuse():
    _, pipe = configured(Pipeline(latent_as="sample"), DriftSchedule())
    with pytest.raises(ValueError, match="Model does not support adaptive caching"):
        pipe.generate(num_inference_steps=4)
    assert pipe.model.runs == 0


def test_two_backbone_calls_per_step_use_their_own_caches():
    plan = FixedPlan()
    hook, pipe = configured(plan=plan, calls=2)
    assert len(hook.cache_list) == 2 and hook.cache_list[0] is not hook.cache_list[1]
    pipe.generate(num_inference_steps=len(PATTERN))

    assert pipe.model.runs == 2 * sum(PATTERN)
    assert len(plan.latents) == len(PATTERN)  # adapted once per step, on its first call
    received = pipe.received
    assert received[4] is received[2] and received[5] is received[3]
    assert not torch.equal(received[2], received[3])
    assert (hook.step, hook.cache_index) == (len(PATTERN), 0)


def test_two_backbone_calls_per_step_on_a_diffusers_pipeline(flux_pipeline):
    from tests.pipelines import run

    pipe = flux_pipeline
    received = []
    pipe.transformer.register_forward_hook(lambda mod, args, out: received.append(out))
    run(pipe, 4, true_cfg_scale=2.0, output_type="latent")
    uncached = list(received)
    received.clear()

    hook = ManualHook(FixedPlan([1, 0, 1, 1]), LastOutputStore())
    hook.configure(pipe.transformer, "forward", pipe, "__call__", "num_inference_steps", num_backbone_calls_per_step=2)
    run(pipe, 4, true_cfg_scale=2.0, output_type="latent")

    assert len(received) == 8
    assert torch.equal(received[0][0], uncached[0][0]) and torch.equal(received[1][0], uncached[1][0])
    assert not torch.equal(uncached[0][0], uncached[1][0])
    assert received[2][0] is received[0][0] and received[3][0] is received[1][0]
    assert (hook.step, hook.cache_index) == (4, 0)
    hook.disable()
    assert "__call__" not in vars(pipe) and "forward" not in vars(pipe.transformer)
