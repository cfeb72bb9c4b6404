"""WanImg2VidHelper: video and latent grids (frames as the pipeline rounds them), the stage shift,
the call's image, first latent, condition and noise per stage, cropping and padding for the
scheduler, the pipelines it refuses, and prores/bottleneck applied by name to the tiny Wan
image-to-video pipeline."""

import math
from types import SimpleNamespace

import pytest
import torch
import torch.nn.functional as F
from diffusers import FlowMatchEulerDiscreteScheduler, WanImageToVideoPipeline

from plixa_pro import whittle
from plixa_pro.algorithms.resampling.pipe_adapter import get_pipe_adapter
from plixa_pro.algorithms.resampling.pipe_adapter.pipe_adapter import PipeAdapter
from plixa_pro.algorithms.resampling.pipe_adapter.wan_img2vid import WanImg2VidHelper
from plixa_pro.algorithms.resampling.resampler import Resampler
from plixa_pro.algorithms.resampling.schedule.stage_plan import StagePlan
from tests.algorithms.resampling.resampling_checks import (
    assert_refused_at_whittle,
    check_by_position,
    check_early_stop,
    check_empty_stage_refused,
    check_latents,
    check_swapped_scheduler,
    check_whittled,
    config_for,
    patches,
    shift_recording,
)
from tests.pipelines import WAN_I2V_SIZE, make_wan_i2v_image, make_wan_i2v_pipeline, run_wan_i2v

VIDEO_MODES = ["trilinear", "area"]
IMAGE = object()


class StubI2V:
    """A WanImageToVideoPipeline stand-in: the pipeline's own call signature, Wan's VAE factors and
    16 latent channels, no models."""

    __call__ = WanImageToVideoPipeline.__call__

    def __init__(self, scheduler=None):
        self.scheduler = FlowMatchEulerDiscreteScheduler(shift=3.0) if scheduler is None else scheduler
        self.vae = SimpleNamespace(config=SimpleNamespace(z_dim=16))
        self.transformer = SimpleNamespace(dtype=torch.float32)
        self.vae_scale_factor_spatial = 8
        self.vae_scale_factor_temporal = 4
        self.config = {"boundary_ratio": None, "expand_timesteps": False}
        self._execution_device = torch.device("cpu")


def helper(pipe=None, h=480, w=832, f=81, steps=4, mode="trilinear", valid=VIDEO_MODES, image=IMAGE):
    adapter = WanImg2VidHelper(StubI2V() if pipe is None else pipe, mode, list(valid))
    adapter.reset(image=image, height=h, width=w, num_frames=f, num_inference_steps=steps)
    return adapter


def test_construction():
    adapter = WanImg2VidHelper(StubI2V(), "area", VIDEO_MODES)
    assert isinstance(adapter, PipeAdapter) and adapter.sampling_mode == "area"
    assert adapter.spatial_scaling_factor == 8.0 and adapter.temporal_scaling_factor == 4.0
    assert adapter.shift == 3.0 and adapter.latent is None and not hasattr(adapter, "image")
    assert WanImg2VidHelper(StubI2V(SimpleNamespace(config={})), "area", VIDEO_MODES).shift is None
    with pytest.raises(ValueError, match="Invalid sampling mode: nearest"):
        WanImg2VidHelper(StubI2V(), "nearest", VIDEO_MODES)


# ---------------------------------------------------------------------------------------------
# Grids and the stage shift


@pytest.mark.parametrize(
    "h, w, f, s, latent, video",
    [
        (480, 832, 81, 1.0, (21, 60, 104), (81, 480, 832)),
        (480, 832, 81, 0.75, (21, 44, 78), (81, 352, 624)),
        (480, 832, 81, 0.5, (21, 30, 52), (81, 240, 416)),
        (480, 832, 81, 0.4, (21, 24, 40), (81, 192, 320)),
        (720, 1280, 81, 0.5, (21, 44, 80), (81, 352, 640)),
        (720, 1280, 81, 0.4, (21, 36, 64), (81, 288, 512)),
        (480, 832, 49, 0.5, (13, 30, 52), (49, 240, 416)),
        (480, 832, 82, 1.0, (21, 60, 104), (81, 480, 832)),
        (480, 832, 1, 1.0, (1, 60, 104), (1, 480, 832)),
        # a multiple of 4 frames: the pipeline makes 4k+1 of them, and so many latent frames
        (480, 832, 80, 0.5, (21, 30, 52), (81, 240, 416)),
        (64, 64, 8, 1.0, (3, 8, 8), (9, 64, 64)),
        (64, 64, 8, 0.5, (3, 4, 4), (9, 32, 32)),
        (128, 128, 9, 0.1, (3, 0, 0), (9, 0, 0)),  # below 16 px: passed on as it is
    ],
)
def test_grids(h, w, f, s, latent, video):
    adapter = helper(h=h, w=w, f=f)
    assert adapter._get_latent_shape(s) == latent and adapter._get_video_shape(s) == video
    assert all(type(n) is int for n in latent + video)


