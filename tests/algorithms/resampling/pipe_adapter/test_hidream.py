"""HiDreamHelper: grid arithmetic, shift, timesteps for both schedulers, transformer arguments, first
latent and rescaling for HiDreamImagePipeline; applied by name to the tiny pipeline."""

import pytest
import torch
import torch.nn.functional as F
from diffusers import (
    DDIMScheduler,
    FlowMatchEulerDiscreteScheduler,
    HiDreamImagePipeline,
    UniPCMultistepScheduler,
)

from plixa_pro import whittle
from plixa_pro.algorithms.resampling.pipe_adapter.hidream import HiDreamHelper
from plixa_pro.algorithms.resampling.pipe_adapter.pipe_adapter import PipeAdapter
from tests.algorithms.resampling.resampling_checks import (
    IMAGE_MODES,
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
    first_transformer_kwargs,
    record_runs,
    recording,
)
from tests.pipelines import HIDREAM_MAX_SEQUENCE_LENGTH, TEST_PROMPT, make_hidream_pipeline, run

class StubHiDream:
    """A HiDreamImagePipeline stand-in with the released model's 8x VAE and 16 latent channels,
    using the pipeline's own latent preparation."""

    prepare_latents = HiDreamImagePipeline.prepare_latents

    def __init__(self, scheduler=None, guidance=False, vae_scale_factor=8):
        self.vae_scale_factor = vae_scale_factor
        self.scheduler = FlowMatchEulerDiscreteScheduler() if scheduler is None else scheduler
        self.transformer = type("Transformer", (), {"config": Config(in_channels=16)})()
        self._execution_device = torch.device("cpu")
        self.do_classifier_free_guidance = guidance


def helper(pipe=None, height=1024, width=1024, steps=4, mode="bilinear", valid=IMAGE_MODES):
    adapter = HiDreamHelper(StubHiDream() if pipe is None else pipe, mode, list(valid))
    adapter.reset(height=height, width=width, num_inference_steps=steps)
    return adapter


def test_construction():
    adapter = HiDreamHelper(StubHiDream(vae_scale_factor=4), "bilinear", IMAGE_MODES)
    assert isinstance(adapter, PipeAdapter)
    # pixels per latent cell follow the pipeline's VAE (8 for the released model)
    assert adapter.spatial_scaling_factor == 4.0 and adapter.temporal_scaling_factor == 4.0
    assert adapter.latent_model_input is None and adapter.latent is None
    with pytest.raises(ValueError, match="Invalid sampling mode: trilinear"):
        HiDreamHelper(StubHiDream(), "trilinear", IMAGE_MODES)


# ---------------------------------------------------------------------------------------------
# Grid arithmetic and shift


@pytest.mark.parametrize(
    "height, width, scale_factor, latent_shape, image_shape, mu",
    [
        (1024, 1024, 1.0, (128, 128), (1024, 1024), 1.15),
        (1024, 1024, 0.75, (96, 96), (768, 768), 0.846667),
        (1024, 1024, 0.5, (64, 64), (512, 512), 0.63),
        (1024, 1024, 0.4, (50, 50), (400, 400), 0.562461),
        (1024, 1024, 0.1, (12, 12), (96, 96), 0.462760),  # below base_shift: no clamping
        (1000, 1000, 0.3, (36, 36), (288, 288), 0.511510),
        (1024, 512, 0.5, (64, 32), (512, 256), 0.543333),  # each side on its own
        (128, 128, 0.1, (0, 0), (0, 0), 0.456667),  # below one band: passed on as it is
    ],
)
def test_grid_and_shift(height, width, scale_factor, latent_shape, image_shape, mu):
    adapter = helper(height=height, width=width)
    assert adapter._get_latent_shape(scale_factor) == latent_shape
    assert adapter._get_image_shape(scale_factor) == image_shape
    assert adapter._calculate_shift(latent_shape[0] * latent_shape[1]) == pytest.approx(mu, abs=1e-6)


def test_grid_needs_the_size():
    adapter = HiDreamHelper(StubHiDream(), "bilinear", IMAGE_MODES)
    with pytest.raises(TypeError, match="`h` is None"):
        adapter._get_latent_shape(0.5)


@pytest.mark.parametrize(
    "scheduler, seq_len, mu",
    [
        (FlowMatchEulerDiscreteScheduler(max_shift=1.5), 16384, 1.5),
        (FlowMatchEulerDiscreteScheduler(max_image_seq_len=2048), 8192, 1.15),
        (FlowMatchEulerDiscreteScheduler(base_image_seq_len=0, base_shift=0.0, max_shift=4.096), 4096, 1.024),
        (UniPCMultistepScheduler(), 4096, 0.63),  # a config without the keys: the defaults
    ],
)
def test_shift_reads_the_scheduler_config(scheduler, seq_len, mu):
    assert helper(StubHiDream(scheduler))._calculate_shift(seq_len) == pytest.approx(mu)


