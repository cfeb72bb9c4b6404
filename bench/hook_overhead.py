"""Per-call overhead of the caching backbone wrapper against diffusers' own hook registry.

A trivial backbone (returns its input) is called the way a denoising loop calls it. The overhead of
a wrapper is its time per call minus the bare backbone's. Ours is a DiffusersHook that computes
every step (cache_interval 1), so both wrappers run the backbone on every call; diffusers' is its
HookRegistry with a no-op ModelHook. Prints both and the ratio ours / diffusers' (goal: <= 1.0).
"""

import statistics
import time
import types

import torch
from diffusers.hooks import HookRegistry, ModelHook

from plixa_pro.algorithms.caching.helper.diffusers_hook import DiffusersHook
from plixa_pro.algorithms.caching.mode.last_output_store import LastOutputStore
from plixa_pro.algorithms.caching.schedule.interval_schedule import IntervalSchedule

STEPS = 28
GENERATIONS = 400
REPEATS = 7


class Trivial(torch.nn.Module):
    def forward(self, hidden_states, timestep=None, return_dict=False):
        return (hidden_states,)


class NoOpHook(ModelHook):
    pass


class Pipe:
    def __init__(self):
        self.scheduler = types.SimpleNamespace(timesteps=torch.arange(STEPS))

    def __call__(self, *args, **kwargs):
        return None


def per_call_seconds(backbone, x, t) -> float:
    """Median over repeats of the time per backbone call, driven like a denoising loop."""
    samples = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        for _ in range(GENERATIONS):
            for _ in range(STEPS):
                backbone(hidden_states=x, timestep=t, return_dict=False)
        samples.append((time.perf_counter() - start) / (GENERATIONS * STEPS))
    return statistics.median(samples)


def main() -> None:
    x = torch.zeros(1, 4)
    t = torch.zeros(1)
    bare = per_call_seconds(Trivial(), x, t)

    theirs_backbone = Trivial()
    HookRegistry.check_if_exists_or_initialize(theirs_backbone).register_hook(NoOpHook(), "noop")
    theirs = per_call_seconds(theirs_backbone, x, t) - bare

    ours_backbone = Trivial()
    pipe = Pipe()
    hook = DiffusersHook(IntervalSchedule(start_step=0, cache_interval=1), LastOutputStore(), pipe, ours_backbone)
    hook.enable()
    ours = per_call_seconds(ours_backbone, x, t) - bare

    periodic_backbone = Trivial()
    periodic = DiffusersHook(IntervalSchedule(), LastOutputStore(), pipe, periodic_backbone)
    periodic.enable()
    ours_periodic = per_call_seconds(periodic_backbone, x, t) - bare

    print(f"bare backbone call:                       {bare * 1e6:8.2f} us")
    print(f"diffusers HookRegistry, no-op hook:       {theirs * 1e6:8.2f} us overhead per call")
    print(f"ours, every step computed:                {ours * 1e6:8.2f} us overhead per call")
    print(f"ours, periodic schedule (reuse steps):    {ours_periodic * 1e6:8.2f} us overhead per call")
    print(f"ratio ours / diffusers (goal <= 1.0):     {ours / theirs:8.2f}")


if __name__ == "__main__":
    main()
