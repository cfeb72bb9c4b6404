"""Measuring step caching on a tiny offline Flux pipeline: computed steps, wall time, fidelity.

Shared by the demo (examples/demo.py) and the caching benchmark (bench/caching.py), which import it
as ``examples.caching_tools`` with the repository root on the import path. The pipeline comes from
the shared builders of ``tests.pipelines``: random weights built from configs, nothing downloaded.
"""

import math
import statistics
import time

import torch

from tests.pipelines import make_flux_pipeline, run


def flux_pipeline(heavy: bool = True):
    """A tiny Flux pipeline; `heavy` gives it enough blocks that the backbone dominates a step."""
    if heavy:
        return make_flux_pipeline(num_layers=2, num_single_layers=6, num_attention_heads=4)
    return make_flux_pipeline()


class ComputeCounter:
    """Counts how often the attention of the backbone's last block really runs.

    Installed before any caching method wraps the model, it sits under every wrapper: a step whose
    backbone output is reused, a block skipped by a block cache and an attention output predicted by
    a Taylor cache all leave it uncounted, so the count is the number of computed steps for each of
    these methods alike.
    """

    def __init__(self, pipe):
        attn = pipe.transformer.single_transformer_blocks[-1].attn
        self.count = 0
        original = attn.forward

        def counted(*args, **kwargs):
            self.count += 1
            return original(*args, **kwargs)

        attn.forward = counted


class BackboneTimer:
    """Accumulates the wall time spent inside the backbone (the transformer's forward)."""

    def __init__(self, pipe):
        self.seconds = 0.0
        transformer = pipe.transformer
        original = transformer.forward

        def timed(*args, **kwargs):
            start = time.perf_counter()
            try:
                return original(*args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - start

        transformer.forward = timed


def psnr(output: torch.Tensor, reference: torch.Tensor) -> float:
    """PSNR in dB of images in [0, 1]; inf when identical."""
    mse = torch.mean((output.double() - reference.double()) ** 2).item()
    return math.inf if mse == 0 else 10 * math.log10(1.0 / mse)


def generate(pipe, steps: int, size: int = 64, **overrides) -> torch.Tensor:
    """One generation of `size` x `size` pixels; `overrides` go to the call (e.g. output_type="latent")."""
    return run(pipe, steps, height=size, width=size, **overrides)


def wall_time(pipe, steps: int, size: int = 64, repeats: int = 5) -> float:
    """Median seconds per generation (after one warm-up run)."""
    generate(pipe, steps, size)
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        generate(pipe, steps, size)
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def alternating_calls(reference_pipe, pipe, call, pairs: int = 7):
    """Seconds per `call(target)` of the reference and of `pipe` (two lists of `pairs` samples),
    measured in alternation after one warm-up each, so that a slower or faster stretch of the machine
    affects both alike. `call` generates with the pipeline it is given, in whatever way that
    pipeline family needs (an edit with its reference image, say)."""
    call(reference_pipe)
    call(pipe)
    reference, candidate = [], []
    for _ in range(pairs):
        for target, samples in ((reference_pipe, reference), (pipe, candidate)):
            start = time.perf_counter()
            call(target)
            samples.append(time.perf_counter() - start)
    return reference, candidate


def alternating_times(reference_pipe, pipe, steps: int, size: int = 64, pairs: int = 7, **overrides):
    """Seconds per generation of the reference and of `pipe` (two lists of `pairs` samples), measured
    in alternation after one warm-up each, so that a slower or faster stretch of the machine affects
    both alike. `overrides` go to every call."""
    return alternating_calls(reference_pipe, pipe, lambda target: generate(target, steps, size, **overrides), pairs)


def speedup(reference_pipe, pipe, steps: int, size: int = 64, pairs: int = 7) -> float:
    """Median time of the reference over median time of `pipe`, measured in alternation so that a
    slower or faster stretch of the machine affects both alike."""
    reference, candidate = alternating_times(reference_pipe, pipe, steps, size, pairs)
    return statistics.median(reference) / statistics.median(candidate)


def computed_steps(pipe, counter: ComputeCounter, steps: int, size: int = 64) -> int:
    before = counter.count
    generate(pipe, steps, size)
    return counter.count - before


def hide_progress(pipe) -> None:
    """Turn the progress bar off again after a cacher configured it (the speed-target cacher sets
    `miniters` and `maxinterval` and checks them; those two are kept)."""
    pipe.set_progress_bar_config(disable=True, miniters=15, maxinterval=10000.0)


def uncached_profile(steps: int, size: int = 64, repeats: int = 5):
    """The uncached pipeline, its output, its time per generation and the backbone's share of it."""
    pipe = flux_pipeline()
    reference = generate(pipe, steps, size)
    total = wall_time(pipe, steps, size, repeats)
    probe = flux_pipeline()
    timer = BackboneTimer(probe)
    generate(probe, steps, size)
    timer.seconds = 0.0
    start = time.perf_counter()
    for _ in range(repeats):
        generate(probe, steps, size)
    share = min(timer.seconds / (time.perf_counter() - start), 1.0)
    return pipe, reference, total, share


def ideal_speedup(share: float, steps: int, computed: int) -> float:
    """Speedup if only the skipped backbone calls were saved: the rest of the pipeline still runs.
    `share` is the backbone's share of the uncached generation time."""
    return 1.0 / ((1.0 - share) + share * computed / steps)
