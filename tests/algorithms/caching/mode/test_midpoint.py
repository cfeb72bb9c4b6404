"""MidpointCache: interpolation and extrapolation between stored outputs."""

import pytest
import torch

from plixa_pro.algorithms.caching.mode.cache import Cache
from plixa_pro.algorithms.caching.mode.extrapolation_cache import ExtrapolationCache
from plixa_pro.algorithms.caching.mode.last_output_store import LastOutputStore
from plixa_pro.algorithms.caching.mode.midpoint import MidpointCache
from plixa_pro.algorithms.caching.mode.taylor_store import TaylorStore
from tests.algorithms.caching.mode.common import *  # noqa: F401,F403


# ---------------------------------------------------------------------------------------------
# MidpointCache


@pytest.mark.parametrize(
    "older, newer, num_steps, target, expected",
    [
        ((0, 1.0), (4, 5.0), 28, 2, 3.0),
        ((0, 1.0), (4, 5.0), 28, 4, 5.0),
        ((0, 1.0), (4, 5.0), 28, -2, -1.0),
        ((0, 1.0), (4, 5.0), 28, 0, 1.0),
        ((0, 1.0), (4, 5.0), 28, 6, 6.0),
        ((0, 1.0), (4, 5.0), 28, 14, 10.0),
        ((0, 1.0), (4, 5.0), 28, 15, 13.25),
        ((16, 9.0), (18, 10.0), 28, 20, 10.75),
        ((8, 2.0), (10, 4.0), 25, 12, 5.0),
        ((8, 2.0), (10, 4.0), 25, 13, 6.25),
        ((8, 2.0), (10, 4.0), 25, 12.5, 5.25),
        # middle steps from the midpoint hook
        ((0.5, 1.0), (1.5, 2.0), 28, 1.0, 1.5),
        ((0.5, 1.0), (1.5, 2.0), 28, 2, 2.25),
        ((3, 0.0), (4.0, 1.0), 6, 3.5, 0.5),
        ((3, 0.0), (4.0, 1.0), 6, 5, 1.75),
    ],
)
def test_midpoint_worked_examples(older, newer, num_steps, target, expected):
    store = MidpointCache()
    store.put(full(older[1]), step=older[0])
    store.put(full(newer[1]), step=newer[0])
    assert value_of(store.get(step=target, schedule=schedule(num_steps))) == expected


@pytest.mark.parametrize("target", [0, 3, -7, 2.5, 1000, None])
def test_midpoint_single_pair_returns_the_stored_object(target):
    store = MidpointCache()
    tensor = full(1.0, dtype=torch.bfloat16)
    store.put(tensor, step=0)
    got = store.get(step=target, schedule=schedule())
    assert got is tensor
    tensor.mul_(4)
    assert value_of(store.get(step=target, schedule=schedule())) == 4.0


def test_midpoint_keeps_references_and_two_pairs_answer_new_tensors():
    store = MidpointCache()
    a, b = full(1.0), full(5.0)
    store.put(a, step=0)
    store.put(b, step=4)
    assert store.cache_prev is a and store.cache is b
    assert (store.step_prev, store.step) == (0, 4)
    at_newer = store.get(step=4, schedule=schedule())
    assert at_newer is not a and at_newer is not b and torch.equal(at_newer, b)
    b.add_(4.0)  # the owner's change shows in the next answer: gradient becomes 2
    assert value_of(store.get(step=2, schedule=schedule())) == 5.0


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
@pytest.mark.parametrize("target, factor", [(3, None), (9, 0.5), (20, 0.75)])
def test_midpoint_keeps_dtype_and_forms_products_in_order(dtype, target, factor):
    a = torch.tensor([0.1, 1.3, -2.7], dtype=dtype)
    b = torch.tensor([0.7, -0.3, 5.1], dtype=dtype)
    store = MidpointCache()
    store.put(a, step=2)
    store.put(b, step=5)
    got = store.get(step=target, schedule=schedule(28))
    gradient = (b - a) / 3
    if factor is None:
        expected = a + gradient * (target - 2)
    else:
        expected = b + (gradient * (target - 5)) * factor
    assert got.dtype == dtype and got.device.type == "cpu"
    assert torch.equal(got, expected)


