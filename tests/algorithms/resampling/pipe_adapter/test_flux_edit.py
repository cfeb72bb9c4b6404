"""FluxEditHelper: grid arithmetic, shift, timesteps, the call's reference image, the generated and
reference latents at each stage for FluxKontextPipeline, and prores/bottleneck applied by name to the
tiny Kontext pipeline (editing by position or keyword, text to image, guidance on and off)."""

import inspect

import pytest
import torch
import torch.nn.functional as F
from diffusers import DDIMScheduler, FlowMatchEulerDiscreteScheduler, FluxKontextPipeline
from diffusers.image_processor import VaeImageProcessor

from plixa_pro import whittle
from plixa_pro.algorithms.resampling.pipe_adapter import get_pipe_adapter
from plixa_pro.algorithms.resampling.pipe_adapter.flux_edit import FluxEditHelper
from plixa_pro.algorithms.resampling.pipe_adapter.pipe_adapter import PipeAdapter
from tests.algorithms.resampling.resampling_checks import (
    IMAGE_MODES,
    Config,
    assert_refused_at_whittle,
    check_by_position,
    check_early_stop,
    check_empty_stage_refused,
    check_latents,
    check_sigmas,
    check_swapped_scheduler,
    check_whittled,
    config_for,
    first_transformer_kwargs,
    record_runs,
    recording,
    tokens,
)
from tests.pipelines import KONTEXT_SIZE, make_flux_kontext_pipeline, make_reference_image, run_kontext

REFERENCE_STATE = ["image_latent", "scaled_image_latent", "latent_model_input", "image_h", "image_w",
                   "image_latent_h", "image_latent_w"]

class StubKontext:
    """A FluxKontextPipeline stand-in with an 8x VAE and Flux's 64 input channels: the pipeline's own
    call signature, latent preparation, packing and unpacking, no models."""

    __call__ = FluxKontextPipeline.__call__
    prepare_latents = FluxKontextPipeline.prepare_latents
    _pack_latents = FluxKontextPipeline.__dict__["_pack_latents"]
    _unpack_latents = FluxKontextPipeline.__dict__["_unpack_latents"]
    _prepare_latent_image_ids = FluxKontextPipeline.__dict__["_prepare_latent_image_ids"]

    def __init__(self, scheduler=None):
        self.vae_scale_factor = 8
        self.latent_channels = 16
        self.scheduler = FlowMatchEulerDiscreteScheduler() if scheduler is None else scheduler
        self.transformer = type("Transformer", (), {"config": Config(in_channels=64)})()
        self.image_processor = VaeImageProcessor(vae_scale_factor=16)
        self._execution_device = torch.device("cpu")


def helper(pipe=None, h=1024, w=1024, steps=4, mode="bilinear", **call):
    adapter = FluxEditHelper(StubKontext() if pipe is None else pipe, mode, list(IMAGE_MODES))
    adapter.reset(height=h, width=w, num_inference_steps=steps, **call)
    return adapter


def test_construction():
    adapter = FluxEditHelper(StubKontext(), "area", IMAGE_MODES)
    assert isinstance(adapter, PipeAdapter) and adapter.sampling_mode == "area"
    assert adapter.spatial_scaling_factor == 16.0 and adapter.temporal_scaling_factor == 4.0
    assert all(getattr(adapter, name) is None for name in REFERENCE_STATE + ["latent", "h", "w", "num_steps"])
    with pytest.raises(ValueError, match="Invalid sampling mode: trilinear"):
        FluxEditHelper(StubKontext(), "trilinear", IMAGE_MODES)
    with pytest.raises(AttributeError):
        FluxEditHelper(object(), "bilinear", IMAGE_MODES)


# ---------------------------------------------------------------------------------------------
# Grid arithmetic, shift, timesteps, ids, noise prediction


