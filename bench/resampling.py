"""The resamplers (progressive resolution, bottleneck sampling) on one tiny Flux pipeline, one run.

For every configuration: the backbone calls of one generation (real transformer runs, counted under
all wrappers) with their token counts, the plan's FLOP ratio (FLOPs of a plain generation over those
of a whittled one, counted with torch's FlopCounterMode over a whole call), the wall-time speedup
over the plain pipeline (median of alternating pairs) and the speedup per FLOP ratio. Then the
goals: every configuration reaches at least 0.9 of its FLOP ratio, and bottleneck sampling at scale
0.25 over 0.7 of the steps is at least 2.5x faster.

The backbone is 2 double + 4 single blocks with 4 heads of 16 dimensions; at 384 x 384 pixels (VAE
factor 4, 2x2 packing) a full-resolution step runs 2304 image tokens, so attention, quadratic in
the tokens, dominates the cost. The output is the latent (no VAE decode), the text embeddings are
precomputed: the backbone is all the call computes. One process, one thread.

Run from the repository root: PYTHONPATH=. .venv/bin/python bench/resampling.py
"""

import collections
import statistics
import sys
import time
import warnings

import torch
from torch.utils.flop_counter import FlopCounterMode, sdpa_flop_count

from examples.caching_tools import alternating_times, generate, hide_progress
from plixa_pro import WhittleConfig, whittle
from tests.pipelines import make_flux_pipeline

STEPS = 20
SIZE = 384
PAIRS = 5  # alternating (plain, whittled) pairs per row, after one warm-up call of each
LATENT = {"output_type": "latent"}

ROWS = [
    ("prores", {"resampler": "prores"}),
    ("prores, 3 stages", {"resampler": "prores", "prores_stages": 3}),
    ("bottleneck", {"resampler": "bottleneck"}),
    ("bottleneck 0.25 / 0.7", {"resampler": "bottleneck", "bottleneck_scale_factor": 0.25,
                               "bottleneck_downsampling_fraction": 0.7}),
    ("periodic", {"cacher": "periodic"}),
    ("periodic + bottleneck", {"cacher": "periodic", "resampler": "bottleneck"}),
]
FAST_ROW, FAST_GOAL = "bottleneck 0.25 / 0.7", 2.5
SHARE_GOAL = 0.9


def pipeline():
    return make_flux_pipeline(num_layers=2, num_single_layers=4, num_attention_heads=4)


def token_counts(pipe):
    """Records the image-token count of every real transformer run. Installed before whittle, so it
    sits under every wrapper: a step served from a cache leaves no entry."""
    counts = []
    inner = pipe.transformer.forward

    def forward(*args, **kwargs):
        counts.append(kwargs["hidden_states"].shape[1])
        return inner(*args, **kwargs)

    pipe.transformer.forward = forward
    return counts


def _cpu_attention_flops(query_shape, key_shape, value_shape, *args, out_shape=None, **kwargs):
    # FlopCounterMode has formulas for the CUDA attention kernels only; the CPU one does the same
    # two matrix products
    return sdpa_flop_count(query_shape, key_shape, value_shape)


ATTENTION = {torch.ops.aten._scaled_dot_product_flash_attention_for_cpu: _cpu_attention_flops}


def call_flops(model) -> tuple[int, torch.Tensor]:
    """FLOPs of one whole generation (matrix products and attention) and its output."""
    with FlopCounterMode(display=False, custom_mapping=ATTENTION) as counter:
        out = generate(model, STEPS, SIZE, **LATENT)
    return counter.get_total_flops(), out


def transformer_flops(config, image_tokens: int, text_tokens: int) -> int:
    """FLOPs of one Flux transformer run (batch 1) by hand: every linear layer (2 * in * out per
    token it sees) and attention (4 * S^2 * inner dim per block over the S joint tokens)."""
    d = config.num_attention_heads * config.attention_head_dim
    s = image_tokens + text_tokens
    out_channels = config.out_channels or config.in_channels
    # one per call: x / context embedders, timestep + pooled-text embedders, output norm and projection
    flops = 2 * image_tokens * config.in_channels * d + 2 * text_tokens * config.joint_attention_dim * d
    flops += 2 * (256 * d + d * d + config.pooled_projection_dim * d + d * d) + 2 * d * 2 * d
    flops += 2 * image_tokens * d * config.patch_size**2 * out_channels
    # double block: two 6-way modulations; q, k, v, output (4 d x d) and the 4x MLP (8 d x d) per stream
    double = 2 * 2 * d * 6 * d + 2 * s * (4 * d * d + 8 * d * d) + 4 * s * s * d
    # single block: 3-way modulation, q, k, v (3 d x d), the MLP in (4 d x d) and the joint out (5 d x d)
    single = 2 * d * 3 * d + 2 * s * (3 * d * d + 4 * d * d + 5 * d * d) + 4 * s * s * d
    return flops + config.num_layers * double + config.num_single_layers * single


