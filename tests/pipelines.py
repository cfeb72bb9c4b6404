"""Tiny, randomly initialised diffusion pipelines (and a ComfyUI-style sampling loop) for tests.

Everything here is built in memory from configs written in code: no weights, tokenizer files or
configs are fetched or read from disk, so the factories work on a machine without network access.
Weights come from a fixed seed, so two pipelines made with the same arguments are identical and a
generation with the same seed is bit-for-bit reproducible on CPU.

Precomputed text embeddings are stored on each pipeline as ``pipe.test_embeds`` (a dict of the
keyword arguments that pipeline's ``__call__`` takes for them); :func:`run` passes them for you.
"""

import os

# The pipelines are self-contained; make any accidental hub access fail instead of downloading.
os.environ.setdefault("HF_HUB_OFFLINE", "1")

import contextlib
import string

import torch
from diffusers import (
    AutoencoderKL,
    DDIMScheduler,
    EulerDiscreteScheduler,
    FlowMatchEulerDiscreteScheduler,
    FluxPipeline,
    FluxTransformer2DModel,
    StableDiffusionPipeline,
    UNet2DConditionModel,
)
from transformers import CLIPTextConfig, CLIPTextModel, CLIPTokenizer, T5Config, T5EncoderModel, T5Tokenizer

#: Prompt the stored embeddings are computed from, so ``prompt=TEST_PROMPT`` and the stored
#: embeddings describe the same conditioning.
TEST_PROMPT = "a red cat"
#: Default pixel size of a generation; every factory here accepts it (and any multiple of 16).
TEST_SIZE = 32

_TEXT_DIM = 32  # hidden size of both tiny text encoders
_CLIP_MAX_LENGTH = 16  # CLIP sequence length (tokenizer padding and position table)
_T5_MAX_LENGTH = 16  # T5 sequence length used for the Flux embeddings


# --------------------------------------------------------------------------------------------------
# Text encoders and tokenizers
# --------------------------------------------------------------------------------------------------


def _seeded(seed, build):
    """Call ``build()`` with the global CPU RNG seeded, leaving the caller's RNG state untouched."""
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(seed)
        return build()


@contextlib.contextmanager
def single_threaded():
    """Run torch CPU ops on one thread for the duration of the block.

    These models are so small that intra-op parallelism only adds synchronisation; on a busy machine
    the worker threads contend with other processes and a 50 ms generation takes seconds. One
    thread also keeps results independent of the machine's core count.
    """
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        yield
    finally:
        torch.set_num_threads(threads)


def make_clip_tokenizer():
    """A character-level CLIP BPE tokenizer (no merges) over lowercase letters, digits and a few signs."""
    symbols = string.ascii_lowercase + string.digits + ".,!?'-"
    vocab = {"<|startoftext|>": 0, "<|endoftext|>": 1}
    for s in symbols:
        vocab[s] = len(vocab)
        vocab[s + "</w>"] = len(vocab)
    return CLIPTokenizer(vocab=vocab, merges=[], model_max_length=_CLIP_MAX_LENGTH)


def make_t5_tokenizer():
    """A character-level T5 unigram tokenizer without sentinel tokens."""
    pieces = [("<pad>", 0.0), ("</s>", 0.0), ("<unk>", 0.0), ("\u2581", -2.0)]
    pieces += [(s, -3.0) for s in string.ascii_lowercase + string.digits + ".,!?'-"]
    return T5Tokenizer(vocab=pieces, extra_ids=0, model_max_length=512)


def _clip_config(tokenizer, **extra):
    """The tiny CLIP text config for ``tokenizer`` (``extra``: e.g. a ``projection_dim``)."""
    return CLIPTextConfig(
        vocab_size=len(tokenizer),
        hidden_size=_TEXT_DIM,
        intermediate_size=37,
        num_hidden_layers=1,
        num_attention_heads=4,
        max_position_embeddings=_CLIP_MAX_LENGTH,
        bos_token_id=tokenizer.bos_token_id,
        eos_token_id=tokenizer.eos_token_id,
        pad_token_id=tokenizer.pad_token_id,
        **extra,
    )


def make_clip_text_encoder(tokenizer, seed=0):
    config = _clip_config(tokenizer)
    return _seeded(seed, lambda: CLIPTextModel(config).eval())


def make_t5_text_encoder(tokenizer, seed=0):
    config = T5Config(
        vocab_size=len(tokenizer),
        d_model=_TEXT_DIM,
        d_kv=8,
        d_ff=37,
        num_layers=1,
        num_heads=4,
        relative_attention_num_buckets=8,
        pad_token_id=tokenizer.pad_token_id,
        eos_token_id=tokenizer.eos_token_id,
    )
    return _seeded(seed, lambda: T5EncoderModel(config).eval())


# --------------------------------------------------------------------------------------------------
# Pipelines
# --------------------------------------------------------------------------------------------------


def make_flux_pipeline(*, seed=0, guidance_embeds=False, num_layers=1, num_single_layers=1, num_attention_heads=2):
    """A ``FluxPipeline`` with one double and one single transformer block.

    Components: ``FluxTransformer2DModel`` (2 heads x 16 dims), a 3-level ``AutoencoderKL``
    (pixel/latent factor 4, so 32x32 pixels give 4x4 packed tokens), ``FlowMatchEulerDiscreteScheduler``
    and tiny CLIP/T5 text encoders with in-memory tokenizers, so ``prompt=`` works as well as
    precomputed embeddings. ``guidance_embeds=True`` gives a guidance-distilled backbone that takes
    the ``guidance`` input (``guidance_scale``).

    ``pipe.test_embeds`` holds ``prompt_embeds`` (1, 16, 32) and ``pooled_prompt_embeds`` (1, 32),
    computed from :data:`TEST_PROMPT` (T5 sequence length 16), plus ``negative_prompt_embeds`` /
    ``negative_pooled_prompt_embeds`` of the empty prompt for true CFG (pass ``true_cfg_scale > 1``
    to :func:`run` to use them; the backbone then runs twice per step).

    ``num_layers``, ``num_single_layers`` and ``num_attention_heads`` make the backbone heavier where
    its cost should dominate (benchmarks).
    """
    return _flux_family_pipeline(
        FluxPipeline,
        seed=seed,
        guidance_embeds=guidance_embeds,
        vae_levels=3,
        sample_size=TEST_SIZE,
        num_layers=num_layers,
        num_single_layers=num_single_layers,
        num_attention_heads=num_attention_heads,
    )


def _flux_transformer(seed, *, guidance_embeds, num_layers, num_single_layers, num_attention_heads):
    """The tiny ``FluxTransformer2DModel`` of the Flux-family pipelines (heads of 16 dims, 16 input channels)."""
    return _seeded(
        seed,
        lambda: FluxTransformer2DModel(
            patch_size=1,
            in_channels=16,
            num_layers=num_layers,
            num_single_layers=num_single_layers,
            attention_head_dim=16,
            num_attention_heads=num_attention_heads,
            joint_attention_dim=_TEXT_DIM,
            pooled_projection_dim=_TEXT_DIM,
            guidance_embeds=guidance_embeds,
            axes_dims_rope=(4, 6, 6),
        ).eval(),
    )


