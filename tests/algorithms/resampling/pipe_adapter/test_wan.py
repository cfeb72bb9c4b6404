"""WanHelper: video and latent shapes (frames as the pipeline rounds them), the shift per stage,
transformer arguments, first latent and rescaling for WanPipeline; the Wan 2.2 refusal; applied by
name to the tiny pipeline."""

import inspect

import pytest
import torch
import torch.nn.functional as F
from diffusers import FlowMatchEulerDiscreteScheduler, WanPipeline
from diffusers.configuration_utils import FrozenDict

from plixa_pro import whittle
from plixa_pro.algorithms.resampling.pipe_adapter import get_pipe_adapter
from plixa_pro.algorithms.resampling.pipe_adapter.pipe_adapter import PipeAdapter
from plixa_pro.algorithms.resampling.pipe_adapter.wan import WanHelper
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
    check_swapped_scheduler,
    check_whittled,
    config_for,
    patches,
    shift_recording,
)
from tests.pipelines import WAN_SIZE, make_wan_pipeline, run_wan

VIDEO_MODES = ["trilinear", "area", "nearest"]

class StubWan:
    """A WanPipeline stand-in with the released model's factors (8 pixels per cell, 16 latent
    channels), using the pipeline's own latent preparation."""

    prepare_latents = WanPipeline.prepare_latents

    def __init__(self, scheduler=None, vae_scale_factor_spatial=8):
        self.vae_scale_factor_spatial = vae_scale_factor_spatial
        self.vae_scale_factor_temporal = 4
        self.scheduler = FlowMatchEulerDiscreteScheduler(shift=3.0) if scheduler is None else scheduler
        self.transformer = type("Transformer", (), {"config": Config(in_channels=16), "dtype": torch.bfloat16})()
        self._execution_device = torch.device("cpu")


def helper(pipe=None, height=480, width=832, frames=81, steps=4, mode="trilinear"):
    adapter = WanHelper(StubWan() if pipe is None else pipe, mode, list(VIDEO_MODES))
    adapter.reset(height=height, width=width, num_frames=frames, num_inference_steps=steps)
    return adapter


def test_construction():
    adapter = WanHelper(StubWan(vae_scale_factor_spatial=16), "area", VIDEO_MODES)
    assert isinstance(adapter, PipeAdapter) and adapter.valid_sampling_modes is VIDEO_MODES
    assert adapter.spatial_scaling_factor == 16.0 and adapter.temporal_scaling_factor == 4.0
    assert adapter.shift == 3.0 and adapter.latent is None
    assert list(inspect.signature(WanHelper).parameters) == ["pipe", "sampling_mode", "valid_sampling_modes"]
    assert WanHelper.__doc__.startswith("Helper for Wan text-to-video (T2V) pipelines.")
    with pytest.raises(ValueError, match=r"Invalid sampling mode: bilinear. Available modes: \['trilinear'"):
        WanHelper(StubWan(), "bilinear", VIDEO_MODES)


# ---------------------------------------------------------------------------------------------
# Shapes: only height and width scale; frames as the pipeline rounds them (to 4k+1, at least 1)


@pytest.mark.parametrize(
    "height, width, frames, scale_factor, latent_shape, video_shape",
    [
        (480, 832, 81, 1.0, (21, 60, 104), (81, 480, 832)),
        (480, 832, 81, 0.75, (21, 44, 78), (81, 352, 624)),
        (480, 832, 81, 0.5, (21, 30, 52), (81, 240, 416)),
        (480, 832, 81, 0.4, (21, 24, 40), (81, 192, 320)),
        (480, 832, 49, 0.5, (13, 30, 52), (49, 240, 416)),
        (480, 832, 1, 0.5, (1, 30, 52), (1, 240, 416)),
        # a count the pipeline rounds up to 4k+1: the latent frames of the rounded count
        (480, 832, 80, 0.5, (21, 30, 52), (81, 240, 416)),
        (64, 64, 8, 1.0, (3, 8, 8), (9, 64, 64)),
        (64, 64, 2, 1.0, (1, 8, 8), (1, 64, 64)),
        (64, 64, 0, 1.0, (1, 8, 8), (1, 64, 64)),
        (64, 64, 9, 0.4, (3, 2, 2), (9, 16, 16)),
        (128, 128, 9, 0.1, (3, 0, 0), (9, 0, 0)),  # below one patch: passed on as it is
    ],
)
def test_shapes(height, width, frames, scale_factor, latent_shape, video_shape):
    adapter = helper(height=height, width=width, frames=frames)
    assert adapter._get_latent_shape(scale_factor) == latent_shape
    assert adapter._get_video_shape(scale_factor) == video_shape
    # the pipeline's own latent for that video has the same shape
    latent = adapter.pipe.prepare_latents(1, 16, *video_shape[1:], video_shape[0], torch.float32, "cpu", None)
    assert latent.shape[2:] == latent_shape