def test_grids_need_the_call():
    adapter = WanImg2VidHelper(StubI2V(), "trilinear", VIDEO_MODES)
    with pytest.raises(TypeError, match="`f` is None"):
        adapter._get_latent_shape(1.0)


@pytest.mark.parametrize("s, shift", [(0.5, 3.0), (0.4, 3.0), (1.0, 5.0), (1.5, 5.0), (math.nan, 5.0)])
def test_stage_shift(s, shift):
    scheduler = shift_recording(shift=3.0)
    adapter = helper(pipe=StubI2V(scheduler), steps=7)
    for _ in range(2):  # never accumulating
        scheduler.calls = []
        adapter.change_scheduler_timesteps(s)
        assert scheduler.calls == [("set_shift", shift),
                                   ("set_timesteps", (7,), {"device": torch.device("cpu")}, shift),
                                   ("set_shift", 3.0)]
    # the stage's shift lives in the timesteps only: the scheduler's own is back
    expected = FlowMatchEulerDiscreteScheduler(shift=3.0)
    expected.set_shift(shift)
    expected.set_timesteps(7)
    assert torch.equal(adapter.timesteps, expected.timesteps) and scheduler.shift == 3.0


def test_stage_shift_without_a_configured_shift():
    scheduler = FlowMatchEulerDiscreteScheduler(shift=3.0)
    adapter = helper(pipe=StubI2V(scheduler))
    adapter.shift = None
    with pytest.raises(TypeError):
        adapter.change_scheduler_timesteps(1.0)
    with pytest.raises(TypeError):
        adapter.change_scheduler_timesteps(0.5)  # set_timesteps cannot shift by None
    assert scheduler.shift == 3.0


# ---------------------------------------------------------------------------------------------
# The call's image


class VariadicI2V(StubI2V):
    """A subclass whose own call names nothing (a user's pass-through); the class below it does."""

    def __call__(self, *args, **kwargs):
        return super().__call__(*args, **kwargs)


class Undeclared:
    """A pipeline whose call declares no names at all: the image comes first."""

    def __init__(self):
        self.scheduler = FlowMatchEulerDiscreteScheduler(shift=3.0)

    def __call__(self, *args, **kwargs):
        return None


OTHER = object()


@pytest.mark.parametrize(
    "stub, args, kwargs, sizes",
    [
        (StubI2V, (IMAGE,), {}, (480, 832, 81, 4)),
        (StubI2V, (), {"image": IMAGE, "prompt": "x"}, (480, 832, 81, 4)),
        (StubI2V, (IMAGE, "x"), {"image": OTHER}, (480, 832, 81, 4)),  # the position comes first
        # sizes, frames and steps by position too, in place of the keywords the resampler filled in
        (StubI2V, (IMAGE, "x", None, 64, 32, 8, 7), {}, (64, 32, 8, 7)),
        (VariadicI2V, (IMAGE, "x", None, 64, 32, 8, 7), {}, (64, 32, 8, 7)),
        (Undeclared, (IMAGE, "x"), {}, (480, 832, 81, 4)),
    ],
)
def test_reset_binds_the_call_to_the_pipelines_signature(stub, args, kwargs, sizes):
    adapter = WanImg2VidHelper(stub(), "trilinear", VIDEO_MODES)
    adapter.latent = torch.zeros(1)
    adapter.reset(*args, height=480, width=832, num_frames=81, num_inference_steps=4, **kwargs)
    assert adapter.image is IMAGE and adapter.latent is None and adapter.last_image is None
    assert (adapter.h, adapter.w, adapter.f, adapter.num_steps) == sizes
    adapter.reset(*args, height=480, width=832, num_frames=81, num_inference_steps=4, last_image=OTHER, **kwargs)
    assert adapter.image is IMAGE and adapter.last_image is OTHER


