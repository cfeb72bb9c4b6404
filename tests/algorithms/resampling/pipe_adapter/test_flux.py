"""FluxHelper: grid arithmetic, shift, timesteps, transformer arguments and rescaling for FluxPipeline."""

import inspect

import pytest
import torch
import torch.nn.functional as F
from diffusers import DDIMScheduler, FlowMatchEulerDiscreteScheduler, FluxPipeline

from plixa_pro.algorithms.resampling.pipe_adapter.flux import FluxHelper
from plixa_pro.algorithms.resampling.pipe_adapter.pipe_adapter import PipeAdapter
from tests.algorithms.resampling.resampling_checks import (
    IMAGE_MODES,
    Config,
    check_by_position,
    check_early_stop,
    check_empty_stage_refused,
    check_latents,
    check_sigmas,
    check_swapped_scheduler,
    config_for,
    first_transformer_kwargs,
    recording,
    tokens,
)
from tests.pipelines import make_flux_pipeline, run


class StubFlux:
    """A FluxPipeline stand-in with an 8x VAE and Flux's 64 input channels, using the pipeline's own
    latent preparation, packing and unpacking."""

    prepare_latents = FluxPipeline.prepare_latents
    _pack_latents = FluxPipeline.__dict__["_pack_latents"]
    _unpack_latents = FluxPipeline.__dict__["_unpack_latents"]
    _prepare_latent_image_ids = FluxPipeline.__dict__["_prepare_latent_image_ids"]

    def __init__(self, scheduler=None):
        self.vae_scale_factor = 8
        self.scheduler = FlowMatchEulerDiscreteScheduler() if scheduler is None else scheduler
        self.transformer = type("Transformer", (), {"config": Config(in_channels=64)})()
        self._execution_device = torch.device("cpu")


def helper(pipe=None, size=1024, steps=4, mode="bilinear", valid=IMAGE_MODES):
    adapter = FluxHelper(StubFlux() if pipe is None else pipe, mode, list(valid))
    adapter.reset(height=size, width=size, num_inference_steps=steps)
    return adapter


def test_construction_doubles_the_vae_factor():
    adapter = FluxHelper(StubFlux(), "bilinear", IMAGE_MODES)
    assert isinstance(adapter, PipeAdapter)
    assert adapter.spatial_scaling_factor == 16.0 and adapter.temporal_scaling_factor == 4.0
    with pytest.raises(AttributeError):
        FluxHelper(object(), "bilinear", IMAGE_MODES)
    with pytest.raises(ValueError, match="Invalid sampling mode: trilinear"):
        FluxHelper(StubFlux(), "trilinear", IMAGE_MODES)


# ---------------------------------------------------------------------------------------------
# Grid arithmetic and shift