# ---------------------------------------------------------------------------------------------
# Timesteps


@pytest.mark.parametrize("steps, sigmas", [(4, [1.0, 0.75, 0.5, 0.25]), (1, [1.0])])
def test_flow_match_timesteps_for_a_resolution(steps, sigmas):
    scheduler = recording(FlowMatchEulerDiscreteScheduler, use_dynamic_shifting=True)
    adapter = helper(StubHiDream(scheduler), steps=steps)
    adapter.change_scheduler_timesteps(0.5)
    ((args, kwargs),) = scheduler.calls
    assert args == (steps,) and set(kwargs) == {"device", "sigmas", "mu"}
    assert kwargs["device"] == torch.device("cpu")
    assert kwargs["sigmas"].tolist() == sigmas
    assert kwargs["mu"] == pytest.approx(0.63)  # 64 x 64 cells, 1024 patches
    shifted = [1000 * s for s in scheduler.time_shift(0.63, 1.0, torch.tensor(sigmas)).tolist()]
    assert adapter.timesteps.tolist() == pytest.approx(shifted, rel=1e-5)


def test_unipc_gets_the_step_count_alone():
    scheduler = recording(UniPCMultistepScheduler)
    adapter = helper(StubHiDream(scheduler), steps=4)
    adapter.change_scheduler_timesteps(0.5)
    assert scheduler.calls == [((4,), {"device": torch.device("cpu")})]
    assert adapter.timesteps.tolist() == [999, 749, 500, 250]


def test_other_schedulers_keep_their_timesteps():
    scheduler = DDIMScheduler()
    scheduler.set_timesteps(4)
    before = scheduler.timesteps
    adapter = helper(StubHiDream(scheduler))
    adapter.change_scheduler_timesteps(0.5)
    assert adapter.timesteps is before


@pytest.mark.parametrize("scheduler", [FlowMatchEulerDiscreteScheduler, UniPCMultistepScheduler])
@pytest.mark.parametrize("steps, error", [(0, ValueError), (None, TypeError)])
def test_timesteps_need_a_step_count(scheduler, steps, error):
    adapter = helper(StubHiDream(scheduler()), steps=steps)
    with pytest.raises(error, match="num_steps"):
        adapter.change_scheduler_timesteps(0.5)


# ---------------------------------------------------------------------------------------------
# First latent, transformer arguments, rescaling


def backbone_kwargs(batch, rows=128, cols=128, dtype=torch.float32):
    return {
        "hidden_states": torch.zeros(batch, 16, rows, cols, dtype=dtype),
        "timesteps": torch.zeros(batch),
        "pooled_embeds": torch.zeros(batch, 32, dtype=torch.bfloat16),
        "encoder_hidden_states_t5": torch.zeros(batch, 8, 32),
    }


@pytest.mark.parametrize(
    "guidance, backbone_batch, images", [(False, 1, 1), (False, 2, 2), (True, 2, 1), (True, 4, 2)]
)
def test_first_latent_has_the_calls_image_batch(guidance, backbone_batch, images):
    adapter = helper(StubHiDream(guidance=guidance))
    adapter.generate_first_latent(0.5, torch.Generator().manual_seed(3), backbone_kwargs(backbone_batch))
    expected = adapter.pipe.prepare_latents(images, 16, 512, 512, torch.bfloat16, torch.device("cpu"),
                                            torch.Generator().manual_seed(3))
    assert adapter.latent.shape == (images, 16, 64, 64) and adapter.latent.dtype == torch.bfloat16
    assert torch.equal(adapter.latent, expected)
    if guidance:  # negative and positive half, each on the same latents
        assert torch.equal(adapter.latent_model_input, torch.cat([adapter.latent, adapter.latent]))
    else:
        assert adapter.latent_model_input is adapter.latent


def test_first_latent_takes_the_generated_size_from_the_hidden_states():
    # the pipeline generates at its own fixed area, whatever the call asked for
    adapter = helper(height=512, width=512)
    adapter.generate_first_latent(0.5, None, backbone_kwargs(1, rows=96, cols=160))
    assert (adapter.h, adapter.w) == (768, 1280)
    assert adapter.latent.shape == (1, 16, 48, 80)
    assert adapter._get_latent_shape(1.0) == (96, 160)


