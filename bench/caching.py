"""Our cachers against the caching methods diffusers ships, on one tiny Flux pipeline, one run.

For every configuration: computed steps (steps whose backbone really ran, counted under all
wrappers), wall-time speedup over the uncached pipeline, the ideal speedup for that many computed
steps (steps / computed, with the pipeline's non-backbone time still paid), and fidelity to the
uncached output (PSNR). Then the two goals: at equal (or fewer) computed steps our best mode is at
least as faithful as the best diffusers method, and our speedup is within 10% of the ideal.

diffusers' methods skip parts of the backbone (the blocks after the first, or the attention
outputs), so on their "skipped" steps part of the backbone still runs: at the same count of fully
computed steps they pay more. The fidelity comparison is therefore printed twice: at equal or fewer
computed steps, and at equal or higher wall-time speedup (equal or lower cost).

Run from the repository root: PYTHONPATH=. .venv/bin/python bench/caching.py
"""

import warnings

import torch
from diffusers import FirstBlockCacheConfig, TaylorSeerCacheConfig

from examples.caching_tools import (
    ComputeCounter,
    computed_steps,
    flux_pipeline,
    generate,
    hide_progress,
    ideal_speedup,
    psnr,
    speedup,
    uncached_profile,
)
from plixa_pro import WhittleConfig, whittle

STEPS = 28
SIZE = 64

OURS = [
    ("periodic interval 2", {"cacher": "periodic", "periodic_cache_interval": 2}),
    ("periodic interval 2, taylor", {"cacher": "periodic", "periodic_cache_interval": 2, "periodic_cache_mode": "taylor"}),
    ("periodic interval 2, ab", {"cacher": "periodic", "periodic_cache_interval": 2, "periodic_cache_mode": "ab"}),
    ("periodic interval 2, midpoint", {"cacher": "periodic", "periodic_cache_interval": 2, "periodic_cache_mode": "midpoint"}),
    ("periodic interval 3", {"cacher": "periodic", "periodic_cache_interval": 3}),
    ("periodic interval 3, taylor", {"cacher": "periodic", "periodic_cache_interval": 3, "periodic_cache_mode": "taylor"}),
    ("periodic interval 3, ab", {"cacher": "periodic", "periodic_cache_interval": 3, "periodic_cache_mode": "ab"}),
    ("auto 0.5", {"cacher": "auto", "auto_speed_factor": 0.5}),
    ("auto 0.5, taylor", {"cacher": "auto", "auto_speed_factor": 0.5, "auto_cache_mode": "taylor"}),
    ("auto 0.5, midpoint", {"cacher": "auto", "auto_speed_factor": 0.5, "auto_cache_mode": "midpoint"}),
    ("auto 0.35", {"cacher": "auto", "auto_speed_factor": 0.35}),
    ("auto 0.35, taylor", {"cacher": "auto", "auto_speed_factor": 0.35, "auto_cache_mode": "taylor"}),
    ("adaptive", {"cacher": "adaptive"}),
    ("adaptive, ab", {"cacher": "adaptive", "adaptive_cache_mode": "ab"}),
    ("periodic interval 3 from step 0, ab", {"cacher": "periodic", "periodic_cache_interval": 3,
                                             "periodic_start_step": 0, "periodic_cache_mode": "ab"}),
    ("periodic interval 3 from step 4, ab", {"cacher": "periodic", "periodic_cache_interval": 3,
                                             "periodic_start_step": 4, "periodic_cache_mode": "ab"}),
    ("periodic interval 2 from step 10, ab", {"cacher": "periodic", "periodic_cache_interval": 2,
                                              "periodic_start_step": 10, "periodic_cache_mode": "ab"}),
    ("periodic interval 2 from step 10, taylor", {"cacher": "periodic", "periodic_cache_interval": 2,
                                                  "periodic_start_step": 10, "periodic_cache_mode": "taylor"}),
    ("auto 0.7, ab", {"cacher": "auto", "auto_speed_factor": 0.7, "auto_cache_mode": "ab"}),
    ("auto 0.7, taylor", {"cacher": "auto", "auto_speed_factor": 0.7, "auto_cache_mode": "taylor"}),
    ("auto 0.85, ab", {"cacher": "auto", "auto_speed_factor": 0.85, "auto_cache_mode": "ab"}),
]