def test_shapes_need_the_call():
    adapter = WanHelper(StubWan(), "trilinear", VIDEO_MODES)
    with pytest.raises(TypeError, match="`f` is None"):
        adapter._get_latent_shape(0.5)
    adapter.reset(num_frames=9)
    with pytest.raises(TypeError, match="`h` is None"):
        adapter._get_video_shape(0.5)


# ---------------------------------------------------------------------------------------------
# Shift and timesteps per stage


def timesteps_with_shift(shift, steps):
    scheduler = FlowMatchEulerDiscreteScheduler(shift=3.0)  # its sigma range depends on the configured shift
    scheduler.set_shift(shift)
    scheduler.set_timesteps(steps)
    return scheduler.timesteps


@pytest.mark.parametrize(
    "scale_factors, shifts",
    [
        ([0.5], [3.0]),
        ([1.0], [5.0]),
        ([1.0, 1.0, 1.0], [5.0, 5.0, 5.0]),  # never adds up over stages or calls
        ([0.4, 1.0, 0.5, 1.5], [3.0, 5.0, 3.0, 5.0]),
        ([float("nan")], [5.0]),
    ],
)
def test_shift_per_stage(scale_factors, shifts):
    scheduler = shift_recording(shift=3.0)
    adapter = helper(StubWan(scheduler), steps=4)
    for scale_factor, shift in zip(scale_factors, shifts):
        scheduler.calls = []
        adapter.change_scheduler_timesteps(scale_factor)
        # the stage's shift for the timesteps, then the scheduler's own shift back
        assert scheduler.calls == [
            ("set_shift", shift),
            ("set_timesteps", (4,), {"device": torch.device("cpu")}, shift),
            ("set_shift", 3.0),
        ]
        assert torch.equal(adapter.timesteps, timesteps_with_shift(shift, 4))
    assert scheduler.shift == 3.0 and adapter.shift == 3.0


def test_the_shift_added_to_is_the_configured_one():
    scheduler = FlowMatchEulerDiscreteScheduler(shift=3.0)
    adapter = helper(StubWan(scheduler), steps=3)
    scheduler.set_shift(7.0)  # the user's own shift stays the scheduler's
    adapter.change_scheduler_timesteps(1.0)
    assert torch.equal(adapter.timesteps, timesteps_with_shift(5.0, 3)) and scheduler.shift == 7.0


@pytest.mark.parametrize("scale_factor", [0.5, 1.0])
def test_a_scheduler_config_without_a_shift(scale_factor):
    scheduler = FlowMatchEulerDiscreteScheduler(shift=2.0)
    scheduler._internal_dict = FrozenDict({k: v for k, v in scheduler.config.items() if k != "shift"})
    adapter = helper(StubWan(scheduler))
    assert adapter.shift is None
    # None for a reduced stage, which the scheduler cannot shift by; None + 2 at full size
    with pytest.raises(TypeError):
        adapter.change_scheduler_timesteps(scale_factor)
    assert scheduler.shift == 2.0


@pytest.mark.parametrize("steps, error", [(0, ValueError), (None, TypeError)])
def test_timesteps_need_a_step_count(steps, error):
    adapter = helper(steps=steps)
    with pytest.raises(error, match="num_steps"):
        adapter.change_scheduler_timesteps(0.5)
    assert adapter.scheduler.shift == 3.0


# ---------------------------------------------------------------------------------------------
# First latent, transformer arguments, rescaling


def hidden_states(batch, frames=3, rows=8, cols=8, dtype=torch.float32):
    return torch.zeros(batch, 16, frames, rows, cols, dtype=dtype)


@pytest.mark.parametrize("batch", [1, 2, 3])
@pytest.mark.parametrize("frames, latent_frames", [(9, 3), (8, 3)])
def test_first_latent_has_the_calls_batch_and_frames(batch, frames, latent_frames):
    adapter = helper(height=64, width=64, frames=frames)
    adapter.generate_first_latent(0.5, torch.Generator().manual_seed(3), {"hidden_states": hidden_states(batch)})
    expected = adapter.pipe.prepare_latents(batch, 16, 32, 32, 9, torch.float32, torch.device("cpu"),
                                            torch.Generator().manual_seed(3))
    assert adapter.latent.shape == (batch, 16, latent_frames, 4, 4) and adapter.latent.dtype == torch.float32
    assert torch.equal(adapter.latent, expected)


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({}, KeyError, "hidden_states"),
        ({"hidden_states": torch.zeros(1, 16, 8, 8)}, ValueError, "`hidden_states` must be a 5-D latent"),
        ({"hidden_states": None}, TypeError, "hidden_states"),
    ],
)
def test_first_latent_needs_the_calls_latent(kwargs, error, match):
    adapter = helper(height=64, width=64, frames=9)
    with pytest.raises(error, match=match):
        adapter.generate_first_latent(0.5, None, kwargs)
    assert adapter.latent is None