@pytest.mark.parametrize(
    "h, w, scale_factor, latent, image",
    [
        (1024, 768, 1.0, (64, 48), (1024, 768)),
        (1024, 768, 0.5, (32, 24), (512, 384)),
        (1024, 768, 0.4, (25, 19), (400, 304)),  # 409 and 307 before the division
        (1000, 1000, 0.3, (18, 18), (288, 288)),
    ],
)
def test_grid_arithmetic(h, w, scale_factor, latent, image):
    adapter = helper(h=h, w=w)
    assert adapter._get_latent_shape(scale_factor) == latent
    assert adapter._get_image_shape(scale_factor) == image
    # the reference grid follows its own size the same way
    adapter.image_h, adapter.image_w = h, w
    assert adapter._get_image_latent_shape(scale_factor) == latent


def test_reference_grid_is_unknown_without_a_reference():
    with pytest.raises(TypeError, match="`image_h` is None"):
        helper()._get_image_latent_shape(0.5)


@pytest.mark.parametrize(
    "config, seq_len, mu",
    [({}, 256, 0.5), ({}, 1024, 0.63), ({}, 4096, 1.15), ({}, 8192, 1.8433), ({"max_shift": 1.5}, 4096, 1.5)],
)
def test_shift(config, seq_len, mu):
    adapter = helper(pipe=StubKontext(FlowMatchEulerDiscreteScheduler(**config)))
    assert adapter._calculate_shift(seq_len) == pytest.approx(mu, abs=1e-4)


def test_shift_defaults_apply_to_a_config_without_the_keys():
    pipe = StubKontext(type("Scheduler", (), {"config": {}, "timesteps": torch.tensor([1.0])})())
    assert helper(pipe=pipe)._calculate_shift(1024) == pytest.approx(0.63)


@pytest.mark.parametrize("scale_factor, mu", [(1.0, 1.15), (0.5, 0.63)])
def test_timesteps_for_a_resolution(scale_factor, mu):
    scheduler = recording(use_dynamic_shifting=True)
    adapter = helper(pipe=StubKontext(scheduler), steps=28)
    adapter.image_h = adapter.image_w = 4096  # reference tokens do not count
    adapter.change_scheduler_timesteps(scale_factor)
    (args, kwargs), = scheduler.calls
    assert args == (28,) and kwargs["device"] == torch.device("cpu")
    assert kwargs["sigmas"].tolist() == pytest.approx(torch.linspace(1.0, 1 / 28, 28, dtype=torch.float64).tolist())
    assert kwargs["mu"] == pytest.approx(mu)
    assert len(adapter.timesteps) == 28


def test_other_schedulers_keep_their_timesteps():
    scheduler = DDIMScheduler()
    scheduler.set_timesteps(4)
    before = scheduler.timesteps
    adapter = helper(pipe=StubKontext(scheduler))
    assert adapter.change_scheduler_timesteps(0.5) is None and adapter.timesteps is before


def test_image_ids():
    ids = FluxEditHelper._make_image_ids(2, 3, device="cpu")
    assert ids.dtype == torch.bfloat16
    assert ids.tolist() == [[1, i, j] for i in range(2) for j in range(3)]
    assert FluxEditHelper._make_image_ids(258, 1, device="cpu")[257, 1].item() == 256  # nearest bfloat16
    params = inspect.signature(FluxEditHelper._make_image_ids).parameters
    assert (params["bs"].default, params["device"].default) == (1, "cuda:0")


@pytest.mark.parametrize("output_tokens, latent_tokens, kept", [(5120, 1024, 1024), (1024, 1024, 1024), (16, 64, 16)])
def test_extract_noise_pred(output_tokens, latent_tokens, kept):
    output = torch.randn(2, output_tokens, 8)
    out = helper().extract_noise_pred(output, torch.zeros(2, latent_tokens, 8), 0.5)
    assert torch.equal(out, output[:, :kept])


# ---------------------------------------------------------------------------------------------
# The call's reference image


class VariadicKontext(StubKontext):
    """A subclass whose own call names nothing (a user's pass-through); the class below it does."""

    def __call__(self, *args, **kwargs):
        return super().__call__(*args, **kwargs)


IMAGE = object()


