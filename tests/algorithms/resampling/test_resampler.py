"""The Resampler on a small stand-in pipeline: a loop of transformer calls and scheduler steps over
an image latent (B, 1, H, W), an adapter that records what the Resampler asks of it, and the real
StagePlan. The tiny Flux runs are in test_resamplers.py."""

import inspect

import pytest
import torch
import torch.nn.functional as F

from plixa_pro.algorithms.resampling.pipe_adapter.pipe_adapter import PipeAdapter
from plixa_pro.algorithms.resampling.resampler import Resampler
from plixa_pro.algorithms.resampling.schedule.stage_plan import StagePlan

FULL = 8  # latent side at scale factor 1.0


def side(scale_factor):
    return int(FULL * scale_factor)


def timesteps_for(scale_factor, n):
    # distinct per resolution, so a test sees which timesteps the scheduler had
    return torch.linspace(1000.0, 1000.0 / n, n) * (0.5 + scale_factor / 2)


class Transformer:
    def __init__(self):
        self.calls = []

    def forward(self, hidden_states, timestep, tag=None):
        self.calls.append({"shape": tuple(hidden_states.shape), "timestep": timestep, "tag": tag})
        return (hidden_states * 0.1 + 1.0,)


class Scheduler:
    def __init__(self, n=4):
        self.timesteps = timesteps_for(1.0, n)
        self.received = []

    def step(self, model_output, timestep, sample, return_dict=True):
        self.received.append((model_output.clone(), timestep.clone(), sample.clone(), self.timesteps.clone()))
        return (sample - model_output * 0.01,)


class Pipeline:
    def __init__(self, *, calls_per_step=1):
        self.transformer = Transformer()
        self.scheduler = Scheduler()
        self.calls_per_step = calls_per_step

    def __call__(self, prompt=None, height=None, width=None, num_inference_steps=4, generator=None):
        latents = torch.zeros(1, 1, FULL, FULL)
        for t in list(self.scheduler.timesteps):
            for k in range(self.calls_per_step):
                out = self.transformer.forward(hidden_states=latents, timestep=t + 5, tag=k)[0]
            latents = self.scheduler.step(out, t + 5, latents, return_dict=False)[0]
        return latents


class Adapter(PipeAdapter):
    """Latents (B, 1, side, side); records every call the Resampler makes."""

    def __init__(self, pipe):
        super().__init__(pipe, "nearest", ["nearest", "bilinear"])
        self.log = []

    def generate_first_latent(self, scale_factor, generator, kwargs):
        self.log.append(("first", scale_factor))
        self.latent = torch.full((1, 1, side(scale_factor), side(scale_factor)), 3.0)

    def overwrite_kwargs(self, step, scale_factor, kwargs):
        self.log.append(("kwargs", step, scale_factor))
        if step == 0:
            kwargs["hidden_states"] = self.latent
        return kwargs

    def scale(self, latent, scale_factor, scale_factor_next):
        self.log.append(("scale", scale_factor, scale_factor_next))
        return F.interpolate(latent, size=(side(scale_factor_next),) * 2, mode=self.sampling_mode)

    def change_scheduler_timesteps(self, scale_factor):
        self.log.append(("timesteps", scale_factor))
        self.scheduler.timesteps = timesteps_for(scale_factor, self.num_steps)


def build(plan=(0.5, 0.5, 1.0, 0.0), **pipe_kwargs):
    pipe = Pipeline(**pipe_kwargs)
    adapter = Adapter(pipe)
    resampler = Resampler(pipe, StagePlan(*plan), adapter)
    resampler.enable()
    return pipe, adapter, resampler


def seeded_noise(like):
    return torch.randn(like.shape, generator=torch.Generator(like.device).manual_seed(0), dtype=like.dtype)