@pytest.mark.parametrize("step", [0, 1])
@pytest.mark.parametrize("timesteps", [torch.tensor([999.0, 750.3]), None])
def test_overwrite_kwargs(step, timesteps):
    adapter = helper(height=64, width=64, frames=9)
    adapter.generate_first_latent(0.5, None, {"hidden_states": hidden_states(2)})
    adapter.scheduler.timesteps = timesteps
    incoming = hidden_states(3, rows=4, cols=4, dtype=torch.float16)
    given = torch.tensor([1.0])
    kwargs = {"hidden_states": incoming, "timestep": given, "encoder_hidden_states": None, "return_dict": False}
    out = adapter.overwrite_kwargs(step, 0.5, kwargs)
    assert out is kwargs and out["encoder_hidden_states"] is None and out["return_dict"] is False
    hidden = out["hidden_states"]
    if step == 0:  # the adapter's latent in the transformer's dtype
        assert hidden.dtype == torch.bfloat16 and torch.equal(hidden, adapter.latent.to(torch.bfloat16))
    else:
        assert hidden is incoming
    if timesteps is None:
        assert out["timestep"] is given
    else:  # the raw timestep, one per sample, in the latent's dtype
        expected = timesteps[step].expand(hidden.shape[0]).to(hidden.dtype)
        assert out["timestep"].dtype == hidden.dtype and torch.equal(out["timestep"], expected)


def test_overwrite_kwargs_changes_nothing_when_it_fails():
    assert_failed_overwrite_changes_nothing(helper(), hidden_states(1))


@pytest.mark.parametrize("mode", VIDEO_MODES)
@pytest.mark.parametrize("scale_factor", [0.5, 0.25, "any"])
def test_scale_goes_to_the_next_latent_shape(mode, scale_factor):
    adapter = helper(mode=mode)
    latent = torch.randn(1, 16, 21, 30, 52, generator=torch.Generator().manual_seed(1))
    if scale_factor == "any":  # the current scale factor must be a number
        with pytest.raises(TypeError, match="scale_factor"):
            adapter.scale(latent, scale_factor, 1.0)
        return
    out = adapter.scale(latent, scale_factor, 1.0)
    assert out.shape == (1, 16, 21, 60, 104)
    assert torch.equal(out, F.interpolate(latent, size=(21, 60, 104), mode=mode))


def test_scale_keeps_the_frames_of_a_rounded_count():
    adapter = helper(frames=80)
    out = adapter.scale(torch.zeros(2, 16, 21, 30, 52), 0.5, 1.0)
    assert out.shape == (2, 16, 21, 60, 104)


# ---------------------------------------------------------------------------------------------
# Wan 2.2: a second expert or per-token timesteps


def wan22(pipe, **changes):
    components = {k: v for k, v in pipe.components.items() if k != "transformer_2"}
    transformer_2 = changes.pop("transformer_2", None)
    return WanPipeline(**components, transformer_2=transformer_2, **changes)


REFUSED = {
    "second expert": ({"transformer_2": "copy", "boundary_ratio": 0.875}, "second expert"),
    "boundary ratio": ({"boundary_ratio": 0.875}, r"`boundary_ratio` \(0.875\)"),
    "expand timesteps": ({"expand_timesteps": True}, "`expand_timesteps`"),
}


@pytest.fixture
def wan_pipeline():
    return make_wan_pipeline()


@pytest.mark.parametrize("case", list(REFUSED))
def test_wan22_is_refused_at_whittle_before_anything_is_applied(wan_pipeline, case):
    changes, match = REFUSED[case]
    changes = dict(changes)
    if changes.get("transformer_2") == "copy":
        changes["transformer_2"] = make_wan_pipeline(seed=1).transformer
    pipe = wan22(wan_pipeline, **changes)
    assert WanHelper.check_pipeline(wan_pipeline) is None
    with pytest.raises(ValueError, match="WanPipeline cannot be resampled by WanHelper: .*" + match):
        WanHelper.check_pipeline(pipe)
    for name in ("prores", "bottleneck"):
        assert_refused_at_whittle(pipe, config_for(name), match)
    with pytest.raises(ValueError, match=match):
        get_pipe_adapter(pipe)