@pytest.mark.parametrize(
    "args, kwargs, image, sizes",
    [
        ((), {}, None, (1024, 1024, 4)),
        ((), {"image": None}, None, (1024, 1024, 4)),
        ((), {"image": IMAGE, "prompt": "x"}, IMAGE, (1024, 1024, 4)),
        ((IMAGE,), {"prompt": "x"}, IMAGE, (1024, 1024, 4)),  # the pipeline's first parameter
        ((None, "x"), {}, None, (1024, 1024, 4)),
        # sizes and steps by position too, in place of the keywords the resampler filled in
        ((IMAGE, "x", None, None, None, 1.0, 64, 32, 7), {}, IMAGE, (64, 32, 7)),
    ],
)
@pytest.mark.parametrize("stub", [StubKontext, VariadicKontext])
def test_reset_binds_the_call_to_the_pipelines_signature(stub, args, kwargs, image, sizes):
    adapter = FluxEditHelper(stub(), "bilinear", IMAGE_MODES)
    adapter.reset(*args, height=1024, width=1024, num_inference_steps=4, **kwargs)
    assert adapter.image is image and adapter.text_to_image is (image is None)
    assert (adapter.h, adapter.w, adapter.num_steps) == sizes


def test_reset_starts_over():
    adapter = helper(image=IMAGE)
    for name in REFERENCE_STATE + ["latent"]:
        setattr(adapter, name, 1)
    adapter.reset(height=512, width=256, num_inference_steps=2)
    assert all(getattr(adapter, name) is None for name in REFERENCE_STATE + ["latent"])
    assert (adapter.h, adapter.w, adapter.num_steps, adapter.text_to_image) == (512, 256, 2, True)


@pytest.mark.parametrize(
    "h, w, max_area, factors, refused",
    [
        (32, 32, 32 * 32, [1.0, 0.4], "scale_factor 0.4 is too small for the 32 x 32 px image"),
        (32, 32, 1024 ** 2, [1.0, 0.4], None),  # the pipeline generates 1024 x 1024 px
        (64, 16, 64 * 16, [0.5], "scale_factor 0.5 is too small for the 64 x 16 px image"),
        (32, 64, 1024 ** 2, [0.1], None),  # 720 x 1440 px
        (32, 32, None, [0.4], "scale_factor 0.4 is too small for the 32 x 32 px image"),  # the call's own size
    ],
)
def test_check_stages_counts_the_size_the_pipeline_generates(h, w, max_area, factors, refused):
    call = {} if max_area is None else {"max_area": max_area}
    adapter = helper(h=h, w=w, **call)
    if refused is None:
        assert adapter.check_stages(factors) is None
    else:
        with pytest.raises(ValueError, match=refused.replace(".", r"\.")):
            adapter.check_stages(factors)
    assert adapter.stage_scale_factors == tuple(factors)


def test_a_reference_too_small_for_a_stage_is_refused_before_any_transformer_run():
    pipe = make_flux_kontext_pipeline()
    runs = record_runs(pipe, tokens)
    whittled = whittle(pipe, config_for("prores"))
    # the generated 128 px have a stage at half size, the 16 px reference (one cell) has none
    with pytest.raises(ValueError, match=r"scale_factor 0\.5 is too small for the 16 x 16 px reference image"):
        run_kontext(whittled, 10, make_reference_image(16, 16))
    assert runs == []
    whittled.destroy()
    del pipe.transformer.forward
    assert run_kontext(pipe, 2, make_reference_image(16, 16)).shape == (1, 3, KONTEXT_SIZE, KONTEXT_SIZE)


# ---------------------------------------------------------------------------------------------
# First latent, transformer arguments and rescaling on the tiny Kontext (16 px per packed cell, as
# the released model has; 256 px calls keep the grids small)


@pytest.fixture(scope="module")
def kontext():
    return make_flux_kontext_pipeline()


def first_kwargs(pipe, **call):
    """The keyword arguments of the first transformer call of a one-step generation."""
    return first_transformer_kwargs(pipe, lambda: run_kontext(pipe, 1, output_type="latent", **call))


