"""The resamplers (progressive resolution, bottleneck sampling) on tiny pipelines of five families.

Families: Flux (text to image), Flux Kontext editing a reference image, Qwen-image with true
classifier-free guidance and HiDream with guidance, each at 384 x 384 pixels, and Wan text to video
with guidance at 256 x 256 pixels and 17 frames; 20 steps, latent output (no VAE decode), text
embeddings precomputed. For every configuration: the backbone runs of
one generation (real transformer runs, counted under all wrappers) with their token counts, the
plan's FLOP ratio (FLOPs of a plain generation over those of a whittled one, counted with torch's
FlopCounterMode over a whole call), the wall-time speedup over the plain pipeline (median of
alternating pairs) and the speedup per FLOP ratio. Each family's transformer FLOPs are checked
against a count by hand, summed over the token counts of its runs (where the family has one); the median time of a transformer
run per token count, with its FLOP rate, shows where a reduced resolution saves less time than
FLOPs (fixed per-run costs weigh more on small runs).

Goals: every Flux configuration reaches at least 0.9 of its FLOP ratio, and bottleneck sampling at
scale 0.25 over 0.7 of the steps is at least 2.5x faster on Flux; prores and bottleneck (defaults)
on Kontext, Qwen-image and HiDream reach at least 0.8 of their FLOP ratio, on Wan at least 0.85, and
bottleneck sampling at scale 0.25 over 0.7 of the steps is at least 2.3x faster on Wan.

The backbones have heads of 16 dimensions (4 of them; 8 on Qwen-image, see its family) and enough
blocks that the transformer is nearly all a call computes. Tokens at full resolution: Flux 2304 (VAE
factor 4, 2x2 packing), Kontext 576 noise + 576 reference (VAE factor 8), Qwen-image 576 per guidance
branch (VAE factor 8, patch 2), HiDream 2304 on a batch of 2 (VAE factor 4, patch 2; the conditional
and unconditional halves of guidance), Wan 5 latent frames x 256 = 1280 per guidance branch (VAE
factors 8 in space and 4 in time, patch 1x2x2). Attention is quadratic in the tokens, so the
full-resolution steps dominate the cost. One process, one thread.

Run from the repository root: PYTHONPATH=. .venv/bin/python bench/resampling.py [--families wan,qwen]
"""

import argparse
import collections
import dataclasses
import statistics
import sys
import time
import warnings
from typing import Callable

import torch
from torch.utils.flop_counter import FlopCounterMode, sdpa_flop_count

from examples.caching_tools import alternating_calls, generate, hide_progress
from plixa_pro import WhittleConfig, whittle
from tests.pipelines import (
    make_flux_kontext_pipeline,
    make_flux_pipeline,
    make_hidream_pipeline,
    make_qwen_image_pipeline,
    make_reference_image,
    make_wan_pipeline,
    run,
    run_kontext,
    run_wan,
)

STEPS = 20
SIZE = 384
FAST_ROW = ("bottleneck 0.25 / 0.7", {"resampler": "bottleneck", "bottleneck_scale_factor": 0.25,
                                      "bottleneck_downsampling_fraction": 0.7})
WAN_SIZE, WAN_FRAMES = 256, 17
PAIRS = 5  # alternating (plain, whittled) pairs per row, after one warm-up call of each
LATENT = {"output_type": "latent"}

FLUX_ROWS = [
    ("prores", {"resampler": "prores"}),
    ("prores, 3 stages", {"resampler": "prores", "prores_stages": 3}),
    ("bottleneck", {"resampler": "bottleneck"}),
    FAST_ROW,
    ("periodic", {"cacher": "periodic"}),
    ("periodic + bottleneck", {"cacher": "periodic", "resampler": "bottleneck"}),
]
DEFAULT_ROWS = [("prores", {"resampler": "prores"}), ("bottleneck", {"resampler": "bottleneck"})]


#: One transformer run: image tokens it sees per sample (for an edit, the reference tokens among
#: them), the text token counts the family's count by hand needs, and the batch.
Run = collections.namedtuple("Run", "tokens reference text batch")


# --------------------------------------------------------------------------------------------------
# FLOPs by hand, one transformer run each (every linear layer 2 * in * out per token or sample it
# sees; attention 4 * S^2 * inner dim over the S joint tokens)