@pytest.mark.parametrize("kwargs", [{}, {"image": None}])
def test_reset_without_an_image(kwargs):
    adapter = helper()
    adapter.condition = condition = torch.zeros(1)
    with pytest.raises(ValueError, match="No image provided"):
        adapter.reset(height=64, width=32, num_frames=9, num_inference_steps=2, **kwargs)
    # the base has started the new call; the image and condition are the last call's
    assert (adapter.h, adapter.w, adapter.f, adapter.num_steps, adapter.latent) == (64, 32, 9, 2, None)
    assert adapter.image is IMAGE and adapter.condition is condition


# ---------------------------------------------------------------------------------------------
# Cropping, padding and rescaling


def test_unpad_cuts_the_stage_grid_out_of_the_full_size_tensors():
    adapter = helper()
    output, sample, t = torch.randn(2, 16, 21, 60, 104), torch.randn(2, 16, 21, 60, 104), torch.tensor(500.0)
    out, timestep, x = adapter.unpad_scheduler_args(0.5, (output, t, sample))
    assert timestep is t and out.shape == x.shape == (2, 16, 21, 30, 52)
    assert out.data_ptr() == output.data_ptr() and torch.equal(x, sample[:, :, :, :30, :52])
    # the pipeline's latents may carry its condition channels: only the latent's are cut out
    out, _, _ = adapter.unpad_scheduler_args(0.5, (output, t, torch.randn(2, 36, 21, 60, 104)))
    assert out.shape == (2, 16, 21, 30, 52)


@pytest.mark.parametrize("batch", [1, 2])
@pytest.mark.parametrize("s, grid", [(0.5, (21, 30, 52)), (0.4, (21, 24, 40)), (1.0, (21, 60, 104))])
def test_pad_and_unpad_round_trip(batch, s, grid):
    adapter = helper()
    output = torch.randn(batch, 16, *grid, dtype=torch.bfloat16)
    sample = torch.randn(batch, 16, *grid)
    t = torch.tensor(500.0)
    padded_output, timestep, padded_sample = adapter.pad_scheduler_args(s, (output, t, sample))
    assert timestep is t
    assert padded_output.shape == padded_sample.shape == (batch, 16, 21, 60, 104)  # each video its own
    assert padded_output.dtype == torch.bfloat16 and padded_sample.dtype == torch.float32
    for padded, values in ((padded_output, output), (padded_sample, sample)):
        assert torch.equal(padded[:, :, :, : grid[1], : grid[2]], values)
        rest = padded.clone()
        rest[:, :, :, : grid[1], : grid[2]] = 0
        assert not rest.any()
    back = adapter.unpad_scheduler_args(s, (padded_output, t, padded_sample))
    assert torch.equal(back[0], output) and torch.equal(back[2], sample) and back[1] is t


def test_pad_cuts_the_sample_to_the_stage_grid():
    adapter = helper()
    sample = torch.randn(1, 16, 21, 60, 104)
    _, _, padded = adapter.pad_scheduler_args(0.5, (torch.zeros(1, 16, 21, 30, 52), None, sample))
    assert torch.equal(padded[:, :, :, :30, :52], sample[:, :, :, :30, :52])
    assert not padded[:, :, :, 30:].any() and not padded[..., 52:].any()


@pytest.mark.parametrize(
    "method, args, message",
    [
        ("pad_scheduler_args", (torch.zeros(1, 16, 21, 60, 104), None, torch.zeros(1, 16, 21, 60, 104)),
         r"model output of shape \(1, 16, 21, 60, 104\) is not on the latent grid \(16, 21, 30, 52\)"),
        ("pad_scheduler_args", (torch.zeros(1, 16, 21, 30, 52), None, torch.zeros(1, 16, 21, 20, 52)),
         r"`sample` of shape \(1, 16, 21, 20, 52\) does not hold the latent grid"),
        ("unpad_scheduler_args", (torch.zeros(1, 16, 21, 30), None, torch.zeros(1, 16, 21, 60, 104)),
         "`model output` must be a 5-D latent"),
        ("unpad_scheduler_args", (torch.zeros(1, 16, 21, 60, 104), None), r"not enough values to unpack"),
    ],
)
def test_crop_and_pad_refuse_what_does_not_fit(method, args, message):
    with pytest.raises(ValueError, match=message):
        getattr(helper(), method)(0.5, args)


