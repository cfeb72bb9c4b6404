"""QwenHelper: grid arithmetic, shift, timesteps, transformer arguments and rescaling for
QwenImagePipeline, and the prores and bottleneck resamplers applied by name to the tiny Qwen image
pipeline (guidance on and off, other latent factors, several images per prompt)."""

import inspect
from types import SimpleNamespace

import pytest
import torch
import torch.nn.functional as F
from diffusers import DDIMScheduler, FlowMatchEulerDiscreteScheduler, QwenImagePipeline

from plixa_pro import whittle
from plixa_pro.algorithms.resampling.pipe_adapter.pipe_adapter import PipeAdapter
from plixa_pro.algorithms.resampling.pipe_adapter.qwen import QwenHelper
from tests.algorithms.resampling.resampling_checks import (
    IMAGE_MODES,
    assert_nothing_applied,
    assert_refused_at_whittle,
    check_by_position,
    check_early_stop,
    check_empty_stage_refused,
    check_latents,
    check_sigmas,
    check_swapped_scheduler,
    check_whittled,
    config_for,
    record_runs,
    recording,
    tokens,
)
from tests.pipelines import make_qwen_image_pipeline, run


class StubQwen:
    """A QwenImagePipeline stand-in with the pipeline's own latent preparation, packing and unpacking."""

    prepare_latents = QwenImagePipeline.prepare_latents
    _pack_latents = QwenImagePipeline.__dict__["_pack_latents"]
    _unpack_latents = QwenImagePipeline.__dict__["_unpack_latents"]

    def __init__(self, scheduler=None, vae_scale_factor=8, in_channels=64):
        self.vae_scale_factor = vae_scale_factor
        self.scheduler = FlowMatchEulerDiscreteScheduler() if scheduler is None else scheduler
        self.transformer = SimpleNamespace(config=SimpleNamespace(in_channels=in_channels))
        self._execution_device = torch.device("cpu")


def helper(pipe=None, height=1024, width=768, steps=4, mode="bilinear", valid=IMAGE_MODES):
    adapter = QwenHelper(StubQwen() if pipe is None else pipe, mode, list(valid))
    adapter.reset(height=height, width=width, num_inference_steps=steps)
    return adapter


def test_class_face():
    assert issubclass(QwenHelper, PipeAdapter)
    methods = ["__init__", "generate_first_latent", "overwrite_kwargs", "scale", "change_scheduler_timesteps",
               "_get_image_shape", "_get_latent_shape", "_calculate_shift"]
    assert [name for name in vars(QwenHelper) if name in methods] == methods
    assert QwenHelper.__doc__.startswith("Helper for Qwen pipeline.")
    assert list(inspect.signature(QwenHelper).parameters) == ["pipe", "sampling_mode", "valid_sampling_modes"]
    assert list(inspect.signature(QwenHelper.check_pipeline).parameters) == ["pipe"]
    adapter = QwenHelper(StubQwen(), "area", IMAGE_MODES)
    assert (adapter.spatial_scaling_factor, adapter.temporal_scaling_factor) == (16.0, 4.0)
    assert adapter.valid_sampling_modes is IMAGE_MODES and adapter.latent is None


@pytest.mark.parametrize(
    "mode, valid, error, match",
    [
        ("trilinear", IMAGE_MODES, ValueError, "Invalid sampling mode: trilinear"),
        (None, IMAGE_MODES, TypeError, "`sampling_mode`"),
        ("bilinear", ("bilinear",), TypeError, "`valid_sampling_modes`"),
    ],
)
def test_construction_refuses(mode, valid, error, match):
    with pytest.raises(error, match=match):
        QwenHelper(StubQwen(), mode, valid)


# ---------------------------------------------------------------------------------------------
# Grid arithmetic and shift


@pytest.mark.parametrize(
    "size, scale_factor, latent_shape, image_shape, mu",
    [
        ((1024, 768), 1.0, (64, 48), (1024, 768), 0.9767),
        ((1024, 768), 0.75, (48, 36), (768, 576), 0.7492),
        ((1024, 768), 0.5, (32, 24), (512, 384), 0.5867),
        ((1024, 768), 0.4, (25, 19), (400, 304), 0.5371),  # 409.6 is cut to 409 before the division
        ((1024, 768), 0.1, (6, 4), (96, 64), 0.4607),
        ((100, 100), 0.1, (0, 0), (0, 0), 0.4567),  # no minimum
    ],
)
def test_shapes_and_shift(size, scale_factor, latent_shape, image_shape, mu):
    adapter = helper(height=size[0], width=size[1])
    assert adapter._get_latent_shape(scale_factor) == latent_shape
    assert adapter._get_image_shape(scale_factor) == image_shape
    assert all(type(v) is int for v in adapter._get_latent_shape(scale_factor) + adapter._get_image_shape(scale_factor))
    assert adapter._calculate_shift(latent_shape[0] * latent_shape[1]) == pytest.approx(mu, abs=5e-5)


