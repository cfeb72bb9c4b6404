"""Step caching and resampling end to end: a tiny offline Flux pipeline whittled with each cacher,
then with each resampler (alone and after the periodic cacher), in turn.

Runs an embedded default (28 steps at 64x64 on a random-weight Flux-style pipeline built from
configs). For each configuration, with default hyperparameters, it prints how many denoising steps
computed the backbone (at any resolution), the wall time against the plain run, and the fidelity to
the plain output (PSNR).

Run from the repository root: ``make demo``, or ``PYTHONPATH=. .venv/bin/python examples/demo.py``.
"""

import warnings

from examples.caching_tools import (
    ComputeCounter,
    computed_steps,
    flux_pipeline,
    generate,
    hide_progress,
    psnr,
    speedup,
    uncached_profile,
)

from plixa_pro import WhittleConfig, whittle

STEPS = 28
SIZE = 64
CACHERS = ["periodic", "adaptive", "auto", "taylor", "taylor_auto", "flux_block_cache"]
CONFIGURATIONS = [(name, {"cacher": name}) for name in CACHERS] + [
    ("prores", {"resampler": "prores"}),
    ("bottleneck", {"resampler": "bottleneck"}),
    ("periodic+bottleneck", {"cacher": "periodic", "resampler": "bottleneck"}),
]


def main() -> None:
    uncached, reference, uncached_time, _ = uncached_profile(STEPS, SIZE)
    print(f"tiny Flux pipeline, {STEPS} steps at {SIZE}x{SIZE}; uncached: {uncached_time * 1e3:.1f} ms\n")
    print(f"{'algorithms':<20}{'computed steps':>16}{'time (ms)':>12}{'speedup':>10}{'PSNR (dB)':>12}")
    print(f"{'none':<20}{STEPS:>16}{uncached_time * 1e3:>12.1f}{1.0:>10.2f}{'inf':>12}")
    for name, choices in CONFIGURATIONS:
        pipe = flux_pipeline()
        counter = ComputeCounter(pipe)
        config = WhittleConfig()
        for group, algorithm in choices.items():
            config[group] = algorithm
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # the deprecated cachers say so
            model = whittle(pipe, config)
        hide_progress(pipe)
        computed = computed_steps(pipe, counter, STEPS, SIZE)
        factor = speedup(uncached, model, STEPS, SIZE)
        fidelity = psnr(generate(model, STEPS, SIZE), reference)
        print(f"{name:<20}{computed:>16}{uncached_time / factor * 1e3:>12.1f}{factor:>10.2f}{fidelity:>12.2f}")
        model.destroy()


if __name__ == "__main__":
    main()