def test_an_odd_batch_under_guidance_is_refused():
    adapter = helper(StubHiDream(guidance=True))
    with pytest.raises(ValueError, match=r"`guidance_scale`.*`hidden_states`.*batch of 3"):
        adapter.generate_first_latent(0.5, None, backbone_kwargs(3))
    assert adapter.latent is None and adapter.latent_model_input is None and adapter.h == 1024


@pytest.mark.parametrize("missing", ["pooled_embeds", "hidden_states"])
def test_first_latent_needs_latent_and_pooled_embeddings(missing):
    adapter = helper()
    kwargs = backbone_kwargs(1)
    del kwargs[missing]
    with pytest.raises(KeyError, match=missing):
        adapter.generate_first_latent(0.5, None, kwargs)
    assert adapter.latent is None and adapter.latent_model_input is None


@pytest.mark.parametrize("guidance", [False, True])
@pytest.mark.parametrize("step", [0, 1])
def test_overwrite_kwargs(guidance, step):
    adapter = helper(StubHiDream(guidance=guidance))
    adapter.generate_first_latent(0.5, None, backbone_kwargs(2 if guidance else 1))
    adapter.scheduler.timesteps = torch.tensor([1000.0, 750.3])
    incoming = torch.zeros(3, 16, 64, 64, dtype=torch.bfloat16)
    kwargs = {"hidden_states": incoming, "timesteps": None, "pooled_embeds": None, "return_dict": False}
    out = adapter.overwrite_kwargs(step, 0.5, kwargs)
    assert out is kwargs and out["pooled_embeds"] is None and out["return_dict"] is False
    hidden = adapter.latent_model_input if step == 0 else incoming
    assert out["hidden_states"] is hidden
    # the raw timestep (not divided), one per sample of the transformer's batch, in the latent's dtype
    expected = torch.tensor([1000.0, 750.3][step]).expand(hidden.shape[0]).to(hidden.dtype)
    assert out["timesteps"].dtype == hidden.dtype and torch.equal(out["timesteps"], expected)
    assert out["timesteps"].shape == ((2 if guidance else 1) if step == 0 else 3,)


def test_overwrite_kwargs_changes_nothing_when_it_fails():
    assert_failed_overwrite_changes_nothing(helper(), torch.zeros(1, 16, 64, 64), missing_step=0)


@pytest.mark.parametrize("mode", IMAGE_MODES)
@pytest.mark.parametrize("scale_factor", [0.5, 0.25])
def test_scale_goes_to_the_next_latent_shape(mode, scale_factor):
    adapter = helper(mode=mode)
    latent = torch.randn(2, 16, 64, 64, generator=torch.Generator().manual_seed(1))
    out = adapter.scale(latent, scale_factor, 1.0)
    assert out.shape == (2, 16, 128, 128)
    assert torch.equal(out, F.interpolate(latent, size=(128, 128), mode=mode))


def test_reset_clears_the_first_latent():
    adapter = helper(StubHiDream(guidance=True))
    adapter.generate_first_latent(0.5, None, backbone_kwargs(2))
    adapter.reset(height=512, width=256, num_inference_steps=3)
    assert adapter.latent is None and adapter.latent_model_input is None
    assert (adapter.h, adapter.w, adapter.num_steps) == (512, 256, 3)


@pytest.mark.parametrize(
    "scheduler, steps, sigmas",
    [(FlowMatchEulerDiscreteScheduler(), 3, [1.0, 0.5, 0.25]), (UniPCMultistepScheduler(), 6, None)],
    ids=["flow matching", "unipc"],
)
def test_a_users_sigmas_count_where_the_pipeline_uses_them(scheduler, steps, sigmas):
    # under UniPC the pipeline sets the step count alone and leaves the sigmas unused
    adapter = helper(StubHiDream(scheduler))
    adapter.reset(height=1024, width=1024, num_inference_steps=6, sigmas=[1.0, 0.5, 0.25])
    assert adapter.num_steps == steps and adapter.sigmas == sigmas


@pytest.mark.parametrize("height, width, size", [(32, 32, (64, 64)), (32, 64, (40, 88)), (128, 16, (176, 16))])
def test_reset_knows_the_size_the_pipeline_generates(height, width, size):
    pipe = make_hidream_pipeline()
    adapter = HiDreamHelper(pipe, "bilinear", IMAGE_MODES)
    adapter.reset(height=height, width=width, num_inference_steps=2)
    assert (adapter.h, adapter.w) == size
    # what the pipeline itself makes: 4 px per latent cell
    kwargs = first_transformer_kwargs(pipe, lambda: run(pipe, 1, height=height, width=width, output_type="latent"))
    assert tuple(4 * n for n in kwargs["hidden_states"].shape[2:]) == size