@pytest.mark.parametrize("seq_len, mu", [(256, 0.5), (4096, 1.15), (1024, 0.63), (6889, 1.6228)])
def test_shift_is_linear_without_clamping(seq_len, mu):
    assert helper()._calculate_shift(seq_len) == pytest.approx(mu, abs=5e-5)


def test_shift_reads_the_scheduler_config_with_defaults():
    qwen = FlowMatchEulerDiscreteScheduler(max_image_seq_len=8192, max_shift=0.9)
    assert helper(StubQwen(qwen))._calculate_shift(8192) == pytest.approx(0.9)
    bare = SimpleNamespace(config={}, timesteps=torch.tensor([1.0]))
    assert helper(StubQwen(bare))._calculate_shift(1024) == pytest.approx(0.63)


def test_grid_follows_the_pipelines_vae_factor():
    adapter = helper(StubQwen(vae_scale_factor=4), height=64, width=48)
    assert adapter.spatial_scaling_factor == 8.0
    assert adapter._get_latent_shape(0.5) == (4, 3) and adapter._get_image_shape(0.5) == (32, 24)


# ---------------------------------------------------------------------------------------------
# Timesteps


@pytest.mark.parametrize("steps, sigmas", [(4, [1.0, 0.75, 0.5, 0.25]), (1, [1.0])])
def test_timesteps_for_a_resolution(steps, sigmas):
    scheduler = recording(use_dynamic_shifting=True)
    adapter = helper(StubQwen(scheduler), steps=steps)
    adapter.change_scheduler_timesteps(0.5)  # 32 x 24 tokens
    (args, kwargs), = scheduler.calls
    assert args == (steps,) and kwargs["device"] == torch.device("cpu")
    assert kwargs["sigmas"].tolist() == sigmas
    assert kwargs["mu"] == pytest.approx(0.5 + 0.65 / 3840 * (768 - 256))
    shifted = scheduler.time_shift(kwargs["mu"], 1.0, torch.tensor(sigmas, dtype=torch.float64)) * 1000
    assert adapter.timesteps.tolist() == pytest.approx(shifted.tolist(), rel=1e-5)


def test_other_schedulers_keep_their_timesteps():
    scheduler = DDIMScheduler()
    scheduler.set_timesteps(4)
    before = scheduler.timesteps
    adapter = helper(StubQwen(scheduler))
    adapter.change_scheduler_timesteps(0.5)
    assert adapter.timesteps is before
    kwargs = adapter.overwrite_kwargs(1, 0.5, {"hidden_states": torch.zeros(1, 768, 64)})
    assert kwargs["timestep"].item() == pytest.approx(before[1].item() / 1000)


# ---------------------------------------------------------------------------------------------
# Transformer arguments


@pytest.mark.parametrize("batch", [1, 3])
@pytest.mark.parametrize("step", [0, 1])
def test_overwrite_kwargs(step, batch):
    adapter = helper()
    adapter.scheduler.timesteps = torch.tensor([1000.0, 750.0])
    adapter.latent = torch.ones(batch, 768, 64)
    incoming, prompt = torch.zeros(batch, 768, 64, dtype=torch.bfloat16), torch.zeros(batch, 8, 32)
    kwargs = {"hidden_states": incoming, "encoder_hidden_states": prompt, "img_shapes": None, "timestep": None}
    out = adapter.overwrite_kwargs(step, 0.5, kwargs)
    assert out is kwargs and list(out) == ["hidden_states", "encoder_hidden_states", "img_shapes", "timestep"]
    assert out["hidden_states"] is (adapter.latent if step == 0 else incoming)
    assert out["encoder_hidden_states"] is prompt
    # one entry per image, laid out as the pipeline lays them out
    assert out["img_shapes"] == [[(1, 32, 24)]] * batch
    # batch and dtype of the incoming latent; cast first, then divided
    expected = torch.full((batch,), [1000.0, 750.0][step]).to(torch.bfloat16) / 1000
    assert expected[0].item() == [1.0, 0.75390625][step]
    assert out["timestep"].dtype == torch.bfloat16 and torch.equal(out["timestep"], expected)


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"encoder_hidden_states": torch.zeros(1, 8, 32)}, KeyError, "hidden_states"),
        ({"hidden_states": torch.tensor(1.0)}, ValueError, "`hidden_states` must have a batch dimension"),
    ],
)
def test_overwrite_kwargs_refuses_without_a_batch(kwargs, error, match):
    before = dict(kwargs)
    with pytest.raises(error, match=match):
        helper().overwrite_kwargs(0, 0.5, kwargs)
    assert kwargs == before


