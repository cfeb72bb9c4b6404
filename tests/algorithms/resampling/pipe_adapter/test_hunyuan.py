"""HunyuanHelper: latent and video shapes (frames rounded as the pipeline rounds them), the shift per
stage, first latent, transformer arguments and rescaling for HunyuanVideoPipeline; applied by name
to the tiny pipeline."""

import math

import pytest
import torch
import torch.nn.functional as F
from diffusers import DDIMScheduler, FlowMatchEulerDiscreteScheduler, HunyuanVideoPipeline

from plixa_pro.algorithms.resampling.pipe_adapter.hunyuan import HunyuanHelper
from plixa_pro.algorithms.resampling.pipe_adapter.pipe_adapter import PipeAdapter
from tests.algorithms.resampling.resampling_checks import (
    Config,
    assert_failed_overwrite_changes_nothing,
    assert_refused_at_whittle,
    batch_and_patches,
    check_by_position,
    check_early_stop,
    check_empty_stage_refused,
    check_latents,
    check_own_first_latents,
    check_sigmas,
    check_swapped_scheduler,
    check_whittled,
    config_for,
    patches,
    shift_recording,
)
from tests.pipelines import HUNYUAN_FRAMES, HUNYUAN_SIZE, make_hunyuan_video_pipeline, run_hunyuan_video

VIDEO_MODES = ["trilinear", "area", "nearest"]

class StubHunyuan:
    """A HunyuanVideoPipeline stand-in with the released model's VAE factors (8 pixels, 4 frames) and
    16 latent channels, using the pipeline's own latent preparation."""

    prepare_latents = HunyuanVideoPipeline.prepare_latents

    def __init__(self, scheduler=None, spatial=8, temporal=4):
        self.vae_scale_factor_spatial = spatial
        self.vae_scale_factor_temporal = temporal
        self.scheduler = FlowMatchEulerDiscreteScheduler(shift=7.0) if scheduler is None else scheduler
        self.transformer = type("Transformer", (), {"config": Config(in_channels=16)})()
        self._execution_device = torch.device("cpu")


def helper(pipe=None, height=720, width=1280, frames=129, steps=4, mode="trilinear"):
    adapter = HunyuanHelper(StubHunyuan() if pipe is None else pipe, mode, list(VIDEO_MODES))
    adapter.reset(height=height, width=width, num_frames=frames, num_inference_steps=steps)
    return adapter


def test_construction():
    # the adapter counts 8 pixels per cell whatever the pipeline; check_pipeline refuses other VAEs
    adapter = HunyuanHelper(StubHunyuan(spatial=16), "area", VIDEO_MODES)
    assert isinstance(adapter, PipeAdapter)
    assert adapter.spatial_scaling_factor == 8.0 and adapter.temporal_scaling_factor == 4.0
    assert adapter.shift == 7.0 and adapter.latent is None
    assert HunyuanHelper(StubHunyuan(DDIMScheduler()), "area", VIDEO_MODES).shift is None
    with pytest.raises(ValueError, match=r"Invalid sampling mode: bilinear"):
        HunyuanHelper(StubHunyuan(), "bilinear", VIDEO_MODES)


@pytest.mark.parametrize(
    "spatial, temporal, message",
    [(8, 4, None), (16, 4, r"8 pixels per latent cell \(`vae_scale_factor_spatial`\).* 16"),
     (8, 8, r"4 frames per latent frame \(`vae_scale_factor_temporal`\).* 8")],
)
def test_check_pipeline_refuses_other_vae_factors(spatial, temporal, message):
    pipe = StubHunyuan(spatial=spatial, temporal=temporal)
    if message is None:
        assert HunyuanHelper.check_pipeline(pipe) is None
    else:
        with pytest.raises(ValueError, match=message):
            HunyuanHelper.check_pipeline(pipe)


# ---------------------------------------------------------------------------------------------
# Latent and video shapes