def _flux_vae(seed, levels=3, sample_size=TEST_SIZE):
    """An ``AutoencoderKL`` of ``levels`` levels (pixel/latent factor 2 ** (levels - 1)) with Flux's
    ``scaling_factor``/``shift_factor`` set and no quant convs."""
    return _seeded(
        seed,
        lambda: AutoencoderKL(
            in_channels=3,
            out_channels=3,
            down_block_types=("DownEncoderBlock2D",) * levels,
            up_block_types=("UpDecoderBlock2D",) * levels,
            block_out_channels=(8,) * levels,
            layers_per_block=1,
            latent_channels=4,
            norm_num_groups=4,
            sample_size=sample_size,
            scaling_factor=1.5,
            shift_factor=0.06,
            use_quant_conv=False,
            use_post_quant_conv=False,
        ).eval(),
    )


def _flux_family_pipeline(pipeline_cls, *, seed, guidance_embeds, vae_levels, sample_size, num_layers,
                          num_single_layers, num_attention_heads):
    """A ``pipeline_cls`` (FluxPipeline, FluxKontextPipeline) of the Flux transformer, a Flux VAE, the
    flow-matching scheduler and tiny CLIP/T5 encoders with in-memory tokenizers; ``pipe.test_embeds``
    holds the embeddings of :data:`TEST_PROMPT` and the negatives of the empty prompt."""
    tokenizer = make_clip_tokenizer()
    tokenizer_2 = make_t5_tokenizer()
    pipe = pipeline_cls(
        scheduler=FlowMatchEulerDiscreteScheduler(),
        vae=_flux_vae(seed + 1, vae_levels, sample_size),
        text_encoder=make_clip_text_encoder(tokenizer, seed + 2),
        tokenizer=tokenizer,
        text_encoder_2=make_t5_text_encoder(tokenizer_2, seed + 3),
        tokenizer_2=tokenizer_2,
        transformer=_flux_transformer(
            seed,
            guidance_embeds=guidance_embeds,
            num_layers=num_layers,
            num_single_layers=num_single_layers,
            num_attention_heads=num_attention_heads,
        ),
    )
    pipe.set_progress_bar_config(disable=True)

    def encode(prompt):
        embeds, pooled, _ = pipe.encode_prompt(
            prompt=prompt, prompt_2=None, device=torch.device("cpu"), max_sequence_length=_T5_MAX_LENGTH
        )
        return embeds, pooled

    with torch.no_grad(), single_threaded():
        embeds, pooled = encode(TEST_PROMPT)
        neg_embeds, neg_pooled = encode("")
    pipe.test_embeds = {
        "prompt_embeds": embeds,
        "pooled_prompt_embeds": pooled,
        "negative_prompt_embeds": neg_embeds,
        "negative_pooled_prompt_embeds": neg_pooled,
    }
    return pipe


_UNET_SCHEDULERS = {
    "ddim": lambda: DDIMScheduler(
        beta_start=0.00085,
        beta_end=0.012,
        beta_schedule="scaled_linear",
        clip_sample=False,
        set_alpha_to_one=False,
        steps_offset=1,
    ),
    "euler": lambda: EulerDiscreteScheduler(
        beta_start=0.00085, beta_end=0.012, beta_schedule="scaled_linear", steps_offset=1
    ),
}


def make_unet_pipeline(*, seed=0, scheduler="ddim"):
    """A ``StableDiffusionPipeline`` with a two-level ``UNet2DConditionModel`` (8/16 channels).

    ``scheduler`` is ``"ddim"`` (``DDIMScheduler``) or ``"euler"`` (``EulerDiscreteScheduler``,
    which also scales the model input). The VAE has pixel/latent factor 2 (32x32 pixels give 16x16
    latents); the text encoder is a tiny CLIP with an in-memory tokenizer. No safety checker.

    ``pipe.test_embeds`` holds ``prompt_embeds`` of :data:`TEST_PROMPT` and
    ``negative_prompt_embeds`` of the empty prompt, each (1, 16, 32). With the pipeline's default
    ``guidance_scale`` (7.5) classifier-free guidance is on and the UNet runs once per step on a
    doubled batch; with ``guidance_scale <= 1`` it runs once per step on the plain batch and the
    negative embeddings are ignored.
    """
    if scheduler not in _UNET_SCHEDULERS:
        raise ValueError(f"unknown scheduler {scheduler!r}; expected one of {sorted(_UNET_SCHEDULERS)}")
    unet = _seeded(
        seed,
        lambda: UNet2DConditionModel(
            sample_size=TEST_SIZE // 2,
            in_channels=4,
            out_channels=4,
            down_block_types=("CrossAttnDownBlock2D", "DownBlock2D"),
            up_block_types=("UpBlock2D", "CrossAttnUpBlock2D"),
            block_out_channels=(8, 16),
            layers_per_block=1,
            norm_num_groups=4,
            cross_attention_dim=_TEXT_DIM,
            attention_head_dim=4,
        ).eval(),
    )
    vae = _seeded(
        seed + 1,
        lambda: AutoencoderKL(
            in_channels=3,
            out_channels=3,
            down_block_types=("DownEncoderBlock2D",) * 2,
            up_block_types=("UpDecoderBlock2D",) * 2,
            block_out_channels=(8, 8),
            layers_per_block=1,
            latent_channels=4,
            norm_num_groups=4,
            sample_size=TEST_SIZE,
        ).eval(),
    )
    tokenizer = make_clip_tokenizer()
    pipe = StableDiffusionPipeline(
        vae=vae,
        text_encoder=make_clip_text_encoder(tokenizer, seed + 2),
        tokenizer=tokenizer,
        unet=unet,
        scheduler=_UNET_SCHEDULERS[scheduler](),
        safety_checker=None,
        feature_extractor=None,
        requires_safety_checker=False,
    )
    pipe.set_progress_bar_config(disable=True)
    with torch.no_grad(), single_threaded():
        embeds, neg_embeds = pipe.encode_prompt(
            TEST_PROMPT, torch.device("cpu"), 1, do_classifier_free_guidance=True, negative_prompt=""
        )
    pipe.test_embeds = {"prompt_embeds": embeds, "negative_prompt_embeds": neg_embeds}
    return pipe


def run(pipe, steps, **overrides):
    """Generate one image with ``steps`` inference steps and return it as a (B, 3, H, W) tensor in [0, 1].

    Runs single-threaded (see :func:`single_threaded`). Defaults: the embeddings in
    ``pipe.test_embeds``, ``TEST_SIZE`` x ``TEST_SIZE`` pixels, a fresh
    ``torch.Generator().manual_seed(0)`` and ``output_type="pt"``. Any keyword in ``overrides``
    replaces the default (``output_type="latent"`` returns the final latents instead). Passing
    ``prompt=`` drops the stored embeddings so the pipeline encodes the text itself; passing an
    embedding keyword set to ``None`` removes it.
    """
    embeds = None
    if "prompt" in overrides:
        embeds = {"max_sequence_length": _T5_MAX_LENGTH} if isinstance(pipe, FluxPipeline) else {}
    return _generate(pipe, steps, (), overrides, size=TEST_SIZE, embeds=embeds).images