@pytest.mark.parametrize("mode", VIDEO_MODES)
@pytest.mark.parametrize("s", [0.4, 0.5])
def test_scale(mode, s):
    latent = torch.randn(2, 16, 21, 30, 52)
    out = helper(mode=mode).scale(latent, s, 1.0)
    expected = F.interpolate(latent, size=(21, 60, 104), mode=mode)
    assert out.shape == (2, 16, 21, 60, 104) and torch.equal(out, expected)


def test_scale_passes_align_corners():
    # nearest takes no align_corners: the error shows that it is passed for every mode but area
    adapter = helper(mode="nearest", valid=["nearest"])
    with pytest.raises(ValueError, match="align_corners option can only be set"):
        adapter.scale(torch.randn(1, 16, 3, 4, 4), 0.5, 1.0)


# ---------------------------------------------------------------------------------------------
# First latent, condition, noise and transformer arguments on the tiny pipeline (64 x 64 px, 9
# frames: 3 latent frames of 8 x 8 cells)


@pytest.fixture(scope="module")
def wan():
    return make_wan_i2v_pipeline()


def prepared(pipe, s, batch, generator, frames=9):
    """What the pipeline's own prepare_latents makes of the test image for the video of stage `s`."""
    size = int(WAN_I2V_SIZE * s) // 16 * 16
    image = pipe.video_processor.preprocess(make_wan_i2v_image(), height=size, width=size).to("cpu", torch.float32)
    return pipe.prepare_latents(image, batch, 16, size, size, frames, torch.float32, torch.device("cpu"), generator,
                                None, None)


def started(pipe, s, batch=1, frames=9):
    adapter = helper(pipe=pipe, h=WAN_I2V_SIZE, w=WAN_I2V_SIZE, f=frames, image=make_wan_i2v_image())
    kwargs = {"hidden_states": torch.zeros(batch, 36, 3, 8, 8)}
    adapter.generate_first_latent(s, torch.Generator().manual_seed(0), kwargs)
    adapter.change_scheduler_timesteps(s)
    return adapter


@pytest.mark.parametrize("batch, frames", [(1, 9), (2, 9), (2, 8)])
def test_first_latent_and_condition(wan, batch, frames):
    adapter = started(wan, 0.5, batch, frames)
    latent, condition = prepared(wan, 0.5, batch, torch.Generator().manual_seed(0))
    assert adapter.latent.shape == (batch, 16, 3, 4, 4) and adapter.condition.shape == (batch, 20, 3, 4, 4)
    assert torch.equal(adapter.latent, latent) and torch.equal(adapter.condition, condition)
    if batch > 1:  # each video of the call its own noise, the same image
        assert not torch.equal(adapter.latent[0], adapter.latent[1])
        assert torch.equal(adapter.condition[0], adapter.condition[1])


@pytest.mark.parametrize(
    "kwargs, error, message",
    [({}, KeyError, "hidden_states"), ({"hidden_states": torch.zeros(1, 36, 8, 8)}, ValueError, "5-D latent")],
)
def test_first_latent_needs_the_transformers_latent(wan, kwargs, error, message):
    adapter = helper(pipe=wan, h=64, w=64, f=9, image=make_wan_i2v_image())
    with pytest.raises(error, match=message):
        adapter.generate_first_latent(0.5, None, kwargs)
    assert adapter.latent is None and not hasattr(adapter, "condition")


def test_transformer_arguments(wan):
    adapter = started(wan, 0.5, batch=2)
    kwargs = {"hidden_states": torch.zeros(2, 36, 3, 8, 8), "encoder_hidden_states": IMAGE}
    out = adapter.overwrite_kwargs(0, 0.5, kwargs)
    assert out is kwargs and out["encoder_hidden_states"] is IMAGE
    assert torch.equal(out["hidden_states"], torch.cat([adapter.latent, adapter.condition], 1))
    assert out["timestep"].dtype == torch.float32 and out["timestep"].tolist() == [adapter.timesteps[0].item()] * 2
    # a later step: the pipeline's full-size latents and its own condition, in bfloat16
    hidden = torch.randn(2, 36, 3, 8, 8, dtype=torch.bfloat16)
    out = adapter.overwrite_kwargs(1, 0.5, {"hidden_states": hidden})
    assert out["hidden_states"].shape == (2, 36, 3, 4, 4) and out["hidden_states"].dtype == torch.float32
    assert torch.equal(out["hidden_states"][:, :16], hidden[:, :16, :, :4, :4].float())
    assert torch.equal(out["hidden_states"][:, 16:], adapter.condition)
    assert out["timestep"].dtype == torch.bfloat16 and out["timestep"].shape == (2,)
    assert out["timestep"][0] == adapter.timesteps[1].to(torch.bfloat16)