def flux_flops(config, run: Run) -> int:
    """Flux (and Kontext, whose reference tokens go through every layer with the noise tokens)."""
    d = config.num_attention_heads * config.attention_head_dim
    n, (t,) = run.tokens, run.text
    s = n + t
    out_channels = config.out_channels or config.in_channels
    # one per run: x / context embedders, timestep + pooled-text (+ guidance) embedders, output
    # norm and projection
    flops = 2 * n * config.in_channels * d + 2 * t * config.joint_attention_dim * d
    flops += 2 * (256 * d + d * d + config.pooled_projection_dim * d + d * d) + 2 * d * 2 * d
    if config.guidance_embeds:
        flops += 2 * (256 * d + d * d)
    flops += 2 * n * d * config.patch_size**2 * out_channels
    # double block: two 6-way modulations; q, k, v, output (4 d x d) and the 4x MLP (8 d x d) per stream
    double = 2 * 2 * d * 6 * d + 2 * s * (4 * d * d + 8 * d * d) + 4 * s * s * d
    # single block: 3-way modulation, q, k, v (3 d x d), the MLP in (4 d x d) and the joint out (5 d x d)
    single = 2 * d * 3 * d + 2 * s * (3 * d * d + 4 * d * d + 5 * d * d) + 4 * s * s * d
    return run.batch * (flops + config.num_layers * double + config.num_single_layers * single)


def qwen_flops(config, run: Run) -> int:
    """Qwen-image: double-stream blocks only, no pooled text."""
    d = config.num_attention_heads * config.attention_head_dim
    n, (t,) = run.tokens, run.text
    s = n + t
    out_channels = config.out_channels or config.in_channels
    # image / text input projections, timestep embedder, output norm and projection
    flops = 2 * n * config.in_channels * d + 2 * t * config.joint_attention_dim * d
    flops += 2 * (256 * d + d * d) + 2 * d * 2 * d + 2 * n * d * config.patch_size**2 * out_channels
    # block: two 6-way modulations; q, k, v, output and the 4x MLP per stream, joint attention
    block = 2 * 2 * d * 6 * d + 2 * s * (4 * d * d + 8 * d * d) + 4 * s * s * d
    return run.batch * (flops + config.num_layers * block)