def test_step_zero_runs_on_the_adapters_latent_with_the_schedulers_timestep():
    pipe, adapter, _ = build(plan=(0.5, 0.5, 1.0, 0.0))
    pipe(num_inference_steps=4)
    output, timestep, sample, timesteps = pipe.scheduler.received[0]
    assert sample.shape == (1, 1, 4, 4) and torch.all(sample == 3.0)
    # the pipeline passed t + 5 from the timesteps it read before the adapter re-set them
    assert torch.equal(timestep, timesteps_for(0.5, 4)[0])
    assert pipe.transformer.calls[0]["shape"] == (1, 1, 4, 4)
    assert adapter.log[:3] == [("first", 0.5), ("timesteps", 0.5), ("kwargs", 0, 0.5)]


def test_stage_change_predicts_rescales_and_renoises():
    pipe, adapter, _ = build(plan=(0.5, 0.5, 1.0, 0.0))  # [0.5, 0.5, 1.0, 1.0]
    pipe(num_inference_steps=4)
    received = pipe.scheduler.received
    low_timesteps = timesteps_for(0.5, 4)
    # the scheduler's own step gets what the resampler made of step 1: a zero velocity, this step's
    # timestep of the new resolution and the re-noised latent
    output, timestep, sample, timesteps = received[1]
    assert torch.count_nonzero(output) == 0
    full_timesteps = timesteps_for(1.0, 4)
    assert torch.equal(timestep, full_timesteps[1]) and torch.equal(timesteps, full_timesteps)
    # recompute: the sample handed in at step 1 is what the scheduler returned at step 0
    x_t = received[0][2] - received[0][0] * 0.01
    velocity = x_t * 0.1 + 1.0
    clean = F.interpolate(x_t - velocity * low_timesteps[1] / 1000, size=(8, 8), mode="nearest")
    sigma = full_timesteps[2] / 1000
    expected = clean * (1 - sigma) + seeded_noise(clean) * sigma
    torch.testing.assert_close(sample, expected)
    assert ("scale", 0.5, 1.0) in adapter.log
    assert pipe.transformer.calls[2]["shape"] == (1, 1, 8, 8)


def test_stage_change_at_the_last_timestep_hands_on_the_clean_latent():
    # the adapter's new timesteps have only two entries: step 1 + 1 is past their end, so sigma is 0
    pipe, adapter, resampler = build(plan=(0.5, 0.5, 1.0, 0.0))
    change = adapter.change_scheduler_timesteps

    def two_timesteps(scale_factor):
        change(scale_factor)
        if scale_factor == 1.0:
            adapter.scheduler.timesteps = adapter.scheduler.timesteps[:2]

    adapter.change_scheduler_timesteps = two_timesteps
    with pytest.raises(IndexError):  # the loop itself then runs out of timesteps at step 2
        pipe(num_inference_steps=4)
    output, timestep, sample, _ = pipe.scheduler.received[1]
    x_t = pipe.scheduler.received[0][2] - pipe.scheduler.received[0][0] * 0.01
    clean = F.interpolate(x_t - (x_t * 0.1 + 1.0) * timesteps_for(0.5, 4)[1] / 1000, size=(8, 8))
    torch.testing.assert_close(sample, clean)


def test_first_stage_of_one_step_changes_resolution_after_step_zero():
    # [0.5, 1.0, 1.0, 1.0]: step 1 must already get a full-resolution latent
    pipe, adapter, _ = build(plan=(0.5, 0.25, 1.0, 0.0))
    out = pipe(num_inference_steps=4)
    assert out.shape == (1, 1, 8, 8)
    assert [c["shape"] for c in pipe.transformer.calls] == [(1, 1, 4, 4)] + [(1, 1, 8, 8)] * 3
    assert ("scale", 0.5, 1.0) in adapter.log
    assert torch.count_nonzero(pipe.scheduler.received[0][0]) == 0


def test_two_backbone_calls_per_step_make_one_first_latent():
    pipe, adapter, _ = build(calls_per_step=2)
    pipe(num_inference_steps=4)
    assert [e for e in adapter.log if e[0] in ("first",)] == [("first", 0.5)]
    assert [e for e in adapter.log if e[0] == "kwargs"][:2] == [("kwargs", 0, 0.5)] * 2