def test_noise_of_a_stage_change(wan):
    adapter = started(wan, 0.5, batch=2)
    clean = torch.randn(2, 16, 3, 8, 8)
    state = torch.random.get_rng_state()
    noise = adapter.generate_noise(clean, 1.0)
    latent, condition = prepared(wan, 1.0, 2, torch.Generator().manual_seed(0))
    assert noise.shape == (2, 16, 3, 8, 8) and torch.equal(noise, latent)
    assert adapter.condition.shape == (2, 20, 3, 8, 8) and torch.equal(adapter.condition, condition)
    assert torch.equal(adapter.generate_noise(torch.zeros(2, 16, 3, 8, 8), 1.0), noise)  # values play no part
    assert torch.equal(torch.random.get_rng_state(), state)  # no other random state drawn from


# ---------------------------------------------------------------------------------------------
# Pipelines the adapter cannot serve


@pytest.mark.parametrize(
    "options, message",
    [
        ({"second_expert": True}, "it has a second expert `transformer_2`"),
        ({"boundary_ratio": 0.875}, "its `boundary_ratio` is 0.875"),
        ({"expand_timesteps": True}, "it uses `expand_timesteps`"),
    ],
)
def test_whittle_refuses_wan_2_2_before_applying_anything(options, message):
    assert_refused_at_whittle(make_wan_i2v_pipeline(**options), config_for("prores"),
                              "WanImageToVideoPipeline cannot be resampled by WanImg2VidHelper: " + message)


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda p: setattr(p, "transformer", None), "no `transformer`"),
        (lambda p: setattr(p, "vae_scale_factor_spatial", 16), "`vae_scale_factor_spatial` must be 8"),
        (lambda p: setattr(p, "vae_scale_factor_temporal", 8), "`vae_scale_factor_temporal` must be 4"),
    ],
)
def test_check_pipeline_refuses_other_layouts(change, message):
    pipe = StubI2V()
    assert WanImg2VidHelper.check_pipeline(pipe) is None
    change(pipe)
    with pytest.raises(ValueError, match=message):
        WanImg2VidHelper.check_pipeline(pipe)


@pytest.mark.parametrize("mode", ["nearest", "bilinear"])
def test_whittle_refuses_a_mode_the_adapter_cannot_use(wan, mode):
    assert_refused_at_whittle(wan, config_for("bottleneck", bottleneck_sampling_mode=mode),
                              f"sampling_mode '{mode}' cannot be used with WanImageToVideoPipeline")


def test_the_selection_serves_wan_i2v_with_this_adapter(wan):
    adapter = get_pipe_adapter(wan, "default")
    assert type(adapter) is WanImg2VidHelper and adapter.pipe is wan and adapter.sampling_mode == "trilinear"


# ---------------------------------------------------------------------------------------------
# Driven by the Resampler


@pytest.mark.parametrize("frames, batch, last_image", [(9, 1, False), (8, 2, False), (9, 1, True)])
def test_at_full_size_throughout_the_pipelines_own_generation_comes_back(frames, batch, last_image):
    """Every step at scale 1: the generation of the plain pipeline at the full-size shift (3 + 2),
    whose latents are the next draw of the call's generator (the pipeline draws its own first)."""
    reference = make_wan_i2v_pipeline()
    reference.scheduler.set_shift(5.0)
    generator = torch.Generator().manual_seed(0)
    torch.randn(batch, 16, 3, 8, 8, generator=generator)
    call = {"num_frames": frames, "num_videos_per_prompt": batch, "output_type": "latent"}
    if last_image:
        call["last_image"] = make_wan_i2v_image(seed=1)
    expected = run_wan_i2v(reference, 4, make_wan_i2v_image(), generator=generator, **call)
    pipe = make_wan_i2v_pipeline()
    Resampler(pipe, StagePlan(1.0, 1.0, 1.0, 0.0), WanImg2VidHelper(pipe, "trilinear", VIDEO_MODES)).enable()
    out = run_wan_i2v(pipe, 4, make_wan_i2v_image(), **call)
    assert out.shape == (batch, 16, 3, 8, 8) and torch.equal(out, expected)


