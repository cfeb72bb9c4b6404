"""Per-call overhead of the caching backbone wrapper against diffusers' own hook registry.

A trivial backbone (returns its input) is called the way a denoising loop calls it. The overhead of
a wrapper is its time per call minus the bare backbone's. Ours is a DiffusersHook that computes
every step (cache_interval 1), so both wrappers run the backbone on every call; diffusers' is its
HookRegistry with a no-op ModelHook. Prints both and the ratio ours / diffusers' (goal: <= 1.0).
"""

import time
import types

import torch
from diffusers.hooks import HookRegistry, ModelHook

from plixa_pro.algorithms.caching.helper.diffusers_hook import DiffusersHook
from plixa_pro.algorithms.caching.mode.last_output_store import LastOutputStore
from plixa_pro.algorithms.caching.schedule.interval_schedule import IntervalSchedule

STEPS = 28
GENERATIONS = 400
REPEATS = 15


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


def one_sample(backbone, x, t) -> float:
    """Time per backbone call over GENERATIONS generations, driven like a denoising loop."""
    start = time.perf_counter()
    for _ in range(GENERATIONS):
        for _ in range(STEPS):
            backbone(hidden_states=x, timestep=t, return_dict=False)
    return (time.perf_counter() - start) / (GENERATIONS * STEPS)


def per_call_seconds(backbones, x, t) -> list:
    """Fastest time per call of each backbone over REPEATS rounds; the backbones take turns within
    a round, so a slower stretch of the machine hits them alike, and the minimum drops what other
    work on the machine added."""
    best = [float("inf")] * len(backbones)
    for _ in range(REPEATS):
        for i, backbone in enumerate(backbones):
            best[i] = min(best[i], one_sample(backbone, x, t))
    return best


def main() -> None:
    x = torch.zeros(1, 4)
    t = torch.zeros(1)
    bare_backbone = Trivial()

    theirs_backbone = Trivial()
    HookRegistry.check_if_exists_or_initialize(theirs_backbone).register_hook(NoOpHook(), "noop")

    ours_backbone = Trivial()
    hook = DiffusersHook(IntervalSchedule(start_step=0, cache_interval=1), LastOutputStore(), Pipe(), ours_backbone)
    hook.enable()

    periodic_backbone = Trivial()
    periodic = DiffusersHook(IntervalSchedule(), LastOutputStore(), Pipe(), periodic_backbone)
    periodic.enable()

    bare, theirs, ours, ours_periodic = per_call_seconds(
        [bare_backbone, theirs_backbone, ours_backbone, periodic_backbone], x, t)
    theirs, ours, ours_periodic = theirs - bare, ours - bare, ours_periodic - bare

    print(f"bare backbone call:                       {bare * 1e6:8.2f} us")
    print(f"diffusers HookRegistry, no-op hook:       {theirs * 1e6:8.2f} us overhead per call")
    print(f"ours, every step computed:                {ours * 1e6:8.2f} us overhead per call")
    print(f"ours, periodic schedule (reuse steps):    {ours_periodic * 1e6:8.2f} us overhead per call")
    print(f"ratio ours / diffusers (goal <= 1.0):     {ours / theirs:8.2f}")


if __name__ == "__main__":
    main()