@pytest.mark.parametrize(
    "size, scale_factor, cells, pixels",
    [(1024, 1.0, 64, 1024), (1024, 0.5, 32, 512), (1024, 0.4, 25, 400), (1000, 1.0, 62, 992), (1360, 0.5, 42, 672)],
)
def test_grid_arithmetic(size, scale_factor, cells, pixels):
    adapter = helper(size=size)
    adapter.w = 2048  # width follows its own size
    assert adapter._get_latent_shape(scale_factor) == (cells, int(2048 * scale_factor) // 16)
    assert adapter._get_image_shape(scale_factor) == (pixels, int(2048 * scale_factor) // 16 * 16)


def test_grid_needs_the_call_size():
    adapter = FluxHelper(StubFlux(), "bilinear", IMAGE_MODES)
    with pytest.raises(TypeError, match="`h` is None"):
        adapter._get_latent_shape(0.5)


@pytest.mark.parametrize("seq_len, mu", [(4096, 1.15), (1024, 0.63), (256, 0.5), (5440, 1.3775)])
def test_shift_is_linear_without_clamping(seq_len, mu):
    assert helper()._calculate_shift(seq_len) == pytest.approx(mu, abs=1e-12)


@pytest.mark.parametrize(
    "config, seq_len, mu",
    [
        ({"max_shift": 1.5}, 4096, 1.5),
        ({"max_image_seq_len": 2048}, 2048, 1.15),
        ({"base_image_seq_len": 0, "base_shift": 0.0, "max_shift": 4.096}, 1024, 1.024),
    ],
)
def test_shift_reads_the_scheduler_config(config, seq_len, mu):
    adapter = helper(pipe=StubFlux(FlowMatchEulerDiscreteScheduler(**config)))
    assert adapter._calculate_shift(seq_len) == pytest.approx(mu)


def test_shift_defaults_apply_to_a_config_without_the_keys():
    pipe = StubFlux(type("Scheduler", (), {"config": {}, "timesteps": torch.tensor([1.0])})())
    assert helper(pipe=pipe)._calculate_shift(1024) == pytest.approx(0.63)


# ---------------------------------------------------------------------------------------------
# Timesteps


def test_timesteps_for_a_resolution():
    scheduler = recording(use_dynamic_shifting=True)
    adapter = helper(pipe=StubFlux(scheduler), steps=4)
    adapter.change_scheduler_timesteps(0.5)
    (args, kwargs), = scheduler.calls
    assert args == (4,)
    assert kwargs["device"] == torch.device("cpu")
    assert kwargs["sigmas"].tolist() == [1.0, 0.75, 0.5, 0.25]
    assert kwargs["mu"] == pytest.approx(0.63)  # 32 x 32 tokens
    # the shifted grid is what the adapter now reads
    shifted = [1000 * s for s in scheduler.time_shift(0.63, 1.0, torch.tensor([1.0, 0.75, 0.5, 0.25])).tolist()]
    assert adapter.timesteps.tolist() == pytest.approx(shifted, rel=1e-5)


def test_other_schedulers_keep_their_timesteps():
    scheduler = DDIMScheduler()
    scheduler.set_timesteps(4)
    before = scheduler.timesteps
    adapter = helper(pipe=StubFlux(scheduler))
    adapter.change_scheduler_timesteps(0.5)
    assert adapter.timesteps is before
    kwargs = adapter.overwrite_kwargs(1, 0.5, {"hidden_states": torch.zeros(1, 1024, 64)})
    assert kwargs["timestep"].item() == pytest.approx(before[1].item() / 1000)


@pytest.mark.parametrize("steps", [0, -1])
def test_timesteps_need_a_step_count(steps):
    adapter = helper(steps=steps)
    with pytest.raises(ValueError, match="num_steps"):
        adapter.change_scheduler_timesteps(0.5)


# ---------------------------------------------------------------------------------------------
# Position ids


def reference_ids(h, w, bs):
    rows, cols = torch.meshgrid(torch.arange(h, dtype=torch.bfloat16), torch.arange(w, dtype=torch.bfloat16),
                                indexing="ij")
    return torch.stack((torch.full_like(rows, float(bs)), rows, cols), dim=-1).reshape(-1, 3)


@pytest.mark.parametrize("bs, first", [(1, 1.0), (4, 4.0)])
def test_image_ids(bs, first):
    ids = FluxHelper._make_image_ids(2, 3, bs=bs, device="cpu")
    assert ids.dtype == torch.bfloat16 and ids.shape == (6, 3)
    assert ids.tolist() == [[first, i, j] for i in range(2) for j in range(3)]


def test_image_ids_beyond_exact_bfloat16_and_defaults():
    assert torch.equal(FluxHelper._make_image_ids(300, 2, device=torch.device("cpu")), reference_ids(300, 2, 1))
    params = inspect.signature(FluxHelper._make_image_ids).parameters
    assert (params["bs"].default, params["device"].default) == (1, "cuda:0")


# ---------------------------------------------------------------------------------------------
# Transformer arguments


@pytest.mark.parametrize("step", [0, 1])
def test_overwrite_kwargs(step):
    adapter = helper()
    adapter.scheduler.timesteps = torch.tensor([1000.0, 750.0])
    adapter.latent = torch.ones(1, 1024, 64)
    incoming, prompt = torch.zeros(3, 1024, 64, dtype=torch.bfloat16), torch.zeros(3, 16, 32)
    kwargs = {"hidden_states": incoming, "encoder_hidden_states": prompt, "img_ids": None, "timestep": None}
    out = adapter.overwrite_kwargs(step, 0.5, kwargs)
    assert out is kwargs
    assert out["hidden_states"] is (adapter.latent if step == 0 else incoming)
    assert out["encoder_hidden_states"] is prompt
    assert torch.equal(out["img_ids"], reference_ids(32, 32, 1))
    # batch and dtype of the incoming latent, not of the adapter's; cast first, then divided
    expected = torch.full((3,), [1000.0, 750.0][step]).to(torch.bfloat16) / 1000
    assert expected[0].item() == [1.0, 0.75390625][step]
    assert out["timestep"].dtype == torch.bfloat16 and torch.equal(out["timestep"], expected)


def test_overwrite_kwargs_without_hidden_states_changes_nothing():
    kwargs = {"encoder_hidden_states": torch.zeros(1, 16, 32)}
    with pytest.raises(KeyError, match="hidden_states"):
        helper().overwrite_kwargs(0, 0.5, kwargs)
    assert list(kwargs) == ["encoder_hidden_states"]


def test_overwrite_kwargs_refuses_a_step_past_the_timesteps():
    adapter = helper()
    adapter.scheduler.timesteps = torch.tensor([1000.0])
    kwargs = {"hidden_states": torch.zeros(1, 1024, 64)}
    with pytest.raises(IndexError, match="Step 1"):
        adapter.overwrite_kwargs(1, 0.5, kwargs)
    assert list(kwargs) == ["hidden_states"]


# ---------------------------------------------------------------------------------------------
# Rescaling and first latent


def reference_scale(pipe, latent, size, sf, sf_next, mode, vae_factor):
    s = 2 * vae_factor
    height = int(size * sf) // s * s
    cells = int(size * sf_next) // s
    unpacked = FluxPipeline._unpack_latents(latent, height, height, vae_factor)
    resampled = F.interpolate(unpacked, size=(2 * cells, 2 * cells), mode=mode)
    return FluxPipeline._pack_latents(resampled, latent.shape[0], unpacked.shape[1], 2 * cells, 2 * cells)


@pytest.mark.parametrize("mode", IMAGE_MODES + ["nearest-exact"])
@pytest.mark.parametrize("sf, sf_next, tokens, tokens_next", [(0.5, 1.0, 1024, 4096), (1.0, 0.5, 4096, 1024)])
def test_scale(mode, sf, sf_next, tokens, tokens_next):
    adapter = helper(mode=mode, valid=IMAGE_MODES + ["nearest-exact"])
    latent = torch.randn(2, tokens, 64, generator=torch.Generator().manual_seed(1))
    out = adapter.scale(latent, sf, sf_next)
    assert out.shape == (2, tokens_next, 64)
    assert torch.equal(out, reference_scale(adapter.pipe, latent, 1024, sf, sf_next, mode, 8))


def test_scale_with_a_mode_the_latent_cannot_take():
    adapter = helper(mode="trilinear", valid=["trilinear"])
    with pytest.raises(NotImplementedError, match="trilinear"):
        adapter.scale(torch.zeros(1, 1024, 64), 0.5, 1.0)


@pytest.mark.parametrize("batch", [1, 2])
def test_generate_first_latent(batch):
    adapter = helper()
    kwargs = {"hidden_states": torch.zeros(batch, 4096, 64), "encoder_hidden_states": torch.zeros(batch, 16, 32,
                                                                                                  dtype=torch.bfloat16)}
    adapter.generate_first_latent(0.5, torch.Generator().manual_seed(3), kwargs)
    expected, _ = adapter.pipe.prepare_latents(batch, 16, 512, 512, torch.bfloat16, torch.device("cpu"),
                                               torch.Generator().manual_seed(3))
    assert adapter.latent.shape == (batch, 1024, 64) and adapter.latent.dtype == torch.bfloat16
    assert torch.equal(adapter.latent, expected)


@pytest.mark.parametrize("missing", ["encoder_hidden_states", "hidden_states"])
def test_generate_first_latent_needs_both_latent_and_prompt(missing):
    adapter = helper()
    kwargs = {"hidden_states": torch.zeros(1, 4096, 64), "encoder_hidden_states": torch.zeros(1, 16, 32)}
    del kwargs[missing]
    with pytest.raises(KeyError, match=missing):
        adapter.generate_first_latent(0.5, None, kwargs)
    assert adapter.latent is None


# ---------------------------------------------------------------------------------------------
# The tiny FluxPipeline (VAE factor 4: 32 px are 4 x 4 packed tokens)


def test_scale_unpacks_with_the_pipelines_vae_factor(flux_pipeline):
    adapter = FluxHelper(flux_pipeline, "bilinear", IMAGE_MODES)
    adapter.reset(height=32, width=32, num_inference_steps=2)
    assert adapter.spatial_scaling_factor == 8.0
    latent = torch.randn(1, 4, 16, generator=torch.Generator().manual_seed(0))
    out = adapter.scale(latent, 0.5, 1.0)
    assert out.shape == (1, 16, 16)
    assert torch.equal(out, reference_scale(flux_pipeline, latent, 32, 0.5, 1.0, "bilinear", 4))


def test_each_image_of_a_call_gets_its_own_first_latent(flux_pipeline):
    from tests.pipelines import run

    # the arguments of the first transformer call of a one-step generation
    kwargs = first_transformer_kwargs(
        flux_pipeline, lambda: run(flux_pipeline, 1, output_type="latent", num_images_per_prompt=2)
    )
    adapter = FluxHelper(flux_pipeline, "bilinear", IMAGE_MODES)
    adapter.reset(height=32, width=32, num_inference_steps=2)
    adapter.generate_first_latent(0.5, torch.Generator().manual_seed(0), kwargs)
    assert adapter.latent.shape == (2, 4, 16)
    assert not torch.equal(adapter.latent[0], adapter.latent[1])
    # the rewritten arguments drive the real transformer at the reduced grid
    adapter.change_scheduler_timesteps(0.5)
    with torch.no_grad():
        out = flux_pipeline.transformer(**adapter.overwrite_kwargs(0, 0.5, kwargs))[0]
    assert out.shape == (2, 4, 16) and torch.isfinite(out).all()


# ---------------------------------------------------------------------------------------------
# A call's arguments on the tiny FluxPipeline (64 px: an 8 x 8 packed grid), as the plain pipeline
# takes them


def latent_call(pipe, steps=6, size=64, output_type="latent", **overrides):
    return run(pipe, steps, height=size, width=size, output_type=output_type, **overrides)


ARGUMENTS = {
    "by position": lambda make: check_by_position(make(), config_for("prores"), latent_call, tokens),
    "sigmas": lambda make: check_sigmas(make(), config_for("prores"), latent_call, [1.0, 0.75, 0.5, 0.25],
                                        [1.0, 0.6, 0.3, 0.1]),
    "latents": lambda make: check_latents(make(), lambda p, **kw: latent_call(p, 10, **kw),
                                          lambda kwargs: kwargs["hidden_states"]),
    "swapped scheduler": lambda make: check_swapped_scheduler(make, config_for("prores"), latent_call, shift=3.0),
    "early stop": lambda make: check_early_stop(make(), latent_call),
    # 16 px are a 2 x 2 grid of 8 px cells; 0.4 of it is 6 px, no cell
    "stage too small": lambda make: check_empty_stage_refused(
        make(), config_for("bottleneck"), lambda p: latent_call(p, size=16),
        r"scale_factor 0\.4 is too small for the 16 x 16 px image"),
}


@pytest.mark.parametrize("case", list(ARGUMENTS))
def test_call_arguments_take_effect_as_in_the_plain_pipeline(case):
    ARGUMENTS[case](make_flux_pipeline)