def started(pipe, scale_factor, size=(256, 256), reference=(256, 256), batch=1, request=None, **call):
    """An adapter after generate_first_latent at `scale_factor`, and the transformer kwargs it read."""
    image = None if reference is None else make_reference_image(*reference)
    kwargs = first_kwargs(pipe, image=image, height=size[0], width=size[1], num_images_per_prompt=batch, **call)
    adapter = FluxEditHelper(pipe, "bilinear", list(IMAGE_MODES))
    h, w = request or size
    adapter.reset(image=image, height=h, width=w, num_inference_steps=4)
    adapter.generate_first_latent(scale_factor, torch.Generator().manual_seed(0), kwargs)
    adapter.change_scheduler_timesteps(scale_factor)
    return adapter, kwargs


def ids_of(kind, rows, cols):
    return [[kind, i, j] for i in range(rows) for j in range(cols)]


def repacked(latent, size, cells, mode="bilinear"):
    """A packed latent of `size` pixels moved to a grid of `cells` with the pipeline's own functions."""
    unpacked = FluxKontextPipeline._unpack_latents(latent, size[0], size[1], 8)
    resampled = F.interpolate(unpacked, size=(2 * cells[0], 2 * cells[1]), mode=mode)
    return FluxKontextPipeline._pack_latents(resampled, latent.shape[0], unpacked.shape[1], *resampled.shape[2:])


def test_first_latent_of_an_edit(kontext):
    adapter, kwargs = started(kontext, 0.5)
    assert (adapter.h, adapter.w, adapter.image_h, adapter.image_w) == (256, 256, 256, 256)
    assert torch.equal(adapter.image_latent, kwargs["hidden_states"][:, 256:]) and adapter.image_latent.shape[1] == 256
    assert (adapter.image_latent_h, adapter.image_latent_w) == (8, 8)
    assert adapter.latent.shape == adapter.scaled_image_latent.shape == (1, 64, 16)
    assert torch.equal(adapter.latent_model_input, torch.cat([adapter.latent, adapter.scaled_image_latent], 1))
    # the reference image is encoded anew at 128 x 128 px, and the first latent drawn from the generator
    processor = kontext.image_processor
    image = processor.preprocess(processor.resize(make_reference_image(256, 256), 128, 128), 128, 128)
    latent, reference, _, _ = kontext.prepare_latents(image, 1, 4, 128, 128, torch.float32, torch.device("cpu"),
                                                      torch.Generator().manual_seed(0))
    assert torch.equal(adapter.latent, latent) and torch.equal(adapter.scaled_image_latent, reference)


def test_transformer_arguments_of_an_edit(kontext):
    adapter, kwargs = started(kontext, 0.5)
    incoming = kwargs["hidden_states"]
    out = adapter.overwrite_kwargs(0, 0.5, kwargs)
    assert out is kwargs and out["hidden_states"] is adapter.latent_model_input
    assert out["img_ids"].tolist() == ids_of(0, 8, 8) + ids_of(1, 8, 8)
    assert out["timestep"].tolist() == [adapter.timesteps[0].item() / 1000]
    # a later step: the pipeline's input is its own full-resolution reference behind the generated tokens
    later = torch.cat([torch.randn(1, 64, 16), incoming[:, 256:]], 1)
    out = adapter.overwrite_kwargs(1, 0.5, {"hidden_states": later})
    assert torch.equal(adapter.latent, later[:, :64])
    assert torch.equal(out["hidden_states"], torch.cat([later[:, :64], adapter.scaled_image_latent], 1))
    assert out["img_ids"].shape == (128, 3)