def pipeline_output(pipe, steps, *args, size=TEST_SIZE, frames=None, **overrides):
    """What ``pipe(*args, ...)`` returns (its whole output object, for tests that check its type as well
    as its tensor), called as the ``run`` helpers call it: the stored embeddings, ``steps`` steps,
    ``size`` x ``size`` pixels (and ``frames`` frames when given), a fresh
    ``torch.Generator().manual_seed(0)`` and ``output_type="pt"``, single-threaded, each replaced by
    ``overrides``. ``pipe`` may also be a wrapper that forwards its calls and attributes to a pipeline
    (a ``PlixaModel``). For Flux Kontext pass ``_auto_resize=False`` and ``max_area`` as
    :func:`run_kontext` does."""
    return _generate(pipe, steps, args, overrides, size=size, frames=frames)


def _generate(pipe, steps, args, overrides, *, size, frames=None, embeds=None, **fixed):
    """``pipe(*args, **kwargs)``, run single-threaded; what the pipeline returns. ``kwargs``: ``embeds``
    (by default the stored ``pipe.test_embeds``), ``steps`` inference steps (``steps=None`` leaves
    ``num_inference_steps`` out: the pipeline's default, or the length of ``sigmas``), ``size`` x
    ``size`` pixels (and ``frames`` frames when given), a fresh ``torch.Generator().manual_seed(0)``,
    ``output_type="pt"`` and ``fixed``, each replaced by ``overrides``; an embedding keyword set to
    None is left out (the pipeline's own default, None)."""
    kwargs = dict(pipe.test_embeds if embeds is None else embeds)
    if steps is not None:
        kwargs["num_inference_steps"] = steps
    kwargs.update(height=size, width=size)
    if frames is not None:
        kwargs["num_frames"] = frames
    kwargs.update(generator=torch.Generator().manual_seed(0), output_type="pt", **fixed)
    kwargs.update(overrides)
    kwargs = {k: v for k, v in kwargs.items() if not (k.endswith("prompt_embeds") and v is None)}
    with single_threaded():
        return pipe(*args, **kwargs)


def count_runs(module):
    """Replaces module.forward by a counting function (before any hook captures it); returns the
    list that grows by one per real run, and the function."""
    runs = []
    inner = module.forward

    def forward(*args, **kwargs):
        runs.append(1)
        return inner(*args, **kwargs)

    module.forward = forward
    return runs, forward


# --------------------------------------------------------------------------------------------------
# ComfyUI-style model and sampler
# --------------------------------------------------------------------------------------------------


class SamplingInterrupted(RuntimeError):
    """Raised by :func:`run_comfy_sampler` when ``stop_after`` cuts a generation short."""


class FakeComfyModel(torch.nn.Module):
    """A diffusion backbone with the ComfyUI calling convention and a deterministic output.

    ``forward(x, timestep, transformer_options=None, **kwargs)`` mixes the channels of ``x``
    (B, C, H, W) with a fixed seeded 1x1 projection and modulates the result by the per-sample
    ``timestep`` (sigma), so the output depends on both. Every call appends the sigma it saw (a
    float, first sample) to ``self.calls`` and the ``transformer_options`` it got to ``self.options``.
    """

    def __init__(self, channels=4, seed=0):
        super().__init__()
        self.proj = _seeded(seed, lambda: torch.nn.Conv2d(channels, channels, 1))
        self.calls = []
        self.options = []

    def forward(self, x, timestep, transformer_options=None, **kwargs):
        self.calls.append(float(timestep[0]))
        self.options.append(transformer_options)
        t = timestep.to(x.dtype).view(-1, *([1] * (x.dim() - 1)))
        return self.proj(x) * torch.cos(t) - x * t


def comfy_sigmas(steps):
    """A descending flow-matching sigma schedule from 1 to 0 with ``steps + 1`` entries."""
    return torch.linspace(1.0, 0.0, steps + 1)


def run_comfy_sampler(model, sigmas, *, shape=(1, 4, 8, 8), seed=0, stop_after=None):
    """Euler sampling the way ComfyUI drives a model; returns the final sample.

    Starts from seeded Gaussian noise of ``shape`` scaled by ``sigmas[0]``. Step ``i`` calls
    ``model(x, sigmas[i:i+1].expand(batch), transformer_options={"sample_sigmas": sigmas,
    "sigmas": sigmas[i:i+1]})`` and treats the output as a velocity:
    ``x += (sigmas[i+1] - sigmas[i]) * v``. With ``stop_after=k`` the loop raises
    :class:`SamplingInterrupted` once ``k`` steps have completed (like a user cancelling a
    generation), so nothing is returned.
    """
    sigmas = torch.as_tensor(sigmas, dtype=torch.float32)
    x = torch.randn(shape, generator=torch.Generator().manual_seed(seed)) * sigmas[0]
    batch = shape[0]
    with torch.no_grad(), single_threaded():
        for i in range(len(sigmas) - 1):
            if stop_after is not None and i >= stop_after:
                raise SamplingInterrupted(f"sampling interrupted after {i} steps")
            sigma = sigmas[i : i + 1]
            v = model(x, sigma.expand(batch), transformer_options={"sample_sigmas": sigmas, "sigmas": sigma})
            x = x + (sigmas[i + 1] - sigmas[i]) * v
    return x


# ---- Flux Kontext ---------------------------------------------------------------------------------
# The tiny FluxKontextPipeline (editing a reference image, or text to image).


#: Pixel size of the Flux Kontext fixture's calls and reference image: an 8 x 8 packed grid at the
#: VAE factor 8.
KONTEXT_SIZE = 128


def make_flux_kontext_pipeline(
    *, seed=0, guidance_embeds=False, vae_levels=4, num_layers=1, num_single_layers=1, num_attention_heads=2
):
    """A ``FluxKontextPipeline`` with one double and one single transformer block.

    Components: ``FluxTransformer2DModel`` (2 heads x 16 dims, 16 input channels), an
    ``AutoencoderKL`` of ``vae_levels`` levels (4: ``vae_scale_factor`` 8, so 128 x 128 pixels are
    8 x 8 packed tokens; 3: factor 4), with ``shift_factor`` set, ``FlowMatchEulerDiscreteScheduler``
    and tiny CLIP/T5 text encoders with in-memory tokenizers. ``guidance_embeds=True`` gives a
    guidance-distilled backbone that takes ``guidance_scale``.

    ``pipe.test_embeds`` holds ``prompt_embeds`` (1, 16, 32) and ``pooled_prompt_embeds`` (1, 32)
    of :data:`TEST_PROMPT`, plus ``negative_prompt_embeds`` / ``negative_pooled_prompt_embeds`` of
    the empty prompt for true CFG (``true_cfg_scale > 1``; the backbone then runs twice per step).
    Generate with :func:`run_kontext`. ``num_layers``, ``num_single_layers`` and
    ``num_attention_heads`` make the backbone heavier where its cost should dominate (benchmarks).
    """
    from diffusers import FluxKontextPipeline

    return _flux_family_pipeline(
        FluxKontextPipeline,
        seed=seed,
        guidance_embeds=guidance_embeds,
        vae_levels=vae_levels,
        sample_size=KONTEXT_SIZE,
        num_layers=num_layers,
        num_single_layers=num_single_layers,
        num_attention_heads=num_attention_heads,
    )