@pytest.mark.parametrize(
    "args, call, expected",
    [
        ((), {}, {"height": 1024, "width": 1024, "num_frames": None, "num_inference_steps": 4}),
        ((), {"height": None, "width": 48}, {"height": 1024, "width": 48, "num_inference_steps": 4}),
        ((), {"num_inference_steps": None}, {"num_inference_steps": 4}),
        ((), {"num_inference_steps": 6, "height": 64}, {"num_inference_steps": 6, "height": 64}),
        # by position as by keyword: (prompt, height, width, num_inference_steps)
        ((None, 64, 48, 6), {}, {"height": 64, "width": 48, "num_inference_steps": 6}),
        ((None, None, 48), {"num_inference_steps": 6}, {"height": 1024, "width": 48, "num_inference_steps": 6}),
    ],
)
def test_call_size_defaults_reach_the_adapter(args, call, expected):
    pipe, adapter, resampler = build()
    pipe(*args, **call)
    for key, value in expected.items():
        attribute = {"height": "h", "width": "w", "num_frames": "f", "num_inference_steps": "num_steps"}[key]
        assert getattr(adapter, attribute) == value, key
    assert resampler.stage_plan.num_steps == expected.get("num_inference_steps", 4)


def test_the_generator_is_read_by_position_too():
    pipe, _, resampler = build()
    generator = torch.Generator()
    pipe(None, None, None, 4, generator)
    assert resampler.generator is generator


def test_a_scheduler_swapped_in_is_stepped_through_the_resampler():
    pipe, adapter, resampler = build()
    old = pipe.scheduler
    pipe.scheduler = new = Scheduler()
    assert pipe(num_inference_steps=4).shape == (1, 1, 8, 8)
    assert old.received == [] and len(new.received) == 4
    # step 0 ran on the adapter's first latent: the new scheduler's step went through the resampler
    assert torch.all(new.received[0][2] == 3.0)
    assert "step" not in vars(old) and "step" in vars(new)
    assert resampler.scheduler is adapter.scheduler is new
    resampler.disable()
    assert "step" not in vars(new) and "step" not in vars(old)


def test_a_stage_without_a_latent_cell_is_refused_before_anything_runs():
    pipe, adapter, resampler = build(plan=(0.1, 0.5, 1.0, 0.0))
    adapter._get_latent_shape = lambda scale_factor: (side(scale_factor), side(scale_factor))
    with pytest.raises(ValueError, match=r"scale_factor 0\.1 is too small for the 64 x 64 px image"):
        pipe(height=64, width=64, num_inference_steps=4)
    assert pipe.transformer.calls == [] and pipe.scheduler.received == []
    assert [entry[0] for entry in adapter.log] == []


def test_defaults_prefer_the_size_the_pipeline_makes():
    pipe = Pipeline()
    pipe.default_sample_size, pipe.vae_scale_factor = 16, 4
    resampler = Resampler(pipe, StagePlan(0.5, 0.5, 1.0, 0.0), Adapter(pipe))
    assert (resampler.default_height, resampler.default_width) == (64, 64)
    assert resampler.default_num_inference_steps == 4 and resampler.default_num_frames is None

    class Video(Pipeline):
        def __call__(self, height=480, width=0, num_frames=None, num_inference_steps=28):
            return super().__call__(height=height, width=width, num_inference_steps=num_inference_steps)

    video = Video()
    resampler = Resampler(video, StagePlan(0.5, 0.5, 1.0, 0.0), Adapter(video))
    assert (resampler.default_height, resampler.default_width) == (480, 1024)
    assert resampler.default_num_inference_steps == 28 and resampler.default_num_frames is None