def test_stage_changes_of_an_edit(kontext):
    adapter, _ = started(kontext, 0.5)
    # 0.5 -> 1.0: the pipeline's own reference tokens come back
    latent = torch.randn(1, 64, 16)
    out = adapter.scale(latent, 0.5, 1.0)
    assert adapter.scaled_image_latent is adapter.image_latent
    assert (adapter.image_latent_h, adapter.image_latent_w) == (16, 16) and type(adapter.image_latent_h) is int
    assert out.shape == (1, 256, 16) and torch.equal(out, repacked(latent, (128, 128), (16, 16)))
    ids = adapter.overwrite_kwargs(2, 1.0, {"hidden_states": torch.zeros(1, 512, 16)})["img_ids"]
    assert ids.tolist() == ids_of(0, 16, 16) + ids_of(1, 16, 16)
    # 1.0 -> 0.4: 256 * 0.4 truncates to 102, a 6 x 6 grid for both
    latent = torch.randn(1, 256, 16)
    out = adapter.scale(latent, 1.0, 0.4)
    assert out.shape == adapter.scaled_image_latent.shape == (1, 36, 16)
    assert torch.equal(out, repacked(latent, (256, 256), (6, 6)))
    assert torch.equal(adapter.scaled_image_latent, repacked(adapter.image_latent, (256, 256), (6, 6)))


def test_output_and_reference_of_different_sizes(kontext):
    adapter, _ = started(kontext, 0.5, size=(128, 256), reference=(256, 128))
    assert (adapter.h, adapter.w, adapter.image_h, adapter.image_w) == (128, 256, 256, 128)
    assert adapter.latent.shape == (1, 32, 16) and adapter.scaled_image_latent.shape == (1, 32, 16)
    out = adapter.overwrite_kwargs(0, 0.5, {"hidden_states": torch.zeros(1, 384, 16)})
    assert out["img_ids"].tolist() == ids_of(0, 4, 8) + ids_of(1, 8, 4)


def test_text_to_image(kontext):
    adapter, kwargs = started(kontext, 0.5, reference=None)
    assert adapter.text_to_image and adapter.latent_model_input is adapter.latent
    assert adapter.latent.shape == (1, 64, 16)
    out = adapter.overwrite_kwargs(0, 0.5, kwargs)
    assert out["img_ids"].tolist() == ids_of(0, 8, 8)
    assert adapter.scale(torch.randn(1, 64, 16), 0.5, 1.0).shape == (1, 256, 16)
    assert all(getattr(adapter, name) is None for name in REFERENCE_STATE if name not in ("latent_model_input",))


def test_the_pipelines_grid_replaces_the_requested_size(kontext):
    adapter, _ = started(kontext, 1.0, request=(1000, 1000))
    assert (adapter.h, adapter.w) == (256, 256) and adapter.latent.shape == (1, 256, 16)


def test_each_image_of_a_call_gets_its_own_first_latent_and_the_reference(kontext):
    adapter, _ = started(kontext, 0.5, batch=2)
    assert adapter.latent.shape == adapter.scaled_image_latent.shape == (2, 64, 16)
    assert not torch.equal(adapter.latent[0], adapter.latent[1])
    assert torch.equal(adapter.scaled_image_latent[0], adapter.scaled_image_latent[1])
    assert adapter.scale(torch.randn(2, 64, 16), 0.5, 0.25).shape == (2, 16, 16)
    assert adapter.scaled_image_latent.shape == (2, 16, 16)


@pytest.mark.parametrize(
    "change, error, message",
    [
        ({"img_ids": None, "hidden_states": None}, KeyError, "img_ids"),
        ({"encoder_hidden_states": None}, KeyError, "encoder_hidden_states"),
        ({"hidden_states": torch.zeros(256)}, ValueError, "`hidden_states` must be packed"),
        ({"hidden_states": torch.zeros(1, 100, 16)}, ValueError, "100 tokens but `img_ids` 512 rows"),
    ],
)
def test_first_latent_refuses_incomplete_arguments_before_changing_anything(kontext, change, error, message):
    kwargs = first_kwargs(kontext, image=make_reference_image(256, 256), height=256, width=256)
    for key, value in change.items():
        if value is None:
            del kwargs[key]
        else:
            kwargs[key] = value
    adapter = helper(pipe=kontext, image=make_reference_image(256, 256))
    with pytest.raises(error, match=message):
        adapter.generate_first_latent(0.5, None, kwargs)
    assert adapter.latent is None and (adapter.h, adapter.image_latent) == (1024, None)