def make_reference_image(height=KONTEXT_SIZE, width=KONTEXT_SIZE, seed=0):
    """A seeded RGB ``PIL.Image`` of ``height`` x ``width`` pixels: smooth colour ramps plus noise."""
    import numpy as np
    from PIL import Image

    rng = np.random.default_rng(seed)
    ramp_y = np.linspace(0, 255, height)[:, None, None]
    ramp_x = np.linspace(0, 255, width)[None, :, None]
    base = np.concatenate([ramp_y + 0 * ramp_x, ramp_x + 0 * ramp_y, (ramp_y + ramp_x) / 2], axis=2)
    pixels = np.clip(base + rng.normal(0, 24, size=(height, width, 3)), 0, 255).astype(np.uint8)
    return Image.fromarray(pixels, "RGB")


def run_kontext(pipe, steps, *args, **overrides):
    """Generate with a Flux Kontext pipeline; returns ``.images`` like :func:`run`.

    Defaults as :func:`run` (stored embeddings, a fresh seeded generator, ``output_type="pt"``) at
    :data:`KONTEXT_SIZE` x :data:`KONTEXT_SIZE`, with ``max_area`` = height x width and
    ``_auto_resize=False`` so the pipeline keeps the requested size and the reference image's own
    (it would otherwise move both to about 1024 x 1024). Positional ``args`` go to the pipeline as
    they are (its first parameter is ``image``); ``image=`` edits by keyword; neither is text to image.
    """
    embeds = {"max_sequence_length": _T5_MAX_LENGTH} if "prompt" in overrides else None
    height = overrides.get("height", KONTEXT_SIZE) or KONTEXT_SIZE
    width = overrides.get("width", KONTEXT_SIZE) or KONTEXT_SIZE
    return _generate(
        pipe, steps, args, overrides, size=KONTEXT_SIZE, embeds=embeds, _auto_resize=False, max_area=height * width
    ).images


# ---- Qwen image -----------------------------------------------------------------------------------
# The tiny QwenImagePipeline (embeddings passed in, no text encoder).

_QWEN_TEXT_LENGTH = 8  # tokens of the stored prompt embeddings; the last ones are padding


def make_qwen_image_pipeline(*, seed=0, z_dim=16, in_channels=64, temperal_downsample=(False, True, True),
                             num_layers=1, num_attention_heads=2):
    """A ``QwenImagePipeline`` with a one-block transformer and a tiny ``AutoencoderKLQwenImage``.

    Components: ``QwenImageTransformer2DModel`` (``in_channels`` 64, 2 heads x 16 dims, text width
    32), ``AutoencoderKLQwenImage(z_dim=16, temperal_downsample=[False, True, True])`` (pixel/latent
    factor 8, so 32x32 pixels give 2x2 packed tokens) with 8 base channels, and the
    ``FlowMatchEulerDiscreteScheduler`` configured as Qwen-Image ships it (dynamic shifting by
    sequence length, exponential time shift, terminal sigma 0.02). No text encoder or tokenizer:
    generate from the embeddings.

    ``pipe.test_embeds`` holds seeded ``prompt_embeds`` (1, 8, 32) with ``prompt_embeds_mask`` (the
    last two tokens padding) and ``negative_prompt_embeds`` / ``negative_prompt_embeds_mask`` for
    true CFG: with ``true_cfg_scale > 1`` (the pipeline's default is 4.0) the transformer runs twice
    per step, with ``true_cfg_scale=1`` once.

    ``z_dim``, ``in_channels`` and ``temperal_downsample`` build a pipeline with other latent
    factors (``in_channels`` is 4 x ``z_dim`` for a working pipeline; one entry of
    ``temperal_downsample`` per factor 2 of the VAE); ``num_layers`` and ``num_attention_heads`` make
    the backbone heavier where its cost should dominate (benchmarks).
    """
    from diffusers import AutoencoderKLQwenImage, QwenImagePipeline, QwenImageTransformer2DModel

    transformer = _seeded(
        seed,
        lambda: QwenImageTransformer2DModel(
            patch_size=2,
            in_channels=in_channels,
            out_channels=in_channels // 4,
            num_layers=num_layers,
            attention_head_dim=16,
            num_attention_heads=num_attention_heads,
            joint_attention_dim=_TEXT_DIM,
            axes_dims_rope=(4, 6, 6),
        ).eval(),
    )
    vae = _seeded(
        seed + 1,
        lambda: AutoencoderKLQwenImage(
            base_dim=8,
            z_dim=z_dim,
            dim_mult=[1] * (len(temperal_downsample) + 1),
            num_res_blocks=1,
            temperal_downsample=list(temperal_downsample),
            latents_mean=[0.0] * z_dim,
            latents_std=[1.0] * z_dim,
        ).eval(),
    )
    scheduler = FlowMatchEulerDiscreteScheduler(
        base_image_seq_len=256,
        base_shift=0.5,
        max_image_seq_len=8192,
        max_shift=0.9,
        shift=1.0,
        shift_terminal=0.02,
        time_shift_type="exponential",
        use_dynamic_shifting=True,
    )
    pipe = QwenImagePipeline(scheduler=scheduler, vae=vae, text_encoder=None, tokenizer=None, transformer=transformer)
    pipe.set_progress_bar_config(disable=True)

    def embeds(offset):
        generator = torch.Generator().manual_seed(seed + offset)
        mask = torch.ones(1, _QWEN_TEXT_LENGTH, dtype=torch.long)
        mask[:, -2:] = 0
        return torch.randn(1, _QWEN_TEXT_LENGTH, _TEXT_DIM, generator=generator), mask

    prompt, prompt_mask = embeds(2)
    negative, negative_mask = embeds(3)
    pipe.test_embeds = {
        "prompt_embeds": prompt,
        "prompt_embeds_mask": prompt_mask,
        "negative_prompt_embeds": negative,
        "negative_prompt_embeds_mask": negative_mask,
    }
    return pipe


# ---- HiDream --------------------------------------------------------------------------------------
# The tiny HiDreamImagePipeline (precomputed embeddings; tiny CLIP, T5 and Llama encoders for one test).

_HIDREAM_LLAMA_DIM = 16  # hidden size of the tiny Llama (the transformer's second caption width)
_HIDREAM_LLAMA_LAYERS = 2  # Llama layers; the transformer reads one per block (1 double + 1 single)
_HIDREAM_PROJECTION_DIM = 16  # each CLIP's projection; the pooled embedding joins both
_HIDREAM_TEXT_LENGTH = 8  # token count of the stored T5 and Llama embeddings
#: Pass as ``max_sequence_length`` with ``prompt=`` to the encoder variant: the tiny CLIPs hold this
#: many positions, and the pipeline pads every tokenizer to it.
HIDREAM_MAX_SEQUENCE_LENGTH = _CLIP_MAX_LENGTH


