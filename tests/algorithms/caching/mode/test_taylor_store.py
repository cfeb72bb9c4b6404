"""TaylorStore: difference quotients on put, Taylor extrapolation on get."""

import pytest
import torch

from plixa_pro.algorithms.caching.mode.cache import Cache
from plixa_pro.algorithms.caching.mode.extrapolation_cache import ExtrapolationCache
from plixa_pro.algorithms.caching.mode.last_output_store import LastOutputStore
from plixa_pro.algorithms.caching.mode.midpoint import MidpointCache
from plixa_pro.algorithms.caching.mode.taylor_store import TaylorStore
from tests.algorithms.caching.mode.common import *  # noqa: F401,F403


# ---------------------------------------------------------------------------------------------
# TaylorStore

# max_order 2, compute steps 0, 2, 4 with outputs 1.0, 3.0, 9.0
TAYLOR_PUTS = [(0, 1.0), (2, 3.0), (4, 9.0)]


@pytest.mark.parametrize(
    "max_order, puts, expected_cache",
    [
        (2, 1, {0: 1.0}),
        (2, 2, {0: 3.0, 1: 1.0}),
        (2, 3, {0: 9.0, 1: 3.0, 2: 1.0}),
        (1, 3, {0: 9.0, 1: 3.0}),
        (4, 1, {0: 1.0}),
    ],
)
def test_taylor_put_builds_difference_quotients(max_order, puts, expected_cache):
    store = TaylorStore(max_order=max_order)
    for step, value in TAYLOR_PUTS[:puts]:
        store.put(full(value), step=step)
    assert list(store.cache) == list(expected_cache)
    assert {order: value_of(t) for order, t in store.cache.items()} == expected_cache
    assert store.last_activated_step == TAYLOR_PUTS[puts - 1][0]


@pytest.mark.parametrize(
    "max_order, target, expected",
    [(2, 5, 12.5), (2, 6, 17.0), (2, 4, 9.0), (2, 3, 6.5), (1, 5, 12.0)],
)
def test_taylor_get_worked_example(max_order, target, expected):
    store = TaylorStore(max_order=max_order)
    for step, value in TAYLOR_PUTS:
        store.put(full(value), step=step)
    assert value_of(store.get(step=target)) == expected


@pytest.mark.parametrize(
    "target, expected",
    # outputs s**4 at steps 0..4 leave {0: 256, 1: 175, 2: 110, 3: 60, 4: 24}
    [(4, 256.0), (5, 256 + 175 + 55 + 10 + 1), (6, 256 + 350 + 220 + 80 + 16), (3, 256 - 175 + 55 - 10 + 1)],
)
def test_taylor_fourth_order_uses_inverse_factorials(target, expected):
    store = TaylorStore(max_order=4)
    for step in range(5):
        store.put(full(float(step**4)), step=step)
    assert {o: value_of(t) for o, t in store.cache.items()} == {0: 256, 1: 175, 2: 110, 3: 60, 4: 24}
    assert value_of(store.get(step=target)) == pytest.approx(expected, rel=1e-14)


def test_taylor_first_put_stores_order_zero_only_and_answers_a_copy():
    store = TaylorStore(max_order=4)
    tensor = full(4.0)
    store.put(tensor, step=3)
    assert list(store.cache) == [0]
    for target in (0, 3, 10):
        got = store.get(step=target)
        assert torch.equal(got, tensor)
        assert got is not tensor and got is not store.cache[0]