def test_midpoint_three_puts_keep_the_last_two_pairs():
    store = MidpointCache()
    for step, value in [(0, 100.0), (2, 1.0), (4, 3.0)]:
        store.put(full(value), step=step)
    assert (store.step_prev, store.step) == (2, 4)
    assert value_of(store.get(step=3, schedule=schedule())) == 2.0


@pytest.mark.parametrize("kwargs", [{}, {"step": 1}, {"schedule": schedule()}, {"step": 1, "schedule": schedule()}])
def test_midpoint_empty_store_reports_emptiness_first(kwargs):
    store = MidpointCache()
    with raises(ValueError, MIDPOINT_EMPTY):
        store.get(**kwargs)
    store.put(full(1.0), step=0)
    store.put(full(2.0), step=1)
    store.reset()
    assert (store.step_prev, store.cache_prev, store.step, store.cache) == (None, None, None, None)
    with raises(ValueError, MIDPOINT_EMPTY):
        store.get(**kwargs)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"schedule": schedule()}, MIDPOINT_GET_NO_STEP),
        ({"schedule": schedule(), "latent": full(0.0)}, MIDPOINT_GET_NO_STEP),
        ({}, MIDPOINT_GET_NO_STEP),
        ({"step": 2}, MIDPOINT_GET_NO_SCHEDULE),
        ({"step": 2, "latent": full(0.0)}, MIDPOINT_GET_NO_SCHEDULE),
    ],
)
@pytest.mark.parametrize("pairs", [1, 2])
def test_midpoint_get_needs_step_and_schedule(kwargs, message, pairs):
    store = MidpointCache()
    tensors = [full(1.0), full(5.0)][:pairs]
    for step, tensor in zip([0, 4], tensors):
        store.put(tensor, step=step)
    before = make_snapshot(store)
    with raises(ValueError, message):
        store.get(**kwargs)
    assert all(getattr(store, k) is v for k, v in before.items())


@pytest.mark.parametrize("pairs", [1, 2])
def test_midpoint_schedule_without_length_fails(pairs):
    store = MidpointCache()
    for step in range(pairs):
        store.put(full(float(step)), step=step)
    with pytest.raises(TypeError):
        store.get(step=1, schedule=iter([1, 1]))


@pytest.mark.parametrize("pairs", [0, 1, 2])
@pytest.mark.parametrize("kwargs", [{}, {"schedule": [1, 0], "latent": full(0.0)}])
def test_midpoint_put_without_step_changes_nothing(pairs, kwargs):
    store = MidpointCache()
    tensors = [full(1.0), full(5.0)]
    for step, tensor in list(zip([0, 4], tensors))[:pairs]:
        store.put(tensor, step=step)
    before = make_snapshot(store)
    with raises(ValueError, MIDPOINT_PUT_NO_STEP):
        store.put(full(99.0), **kwargs)
    assert all(getattr(store, k) is v for k, v in before.items())
    if pairs == 2:
        assert value_of(store.get(step=2, schedule=schedule())) == 3.0


def test_midpoint_put_with_step_none_empties_until_the_next_put():
    store = MidpointCache()
    store.put(full(1.0), step=0)
    store.put(full(2.0), step=None)
    with raises(ValueError, MIDPOINT_EMPTY):
        store.get(step=1, schedule=schedule())
    tensor = full(3.0)
    store.put(tensor, step=2)
    assert store.get(step=10, schedule=schedule()) is tensor




# Step distances are exact whatever the size of the steps: no wrap-around at 64 bits and no loss
# of small distances between huge steps.
@pytest.mark.parametrize("older, newer, target, expected", [
    (-(2**63), 2**63 - 1, 0, 1.5),
    (0, 2**70, 2**69, 1.5),
    (2**70, 2**70 + 2, 2**70 + 1, 1.5),
    (2**70, 2**70 + 2, 2**70 - 2, 0.0),
])
def test_midpoint_distances_of_huge_steps(older, newer, target, expected):
    store = MidpointCache()
    store.put(full(1.0), step=older)
    store.put(full(2.0), step=newer)
    assert value_of(store.get(step=target, schedule=schedule())) == pytest.approx(expected, rel=1e-12)