# ---------------------------------------------------------------------------------------------
# Pipelines the adapter can and cannot serve


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda p: setattr(p, "vae_scale_factor", 8.0), "`vae_scale_factor` must be a positive int"),
        (lambda p: setattr(p, "vae_scale_factor", True), "`vae_scale_factor` must be a positive int"),
        (lambda p: setattr(p, "transformer", type("T", (), {"config": Config(in_channels=18)})()),
         "`transformer.config.in_channels` must be a positive multiple of 4"),
        (lambda p: setattr(p, "image_processor", VaeImageProcessor(vae_scale_factor=32)),
         "`image_processor` rounds images to multiples of 32"),
    ],
)
def test_check_pipeline_refuses_what_cannot_work(change, message):
    pipe = StubKontext()
    assert FluxEditHelper.check_pipeline(pipe) is None
    change(pipe)
    with pytest.raises(ValueError, match=message):
        FluxEditHelper.check_pipeline(pipe)


def test_whittle_refuses_an_unfit_pipeline_before_applying_anything(kontext):
    # the processor would round the re-encoded reference below its grid: a crash at the first step
    processor = kontext.image_processor
    kontext.image_processor = VaeImageProcessor(vae_scale_factor=32)
    try:
        assert_refused_at_whittle(
            kontext, config_for("prores"), "FluxKontextPipeline cannot be resampled by FluxEditHelper"
        )
    finally:
        kontext.image_processor = processor


# ---------------------------------------------------------------------------------------------
# Applied by name (128 px: an 8 x 8 packed grid, the 128 px reference another 8 x 8)


def latent_reference(pipe):
    """The reference image as the VAE latent the pipeline accepts in its place."""
    processor = pipe.image_processor
    image = processor.preprocess(make_reference_image(), KONTEXT_SIZE, KONTEXT_SIZE)
    with torch.no_grad():
        return pipe._encode_vae_image(image, None)


PRORES = [32] * 4 + [128] * 6  # 4 x 4 generated + 4 x 4 reference, then 8 x 8 + 8 x 8
CASES = {
    # name: (resampler and settings, pipeline options, how the call brings its reference, calls per step, counts)
    "prores edit by keyword": (("prores", {}), {}, "keyword", 1, PRORES),
    "prores edit by position": (("prores", {}), {}, "position", 1, PRORES),
    "prores edit by position with a prompt": (("prores", {}), {}, "position+prompt", 1, PRORES),
    "prores edit of a latent reference": (("prores", {}), {}, "latent", 1, PRORES),
    "prores text to image": (("prores", {}), {}, None, 1, [16] * 4 + [64] * 6),
    "prores 3 stages": (("prores", {"prores_stages": 3, "prores_scale_factor": 0.25}), {}, "keyword", 1,
                        [8] * 2 + [50] * 2 + [128] * 6),
    "bottleneck edit": (("bottleneck", {}), {}, "keyword", 1, [128] + [18] * 5 + [128] * 4),
    "bottleneck guidance embedded": (("bottleneck", {}), {"guidance_embeds": True}, "position", 1,
                                     [128] + [18] * 5 + [128] * 4),
    "prores true cfg": (("prores", {}), {"true_cfg_scale": 2.0}, "position", 2, PRORES),
    "bottleneck true cfg text to image": (("bottleneck", {}), {"true_cfg_scale": 2.0}, None, 2,
                                          [64] + [9] * 5 + [64] * 4),
    "prores on a factor-4 VAE": (("prores", {}), {"vae_levels": 3}, "position", 1,
                                 [128] * 4 + [512] * 6),  # 8 x 8 cells of 8 px, then 16 x 16
    # periodic computes steps 0, 1, 2, 4, 6, 8, 9; its hook's call wrapper sits below the resampler's
    "prores after the periodic cacher": (("prores", {"cacher": "periodic"}), {}, "position", 1,
                                         [32] * 3 + [128] * 4),
}


