"""What the recovery tests compare before and after a run: the process random state (torch, numpy,
Python's `random` and Lightning's seed variables) and the weights of a pipeline."""

import os
import random

import numpy as np
import torch

#: The environment variables through which Lightning's seeding reaches later runs.
SEED_VARIABLES = ("PL_GLOBAL_SEED", "PL_SEED_WORKERS")


def random_state():
    return (torch.get_rng_state(), np.random.get_state()[1].copy(), random.getstate(),
            {name: os.environ.get(name) for name in SEED_VARIABLES})


def assert_same_random_state(before, after):
    assert torch.equal(before[0], after[0]) and np.array_equal(before[1], after[1])
    assert before[2] == after[2] and before[3] == after[3]


def snapshot(pipe):
    """A copy of every weight of the pipeline's modules, by (component, key)."""
    return {(name, key): value.detach().clone()
            for name, component in pipe.components.items() if isinstance(component, torch.nn.Module)
            for key, value in component.state_dict().items()}


def assert_only_the_trainable_weights_changed(pipe, before):
    """Every weight of the pipeline's modules that requires grad differs from `before` (a snapshot), and
    there is at least one; every other weight is as it was."""
    after = snapshot(pipe)
    trainable = {(name, key) for name, component in pipe.components.items()
                 if isinstance(component, torch.nn.Module)
                 for key, p in component.named_parameters() if p.requires_grad}
    assert trainable and all(not torch.equal(before[k], after[k]) for k in trainable)
    assert all(torch.equal(before[k], after[k]) for k in before if k not in trainable)