def _swiglu_width(hidden: int, multiple_of: int = 256) -> int:
    # HiDream's SwiGLU keeps 2/3 of the nominal width, rounded up to a multiple of 256
    hidden = int(2 * hidden / 3)
    return multiple_of * ((hidden + multiple_of - 1) // multiple_of)


def hidream_flops(config, run: Run) -> int:
    """HiDream: double blocks over the image and 2 + 1 text segments (T5, the last block's Llama
    layer, the block's own Llama layer), single blocks over all of them; the image feed-forward is a
    mixture of experts (a gate, one routed expert per token at top-1, a shared half-width expert)."""
    d = config.num_attention_heads * config.attention_head_dim
    n, (t5, llama) = run.tokens, run.text
    text = t5 + 2 * llama
    s = n + text
    blocks = config.num_layers + config.num_single_layers
    patch_channels = config.in_channels * config.patch_size**2
    out_channels = (config.out_channels or config.in_channels) * config.patch_size**2
    t5_width, llama_width = config.caption_channels
    wide, half = _swiglu_width(4 * d), _swiglu_width(2 * d)

    def experts(tokens):
        routed = config.num_activated_experts * 3 * wide
        return 2 * tokens * d * (config.num_routed_experts + routed + 3 * half)

    # patch embedder, timestep and pooled-text embedders, one caption projection per block plus T5's
    # (the rotary angles are an elementwise outer product, no matrix product)
    flops = 2 * n * patch_channels * d + 2 * (256 * d + d * d) + 2 * (config.text_emb_dim * d + d * d)
    flops += blocks * 2 * llama * llama_width * d + 2 * t5 * t5_width * d
    # output modulation and projection
    flops += 2 * d * 2 * d + 2 * n * d * out_channels
    # double block: 12-way modulation; q, k, v, output per stream, joint attention, image experts,
    # text SwiGLU
    double = 2 * d * 12 * d + 2 * s * 4 * d * d + 4 * s * s * d + experts(n) + 2 * text * 3 * d * wide
    # single block: 6-way modulation; q, k, v, output, attention and experts over all tokens
    single = 2 * d * 6 * d + 2 * s * 4 * d * d + 4 * s * s * d + experts(s)
    return run.batch * (flops + config.num_layers * double + config.num_single_layers * single)


def wan_flops(config, run: Run) -> int:
    """Wan text to video: self-attention over the video tokens (the 3-D rotary angles are elementwise,
    no matrix product), cross-attention to the text, a feed-forward of width `ffn_dim`."""
    d = config.num_attention_heads * config.attention_head_dim
    n, (t,) = run.tokens, run.text
    patch = config.patch_size[0] * config.patch_size[1] * config.patch_size[2]
    out_channels = config.out_channels or config.in_channels
    # patch embedding (a strided 3-D convolution, one patch per token), timestep embedder and its
    # 6-way projection, text embedder (two layers), output projection
    flops = 2 * n * config.in_channels * patch * d + 2 * (config.freq_dim * d + d * d) + 2 * d * 6 * d
    flops += 2 * t * (config.text_dim * d + d * d) + 2 * n * d * out_channels * patch
    # block: self-attention q, k, v, output over the video tokens; cross-attention q, output over the
    # video tokens, k, v over the text; the feed-forward in and out
    block = 2 * n * 4 * d * d + 4 * n * n * d
    block += 2 * n * 2 * d * d + 2 * t * 2 * d * d + 4 * n * t * d
    block += 2 * n * 2 * d * config.ffn_dim
    return run.batch * (flops + config.num_layers * block)


# --------------------------------------------------------------------------------------------------
# The families


def packed_run(config, kwargs) -> Run:
    """Flux and Qwen-image: packed (batch, tokens, channels) latents, one text sequence."""
    hidden = kwargs["hidden_states"]
    return Run(hidden.shape[1], 0, (kwargs["encoder_hidden_states"].shape[1],), hidden.shape[0])


def kontext_run(config, kwargs) -> Run:
    # an edit appends the reference tokens to the generated ones, marked by a first id of 1
    ids = kwargs["img_ids"]
    reference = int((ids[..., 0] == 1).sum()) // (ids.shape[0] if ids.dim() == 3 else 1)
    return packed_run(config, kwargs)._replace(reference=reference)


def hidream_run(config, kwargs) -> Run:
    hidden = kwargs["hidden_states"]  # (batch, channels, height, width): patched inside the transformer
    cells = hidden.shape[-2] * hidden.shape[-1]
    text = (kwargs["encoder_hidden_states_t5"].shape[1], kwargs["encoder_hidden_states_llama3"].shape[-2])
    return Run(cells // config.patch_size**2, 0, text, hidden.shape[0])


def wan_run(config, kwargs) -> Run:
    hidden = kwargs["hidden_states"]  # (batch, channels, frames, height, width): patched inside
    frames, height, width = config.patch_size
    cells = hidden.shape[2] // frames * (hidden.shape[3] // height) * (hidden.shape[4] // width)
    return Run(cells, 0, (kwargs["encoder_hidden_states"].shape[1],), hidden.shape[0])


def flux_pipeline():
    return make_flux_pipeline(num_layers=2, num_single_layers=4, num_attention_heads=4)


def kontext_pipeline():
    return make_flux_kontext_pipeline(num_layers=4, num_single_layers=8, num_attention_heads=4)


def qwen_pipeline():
    return make_qwen_image_pipeline(num_layers=8, num_attention_heads=8)


def hidream_pipeline():
    pipe = make_hidream_pipeline(num_layers=1, num_single_layers=2, num_attention_heads=4)
    # the pipeline rescales every request to this square's area: make it the benchmark's size
    pipe.default_sample_size = SIZE // pipe.vae_scale_factor
    return pipe


def wan_pipeline():
    return make_wan_pipeline(num_layers=4, num_attention_heads=4, attention_head_dim=16)


REFERENCE = make_reference_image(SIZE, SIZE)


@dataclasses.dataclass
class Family:
    name: str
    key: str  # its name for --families
    build: Callable
    call: Callable  # generate once with a pipeline of this family
    read_run: Callable  # Run from the transformer's config and keyword arguments
    by_hand: Callable  # FLOPs of one Run
    rows: list
    share_goal: float
    setting: str  # what a call is, for the heading
    share_rows: tuple | None = None  # labels of the rows the share goal is for; None: every row
    speed_goals: dict = dataclasses.field(default_factory=dict)  # least speedup by row label
    size: int = SIZE  # pixels, square
    frames: int | None = None  # a video's frame count

    def full_tokens(self, pipe) -> int:
        """Tokens per sample of a full-resolution run (patch 2 x 2, one latent frame per
        temporal VAE factor of frames after the first)."""
        spatial = getattr(pipe, "vae_scale_factor_spatial", None) or pipe.vae_scale_factor
        tokens = (self.size // (2 * spatial)) ** 2
        if self.frames is not None:
            tokens *= (self.frames - 1) // pipe.vae_scale_factor_temporal + 1
        return tokens


FAMILIES = [
    Family("Flux", "flux", flux_pipeline, lambda pipe: generate(pipe, STEPS, SIZE, **LATENT), packed_run,
           flux_flops, FLUX_ROWS, 0.9, "text to image, no guidance", speed_goals={FAST_ROW[0]: 2.5}),
    Family("Flux Kontext", "kontext", kontext_pipeline,
           lambda pipe: run_kontext(pipe, STEPS, image=REFERENCE, height=SIZE, width=SIZE, **LATENT),
           kontext_run, flux_flops, DEFAULT_ROWS, 0.8,
           f"edit of a {SIZE}x{SIZE} reference image, no guidance"),
    Family("Qwen-image", "qwen", qwen_pipeline,
           lambda pipe: run(pipe, STEPS, height=SIZE, width=SIZE, true_cfg_scale=4.0, **LATENT),
           packed_run, qwen_flops, DEFAULT_ROWS, 0.8, "true CFG 4.0: two transformer runs per step; 8 heads "
           "(4 are so narrow that fixed eager per-op overhead dominates the small runs): the backbone's "
           "per-run cost must dominate that overhead, as on real models"),
    Family("HiDream", "hidream", hidream_pipeline,
           lambda pipe: run(pipe, STEPS, height=SIZE, width=SIZE, guidance_scale=5.0, **LATENT),
           hidream_run, hidream_flops, DEFAULT_ROWS, 0.8, "CFG 5.0: one transformer run per step on batch 2; default_sample_size "
           f"set so the pipeline's fixed area is {SIZE}x{SIZE}"),
    Family("Wan", "wan", wan_pipeline,
           lambda pipe: run_wan(pipe, STEPS, height=WAN_SIZE, width=WAN_SIZE, num_frames=WAN_FRAMES, **LATENT),
           wan_run, wan_flops, DEFAULT_ROWS + [FAST_ROW], 0.85,
           "text to video, CFG 5.0: two transformer runs per step",
           share_rows=tuple(label for label, _ in DEFAULT_ROWS), speed_goals={FAST_ROW[0]: 2.3},
           size=WAN_SIZE, frames=WAN_FRAMES),
]


# --------------------------------------------------------------------------------------------------
# Measuring


def record_runs(pipe, family: Family) -> list:
    """Records every real transformer run as (Run, seconds it took). Installed before whittle, so it
    sits under every wrapper: a step served from a cache leaves no entry."""
    runs = []
    inner, config = pipe.transformer.forward, pipe.transformer.config

    def forward(*args, **kwargs):
        run = family.read_run(config, kwargs)
        start = time.perf_counter()
        try:
            return inner(*args, **kwargs)
        finally:
            runs.append((run, time.perf_counter() - start))

    pipe.transformer.forward = forward
    return runs


def run_times(config, family: Family, timed) -> str:
    """Median time of a transformer run per token count over the timed calls, and its FLOP rate:
    where a reduced resolution saves less time than FLOPs, the small runs show a low rate."""
    by_tokens = collections.defaultdict(list)
    for run, seconds in timed:
        by_tokens[run].append(seconds)
    cells = []
    for run, samples in sorted(by_tokens.items(), key=lambda item: -item[0].tokens):
        median = statistics.median(samples)
        tokens = f"{run.tokens - run.reference}" + (f"+{run.reference}" if run.reference else "")
        cells.append(f"{tokens}: {median * 1e3:.1f} ms ({family.by_hand(config, run) / median / 1e9:.0f} GFLOP/s)")
    return ", ".join(cells)


def _cpu_attention_flops(query_shape, key_shape, value_shape, *args, out_shape=None, **kwargs):
    # FlopCounterMode has formulas for the CUDA attention kernels only; the CPU one does the same
    # two matrix products
    return sdpa_flop_count(query_shape, key_shape, value_shape)


ATTENTION = {torch.ops.aten._scaled_dot_product_flash_attention_for_cpu: _cpu_attention_flops}


def call_flops(family: Family, pipe, model) -> tuple[int, dict, torch.Tensor]:
    """FLOPs of one whole generation (matrix products, convolutions, attention), those of the other
    top-level modules than the transformer (by class name), and the output.

    The counter attributes FLOPs to every module on the call stack, and a Kontext edit's adapter
    encodes the reference inside the transformer's wrapped call: so the transformer's own FLOPs are
    the total less the other modules', not the counter's entry for the transformer."""
    with FlopCounterMode(display=False, custom_mapping=ATTENTION) as counter:
        out = family.call(model)
    skip = {"Global", type(pipe.transformer).__name__}
    others = {name: sum(ops.values()) for name, ops in counter.get_flop_counts().items()
              if "." not in name and name not in skip}
    return counter.get_total_flops(), others, out


def describe(runs) -> str:
    """Token counts of the runs, grouped: '6x2304 + 14x144', an edit's as noise + reference."""
    grouped = collections.Counter((r.tokens - r.reference, r.reference) for r in runs)
    return " + ".join(f"{n}x{tokens}" + (f"+{reference}" if reference else "")
                      for (tokens, reference), n in sorted(grouped.items(), reverse=True))


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


@dataclasses.dataclass
class Row:
    label: str
    runs: list
    ratio: float
    by_hand_equal: bool
    speedup: float
    others: dict  # FLOPs of modules other than the transformer, by class name
    run_times: str  # time and FLOP rate of a transformer run per token count


def measure(family: Family) -> list:
    """Measures every row of the family, prints its table and returns the rows."""
    log(f"{family.name}: plain, counting FLOPs")
    plain = family.build()
    plain_recorded = record_runs(plain, family)  # the same recording layer as every whittled pipeline carries
    plain_flops, plain_others, reference = call_flops(family, plain, plain)
    plain_transformer = plain_flops - sum(plain_others.values())
    config = plain.transformer.config
    plain_runs = [run for run, _ in plain_recorded]
    first = plain_runs[0]
    expected = family.full_tokens(plain)
    if first.tokens - first.reference != expected:
        raise RuntimeError(f"{family.name}: {first.tokens - first.reference} image tokens, not the {expected} "
                           f"of {family.size}x{family.size} px")
    by_hand = sum(family.by_hand(config, r) for r in plain_runs)
    plain_count = len(plain_runs)

    rows, plain_samples, plain_timed = [], [], []
    for label, settings in family.rows:
        log(f"{family.name}, {label}: whittling, counting FLOPs, timing {PAIRS} alternating pairs")
        pipe = family.build()
        runs = record_runs(pipe, family)
        whittle_config = WhittleConfig()
        for key, value in settings.items():
            whittle_config[key] = value
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            model = whittle(pipe, whittle_config)
        hide_progress(pipe)
        runs.clear()
        flops, others, out = call_flops(family, pipe, model)
        transformer = flops - sum(others.values())
        if out.shape != reference.shape:
            raise RuntimeError(f"{family.name}, {label}: output {tuple(out.shape)} instead of "
                               f"{tuple(reference.shape)}")
        counted = [run for run, _ in runs]
        # the count per resolution, summed over the runs, must be what the counter saw in the transformer
        planned = sum(family.by_hand(config, r) for r in counted)
        runs.clear()
        plain_recorded.clear()
        reference_times, times = alternating_calls(plain, model, family.call, PAIRS)
        plain_timed += plain_recorded
        plain_samples += reference_times
        speedup = statistics.median(reference_times) / statistics.median(times)
        rows.append(Row(label, counted, plain_flops / flops, planned == transformer, speedup, others,
                        run_times(config, family, runs)))
        model.destroy()

    heads = config.num_attention_heads
    blocks = (f"{config.num_layers} double + {config.num_single_layers} single blocks"
              if "num_single_layers" in config else f"{config.num_layers} blocks")
    text = "+".join(str(t) for t in first.text)
    frames = f", {family.frames} frames" if family.frames else ""
    print(f"== {family.name} ({blocks}, {heads} heads), {family.size}x{family.size} px{frames}, {family.setting}")
    reference_tokens = f" + {first.reference} reference" if first.reference else ""
    kind = "video" if family.frames else "image"
    print(f"   {first.tokens - first.reference} {kind}{reference_tokens} + {text} text tokens per run, batch "
          f"{first.batch}, {plain_count} runs per call, {STEPS} steps, latent output, 1 thread, {PAIRS} "
          f"alternating pairs per row")
    check = "equal" if plain_transformer == by_hand else f"DIFFERENT ({plain_transformer / by_hand:.4f}x)"
    print(f"   plain: {statistics.median(plain_samples):.2f} s per call (median of {len(plain_samples)}), "
          f"{plain_flops / 1e9:.1f} GFLOP per call, {(plain_flops - plain_transformer) / 1e9:.2f} of them "
          f"outside the transformer")
    print(f"   transformer FLOPs counted {plain_transformer / 1e9:.2f} G, by hand over the runs' token counts "
          f"{by_hand / 1e9:.2f} G ({check})")
    differing = [row.label for row in rows if not row.by_hand_equal]
    print("   whittled calls: counted transformer FLOPs = the by-hand count over their runs' token counts: "
          + (f"NO for {', '.join(differing)}" if differing else "yes, every row"))
    tokens = "image+reference tokens" if first.reference else f"{kind} tokens per run"
    header = (f"   {'configuration':<24}{'runs':>5}  {tokens:<30}{'FLOP ratio':>11}{'speedup':>9}"
              f"{'speedup/FLOP':>14}")
    print(header)
    print("   " + "-" * (len(header) - 3))
    for row in rows:
        print(f"   {row.label:<24}{len(row.runs):>5}  {describe(row.runs):<30}{row.ratio:>10.2f}x"
              f"{row.speedup:>8.2f}x{row.speedup / row.ratio:>13.0%}")
    print(f"   transformer run time per {kind} tokens, median over the timed calls:")
    print(f"     {'plain':<22}{run_times(config, family, plain_timed)}")
    for row in rows:
        print(f"     {row.label:<22}{row.run_times}")
    names = sorted(set(plain_others).union(*(row.others for row in rows)))
    if names:
        # part of every call and of the FLOP ratio, but not of the transformer's count by hand
        cells = [("plain", plain_others)] + [(row.label, row.others) for row in rows]
        print(f"   outside the transformer ({', '.join(names)}): "
              + ", ".join(f"{label} {sum(others.values()) / 1e9:.2f}" for label, others in cells) + " GFLOP per call")
    print(flush=True)
    return rows


def selected_families(argv=None) -> list:
    """The families named by --families (comma-separated keys), in the benchmark's order; all by default."""
    keys = [family.key for family in FAMILIES]
    parser = argparse.ArgumentParser(description="Resampling benchmark: prores and bottleneck per pipeline family.")
    parser.add_argument("--families", default=",".join(keys),
                        help=f"comma-separated subset of {','.join(keys)} (default: all)")
    args = parser.parse_args(argv)
    wanted = {key.strip().lower() for key in args.families.split(",") if key.strip()}
    unknown = wanted.difference(keys)
    if unknown or not wanted:
        parser.error(f"--families: unknown {', '.join(sorted(unknown))}; choose from {', '.join(keys)}"
                     if unknown else "--families: name at least one family")
    return [family for family in FAMILIES if family.key in wanted]


def main() -> None:
    families = selected_families()
    torch.set_num_threads(1)
    results = [(family, measure(family)) for family in families]

    print("goals:")
    for family, rows in results:
        print(f"  {family.name}: speedup >= {family.share_goal} x FLOP ratio")
        for row in rows:
            if family.share_rows is not None and row.label not in family.share_rows:
                continue
            goal = family.share_goal * row.ratio
            verdict = "met" if row.speedup >= goal else "NOT met"
            print(f"    {row.label:<24}{row.speedup:>6.2f}x vs {goal:.2f}x -> {verdict}")
        for row in rows:
            if row.label in family.speed_goals:
                goal = family.speed_goals[row.label]
                print(f"  {family.name} {row.label} speedup >= {goal}x: {row.speedup:.2f}x -> "
                      f"{'met' if row.speedup >= goal else 'NOT met'}")


if __name__ == "__main__":
    main()