# ---------------------------------------------------------------------------------------------
# Rescaling and first latent


def reference_scale(latent, size, sf, sf_next, mode, vae_factor=8):
    p = 2 * vae_factor
    height, width = (int(side * sf) // p * p for side in size)
    rows, cols = (int(side * sf_next) // p for side in size)
    unpacked = QwenImagePipeline._unpack_latents(latent, height, width, vae_factor).squeeze(2)
    resampled = F.interpolate(unpacked, size=(2 * rows, 2 * cols), mode=mode).unsqueeze(2)
    return QwenImagePipeline._pack_latents(resampled, latent.shape[0], unpacked.shape[1], 2 * rows, 2 * cols)


@pytest.mark.parametrize("mode", IMAGE_MODES)
@pytest.mark.parametrize(
    "size, sf, sf_next, tokens, tokens_next",
    [((1024, 1024), 0.5, 1.0, 1024, 4096), ((1024, 768), 0.5, 1.0, 768, 3072), ((1024, 768), 1.0, 0.4, 3072, 475)],
)
def test_scale(mode, size, sf, sf_next, tokens, tokens_next):
    adapter = helper(height=size[0], width=size[1], mode=mode)
    latent = torch.randn(2, tokens, 64, generator=torch.Generator().manual_seed(1))
    out = adapter.scale(latent, sf, sf_next)
    assert out.shape == (2, tokens_next, 64)
    assert torch.equal(out, reference_scale(latent, size, sf, sf_next, mode))


def test_scale_uses_the_pipelines_factors():
    # VAE factor 4 (8 px per token) and 4 latent channels (16-wide tokens)
    adapter = helper(StubQwen(vae_scale_factor=4, in_channels=16), height=64, width=48)
    latent = torch.randn(1, 12, 16, generator=torch.Generator().manual_seed(2))
    out = adapter.scale(latent, 0.5, 1.0)
    assert out.shape == (1, 48, 16)
    assert torch.equal(out, reference_scale(latent, (64, 48), 0.5, 1.0, "bilinear", vae_factor=4))


def test_scale_with_a_mode_the_latent_cannot_take():
    adapter = helper(mode="trilinear", valid=["trilinear"])
    with pytest.raises(NotImplementedError, match="trilinear"):
        adapter.scale(torch.zeros(1, 768, 64), 0.5, 1.0)


@pytest.mark.parametrize("batch", [1, 2])
def test_generate_first_latent(batch):
    adapter = helper()
    kwargs = {"hidden_states": torch.zeros(batch, 3072, 64),
              "encoder_hidden_states": torch.zeros(batch, 8, 32, dtype=torch.bfloat16)}
    adapter.generate_first_latent(0.5, torch.Generator().manual_seed(3), kwargs)
    expected = adapter.pipe.prepare_latents(batch, 16, 512, 384, torch.bfloat16, torch.device("cpu"),
                                            torch.Generator().manual_seed(3))
    assert adapter.latent.shape == (batch, 768, 64) and adapter.latent.dtype == torch.bfloat16
    assert torch.equal(adapter.latent, expected)


@pytest.mark.parametrize(
    "drop, hidden, error, match",
    [
        ("encoder_hidden_states", torch.zeros(1, 3072, 64), KeyError, "encoder_hidden_states"),
        ("hidden_states", None, KeyError, "hidden_states"),
        (None, torch.tensor(0.0), ValueError, "`hidden_states` must have a batch dimension"),
    ],
)
def test_generate_first_latent_needs_the_calls_batch(drop, hidden, error, match):
    adapter = helper()
    kwargs = {"hidden_states": hidden, "encoder_hidden_states": torch.zeros(1, 8, 32)}
    kwargs.pop(drop, None)
    with pytest.raises(error, match=match):
        adapter.generate_first_latent(0.5, None, kwargs)
    assert adapter.latent is None


# ---------------------------------------------------------------------------------------------
# Pipelines the adapter cannot serve exactly


@pytest.mark.parametrize(
    "vae_scale_factor, in_channels, match",
    [
        (8.0, 64, r"`vae_scale_factor` must be an int .*got 8\.0"),
        (0, 64, r"`vae_scale_factor` must be a positive int .*got 0"),
        (8, 62, r"`transformer.config.in_channels` must be a multiple of 4 .*got 62"),
        (8, None, r"`transformer.config.in_channels` must be an int"),
    ],
)
def test_check_pipeline_refuses_factors_without_an_exact_grid(vae_scale_factor, in_channels, match):
    pipe = StubQwen(vae_scale_factor=vae_scale_factor, in_channels=in_channels)
    with pytest.raises(ValueError, match=match):
        QwenHelper.check_pipeline(pipe)
    with pytest.raises(ValueError, match=match):
        QwenHelper(pipe, "bilinear", IMAGE_MODES)


def test_check_pipeline_accepts_other_exact_factors():
    assert QwenHelper.check_pipeline(StubQwen(vae_scale_factor=4, in_channels=16)) is None
    pipe = StubQwen()
    del pipe.transformer
    with pytest.raises(ValueError, match="no `transformer`"):
        QwenHelper.check_pipeline(pipe)


# ---------------------------------------------------------------------------------------------
# The tiny QwenImagePipeline (VAE factor 8: 128 px are 8 x 8 packed tokens), applied by name

SIZE = 128
GUIDANCE = {"on": {"true_cfg_scale": 4.0},
            "off": {"true_cfg_scale": 1.0, "negative_prompt_embeds": None, "negative_prompt_embeds_mask": None}}
PLANS = {
    # name: (settings, tokens per step of 10 at 128 px)
    "prores": ({}, [16] * 4 + [64] * 6),
    "bottleneck": ({}, [64] + [9] * 5 + [64] * 4),
}


@pytest.fixture
def qwen_pipeline():
    return make_qwen_image_pipeline()


def generate(pipe, steps=10, size=SIZE, **overrides):
    return run(pipe, steps, height=size, width=size, output_type="latent", **overrides)


def qwen_run(kwargs):
    """(token count, img_shapes, batch) of a transformer run."""
    hidden = kwargs["hidden_states"]
    return hidden.shape[1], kwargs["img_shapes"], hidden.shape[0]


@pytest.mark.parametrize("guidance", list(GUIDANCE))
@pytest.mark.parametrize("name", list(PLANS))
def test_whittled_by_name_runs_low_resolution_steps_and_destroy_restores(qwen_pipeline, name, guidance):
    settings, tokens = PLANS[name]
    calls = 2 if guidance == "on" else 1
    plain, out, runs = check_whittled(qwen_pipeline, config_for(name, **settings),
                                      lambda pipe: generate(pipe, **GUIDANCE[guidance]), qwen_run)
    assert out.shape == plain.shape == (1, 64, 64)
    assert [count for count, _, _ in runs] == [n for n in tokens for _ in range(calls)]
    # the transformer's image shapes follow the grid of every step
    side = {64: 8, 16: 4, 9: 3}
    assert [shapes for _, shapes, _ in runs] == [[[(1, side[n], side[n])]] for n in tokens for _ in range(calls)]


def test_images_decode_at_the_plain_size(qwen_pipeline):
    plain = run(qwen_pipeline, 2, height=64, width=96)
    out = run(whittle(qwen_pipeline, config_for("prores")), 2, height=64, width=96)
    assert out.shape == plain.shape == (1, 3, 64, 96) and torch.isfinite(out).all()


def test_each_image_of_a_call_starts_from_its_own_noise(qwen_pipeline):
    runs = record_runs(qwen_pipeline, qwen_run)
    whittled = whittle(qwen_pipeline, config_for("prores"))
    out = generate(whittled, steps=4, num_images_per_prompt=2)
    latent = qwen_pipeline.resampling_helper.pipe_adapter.latent
    assert latent.shape == (2, 16, 64) and not torch.equal(latent[0], latent[1])
    assert out.shape == (2, 64, 64) and not torch.equal(out[0], out[1])
    # every run sees both images, and an image shape for each
    assert {batch for _, _, batch in runs} == {2} and all(len(shapes) == 2 for _, shapes, _ in runs)


def test_image_shapes_fit_the_batch_of_a_per_image_modulated_transformer(qwen_pipeline):
    # a transformer with zero_cond_t builds one modulation row per entry of img_shapes
    qwen_pipeline.transformer.zero_cond_t = True
    for block in qwen_pipeline.transformer.transformer_blocks:
        block.zero_cond_t = True
    plain = generate(qwen_pipeline, steps=4, num_images_per_prompt=3)
    out = generate(whittle(qwen_pipeline, config_for("bottleneck")), steps=4, num_images_per_prompt=3)
    assert out.shape == plain.shape == (3, 64, 64) and torch.isfinite(out).all()


@pytest.mark.parametrize(
    "factors, tokens",
    [
        # VAE factor 4: 8 px per token, 128 px are 16 x 16 tokens
        ({"temperal_downsample": (False, True)}, [64] * 4 + [256] * 6),
        # 4 latent channels: 16-wide tokens
        ({"z_dim": 4, "in_channels": 16}, [16] * 4 + [64] * 6),
    ],
)
def test_other_latent_factors_resample_with_the_pipelines_own(factors, tokens):
    pipe = make_qwen_image_pipeline(**factors)
    plain = generate(pipe, **GUIDANCE["off"])
    runs = record_runs(pipe, qwen_run)
    out = generate(whittle(pipe, config_for("prores")), **GUIDANCE["off"])
    assert out.shape == plain.shape and torch.isfinite(out).all()
    assert [count for count, _, _ in runs] == tokens


@pytest.mark.parametrize(
    "pipe_args, settings, message",
    [
        ({}, {"prores_sampling_mode": "trilinear"}, "sampling_mode 'trilinear' cannot be used with QwenImagePipeline"),
        ({"in_channels": 62}, {}, "`transformer.config.in_channels` must be a multiple of 4"),
    ],
)
def test_whittle_refuses_before_applying_anything(pipe_args, settings, message):
    assert_refused_at_whittle(make_qwen_image_pipeline(**pipe_args), config_for("prores", **settings), message)


def test_after_the_periodic_cacher_and_in_a_deep_copy(qwen_pipeline):
    import copy

    # prores changes resolution after step 3; step 4, reused in the plain periodic schedule, is computed
    plain = generate(qwen_pipeline)
    config = config_for("prores", cacher="periodic")
    whittled = whittle(qwen_pipeline, config)
    out = generate(whittled)
    assert out.shape == plain.shape and torch.isfinite(out).all()
    assert list(qwen_pipeline.cache_helper.schedule.schedule) == [1, 1, 1, 0, 1, 0, 1, 0, 1, 1]
    twin = copy.deepcopy(qwen_pipeline)
    assert twin.resampling_helper.pipe_adapter.pipe is twin
    assert torch.equal(generate(twin), out)
    whittled.destroy()
    assert_nothing_applied(qwen_pipeline, QwenImagePipeline)
    assert torch.equal(generate(qwen_pipeline), plain)


def test_at_full_scale_a_resampled_call_is_the_plain_call_from_its_first_latent(qwen_pipeline):
    # with the plan at 1.0 throughout the wiring must reproduce the plain denoising loop exactly
    whittled = whittle(qwen_pipeline, config_for("prores", prores_scale_factor=1.0))
    out = generate(whittled)
    first = qwen_pipeline.resampling_helper.pipe_adapter.latent.clone()
    whittled.destroy()
    assert torch.equal(generate(qwen_pipeline, latents=first), out)


# ---------------------------------------------------------------------------------------------
# A call's arguments on the tiny QwenImagePipeline (128 px: 8 x 8 packed cells of 16 px; true
# classifier-free guidance at its default, two transformer runs per step), as the plain pipeline takes them


def latent_call(pipe, steps=6, size=SIZE, output_type="latent", **overrides):
    return run(pipe, steps, height=size, width=size, output_type=output_type, **overrides)


ARGUMENTS = {
    "by position": lambda make: check_by_position(make(), config_for("prores"), latent_call, tokens),
    "sigmas": lambda make: check_sigmas(make(), config_for("prores"), latent_call, [1.0, 0.75, 0.5, 0.25],
                                        [1.0, 0.6, 0.3, 0.1], runs_per_step=2),
    "latents": lambda make: check_latents(make(), lambda p, **kw: latent_call(p, 10, **kw),
                                          lambda kwargs: kwargs["hidden_states"]),
    # the shift follows the sequence length here: another base shift is another schedule
    "swapped scheduler": lambda make: check_swapped_scheduler(make, config_for("prores"), latent_call, base_shift=1.0),
    "early stop": lambda make: check_early_stop(make(), latent_call),
    # 32 px are 2 x 2 cells of 16 px; the bottleneck's 0.4 of it is 12 px, no cell
    "stage too small": lambda make: check_empty_stage_refused(
        make(), config_for("bottleneck"), lambda p: latent_call(p, size=32),
        r"scale_factor 0\.4 is too small for the 32 x 32 px image"),
}


@pytest.mark.parametrize("case", list(ARGUMENTS))
def test_call_arguments_take_effect_as_in_the_plain_pipeline(case):
    ARGUMENTS[case](make_qwen_image_pipeline)