def describe(counts) -> str:
    """Token counts of the runs, grouped: '6x2304 + 14x144'."""
    grouped = collections.Counter(counts)
    return " + ".join(f"{n}x{tokens}" for tokens, n in sorted(grouped.items(), reverse=True))


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def main() -> None:
    torch.set_num_threads(1)
    plain = pipeline()
    plain_counts = token_counts(plain)  # the same counting layer as every whittled pipeline carries
    text_tokens = plain.test_embeds["prompt_embeds"].shape[1]
    config = plain.transformer.config

    log("plain: counting FLOPs")
    plain_flops, reference = call_flops(plain)
    full_tokens = plain_counts[0]
    by_hand = STEPS * transformer_flops(config, full_tokens, text_tokens)
    hand_check = "equal" if plain_flops == by_hand else f"DIFFERENT ({plain_flops / by_hand:.4f}x)"

    rows, plain_samples = [], []
    for label, settings in ROWS:
        log(f"{label}: whittling, counting FLOPs, timing {PAIRS} alternating pairs")
        pipe = pipeline()
        counts = token_counts(pipe)
        whittle_config = WhittleConfig()
        for key, value in settings.items():
            whittle_config[key] = value
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            model = whittle(pipe, whittle_config)
        hide_progress(pipe)
        counts.clear()
        flops, out = call_flops(model)
        if out.shape != reference.shape:
            raise RuntimeError(f"{label}: output {tuple(out.shape)} instead of {tuple(reference.shape)}")
        runs = list(counts)
        # the count per resolution, summed over the runs, must be what the counter saw
        planned = sum(transformer_flops(config, tokens, text_tokens) for tokens in runs)
        reference_times, times = alternating_times(plain, model, STEPS, SIZE, PAIRS, **LATENT)
        plain_samples += reference_times
        factor = statistics.median(reference_times) / statistics.median(times)
        rows.append((label, runs, plain_flops / flops, planned == flops, factor))
        model.destroy()

    print(f"tiny Flux ({config.num_layers} double + {config.num_single_layers} single blocks, "
          f"{config.num_attention_heads} heads), {SIZE}x{SIZE} px = {full_tokens} image tokens + {text_tokens} "
          f"text tokens, {STEPS} steps, latent output, 1 thread, {PAIRS} alternating pairs per row")
    print(f"plain: {statistics.median(plain_samples):.2f} s per call (median of {len(plain_samples)}), "
          f"{plain_flops / 1e9:.1f} GFLOP per call; by hand {STEPS} x one transformer call = "
          f"{by_hand / 1e9:.1f} GFLOP ({hand_check})")
    differing = [label for label, _, _, per_resolution, _ in rows if not per_resolution]
    print("whittled calls: counted FLOPs = the by-hand count summed over their runs' token counts: "
          + (f"NO for {', '.join(differing)}" if differing else "yes, every row") + "\n")
    header = (f"{'configuration':<24}{'calls':>6}  {'tokens per call':<27}{'FLOP ratio':>11}{'speedup':>9}"
              f"{'speedup/FLOP':>14}")
    print(header)
    print("-" * len(header))
    for label, runs, ratio, _, factor in rows:
        print(f"{label:<24}{len(runs):>6}  {describe(runs):<27}{ratio:>10.2f}x{factor:>8.2f}x{factor / ratio:>13.0%}")

    print(f"\nspeedup >= {SHARE_GOAL} x FLOP ratio (every row):")
    for label, _, ratio, _, factor in rows:
        verdict = "met" if factor >= SHARE_GOAL * ratio else "NOT met"
        print(f"  {label:<24}{factor:>6.2f}x vs {SHARE_GOAL * ratio:.2f}x -> {verdict}")
    fast = next(factor for label, _, _, _, factor in rows if label == FAST_ROW)
    print(f"\n{FAST_ROW} speedup >= {FAST_GOAL}x: {fast:.2f}x -> {'met' if fast >= FAST_GOAL else 'NOT met'}")


if __name__ == "__main__":
    main()