# ---------------------------------------------------------------------------------------------
# Applied by name to the tiny WanPipeline: 64 x 64 pixels, 9 frames (or 8, which the pipeline makes
# 9): 3 latent frames of 8 x 8 cells, 48 tokens; 12 at half size, 3 at 0.4.


STEPS = 10
TOKENS = {  # tokens per step of 10
    "prores": [12] * 4 + [48] * 6,
    "bottleneck": [48] + [3] * 5 + [48] * 4,
}


@pytest.mark.parametrize(
    "name, frames, guidance",
    [
        ("prores", 9, 5.0),
        ("prores", 8, 5.0),
        ("bottleneck", 9, 5.0),
        ("bottleneck", 8, 5.0),
        ("prores", 9, 1.0),
        ("bottleneck", 8, 1.0),
    ],
)
def test_whittled_by_name_returns_the_plain_frames_and_destroy_restores(wan_pipeline, name, frames, guidance):
    call = {"num_frames": frames, "guidance_scale": guidance}
    plain, out, counts = check_whittled(wan_pipeline, config_for(name), lambda pipe: run_wan(pipe, STEPS, **call),
                                        batch_and_patches)
    assert out.shape == plain.shape == (1, 9, 3, WAN_SIZE, WAN_SIZE)
    runs = 2 if guidance > 1 else 1  # conditional and unconditional run apart
    assert counts == [(1, n) for n in TOKENS[name] for _ in range(runs)]


def test_after_a_cacher_the_plain_frames_and_destroy_restores(wan_pipeline):
    plain, out, _ = check_whittled(wan_pipeline, config_for("prores", cacher="periodic"),
                                   lambda pipe: run_wan(pipe, STEPS, num_frames=8))
    assert out.shape == plain.shape == (1, 9, 3, WAN_SIZE, WAN_SIZE)


@pytest.mark.parametrize("name", ["prores", "bottleneck"])
def test_each_video_of_a_call_gets_its_own_first_latent(wan_pipeline, name):
    call = {"num_videos_per_prompt": 2, "output_type": "latent"}
    check_own_first_latents(wan_pipeline, config_for(name), lambda pipe: run_wan(pipe, STEPS, **call),
                            (2, 16, 3, 8, 8), 2)


@pytest.mark.parametrize("mode", ["bilinear", "bicubic"])
def test_whittle_refuses_a_mode_without_five_dimensions_before_applying_anything(wan_pipeline, mode):
    for name in ("prores", "bottleneck"):
        assert_refused_at_whittle(wan_pipeline, config_for(name, **{f"{name}_sampling_mode": mode}),
                                  f"sampling_mode '{mode}' cannot be used with WanPipeline")


@pytest.mark.parametrize("mode", VIDEO_MODES)
def test_every_video_mode_runs(wan_pipeline, mode):
    whittled = whittle(wan_pipeline, config_for("prores", prores_sampling_mode=mode))
    assert whittled.resampling_helper.pipe_adapter.sampling_mode == mode
    out = run_wan(whittled, 5, output_type="latent")
    assert out.shape == (1, 16, 3, 8, 8) and torch.isfinite(out).all()


# ---------------------------------------------------------------------------------------------
# A call's arguments on the tiny WanPipeline (64 px, 9 frames: 3 latent frames of 8 x 8 cells; guidance
# at its default, two transformer runs per step). It takes no sigmas, as the plain pipeline takes them


def latent_call(pipe, steps=6, size=WAN_SIZE, output_type="latent", **overrides):
    return run_wan(pipe, steps, height=size, width=size, output_type=output_type, **overrides)


ARGUMENTS = {
    "by position": lambda make: check_by_position(make(), config_for("prores"), latent_call, patches),
    "latents": lambda make: check_latents(make(), lambda p, **kw: latent_call(p, 10, **kw),
                                          lambda kwargs: kwargs["hidden_states"]),
    # the adapter adds to its scheduler's shift: the new scheduler's must be the one added to
    "swapped scheduler": lambda make: check_swapped_scheduler(make, config_for("prores"), latent_call, shift=5.0),
    "early stop": lambda make: check_early_stop(make(), latent_call),
    # 16 px are 2 x 2 cells of 8 px, one patch; 0.4 of it is 6 px, no patch
    "stage too small": lambda make: check_empty_stage_refused(
        make(), config_for("bottleneck"), lambda p: latent_call(p, size=16),
        r"scale_factor 0\.4 is too small for the 16 x 16 px video"),
}


@pytest.mark.parametrize("case", list(ARGUMENTS))
def test_call_arguments_take_effect_as_in_the_plain_pipeline(case):
    ARGUMENTS[case](make_wan_pipeline)