@pytest.mark.parametrize(
    "height, width, frames, scale_factor, latent_shape, video_shape",
    [
        (720, 1280, 129, 1.0, (33, 90, 160), (129, 720, 1280)),
        (720, 1280, 129, 0.75, (33, 66, 120), (129, 528, 960)),
        (720, 1280, 129, 0.5, (33, 44, 80), (129, 352, 640)),
        (720, 1280, 129, 0.4, (33, 36, 64), (129, 288, 512)),
        (544, 960, 61, 0.75, (16, 50, 90), (61, 400, 720)),
        (544, 960, 61, 0.5, (16, 34, 60), (61, 272, 480)),
        # frames: the largest 4k + 1 not above F, as the pipeline's prepare_latents counts them
        (64, 64, 128, 1.0, (32, 8, 8), (125, 64, 64)),
        (64, 64, 130, 1.0, (33, 8, 8), (129, 64, 64)),
        (64, 64, 9, 0.5, (3, 4, 4), (9, 32, 32)),
        (64, 64, 8, 0.5, (2, 4, 4), (5, 32, 32)),
        (64, 64, 2, 1.0, (1, 8, 8), (1, 64, 64)),
        (64, 64, 1, 1.0, (1, 8, 8), (1, 64, 64)),
        (128, 128, 9, 0.1, (3, 0, 0), (9, 0, 0)),  # below one band: passed on as it is
    ],
)
def test_shapes(height, width, frames, scale_factor, latent_shape, video_shape):
    adapter = helper(height=height, width=width, frames=frames)
    assert adapter._get_latent_shape(scale_factor) == latent_shape
    assert adapter._get_video_shape(scale_factor) == video_shape
    # the pipeline makes exactly this latent for that video
    assert latent_shape == ((video_shape[0] - 1) // 4 + 1, video_shape[1] // 8, video_shape[2] // 8)


@pytest.mark.parametrize("missing, name", [("num_frames", "`f`"), ("height", "`h`")])
def test_shapes_need_the_calls_size(missing, name):
    size = {"height": 64, "width": 64, "num_frames": 9}
    del size[missing]
    adapter = HunyuanHelper(StubHunyuan(), "area", VIDEO_MODES)
    adapter.reset(**size)
    with pytest.raises(TypeError, match=f"{name} is None"):
        adapter._get_latent_shape(0.5)


# ---------------------------------------------------------------------------------------------
# Shift and timesteps


def shifted_timesteps(shift, steps):
    reference = FlowMatchEulerDiscreteScheduler(shift=7.0)
    reference.set_shift(shift)
    reference.set_timesteps(steps)
    return reference.timesteps


@pytest.mark.parametrize(
    "scale_factors, stage_shift",
    [
        ([0.5], 7.0),  # reduced stages: the configured shift
        ([0.999], 7.0),
        ([1.0], 9.0),  # full size: the configured shift + 2
        ([1.5], 9.0),
        ([math.nan], 9.0),
        ([1.0, 1.0], 9.0),  # counted from the configured shift every time: never accumulates
        ([1.0, 0.5], 7.0),
    ],
)
def test_shift_per_stage(scale_factors, stage_shift):
    scheduler = shift_recording(shift=7.0)
    adapter = helper(StubHunyuan(scheduler), steps=5)
    for scale_factor in scale_factors:
        scheduler.calls = []
        adapter.change_scheduler_timesteps(scale_factor)
    # the stage's shift for the timesteps, then the scheduler's own setting back
    assert scheduler.calls == [("set_shift", stage_shift),
                               ("set_timesteps", (5,), {"device": torch.device("cpu")}, stage_shift),
                               ("set_shift", 7.0)]
    assert torch.equal(adapter.timesteps, shifted_timesteps(stage_shift, 5))
    assert scheduler.shift == 7.0 and adapter.shift == 7.0


def test_a_failing_timestep_reset_puts_the_shift_back():
    class Failing(FlowMatchEulerDiscreteScheduler):
        def set_timesteps(self, *args, **kwargs):
            raise RuntimeError("no timesteps")

    scheduler = Failing(shift=7.0)
    with pytest.raises(RuntimeError, match="no timesteps"):
        helper(StubHunyuan(scheduler)).change_scheduler_timesteps(1.0)
    assert scheduler.shift == 7.0


@pytest.mark.parametrize(
    "scheduler, steps, error, message",
    [
        (DDIMScheduler(), 4, TypeError, "no `shift`"),
        (FlowMatchEulerDiscreteScheduler(), None, TypeError, "num_steps"),
        (FlowMatchEulerDiscreteScheduler(), 0, ValueError, "num_steps"),
    ],
)
def test_timesteps_need_a_shift_and_a_step_count(scheduler, steps, error, message):
    adapter = helper(StubHunyuan(scheduler), steps=steps)
    with pytest.raises(error, match=message):
        adapter.change_scheduler_timesteps(0.5)


# ---------------------------------------------------------------------------------------------
# First latent, transformer arguments, rescaling


def backbone_kwargs(batch, frames=3, size=8, dtype=torch.float32):
    return {
        "hidden_states": torch.zeros(batch, 16, frames, size, size, dtype=dtype),
        "timestep": torch.zeros(batch),
        "encoder_hidden_states": torch.zeros(batch, 8, 32),
        "pooled_projections": torch.zeros(batch, 32),
    }


@pytest.mark.parametrize("batch, dtype", [(1, torch.float32), (2, torch.float32), (3, torch.bfloat16)])
@pytest.mark.parametrize("frames, latent_frames", [(9, 3), (8, 2)])
def test_first_latent_has_the_batch_and_dtype_of_the_transformers_input(batch, dtype, frames, latent_frames):
    adapter = helper(height=64, width=64, frames=frames)
    kwargs = backbone_kwargs(batch, dtype=dtype)
    adapter.generate_first_latent(0.5, torch.Generator().manual_seed(3), kwargs)
    expected = adapter.pipe.prepare_latents(batch, 16, 32, 32, (latent_frames - 1) * 4 + 1, dtype,
                                            torch.device("cpu"), torch.Generator().manual_seed(3))
    assert adapter.latent.shape == (batch, 16, latent_frames, 4, 4) and adapter.latent.dtype == dtype
    assert torch.equal(adapter.latent, expected)
    assert kwargs["hidden_states"].shape[0] == batch and list(kwargs) == list(backbone_kwargs(1))


@pytest.mark.parametrize(
    "hidden, error, message",
    [
        (None, KeyError, "hidden_states"),
        (torch.zeros(1, 16, 8, 8), ValueError, r"`hidden_states` must be a 5-D video latent .* got 4"),
        (torch.zeros(()), ValueError, r"`hidden_states` must be a 5-D video latent .* got 0"),
    ],
)
def test_first_latent_needs_the_transformers_video_latent(hidden, error, message):
    adapter = helper(height=64, width=64, frames=9)
    kwargs = backbone_kwargs(1)
    if hidden is None:
        del kwargs["hidden_states"]
    else:
        kwargs["hidden_states"] = hidden
    with pytest.raises(error, match=message):
        adapter.generate_first_latent(0.5, None, kwargs)
    assert adapter.latent is None


@pytest.mark.parametrize("step", [0, 1])
def test_overwrite_kwargs(step):
    adapter = helper(height=64, width=64, frames=9)
    adapter.generate_first_latent(0.5, None, backbone_kwargs(2, dtype=torch.bfloat16))
    adapter.scheduler.timesteps = torch.tensor([1000.0, 750.3])
    incoming = torch.zeros(3, 16, 3, 4, 4, dtype=torch.float16)
    kwargs = {"hidden_states": incoming, "timestep": None, "guidance": None, "return_dict": False}
    out = adapter.overwrite_kwargs(step, 0.5, kwargs)
    assert out is kwargs and out["guidance"] is None and out["return_dict"] is False
    # the first latent as it is (bfloat16 here) at step 0; later the pipeline's own input
    hidden = adapter.latent if step == 0 else incoming
    assert out["hidden_states"] is hidden
    # the raw timestep (not divided), one per sample of the input's batch, in the input's dtype
    expected = torch.tensor([1000.0, 750.3][step]).expand(hidden.shape[0]).to(hidden.dtype)
    assert out["timestep"].dtype == hidden.dtype and torch.equal(out["timestep"], expected)
    assert out["timestep"].shape == ((2,) if step == 0 else (3,))


def test_without_timesteps_the_pipelines_timestep_stays():
    adapter = helper(height=64, width=64, frames=9)
    adapter.scheduler.timesteps = None
    timestep = torch.tensor([5.0])
    kwargs = {"hidden_states": torch.zeros(1, 16, 3, 8, 8), "timestep": timestep}
    assert adapter.overwrite_kwargs(1, 1.0, kwargs)["timestep"] is timestep


def test_overwrite_kwargs_changes_nothing_when_it_fails():
    assert_failed_overwrite_changes_nothing(helper(height=64, width=64, frames=9), torch.zeros(1, 16, 3, 8, 8))


@pytest.mark.parametrize("mode", VIDEO_MODES)
@pytest.mark.parametrize("scale_factor", [0.5, 0.25])
def test_scale_goes_to_the_next_latent_shape(mode, scale_factor):
    adapter = helper(height=64, width=64, frames=9, mode=mode)
    latent = torch.randn(2, 4, 3, 4, 4, generator=torch.Generator().manual_seed(1))
    out = adapter.scale(latent, scale_factor, 1.0)
    assert out.shape == (2, 4, 3, 8, 8)
    assert torch.equal(out, F.interpolate(latent, size=(3, 8, 8), mode=mode))


def test_scale_keeps_the_frames_of_a_released_size():
    adapter = helper()
    assert adapter.scale(torch.zeros(1, 16, 33, 44, 80), 0.123, 1.0).shape == (1, 16, 33, 90, 160)


# ---------------------------------------------------------------------------------------------
# Applied by name to the tiny HunyuanVideoPipeline: 64 x 64 pixels are 8 x 8 latent cells, 4 x 4
# patches; 9 frames are 3 latent frames (48 tokens), 8 frames 2 (32 tokens), as in a plain call.


@pytest.fixture
def hunyuan_pipeline():
    return make_hunyuan_video_pipeline()


def generate(pipe, **overrides):
    return run_hunyuan_video(pipe, 10, **overrides)


# name: latent cells per side per step of 10 (prores: 0.5 for 4 steps; bottleneck: 0.4 in the middle)
SIDES = {"prores": [4] * 4 + [8] * 6, "bottleneck": [8] + [2] * 5 + [8] * 4}


@pytest.mark.parametrize("guidance", [2.0, 1.0], ids=["true cfg", "no cfg"])
@pytest.mark.parametrize("frames, latent_frames", [(HUNYUAN_FRAMES, 3), (8, 2)])
@pytest.mark.parametrize("name", list(SIDES))
def test_whittled_by_name_returns_the_plain_frames_and_size_and_destroy_restores(hunyuan_pipeline, name, frames,
                                                                                latent_frames, guidance):
    call = {"num_frames": frames, "true_cfg_scale": guidance}
    plain, out, counts = check_whittled(hunyuan_pipeline, config_for(name), lambda pipe: generate(pipe, **call),
                                        batch_and_patches)
    assert out.shape == plain.shape == (1, (latent_frames - 1) * 4 + 1, 3, HUNYUAN_SIZE, HUNYUAN_SIZE)
    runs = 2 if guidance > 1 else 1  # true guidance: a second run on the negative embeddings
    expected = [(1, latent_frames * (side // 2) ** 2) for side in SIDES[name] for _ in range(runs)]
    assert counts == expected
    assert sum(n for _, n in counts if n == latent_frames * 16) < runs * 10 * latent_frames * 16
    # the stages' shifts do not outlive the timesteps they were set for
    assert hunyuan_pipeline.scheduler.shift == 7.0


@pytest.mark.parametrize("guidance", [2.0, 1.0], ids=["true cfg", "no cfg"])
def test_each_video_of_a_call_gets_its_own_first_latent(hunyuan_pipeline, guidance):
    call = {"num_videos_per_prompt": 2, "true_cfg_scale": guidance, "output_type": "latent"}
    check_own_first_latents(hunyuan_pipeline, config_for("bottleneck"), lambda pipe: generate(pipe, **call),
                            (2, 4, 3, 8, 8), 2)
    assert hunyuan_pipeline.resampling_helper.pipe_adapter.latent.shape[0] == 2


@pytest.mark.parametrize(
    "settings, vae_factor, message",
    [
        ({"prores_sampling_mode": "bilinear"}, 8, "sampling_mode 'bilinear' cannot be used with HunyuanVideoPipeline"),
        ({"prores_sampling_mode": "bicubic"}, 8, "sampling_mode 'bicubic' cannot be used with HunyuanVideoPipeline"),
        ({}, 16, "vae_scale_factor_spatial"),
    ],
)
def test_whittle_refuses_before_applying_anything(hunyuan_pipeline, settings, vae_factor, message):
    hunyuan_pipeline.vae_scale_factor_spatial = vae_factor
    assert_refused_at_whittle(hunyuan_pipeline, config_for("prores", **settings), message)


# ---------------------------------------------------------------------------------------------
# A call's arguments on the tiny HunyuanVideoPipeline (64 px, 9 frames: 3 latent frames of 8 x 8
# cells), as the plain pipeline takes them


def latent_call(pipe, steps=6, size=HUNYUAN_SIZE, output_type="latent", **overrides):
    return run_hunyuan_video(pipe, steps, height=size, width=size, output_type=output_type, **overrides)


ARGUMENTS = {
    "by position": lambda make: check_by_position(make(), config_for("prores"), latent_call, patches),
    "sigmas": lambda make: check_sigmas(make(), config_for("prores"), latent_call, [1.0, 0.75, 0.5, 0.25],
                                        [1.0, 0.6, 0.3, 0.1]),
    "latents": lambda make: check_latents(make(), lambda p, **kw: latent_call(p, 10, **kw),
                                          lambda kwargs: kwargs["hidden_states"]),
    # the adapter adds to its scheduler's shift: the new scheduler's must be the one added to
    "swapped scheduler": lambda make: check_swapped_scheduler(make, config_for("prores"), latent_call, shift=3.0),
    "early stop": lambda make: check_early_stop(make(), latent_call),
    # 16 px are 2 x 2 cells of 8 px, one patch; 0.4 of it is 6 px, no patch
    "stage too small": lambda make: check_empty_stage_refused(
        make(), config_for("bottleneck"), lambda p: latent_call(p, size=16),
        r"scale_factor 0\.4 is too small for the 16 x 16 px video"),
}


@pytest.mark.parametrize("case", list(ARGUMENTS))
def test_call_arguments_take_effect_as_in_the_plain_pipeline(case):
    ARGUMENTS[case](make_hunyuan_video_pipeline)