def test_enable_and_disable_put_back_exactly_what_was_there():
    pipe, adapter, resampler = build()
    plain_class = Pipeline
    resampler.enable()  # a second enable installs nothing more
    assert pipe(num_inference_steps=4).shape == (1, 1, 8, 8)
    resampler.disable()
    resampler.disable()
    assert type(pipe) is plain_class
    assert "__call__" not in vars(pipe)
    assert "forward" not in vars(pipe.transformer) and "step" not in vars(pipe.scheduler)
    adapter.log.clear()
    pipe(num_inference_steps=4)
    assert adapter.log == []
    resampler.enable()
    pipe(num_inference_steps=4)
    assert adapter.log[0] == ("first", 0.5)


def test_wrappers_show_the_wrapped_signatures():
    pipe, _, _ = build()
    assert "num_inference_steps" in inspect.signature(pipe.__call__).parameters
    assert list(inspect.signature(pipe.transformer.forward).parameters) == ["hidden_states", "timestep", "tag"]


def test_transformer_and_scheduler_outside_a_pipeline_call_are_left_alone():
    pipe, adapter, resampler = build()
    x = torch.ones(1, 1, 8, 8)
    assert torch.equal(pipe.transformer.forward(hidden_states=x, timestep=torch.tensor(1.0))[0], x * 0.1 + 1.0)
    pipe.scheduler.step(x, torch.tensor(3.0), x)
    assert adapter.log == [] and resampler.step == 0
    assert torch.equal(pipe.scheduler.received[-1][1], torch.tensor(3.0))


def test_a_failing_call_leaves_the_wrappers_passing_through_afterwards():
    pipe, adapter, resampler = build()
    adapter.overwrite_kwargs = lambda *a: (_ for _ in ()).throw(RuntimeError("boom"))
    with pytest.raises(RuntimeError, match="boom"):
        pipe(num_inference_steps=4)
    x = torch.ones(1, 1, 8, 8)
    pipe.transformer.forward(hidden_states=x, timestep=torch.tensor(1.0))  # not rewritten: no error


def test_set_params_reaches_plan_and_adapter_and_checks_the_plan_first():
    pipe, adapter, resampler = build()
    resampler.set_params(sampling_mode="bilinear")
    assert adapter.sampling_mode == "bilinear" and resampler.stage_plan.stage_1_fraction == 0.5
    resampler.set_params(stage_1_fraction=0.25)
    assert resampler.stage_plan.stage_1_fraction == 0.25 and adapter.sampling_mode == "bilinear"
    with pytest.raises(ValueError, match="must sum"):
        resampler.set_params(stage_1_fraction=0.9, stage_2_fraction=0.5, sampling_mode="nearest")
    assert adapter.sampling_mode == "bilinear"


def test_scheduler_step_needs_three_positional_values():
    class KeywordPipeline(Pipeline):
        def __call__(self, num_inference_steps=4):
            latents = torch.zeros(1, 1, FULL, FULL)
            for t in list(self.scheduler.timesteps):
                out = self.transformer.forward(hidden_states=latents, timestep=t)[0]
                latents = self.scheduler.step(model_output=out, timestep=t, sample=latents)[0]
            return latents

    pipe = KeywordPipeline()
    resampler = Resampler(pipe, StagePlan(0.5, 0.5, 1.0, 0.0), Adapter(pipe))
    resampler.enable()
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 3, got 0\)"):
        pipe()
    assert resampler.step == 0


def test_properties_follow_the_plan_and_the_scheduler():
    pipe, adapter, resampler = build(plan=(0.5, 0.5, 1.0, 0.0))
    resampler.stage_plan.reset(4)
    resampler.step = 1
    assert (resampler.scale_factor, resampler.scale_factor_next, resampler.change_resolution) == (0.5, 1.0, True)
    resampler.step = 3
    assert (resampler.scale_factor, resampler.scale_factor_next, resampler.change_resolution) == (1.0, 1.0, False)
    assert torch.equal(resampler.t, pipe.scheduler.timesteps[3])
    resampler.step = 2
    assert torch.equal(resampler.t_next, pipe.scheduler.timesteps[3])
    resampler.step = -1
    with pytest.raises(ValueError):
        resampler.scale_factor