# ---------------------------------------------------------------------------------------------
# Applied by name to the tiny HiDreamImagePipeline. Every call asks for 32 x 32 (or 32 x 64) pixels;
# the pipeline makes 64 x 64 (or 40 x 88): 16 x 16 latent cells, 64 tokens (10 x 22 cells, 55).


@pytest.fixture
def hidream_pipeline():
    return make_hidream_pipeline()


def generate(pipe, **overrides):
    return run(pipe, 10, output_type="latent", **overrides)


CASES = {
    # name: (call, latent shape, tokens per step of 10)
    "prores": ({}, (1, 4, 16, 16), [16] * 4 + [64] * 6),
    "bottleneck": ({}, (1, 4, 16, 16), [64] + [9] * 5 + [64] * 4),
    "prores non-square": ({"height": 32, "width": 64}, (1, 4, 10, 22), [10] * 4 + [55] * 6),
}


@pytest.mark.parametrize("guidance", [5.0, 1.0], ids=["guidance", "no guidance"])
@pytest.mark.parametrize("case", list(CASES))
def test_whittled_by_name_returns_the_plain_shape_and_destroy_restores(hidream_pipeline, case, guidance):
    call, shape, tokens = CASES[case]
    call = dict(call, guidance_scale=guidance)
    plain, out, counts = check_whittled(hidream_pipeline, config_for(case.split()[0]),
                                        lambda pipe: generate(pipe, **call), batch_and_patches)
    assert out.shape == plain.shape == shape
    batch = 2 if guidance > 1 else 1
    assert counts == [(batch, n) for n in tokens]


@pytest.mark.parametrize("guidance", [5.0, 1.0], ids=["guidance", "no guidance"])
def test_each_image_of_a_call_gets_its_own_first_latent(hidream_pipeline, guidance):
    check_own_first_latents(hidream_pipeline, config_for("bottleneck"),
                            lambda pipe: generate(pipe, num_images_per_prompt=2, guidance_scale=guidance),
                            (2, 4, 16, 16), 4 if guidance > 1 else 2)


def test_whittle_refuses_trilinear_before_applying_anything(hidream_pipeline):
    assert_refused_at_whittle(hidream_pipeline, config_for("prores", prores_sampling_mode="trilinear"),
                              "sampling_mode 'trilinear' cannot be used with HiDreamImagePipeline")


def test_with_text_encoders_a_prompt_runs_resampled():
    pipe = make_hidream_pipeline(text_encoders=True)
    call = {"prompt": TEST_PROMPT, "max_sequence_length": HIDREAM_MAX_SEQUENCE_LENGTH}
    plain = generate(pipe, **call)
    counts = record_runs(pipe, batch_and_patches)
    out = generate(whittle(pipe, config_for("prores")), **call)
    assert out.shape == plain.shape == (1, 4, 16, 16) and torch.isfinite(out).all()
    assert counts == [(2, 16)] * 4 + [(2, 64)] * 6


# ---------------------------------------------------------------------------------------------
# A call's arguments on the tiny HiDreamImagePipeline (32 px calls, generated at 64 x 64 px: 16 x 16
# cells of 4 px; classifier-free guidance at its default, the batch doubled), as the plain pipeline takes them


def latent_call(pipe, steps=6, size=32, output_type="latent", **overrides):
    return run(pipe, steps, height=size, width=size, output_type=output_type, **overrides)


ARGUMENTS = {
    "by position": lambda make: check_by_position(make(), config_for("prores"), latent_call, batch_and_patches),
    "sigmas": lambda make: check_sigmas(make(), config_for("prores"), latent_call, [1.0, 0.75, 0.5, 0.25],
                                        [1.0, 0.6, 0.3, 0.1]),
    # under guidance the transformer sees the latent twice, negative half first
    "latents": lambda make: check_latents(make(), lambda p, **kw: latent_call(p, 10, **kw),
                                          lambda kwargs: kwargs["hidden_states"].chunk(2)[0]),
    "swapped scheduler": lambda make: check_swapped_scheduler(make, config_for("prores"), latent_call, shift=3.0),
    "early stop": lambda make: check_early_stop(make(), latent_call),
    # whatever the call asks, the pipeline generates 64 px: 0.1 of it is 6 px, less than a 2-cell patch
    "stage too small": lambda make: check_empty_stage_refused(
        make(), config_for("bottleneck", bottleneck_scale_factor=0.1), latent_call,
        r"scale_factor 0\.1 is too small for the 64 x 64 px image"),
}


@pytest.mark.parametrize("case", list(ARGUMENTS))
def test_call_arguments_take_effect_as_in_the_plain_pipeline(case):
    ARGUMENTS[case](make_hidream_pipeline)