def call_for(pipe, how):
    """Positional arguments and keywords that bring the reference `how`."""
    image = make_reference_image()
    return {
        None: ((), {}),
        "keyword": ((), {"image": image}),
        "position": ((image,), {}),
        "position+prompt": ((image,), {"prompt": "a red cat"}),
        "latent": ((), {"image": latent_reference(pipe)}),
    }[how]


@pytest.mark.parametrize("case", list(CASES))
def test_whittled_by_name_resamples_and_destroy_restores(case):
    (name, settings), options, how, calls_per_step, expected = CASES[case]
    options = dict(options)
    true_cfg = options.pop("true_cfg_scale", None)
    pipe = make_flux_kontext_pipeline(**options)
    args, call = call_for(pipe, how)
    if true_cfg:
        call["true_cfg_scale"] = true_cfg

    def generate(p):
        return run_kontext(p, 10, *args, output_type="latent", **call)

    plain, out, counts = check_whittled(pipe, config_for(name, **settings), generate, tokens)
    assert out.shape == plain.shape
    assert counts == [n for n in expected for _ in range(calls_per_step)]


def test_a_whittled_edit_of_several_images_decodes_each_from_its_own_noise(kontext):
    plain = run_kontext(kontext, 4, image=make_reference_image(), num_images_per_prompt=2)
    whittled = whittle(kontext, config_for("bottleneck"))
    try:
        out = run_kontext(whittled, 4, make_reference_image(), num_images_per_prompt=2)
    finally:
        whittled.destroy()
    assert out.shape == plain.shape == (2, 3, KONTEXT_SIZE, KONTEXT_SIZE)
    assert not torch.equal(out[0], out[1])


def test_whittle_refuses_trilinear_before_applying_anything(kontext):
    assert_refused_at_whittle(kontext, config_for("prores", prores_sampling_mode="trilinear"),
                              "sampling_mode 'trilinear' cannot be used with FluxKontextPipeline")


def test_the_selection_serves_kontext_with_this_adapter(kontext):
    adapter = get_pipe_adapter(kontext, "area")
    assert type(adapter) is FluxEditHelper and adapter.pipe is kontext and adapter.sampling_mode == "area"


# ---------------------------------------------------------------------------------------------
# A call's arguments on the tiny FluxKontextPipeline, editing its reference image (128 px: 8 x 8
# packed cells of 16 px, the reference another 8 x 8), as the plain pipeline takes them


def latent_call(pipe, steps=6, size=KONTEXT_SIZE, output_type="latent", **overrides):
    return run_kontext(pipe, steps, make_reference_image(size, size), height=size, width=size, output_type=output_type,
                       **overrides)


def generated_tokens(kwargs):
    """The generated latent of a transformer run: its tokens of kind 0, which come first."""
    return kwargs["hidden_states"][:, : int((kwargs["img_ids"][:, 0] == 0).sum())]


ARGUMENTS = {
    "by position": lambda make: check_by_position(make(), config_for("prores"), latent_call, tokens),
    "sigmas": lambda make: check_sigmas(make(), config_for("prores"), latent_call, [1.0, 0.75, 0.5, 0.25],
                                        [1.0, 0.6, 0.3, 0.1]),
    "latents": lambda make: check_latents(make(), lambda p, **kw: latent_call(p, 10, **kw), generated_tokens),
    "swapped scheduler": lambda make: check_swapped_scheduler(make, config_for("prores"), latent_call, shift=3.0),
    "early stop": lambda make: check_early_stop(make(), latent_call),
    # 32 px (max_area 32 x 32) are 2 x 2 cells of 16 px; 0.4 of it is 12 px, no cell
    "stage too small": lambda make: check_empty_stage_refused(
        make(), config_for("bottleneck"), lambda p: latent_call(p, size=32),
        r"scale_factor 0\.4 is too small for the 32 x 32 px image"),
}


@pytest.mark.parametrize("case", list(ARGUMENTS))
def test_call_arguments_take_effect_as_in_the_plain_pipeline(case):
    ARGUMENTS[case](make_flux_kontext_pipeline)