def test_taylor_store_keeps_detached_copies_and_returns_new_tensors():
    store = TaylorStore(max_order=1)
    source = full(2.0).requires_grad_()
    noise = source * 1.0
    store.put(noise, step=0)
    assert store.cache[0] is not noise
    assert not store.cache[0].requires_grad and store.cache[0].grad_fn is None
    with torch.no_grad():
        noise.add_(100.0)
    got = store.get(step=0)
    assert value_of(got) == 2.0 and not got.requires_grad
    got.add_(50.0)
    assert value_of(store.get(step=0)) == 2.0


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float64])
def test_taylor_store_keeps_dtype_and_device(dtype):
    store = TaylorStore(max_order=2)
    for step, value in TAYLOR_PUTS:
        store.put(full(value, dtype), step=step)
    assert all(t.dtype == dtype and t.device.type == "cpu" for t in store.cache.values())
    got = store.get(step=5)
    assert got.dtype == dtype and got.device.type == "cpu"
    assert value_of(got) == 12.5


def test_taylor_lowered_max_order_limits_later_puts_only():
    store = TaylorStore(max_order=3)
    for step, value in [(0, 0.0), (1, 1.0), (2, 8.0), (3, 27.0)]:
        store.put(full(value), step=step)
    assert list(store.cache) == [0, 1, 2, 3]  # {27, 19, 12, 6}
    store.set_params(max_order=1)
    assert store.max_order == 1
    assert list(store.cache) == [0, 1, 2, 3]
    # every stored order counts: 27 + 19*2 + 12/2*4 + 6/6*8
    assert value_of(store.get(step=5)) == pytest.approx(27 + 38 + 24 + 8, rel=1e-14)
    store.put(full(64.0), step=4)
    assert {o: value_of(t) for o, t in store.cache.items()} == {0: 64.0, 1: 37.0}


def test_taylor_raised_max_order_adds_one_order_per_put():
    store = TaylorStore(max_order=1)
    for step in range(3):
        store.put(full(float(step)), step=step)
    assert list(store.cache) == [0, 1]
    store.set_params(max_order=3)
    store.put(full(3.0), step=3)
    assert list(store.cache) == [0, 1, 2]
    store.put(full(4.0), step=4)
    store.put(full(5.0), step=5)
    assert list(store.cache) == [0, 1, 2, 3]


@pytest.mark.parametrize("kwargs", [{}, {"step": None}, {"schedule": [1, 1], "latent": full(0.0)}])
def test_taylor_put_and_get_without_step_raise_and_change_nothing(kwargs):
    store = make_taylor_store()
    cache, last = store.cache, store.last_activated_step
    entries = list(cache.items())
    with raises(ValueError, TAYLOR_NO_STEP):
        store.put(full(100.0), **kwargs)
    with raises(ValueError, TAYLOR_NO_STEP):
        store.get(**kwargs)
    assert store.cache is cache and all(store.cache[o] is t for o, t in entries)
    assert len(store.cache) == len(entries)
    assert store.last_activated_step == last == 2
    # the missing step is reported before emptiness
    with raises(ValueError, TAYLOR_NO_STEP):
        TaylorStore().get(**kwargs)


def test_taylor_step_zero_is_a_valid_step():
    store = TaylorStore(max_order=2)
    store.put(full(1.0), step=0)
    assert value_of(store.get(step=0)) == 1.0
    assert store.last_activated_step == 0


def test_taylor_get_on_empty_store_and_after_reset():
    store = TaylorStore(max_order=3)
    with raises(ValueError, TAYLOR_EMPTY):
        store.get(step=0)
    store.put(full(1.0), step=0)
    store.put(full(2.0), step=7)
    store.reset()
    assert store.cache == {} and store.last_activated_step == 0 and store.max_order == 3
    with raises(ValueError, TAYLOR_EMPTY):
        store.get(step=7)


def test_taylor_put_at_the_same_step_replaces_order_zero_only():
    store = TaylorStore(max_order=2)
    for step, value in TAYLOR_PUTS:
        store.put(full(value), step=step)
    store.put(full(20.0), step=4)
    assert {o: value_of(t) for o, t in store.cache.items()} == {0: 20.0, 1: 3.0, 2: 1.0}
    assert store.last_activated_step == 4
    assert value_of(store.get(step=5)) == 20.0 + 3.0 + 0.5