THEIRS = [
    ("diffusers first-block cache 0.05", FirstBlockCacheConfig(threshold=0.05)),
    ("diffusers first-block cache 0.2", FirstBlockCacheConfig(threshold=0.2)),
    ("diffusers first-block cache 0.4", FirstBlockCacheConfig(threshold=0.4)),
    ("diffusers TaylorSeer interval 2", TaylorSeerCacheConfig(cache_interval=2, disable_cache_before_step=2,
                                                              taylor_factors_dtype=torch.float32)),
    ("diffusers TaylorSeer interval 2, order 2", TaylorSeerCacheConfig(cache_interval=2, disable_cache_before_step=2,
                                                                       max_order=2, taylor_factors_dtype=torch.float32)),
    ("diffusers TaylorSeer interval 3", TaylorSeerCacheConfig(cache_interval=3, disable_cache_before_step=2,
                                                              taylor_factors_dtype=torch.float32)),
]


def measure(uncached, pipe, counter, model, reference):
    computed = computed_steps(pipe, counter, STEPS, SIZE)
    factor = speedup(uncached, model, STEPS, SIZE)
    return computed, factor, psnr(generate(model, STEPS, SIZE), reference)


def main() -> None:
    uncached, reference, uncached_time, share = uncached_profile(STEPS, SIZE)
    rows = []
    for label, settings in OURS:
        pipe = flux_pipeline()
        counter = ComputeCounter(pipe)
        config = WhittleConfig()
        for key, value in settings.items():
            config[key] = value
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            model = whittle(pipe, config)
        hide_progress(pipe)
        rows.append(("ours", label, *measure(uncached, pipe, counter, model, reference)))
        model.destroy()
    for label, cache_config in THEIRS:
        pipe = flux_pipeline()
        counter = ComputeCounter(pipe)
        pipe.transformer.enable_cache(cache_config)
        rows.append(("diffusers", label, *measure(uncached, pipe, counter, pipe, reference)))

    print(f"tiny Flux pipeline, {STEPS} steps at {SIZE}x{SIZE}: uncached {uncached_time * 1e3:.1f} ms, "
          f"{share:.0%} of it in the backbone\n")
    header = f"{'method':<42}{'computed':>9}{'speedup':>9}{'ideal':>8}{'of ideal':>10}{'PSNR dB':>9}"
    print(header)
    print("-" * len(header))
    for owner, label, computed, factor, fidelity in rows:
        ideal = ideal_speedup(share, STEPS, computed)
        print(f"{label:<42}{computed:>9}{factor:>9.2f}{ideal:>8.2f}{factor / ideal:>10.0%}{fidelity:>9.2f}")

    ours = [r for r in rows if r[0] == "ours"]
    # a configuration that ended up computing every step cached nothing and has nothing to compare
    theirs = [r for r in rows if r[0] == "diffusers" and r[2] < STEPS]
    comparisons = [
        ("computed steps", lambda mine, other: mine[2] <= other[2]),
        ("speedup", lambda mine, other: mine[3] >= other[3]),
    ]
    for measure_name, admissible in comparisons:
        print(f"\nfidelity at equal or better {measure_name} (goal: ours >= diffusers):")
        for their in theirs:
            _, label, computed, factor, fidelity = their
            if factor <= 1.0:
                print(f"  vs {label}: no faster than the uncached pipeline here, nothing to trade against")
                continue
            candidates = [r for r in ours if admissible(r, their)]
            if not candidates:
                print(f"  vs {label}: no configuration of ours is as cheap")
                continue
            best = max(candidates, key=lambda r: r[4])
            verdict = "met" if best[4] >= fidelity else "NOT met"
            print(f"  vs {label} ({computed} steps, {factor:.2f}x, {fidelity:.2f} dB): "
                  f"{best[1]} ({best[2]} steps, {best[3]:.2f}x, {best[4]:.2f} dB) -> {verdict}")

    print("\nspeedup against the ideal (goal: within 10%):")
    for _, label, computed, factor, _ in ours:
        ratio = factor / ideal_speedup(share, STEPS, computed)
        print(f"  {label:<40}{ratio:>7.0%} -> {'met' if ratio >= 0.9 else 'NOT met'}")


if __name__ == "__main__":
    main()