PRORES = [12] * 4 + [48] * 6  # 3 x 2 x 2 tokens at 32 px, then 3 x 4 x 4
BOTTLENECK = [48] + [3] * 5 + [48] * 4  # 16 px in the middle: 3 x 1 x 1
CASES = {
    # name: (resampler and settings, pipeline options, call, image by position, runs per step, counts)
    "prores by position": (("prores", {}), {}, {}, True, 2, PRORES),
    "prores by keyword at 8 frames": (("prores", {}), {}, {"num_frames": 8}, False, 2, PRORES),
    "prores area, guidance off": (("prores", {"prores_sampling_mode": "area"}), {}, {"guidance_scale": 1.0}, True,
                                  1, PRORES),
    "bottleneck by keyword": (("bottleneck", {}), {}, {}, False, 2, BOTTLENECK),
    "bottleneck by position at 8 frames": (("bottleneck", {}), {}, {"num_frames": 8}, True, 2, BOTTLENECK),
    "bottleneck, two videos": (("bottleneck", {}), {}, {"num_videos_per_prompt": 2}, True, 2, BOTTLENECK),
    "prores with the image encoder": (("prores", {}), {"image_encoder": True}, {}, False, 2, PRORES),
    # periodic computes steps 0, 1, 2, 4, 6, 8, 9; its hook's call wrapper sits below the resampler's
    "prores after the periodic cacher": (("prores", {"cacher": "periodic"}), {}, {}, True, 2, [12] * 3 + [48] * 4),
}


@pytest.mark.parametrize("case", list(CASES))
def test_whittled_by_name_resamples_and_destroy_restores(case):
    (name, settings), options, call, positional, runs_per_step, tokens = CASES[case]
    pipe = make_wan_i2v_pipeline(**options)
    image = make_wan_i2v_image()
    args, call = ((image,), call) if positional else ((), {**call, "image": image})
    plain, out, counts = check_whittled(pipe, config_for(name, **settings),
                                        lambda p: run_wan_i2v(p, 10, *args, **call), patches)
    # the plain call's videos, frames and size, from fewer full-size tokens
    assert out.shape == plain.shape == (call.get("num_videos_per_prompt", 1), 9, 3, WAN_I2V_SIZE, WAN_I2V_SIZE)
    assert counts == [n for n in tokens for _ in range(runs_per_step)]
    if out.shape[0] > 1:
        assert not torch.equal(out[0], out[1])
    assert pipe.scheduler.shift == 3.0


def test_a_whittled_call_without_an_image(wan):
    whittled = whittle(wan, config_for("prores"))
    try:
        with pytest.raises(ValueError, match="No image provided"):
            run_wan_i2v(whittled, 2)
    finally:
        whittled.destroy()


# ---------------------------------------------------------------------------------------------
# A call's arguments on the tiny WanImageToVideoPipeline (64 px, 9 frames: 3 latent frames of 8 x 8
# cells; guidance at its default, two transformer runs per step). It takes no sigmas, as the plain pipeline takes them


def latent_call(pipe, steps=6, size=WAN_I2V_SIZE, output_type="latent", **overrides):
    return run_wan_i2v(pipe, steps, make_wan_i2v_image(size, size), height=size, width=size, output_type=output_type,
                       **overrides)


ARGUMENTS = {
    "by position": lambda make: check_by_position(make(), config_for("prores"), latent_call, patches),
    # the transformer's input is the latent, then the image condition along the channels
    "latents": lambda make: check_latents(make(), lambda p, **kw: latent_call(p, 10, **kw),
                                          lambda kwargs: kwargs["hidden_states"][:, :16]),
    "swapped scheduler": lambda make: check_swapped_scheduler(make, config_for("prores"), latent_call, shift=5.0),
    "early stop": lambda make: check_early_stop(make(), latent_call),
    # 16 px are 2 x 2 cells of 8 px, one patch; 0.4 of it is 6 px, no patch
    "stage too small": lambda make: check_empty_stage_refused(
        make(), config_for("bottleneck"), lambda p: latent_call(p, size=16),
        r"scale_factor 0\.4 is too small for the 16 x 16 px video"),
}


@pytest.mark.parametrize("case", list(ARGUMENTS))
def test_call_arguments_take_effect_as_in_the_plain_pipeline(case):
    ARGUMENTS[case](make_wan_i2v_pipeline)