def make_hidream_pipeline(*, seed=0, text_encoders=False, num_layers=1, num_single_layers=1, num_attention_heads=2):
    """A ``HiDreamImagePipeline`` with one double and one single transformer block (by default).

    Components: ``HiDreamImageTransformer2DModel`` (2 heads x 16 dims, 2 experts, patch 2, position
    table of 16 x 16 latent cells, so 64 tokens at most), a 3-level ``AutoencoderKL`` (pixel/latent
    factor 4) and ``FlowMatchEulerDiscreteScheduler``. ``default_sample_size`` is 16: the pipeline
    rescales every request to the area of 64 x 64 pixels (16 x 16 latent cells, 64 tokens), keeping
    its aspect ratio, so a 32 x 32 call makes a 64 x 64 image and a 32 x 64 call a 40 x 88 one.

    ``pipe.test_embeds`` holds seeded random ``prompt_embeds_t5`` (1, 8, 32),
    ``prompt_embeds_llama3`` (2, 1, 8, 16) and ``pooled_prompt_embeds`` (1, 32), and their
    ``negative_*`` twins. With the pipeline's default ``guidance_scale`` (5.0) classifier-free
    guidance is on and the transformer runs once per step on a doubled batch; pass
    ``guidance_scale=1.0`` to :func:`run` to turn it off.

    Without ``text_encoders`` the text encoders and tokenizers are None. With it the pipeline gets
    two tiny ``CLIPTextModelWithProjection``, a T5 encoder and a ``LlamaForCausalLM`` with
    in-memory tokenizers, so ``prompt=`` works; pass
    ``max_sequence_length=HIDREAM_MAX_SEQUENCE_LENGTH`` with it.

    ``num_layers``, ``num_single_layers`` and ``num_attention_heads`` make the backbone heavier where
    its cost should dominate (benchmarks); the blocks take the Llama layers in turn.
    """
    from diffusers import HiDreamImagePipeline, HiDreamImageTransformer2DModel

    transformer = _seeded(
        seed,
        lambda: HiDreamImageTransformer2DModel(
            patch_size=2,
            in_channels=4,
            out_channels=4,
            num_layers=num_layers,
            num_single_layers=num_single_layers,
            attention_head_dim=16,
            num_attention_heads=num_attention_heads,
            caption_channels=[_TEXT_DIM, _HIDREAM_LLAMA_DIM],
            text_emb_dim=2 * _HIDREAM_PROJECTION_DIM,
            num_routed_experts=2,
            num_activated_experts=1,
            axes_dims_rope=(8, 4, 4),
            max_resolution=(16, 16),
            llama_layers=[i % _HIDREAM_LLAMA_LAYERS for i in range(num_layers + num_single_layers)],
        ).eval(),
    )
    vae = _flux_vae(seed + 1)
    encoders = dict.fromkeys(
        ["text_encoder", "tokenizer", "text_encoder_2", "tokenizer_2", "text_encoder_3", "tokenizer_3",
         "text_encoder_4", "tokenizer_4"]
    )
    if text_encoders:
        encoders = _hidream_text_encoders(seed + 2)
    pipe = HiDreamImagePipeline(
        scheduler=FlowMatchEulerDiscreteScheduler(), vae=vae, transformer=transformer, **encoders
    )
    pipe.default_sample_size = 16
    pipe.set_progress_bar_config(disable=True)

    def embeds(offset):
        n = _HIDREAM_TEXT_LENGTH
        return _seeded(
            seed + offset,
            lambda: (
                torch.randn(1, n, _TEXT_DIM),
                torch.randn(_HIDREAM_LLAMA_LAYERS, 1, n, _HIDREAM_LLAMA_DIM),
                torch.randn(1, 2 * _HIDREAM_PROJECTION_DIM),
            ),
        )

    t5, llama, pooled = embeds(10)
    neg_t5, neg_llama, neg_pooled = embeds(11)
    pipe.test_embeds = {
        "prompt_embeds_t5": t5,
        "prompt_embeds_llama3": llama,
        "pooled_prompt_embeds": pooled,
        "negative_prompt_embeds_t5": neg_t5,
        "negative_prompt_embeds_llama3": neg_llama,
        "negative_pooled_prompt_embeds": neg_pooled,
    }
    return pipe


def _hidream_text_encoders(seed):
    """The HiDream pipeline's four text encoders and tokenizers, tiny and built in memory."""
    from transformers import CLIPTextModelWithProjection, LlamaConfig, LlamaForCausalLM

    def clip(offset):
        tokenizer = make_clip_tokenizer()
        config = _clip_config(tokenizer, projection_dim=_HIDREAM_PROJECTION_DIM)
        return _seeded(seed + offset, lambda: CLIPTextModelWithProjection(config).eval()), tokenizer

    t5_tokenizer = make_t5_tokenizer()
    llama_tokenizer = make_t5_tokenizer()  # any tokenizer with an eos token; the pipeline pads with it
    llama_config = LlamaConfig(
        vocab_size=len(llama_tokenizer),
        hidden_size=_HIDREAM_LLAMA_DIM,
        intermediate_size=32,
        num_hidden_layers=_HIDREAM_LLAMA_LAYERS,
        num_attention_heads=2,
        num_key_value_heads=2,
        max_position_embeddings=64,
        pad_token_id=llama_tokenizer.pad_token_id,
        eos_token_id=llama_tokenizer.eos_token_id,
        attn_implementation="eager",  # the pipeline asks for attention maps
    )
    clip_1, clip_tokenizer_1 = clip(0)
    clip_2, clip_tokenizer_2 = clip(1)
    return {
        "text_encoder": clip_1,
        "tokenizer": clip_tokenizer_1,
        "text_encoder_2": clip_2,
        "tokenizer_2": clip_tokenizer_2,
        "text_encoder_3": make_t5_text_encoder(t5_tokenizer, seed + 2),
        "tokenizer_3": t5_tokenizer,
        "text_encoder_4": _seeded(seed + 3, lambda: LlamaForCausalLM(llama_config).eval()),
        "tokenizer_4": llama_tokenizer,
    }


# ---- Wan text to video ----------------------------------------------------------------------------
# The tiny WanPipeline (prompt embeddings passed in).

_WAN_TEXT_LENGTH = 8  # tokens of the stored prompt embeddings
#: Pixel size and frame count of the Wan fixture's calls: an 8 x 8 latent grid (4 x 4 patches) and
#: 3 latent frames at the VAE factors 8 (space) and 4 (time).
WAN_SIZE = 64
WAN_FRAMES = 9


def make_wan_pipeline(*, seed=0, num_layers=2, num_attention_heads=2, attention_head_dim=12):
    """A ``WanPipeline`` with a two-block transformer and a tiny ``AutoencoderKLWan``.

    Components: ``WanTransformer3DModel`` (``in_channels`` 16, patch (1, 2, 2), 2 heads x 12 dims,
    text width 32, rotary table of 64 patches per axis), ``AutoencoderKLWan(base_dim=3, z_dim=16,
    dim_mult=[1, 1, 1, 1], num_res_blocks=1, temperal_downsample=[False, True, True])`` (8 pixels per
    latent cell, 4 frames per latent frame, so 64 x 64 pixels and 9 frames are 3 latent frames of
    8 x 8 cells, 48 tokens), and
    ``FlowMatchEulerDiscreteScheduler(shift=3.0)`` in place of the released UniPC scheduler. No text
    encoder or tokenizer (the pipeline's prompt cleaning needs ``ftfy``): generate from the
    embeddings, as :func:`run_wan` does.

    ``pipe.test_embeds`` holds seeded ``prompt_embeds`` (1, 8, 32) and ``negative_prompt_embeds``;
    with the pipeline's default ``guidance_scale`` (5.0) classifier-free guidance is on and the
    transformer runs twice per step, with ``guidance_scale=1.0`` once.

    ``num_layers``, ``num_attention_heads`` and ``attention_head_dim`` make the backbone heavier
    where its cost should dominate (benchmarks: 4 layers, 4 x 16 heads).
    """
    from diffusers import WanPipeline

    transformer = _wan_transformer(
        seed,
        num_attention_heads=num_attention_heads,
        attention_head_dim=attention_head_dim,
        in_channels=16,
        num_layers=num_layers,
        rope_max_seq_len=64,
    )
    pipe = WanPipeline(
        tokenizer=None,
        text_encoder=None,
        vae=_wan_vae(seed + 1),
        scheduler=FlowMatchEulerDiscreteScheduler(shift=3.0),
        transformer=transformer,
    )
    pipe.set_progress_bar_config(disable=True)
    generator = torch.Generator().manual_seed(seed + 2)
    pipe.test_embeds = {
        "prompt_embeds": torch.randn(1, _WAN_TEXT_LENGTH, _TEXT_DIM, generator=generator),
        "negative_prompt_embeds": torch.randn(1, _WAN_TEXT_LENGTH, _TEXT_DIM, generator=generator),
    }
    return pipe