def test_taylor_second_put_at_the_first_step_gives_no_infinite_derivative():
    store = TaylorStore(max_order=2)
    store.put(full(1.0), step=3)
    store.put(full(2.0), step=3)
    assert list(store.cache) == [0]
    got = store.get(step=6)
    assert torch.isfinite(got).all() and value_of(got) == 2.0


def test_taylor_put_failure_keeps_the_previous_entries():
    store = make_taylor_store()
    cache = store.cache
    with pytest.raises(RuntimeError):
        store.put(torch.ones(5, dtype=torch.float64), step=4)
    assert store.cache is cache and store.last_activated_step == 2


@pytest.mark.parametrize("bad", [0, 5, -1, 100])
def test_taylor_max_order_out_of_range(bad):
    with raises(ValueError, MAX_ORDER_RANGE):
        TaylorStore(max_order=bad)
    store = make_taylor_store()
    cache = store.cache
    with raises(ValueError, MAX_ORDER_RANGE):
        store.set_params(max_order=bad)
    assert store.max_order == 2 and store.cache is cache


@pytest.mark.parametrize("bad", [5, 2.0, True])
def test_taylor_failed_init_stores_nothing(bad):
    store = make_taylor_store()
    cache = store.cache
    with pytest.raises((ValueError, TypeError)):
        store.__init__(max_order=bad)
    assert store.max_order == 2 and store.cache is cache and store.last_activated_step == 2


def test_taylor_defaults_and_set_params_keeps_max_order():
    store = TaylorStore()
    assert store.max_order == 1 and store.cache == {} and store.last_activated_step == 0
    store = TaylorStore(max_order=3)
    store.set_params(threshold=0.2)
    assert store.max_order == 3
    store.set_params(max_order=4, order=9)
    assert store.max_order == 4




# Steps far from the last computed one: the powers of the distance must not wrap around 64 bits.
# Outputs s**4 at steps 0..4 leave {0: 256, 1: 175, 2: 110, 3: 60, 4: 24}, so a get at 4 + x is
# 256 + 175 x + 55 x**2 + 10 x**3 + x**4.
@pytest.mark.parametrize("x", [2**16, 2**32, -(2**33), 2**62, 2**70], ids=lambda x: f"x={x}")
def test_taylor_get_far_away_follows_the_taylor_polynomial(x):
    store = TaylorStore(max_order=4)
    for step in range(5):
        store.put(full(float(step**4)), step=step)
    expected = float(256 + 175 * x + 55 * x**2 + 10 * x**3 + x**4)
    assert value_of(store.get(step=4 + x)) == pytest.approx(expected, rel=1e-12)


def test_taylor_second_order_at_step_two_to_the_32():
    store = TaylorStore(max_order=2)
    for step, value in [(0, 0.0), (1, 0.0), (2, 1.0)]:  # leaves {0: 1, 1: 1, 2: 1}
        store.put(full(value), step=step)
    got = value_of(store.get(step=2 + 2**32))
    assert got == pytest.approx(1 + 2**32 + 2**63, rel=1e-15) and got > 9.2e18


def test_taylor_steps_beyond_64_bits_keep_exact_distances():
    big = 2**70
    store = TaylorStore(max_order=1)
    store.put(full(1.0), step=big)
    store.put(full(3.0), step=big + 2)  # 2 steps apart, though both round to one double
    assert store.last_activated_step == big + 2 and type(store.last_activated_step) is int
    assert {o: value_of(t) for o, t in store.cache.items()} == {0: 3.0, 1: 1.0}
    assert value_of(store.get(step=big + 5)) == 6.0


def test_taylor_step_without_a_double_value_is_refused_by_name():
    store = make_taylor_store()
    with pytest.raises(ValueError, match="`step`"):
        store.get(step=10**400)
    with pytest.raises(ValueError, match="`step`"):
        store.put(full(1.0), step=10**400)
    assert store.last_activated_step == 2 and list(store.cache) == [0, 1]
