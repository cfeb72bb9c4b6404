"""Cache modes on a smooth denoising-like trajectory.

Runs an embedded default: a 28-step trajectory of a tensor that drifts smoothly, with the backbone
"computed" on every second step; each cache mode answers the skipped steps, and the table shows how
far its answers are from the true values.
"""

import math

import torch

from plixa_pro.algorithms.caching.mode.extrapolation_cache import ExtrapolationCache
from plixa_pro.algorithms.caching.mode.last_output_store import LastOutputStore
from plixa_pro.algorithms.caching.mode.midpoint import MidpointCache
from plixa_pro.algorithms.caching.mode.taylor_store import TaylorStore


def trajectory(num_steps: int, size: int = 4096) -> list:
    gen = torch.Generator().manual_seed(0)
    base = torch.randn(size, generator=gen)
    drift = torch.randn(size, generator=gen)
    return [base + drift * math.sin(step / num_steps * 2.5) for step in range(num_steps)]


def main() -> None:
    num_steps = 28
    outputs = trajectory(num_steps)
    schedule = [1 if step % 2 == 0 or step == num_steps - 1 else 0 for step in range(num_steps)]
    modes = {
        "default (last output)": LastOutputStore(),
        "taylor, max_order 2": TaylorStore(max_order=2),
        "midpoint": MidpointCache(),
        "ab, order 3": ExtrapolationCache("ab", order=3),
        "bdf, order 3": ExtrapolationCache("bdf", order=3),
    }
    print(f"{num_steps} steps, {sum(schedule)} computed\n")
    print(f"{'cache mode':<24}{'mean abs error on skipped steps':>34}")
    for name, mode in modes.items():
        errors = []
        for step, computed in enumerate(schedule):
            if computed:
                mode.put(outputs[step], step=step, schedule=list(schedule), latent=None)
            else:
                guess = mode.get(step=step, schedule=list(schedule), latent=None)
                errors.append((guess - outputs[step]).abs().mean().item())
        print(f"{name:<24}{sum(errors) / len(errors):>34.5f}")


if __name__ == "__main__":
    main()