def _wan_transformer(seed, **config):
    """A tiny ``WanTransformer3DModel``: patches 1 x 2 x 2, 16 output channels, text width 32, frequency
    and feed-forward widths 32; ``config`` gives the rest (heads, input channels, layers, ...)."""
    from diffusers import WanTransformer3DModel

    return _seeded(
        seed,
        lambda: WanTransformer3DModel(
            patch_size=(1, 2, 2), out_channels=16, text_dim=_TEXT_DIM, freq_dim=32, ffn_dim=32, **config
        ).eval(),
    )


def _wan_vae(seed):
    """``AutoencoderKLWan(base_dim=3, z_dim=16, dim_mult=[1, 1, 1, 1], num_res_blocks=1,
    temperal_downsample=[False, True, True])``: 8 px per latent cell, 4 frames per latent frame."""
    from diffusers import AutoencoderKLWan

    return _seeded(
        seed,
        lambda: AutoencoderKLWan(
            base_dim=3, z_dim=16, dim_mult=[1, 1, 1, 1], num_res_blocks=1, temperal_downsample=[False, True, True]
        ).eval(),
    )


def run_wan(pipe, steps, **overrides):
    """Generate one video with ``steps`` steps and return the pipeline's frames.

    Runs single-threaded. Defaults: the embeddings in ``pipe.test_embeds``, ``WAN_SIZE`` x
    ``WAN_SIZE`` pixels, ``WAN_FRAMES`` frames, a fresh ``torch.Generator().manual_seed(0)`` and
    ``output_type="pt"`` (a (B, F, 3, H, W) tensor in [0, 1]); ``output_type="latent"`` returns the
    final latent. Any keyword in ``overrides`` replaces the default.
    """
    return _generate(pipe, steps, (), overrides, size=WAN_SIZE, frames=WAN_FRAMES).frames


# ---- Wan image to video ---------------------------------------------------------------------------
# The tiny WanImageToVideoPipeline (prompt embeddings passed in; one variant with a CLIP image encoder).

#: Pixel size and frame count of the Wan image-to-video fixture's calls: 64 x 64 px and 9 frames are
#: a latent of 3 frames x 8 x 8 cells, 3 x 4 x 4 transformer tokens (2 x 2 patches).
WAN_I2V_SIZE = 64
WAN_I2V_FRAMES = 9


def make_wan_i2v_pipeline(*, seed=0, image_encoder=False, second_expert=False, **config):
    """A ``WanImageToVideoPipeline`` with a two-block transformer and a tiny ``AutoencoderKLWan``.

    Components: ``WanTransformer3DModel`` (2 layers, 2 heads x 12 dims, patches 1 x 2 x 2,
    ``in_channels`` 36: the 16 latent channels, then the 20 of the image condition: 4 of the
    first-frame mask and 16 of the encoded image), ``AutoencoderKLWan(base_dim=3, z_dim=16,
    dim_mult=[1, 1, 1, 1], temperal_downsample=[False, True, True])`` (8 px per latent cell, 4 frames
    per latent frame) and ``FlowMatchEulerDiscreteScheduler(shift=3.0)`` in place of the released
    models' UniPC. No text encoder or tokenizer (the pipeline's prompt encoding needs ``ftfy``):
    ``pipe.test_embeds`` holds seeded ``prompt_embeds`` and ``negative_prompt_embeds`` (1, 8, 32);
    with the default ``guidance_scale`` 5.0 the transformer runs twice per step.

    ``image_encoder=True`` adds a tiny ``CLIPVisionModel`` and its ``CLIPImageProcessor`` (the
    transformer then takes image embeddings, ``image_dim`` 8). ``second_expert=True`` adds a
    ``transformer_2``; ``config`` goes to the pipeline (``boundary_ratio``, ``expand_timesteps``), for
    the Wan 2.2 layouts. Generate with :func:`run_wan_i2v` and an image of :func:`make_wan_i2v_image`.
    """
    from diffusers import WanImageToVideoPipeline

    image_dim = 8 if image_encoder else None

    def transformer(offset):
        return _wan_transformer(
            seed + offset,
            num_attention_heads=2,
            attention_head_dim=12,
            in_channels=36,
            num_layers=2,
            cross_attn_norm=True,
            qk_norm="rms_norm_across_heads",
            image_dim=image_dim,
            rope_max_seq_len=32,
        )

    encoders = {}
    if image_encoder:
        from transformers import CLIPImageProcessor, CLIPVisionConfig, CLIPVisionModel

        vision_config = CLIPVisionConfig(hidden_size=image_dim, num_hidden_layers=2, num_attention_heads=2,
                                         intermediate_size=16, image_size=32, patch_size=4)
        encoders = {
            "image_encoder": _seeded(seed + 2, lambda: CLIPVisionModel(vision_config).eval()),
            "image_processor": CLIPImageProcessor(crop_size=32, size=32),
        }
    pipe = WanImageToVideoPipeline(
        tokenizer=None,
        text_encoder=None,
        vae=_wan_vae(seed + 1),
        scheduler=FlowMatchEulerDiscreteScheduler(shift=3.0),
        transformer=transformer(0),
        transformer_2=transformer(3) if second_expert else None,
        **encoders,
        **config,
    )
    pipe.set_progress_bar_config(disable=True)

    def embeds(offset):
        return torch.randn(1, _WAN_TEXT_LENGTH, _TEXT_DIM, generator=torch.Generator().manual_seed(seed + offset))

    pipe.test_embeds = {"prompt_embeds": embeds(4), "negative_prompt_embeds": embeds(5)}
    return pipe


def make_wan_i2v_image(height=WAN_I2V_SIZE, width=WAN_I2V_SIZE, seed=0):
    """The input image of a Wan image-to-video call: a seeded RGB ``PIL.Image`` (see
    :func:`make_reference_image`)."""
    return make_reference_image(height, width, seed)


def run_wan_i2v(pipe, steps, *args, **overrides):
    """Generate with a Wan image-to-video pipeline; returns ``.frames``, a (B, frames, 3, H, W) tensor.

    Defaults as :func:`run` (stored embeddings, a fresh seeded generator, ``output_type="pt"``) at
    :data:`WAN_I2V_SIZE` x :data:`WAN_I2V_SIZE` px and :data:`WAN_I2V_FRAMES` frames. Positional
    ``args`` go to the pipeline as they are (its first parameter is ``image``); pass the image by
    position or as ``image=``.
    """
    return _generate(pipe, steps, args, overrides, size=WAN_I2V_SIZE, frames=WAN_I2V_FRAMES).frames


# ---- HunyuanVideo ---------------------------------------------------------------------------------
# The tiny HunyuanVideoPipeline (embeddings passed in).

#: Pixel size and frame count of a tiny HunyuanVideo generation: an 8 x 8 latent of 3 frames.
HUNYUAN_SIZE = 64
HUNYUAN_FRAMES = 9
_HUNYUAN_TEXT_LENGTH = 8  # token count of the stored prompt embeddings


def make_hunyuan_video_pipeline(*, seed=0, shift=7.0):
    """A ``HunyuanVideoPipeline`` with one double and one single transformer block.

    Components: ``HunyuanVideoTransformer3DModel`` (2 heads x 16 dims, patch 2, one token-refiner
    layer, guidance-distilled as released), an ``AutoencoderKLHunyuanVideo`` with 8 channels per
    level (8 pixels per latent cell, 4 frames per latent frame after the first, 4 latent channels)
    and ``FlowMatchEulerDiscreteScheduler(shift=shift)`` (7.0, as the released model configures
    it). The text encoders and tokenizers are None.

    ``pipe.test_embeds`` holds seeded random ``prompt_embeds`` (1, 8, 32), ``prompt_attention_mask``
    (1, 8, the last two tokens masked) and ``pooled_prompt_embeds`` (1, 32), and their ``negative_*``
    twins: with ``true_cfg_scale > 1`` the transformer runs a second time per step on the negative
    embeddings (true classifier-free guidance). See :func:`run_hunyuan_video`.
    """
    from diffusers import AutoencoderKLHunyuanVideo, HunyuanVideoPipeline, HunyuanVideoTransformer3DModel

    transformer = _seeded(
        seed,
        lambda: HunyuanVideoTransformer3DModel(
            in_channels=4,
            out_channels=4,
            num_attention_heads=2,
            attention_head_dim=16,
            num_layers=1,
            num_single_layers=1,
            num_refiner_layers=1,
            patch_size=2,
            patch_size_t=1,
            text_embed_dim=_TEXT_DIM,
            pooled_projection_dim=_TEXT_DIM,
            rope_axes_dim=(4, 6, 6),
        ).eval(),
    )
    vae = _seeded(
        seed + 1,
        lambda: AutoencoderKLHunyuanVideo(
            in_channels=3,
            out_channels=3,
            latent_channels=4,
            block_out_channels=(8, 8, 8, 8),
            layers_per_block=1,
            norm_num_groups=4,
            spatial_compression_ratio=8,
            temporal_compression_ratio=4,
            mid_block_add_attention=False,
        ).eval(),
    )
    pipe = HunyuanVideoPipeline(
        text_encoder=None,
        tokenizer=None,
        transformer=transformer,
        vae=vae,
        scheduler=FlowMatchEulerDiscreteScheduler(shift=shift),
        text_encoder_2=None,
        tokenizer_2=None,
    )
    pipe.set_progress_bar_config(disable=True)

    def embeds(offset):
        n = _HUNYUAN_TEXT_LENGTH
        mask = torch.ones(1, n)
        mask[:, n - 2 :] = 0
        text, pooled = _seeded(seed + offset, lambda: (torch.randn(1, n, _TEXT_DIM), torch.randn(1, _TEXT_DIM)))
        return text, mask, pooled

    text, mask, pooled = embeds(10)
    neg_text, neg_mask, neg_pooled = embeds(11)
    pipe.test_embeds = {
        "prompt_embeds": text,
        "prompt_attention_mask": mask,
        "pooled_prompt_embeds": pooled,
        "negative_prompt_embeds": neg_text,
        "negative_prompt_attention_mask": neg_mask,
        "negative_pooled_prompt_embeds": neg_pooled,
    }
    return pipe


def run_hunyuan_video(pipe, steps, **overrides):
    """Generate one video with ``steps`` inference steps and return ``.frames``: a (B, F, 3, H, W)
    tensor in [0, 1] with ``output_type="pt"`` (the default), the final latents with "latent".

    Runs single-threaded. Defaults: the embeddings in ``pipe.test_embeds`` (the negatives are used
    only with ``true_cfg_scale > 1``), ``HUNYUAN_SIZE`` x ``HUNYUAN_SIZE`` pixels, ``HUNYUAN_FRAMES``
    frames and a fresh ``torch.Generator().manual_seed(0)``; ``overrides`` replace any of them.
    """
    return _generate(pipe, steps, (), overrides, size=HUNYUAN_SIZE, frames=HUNYUAN_FRAMES).frames


# ---- Causal LM -----------------------------------------------------------------------------------


def make_llama_tokenizer():
    """A character-level Llama BPE tokenizer (no merges) over lowercase letters, digits, a few signs and
    the word-boundary mark; ``<unk>``, ``<s>`` and ``</s>`` are ids 0, 1 and 2, and there is no pad token."""
    from transformers import LlamaTokenizer

    vocab = {"<unk>": 0, "<s>": 1, "</s>": 2, "\u2581": 3}
    for s in string.ascii_lowercase + string.digits + ".,!?'-":
        vocab[s] = len(vocab)
    return LlamaTokenizer(vocab=vocab, merges=[])


def make_causal_lm(tokenizer, *, seed=0, dtype=torch.float32, num_layers=2):
    """A tiny random ``LlamaForCausalLM`` (hidden size 16, two heads, ``num_layers`` layers) over the
    vocabulary of ``tokenizer``, in ``dtype``, in training mode as a fresh model is."""
    from transformers import LlamaConfig, LlamaForCausalLM

    config = LlamaConfig(
        vocab_size=len(tokenizer),
        hidden_size=16,
        intermediate_size=32,
        num_hidden_layers=num_layers,
        num_attention_heads=2,
        num_key_value_heads=2,
        max_position_embeddings=64,
        bos_token_id=tokenizer.bos_token_id,
        eos_token_id=tokenizer.eos_token_id,
    )
    return _seeded(seed, lambda: LlamaForCausalLM(config)).to(dtype)


def run_causal_lm(model, tokenizer, *, prompt=TEST_PROMPT, max_new_tokens=8):
    """Greedy generation of ``max_new_tokens`` tokens after ``prompt`` (encoded with ``tokenizer``) by a
    causal LM of :func:`make_causal_lm` (or a wrapper that forwards ``generate``), single-threaded;
    returns the token ids (1, prompt length + ``max_new_tokens``)."""
    encoded = tokenizer(prompt, return_tensors="pt")
    with single_threaded():
        return model.generate(encoded.input_ids, attention_mask=encoded.attention_mask, do_sample=False,
                              max_new_tokens=max_new_tokens, min_new_tokens=max_new_tokens,
                              pad_token_id=tokenizer.eos_token_id)


# ---- Sana ---------------------------------------------------------------------------------------
# A tiny SanaTransformer2DModel on its own (recovery adapters target its attention projections).


def make_sana_transformer(*, seed=0):
    """A tiny random ``SanaTransformer2DModel`` (two heads of 8, one layer, 4 latent channels, caption
    embeddings of width 16), in evaluation mode; called with ``hidden_states`` (B, 4, H, W),
    ``encoder_hidden_states`` (B, L, 16) and ``timestep`` (B,)."""
    from diffusers import SanaTransformer2DModel

    return _seeded(
        seed,
        lambda: SanaTransformer2DModel(
            in_channels=4,
            out_channels=4,
            num_attention_heads=2,
            attention_head_dim=8,
            num_layers=1,
            num_cross_attention_heads=2,
            cross_attention_head_dim=8,
            cross_attention_dim=16,
            caption_channels=16,
            sample_size=8,
        ).eval(),
    )


# ---- Distillation ---------------------------------------------------------------------------------
# Teacher trajectories of the tiny UNet and Flux pipelines, recorded with the distillation data module.

#: Pipeline arguments of the recorded runs: three steps at ``TEST_SIZE``, latents out (nothing decoded);
#: the UNet without classifier-free guidance, so one UNet call per step.
DISTILLATION_KWARGS = {
    "unet": {"height": TEST_SIZE, "width": TEST_SIZE, "num_inference_steps": 3, "output_type": "latent",
             "guidance_scale": 1.0},
    "flux": {"height": TEST_SIZE, "width": TEST_SIZE, "num_inference_steps": 3, "output_type": "latent",
             "max_sequence_length": _T5_MAX_LENGTH},
}


def record_distillation_data(family, path, *, train=("a cat", "a dog", "a red car"), val=("a tree", "a boat"),
                             test=("a hat",), seed=7):
    """Records the trajectories of a fresh tiny ``family`` pipeline (``"unet"`` or ``"flux"``, the teacher)
    for the given captions into ``path`` with :data:`DISTILLATION_KWARGS`; returns the
    ``DiffusionDistillationDataModule`` that serves them."""
    from plixa.data import PlixaDataModule
    from plixa_pro.data.distill_sample_store import DiffusionDistillationDataModule

    teacher = make_flux_pipeline() if family == "flux" else make_unet_pipeline()
    captions = PlixaDataModule(train_ds=list(train), val_ds=list(val), test_ds=list(test))
    with single_threaded():
        return DiffusionDistillationDataModule(teacher, captions, path, seed=seed,
                                               pipeline_kwargs=dict(DISTILLATION_KWARGS[family]))


# ---- Janus (autoregressive image generation) -------------------------------------------------------
# The tiny JanusForConditionalGeneration whose image tokens ZipAR decodes.

#: Token ids of the tiny Janus: padding, begin of sequence, end of sequence, begin of image.
JANUS_PAD, JANUS_BOS, JANUS_EOS, JANUS_BOI = 0, 1, 2, 4


def make_janus(*, grid=4, seed=0, num_layers=2, hidden_size=32, codebook=32, weight_std=1.0):
    """A random ``JanusForConditionalGeneration`` whose images are ``grid`` x ``grid`` image tokens.

    The language model is a two-head Llama (``hidden_size``, ``num_layers`` layers, text vocabulary
    64), the VQ model has a codebook of ``codebook`` entries, and the generation config asks for
    classifier-free guidance 5 (token ids :data:`JANUS_BOS`, :data:`JANUS_BOI` and :data:`JANUS_PAD`).
    Every weight is drawn from N(0, ``weight_std``): at the default initialisation the image-token
    logits are nearly flat and a random model repeats one token, which tells decoders apart poorly.
    Generate with ``model.generate(ids, attention_mask=mask, generation_mode="image")``.
    """
    from transformers import GenerationConfig, JanusConfig, JanusForConditionalGeneration, JanusVisionConfig
    from transformers import JanusVQVAEConfig, LlamaConfig

    text = LlamaConfig(vocab_size=64, hidden_size=hidden_size, intermediate_size=2 * hidden_size,
                       num_hidden_layers=num_layers, num_attention_heads=2, num_key_value_heads=2,
                       max_position_embeddings=2048, bos_token_id=JANUS_BOS, eos_token_id=JANUS_EOS,
                       pad_token_id=JANUS_PAD)
    vision = JanusVisionConfig(hidden_size=16, num_hidden_layers=1, num_attention_heads=2, image_size=grid * 16,
                               patch_size=16, projection_dim=hidden_size, num_image_tokens=grid * grid, depth=1,
                               mlp_ratio=2.0)
    vq = JanusVQVAEConfig(embed_dim=4, num_embeddings=codebook, latent_channels=32, base_channels=32,
                          channel_multiplier=[1, 1], num_res_blocks=1, projection_dim=hidden_size,
                          image_token_embed_dim=hidden_size, num_hidden_layers=1)
    config = JanusConfig(text_config=text, vision_config=vision, vq_config=vq, image_token_id=3)

    def build():
        model = JanusForConditionalGeneration(config).eval()
        with torch.no_grad():
            for parameter in model.parameters():
                parameter.normal_(0.0, weight_std)
        return model

    model = _seeded(seed, build)
    model.generation_config = GenerationConfig(bos_token_id=JANUS_BOS, pad_token_id=JANUS_PAD, eos_token_id=JANUS_EOS,
                                               guidance_scale=5.0, generation_kwargs={"boi_token_id": JANUS_BOI})
    return model


def janus_prompts(*texts):
    """Prompt ids for the tiny Janus, one row per text (letters a-z as ids 10-35), left-padded to one
    length: BOS, the text, BOI. Returns ``(ids, attention_mask)``."""
    rows = [[JANUS_BOS] + [10 + ord(ch) - ord("a") for ch in text if ch.isalpha()] + [JANUS_BOI] for text in texts]
    width = max(len(row) for row in rows)
    ids = torch.tensor([[JANUS_PAD] * (width - len(row)) + row for row in rows])
    mask = torch.tensor([[0] * (width - len(row)) + [1] * len(row) for row in rows])
    return ids, mask


def run_janus(model, *texts):
    """Greedy image generation by a Janus of :func:`make_janus` (or a wrapper that forwards ``generate``)
    for ``texts`` (default: :data:`TEST_PROMPT`), single-threaded; returns the image token ids, one row
    of grid x grid tokens per text."""
    ids, mask = janus_prompts(*(texts or (TEST_PROMPT,)))
    with single_threaded():
        return model.generate(ids, attention_mask=mask, generation_mode="image", do_sample=False)


# ---- Real-ESRGAN upscaler weights ------------------------------------------------------------------


def write_random_upscaler_weights(folder):
    """Random RRDBNet weights (seed 0) in the layout of the published RealESRGAN_x4plus file, written to
    ``folder``/RealESRGAN_x4plus.pth: (its file URL, its SHA-256), what the upscaler's ``_attach_upscaler``
    takes as ``weights_url`` and ``weights_sha256`` so that nothing is downloaded."""
    import hashlib
    from pathlib import Path

    from plixa_pro.algorithms.enhancers import upscale

    upscale.RealESRGANEnhancer().import_algorithm_packages()  # basicsr imports only after it
    from basicsr.archs.rrdbnet_arch import RRDBNet

    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(0)
        network = RRDBNet(num_in_ch=3, num_out_ch=3, num_feat=64, num_block=23, num_grow_ch=32, scale=4)
    path = Path(folder) / "RealESRGAN_x4plus.pth"
    torch.save({"params_ema": network.state_dict()}, path)
    return path.as_uri(), hashlib.sha256(path.read_bytes()).hexdigest()
