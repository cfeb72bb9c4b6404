"""Behaviour of the cache modes: the Cache interface, LastOutputStore, TaylorStore, MidpointCache
and ExtrapolationCache, as the caching hooks drive them."""

import re

import pytest
import torch

from plixa_pro.algorithms.caching.mode.cache import Cache
from plixa_pro.algorithms.caching.mode.extrapolation_cache import ExtrapolationCache
from plixa_pro.algorithms.caching.mode.last_output_store import LastOutputStore
from plixa_pro.algorithms.caching.mode.midpoint import MidpointCache
from plixa_pro.algorithms.caching.mode.taylor_store import TaylorStore

TAYLOR_NO_STEP = "Taylor store mode is not available for the given model."
TAYLOR_EMPTY = "Taylor store is empty."
MAX_ORDER_RANGE = "`max_order` must be an integer between 1 and 4."
MIDPOINT_EMPTY = "Cache for current noise prediction is empty"
MIDPOINT_PUT_NO_STEP = "Step is required to store a noise prediction"
MIDPOINT_GET_NO_STEP = "Step is required to retrieve a noise prediction"
MIDPOINT_GET_NO_SCHEDULE = "Schedule is required to retrieve a noise prediction"
EXTRAPOLATION_EMPTY = "Extrapolation cache is empty"
METHOD_TYPE_VALUE = "`method_type` must be either 'ab' or 'bdf'."
ORDER_RANGE = "`order` must be an integer between 1 and 6."

# Weights per row, newest output first, as (numerators, denominator).
AB_ROWS = {
    1: ([1], 1),
    2: ([3, -1], 2),
    3: ([23, -16, 5], 12),
    4: ([55, -59, 37, -9], 24),
    5: ([1901, -2774, 2616, -1274, 251], 720),
    6: ([4277, -7923, 9982, -7298, 2877, -475], 1440),
}
BDF_ROWS = {
    1: ([1], 1),
    2: ([4, -1], 3),
    3: ([18, -9, 2], 11),
    4: ([48, -36, 16, -3], 25),
    5: ([300, -300, 200, -75, 12], 137),
    6: ([360, -450, 400, -225, 72, -10], 147),
}
ROWS = {"ab": AB_ROWS, "bdf": BDF_ROWS}


def row(method, k):
    numerators, denominator = ROWS[method][k]
    return [n / denominator for n in numerators]


class IntSub(int):
    pass


class StrSub(str):
    pass


def full(value, dtype=torch.float64):
    return torch.full((2, 3), value, dtype=dtype)


def value_of(tensor):
    """The single value of a tensor filled with one value."""
    values = tensor.flatten().unique()
    assert values.numel() == 1, tensor
    return values.item()


def raises(exc, message):
    return pytest.raises(exc, match=re.escape(message))


def schedule(num_steps=28):
    return [1] * num_steps


# ---------------------------------------------------------------------------------------------
# Cache interface


def test_cache_itself_cannot_be_instantiated():
    with pytest.raises(TypeError):
        Cache()


def _subclass(skip=None):
    methods = {
        "put": lambda self, noise_pred, **kwargs: setattr(self, "kept", noise_pred),
        "get": lambda self, **kwargs: self.kept,
        "reset": lambda self: setattr(self, "kept", None),
    }
    methods.pop(skip, None)
    return type(Cache)("Custom", (Cache,), methods)


def test_python_subclass_with_put_get_reset_works():
    custom = _subclass()()
    assert isinstance(custom, Cache)
    tensor = full(1.0)
    custom.put(tensor, step=0)
    assert custom.get(step=1) is tensor
    # the inherited set_params takes any names and does nothing
    assert custom.set_params(max_order=3, method_type="nonsense", anything=None) is None
    assert custom.get(step=2) is tensor
    custom.extra = 5
    assert vars(custom)["extra"] == 5


@pytest.mark.parametrize("missing", ["put", "get", "reset"])
def test_python_subclass_missing_a_method_cannot_be_instantiated(missing):
    with pytest.raises(TypeError):
        _subclass(skip=missing)()


def _last_output_store():
    store = LastOutputStore()
    store.put(full(1.0))
    return store


def _taylor_store():
    store = TaylorStore(max_order=2)
    store.put(full(1.0), step=0)
    store.put(full(3.0), step=2)
    return store


def _midpoint_cache():
    store = MidpointCache()
    store.put(full(1.0), step=0)
    store.put(full(5.0), step=4)
    return store


def _extrapolation_cache():
    store = ExtrapolationCache("ab", order=3)
    store.put(full(1.0))
    store.put(full(2.0))
    return store


FILLED_MODES = pytest.mark.parametrize(
    "make",
    [_last_output_store, _taylor_store, _midpoint_cache, _extrapolation_cache],
    ids=["last_output", "taylor", "midpoint", "extrapolation"],
)


@FILLED_MODES
def test_mode_instances_have_a_dict_and_are_caches(make):
    store = make()
    assert isinstance(store, Cache)
    store.note = "x"
    assert vars(store)["note"] == "x"


@FILLED_MODES
def test_reset_takes_no_parameters_and_get_no_positional(make):
    store = make()
    with pytest.raises(TypeError):
        store.reset(x=1)
    with pytest.raises(TypeError):
        store.get(1)
    with pytest.raises(TypeError):
        store.put()


@FILLED_MODES
def test_unknown_names_are_ignored_by_put_and_get(make):
    plain, extra = make(), make()
    plain.put(full(7.0), step=6)
    extra.put(full(7.0), step=6, schedule=[1, 0, 1], latent=full(-1.0), foo="bar")
    expected = plain.get(step=7, schedule=schedule())
    got = extra.get(step=7, schedule=schedule(), latent=full(-1.0), foo="bar")
    assert torch.equal(got, expected)


def _snapshot(store):
    return {name: value for name, value in vars(store).items()}


@FILLED_MODES
def test_set_params_with_unknown_names_changes_nothing(make):
    store = make()
    before = _snapshot(store)
    store.set_params(threshold=0.1, start_step=3, schedule_name="periodic")
    after = _snapshot(store)
    assert after.keys() == before.keys()
    for name, value in before.items():
        # the very same objects: nothing was rebuilt or recomputed
        assert after[name] is value, name


# ---------------------------------------------------------------------------------------------
# Typed parameters: exact int / exact str, refused before any value test


TYPED_CALLS = [
    ("taylor-init", "max_order", lambda v: TaylorStore(max_order=v)),
    ("taylor-set_params", "max_order", lambda v: TaylorStore(max_order=2).set_params(max_order=v)),
    ("taylor-validate", "max_order", lambda v: TaylorStore()._validate_max_order(v)),
    ("extrapolation-init-order", "order", lambda v: ExtrapolationCache("ab", order=v)),
    ("extrapolation-set_params-order", "order", lambda v: ExtrapolationCache("ab").set_params(order=v)),
    ("extrapolation-coefficients-order", "order",
     lambda v: ExtrapolationCache("ab")._get_coefficients_for_order("ab", v)),
]
BAD_INTS = [True, False, 2.0, 9.0, IntSub(2), IntSub(9), "2"]

TYPED_STR_CALLS = [
    ("extrapolation-init", lambda v: ExtrapolationCache(v)),
    ("extrapolation-set_params", lambda v: ExtrapolationCache("ab").set_params(method_type=v)),
    ("extrapolation-validate", lambda v: ExtrapolationCache("ab")._validate_method_type(v)),
    ("extrapolation-coefficients", lambda v: ExtrapolationCache("ab")._get_coefficients_for_order(v, 2)),
]
BAD_STRS = [StrSub("ab"), StrSub("rk"), b"ab", 1]


@pytest.mark.parametrize("bad", BAD_INTS, ids=repr)
@pytest.mark.parametrize("label, name, call", TYPED_CALLS, ids=[c[0] for c in TYPED_CALLS])
def test_integer_parameters_refuse_other_types(label, name, call, bad):
    with pytest.raises(TypeError, match=f"`{name}`") as info:
        call(bad)
    assert type(bad).__name__ in str(info.value)


@pytest.mark.parametrize("label, name, call", TYPED_CALLS[:2] + TYPED_CALLS[3:4],
                         ids=["taylor-init", "taylor-set_params", "extrapolation-init-order"])
def test_integer_parameters_refuse_none(label, name, call):
    with pytest.raises(TypeError, match=f"`{name}`"):
        call(None)


@pytest.mark.parametrize("label, call", [TYPED_STR_CALLS[i] for i in (0, 2, 3)],
                         ids=[TYPED_STR_CALLS[i][0] for i in (0, 2, 3)])
def test_method_type_refuses_none(label, call):
    # set_params alone treats None as "not passed"
    with pytest.raises(TypeError, match="`method_type`"):
        call(None)


@pytest.mark.parametrize("bad", BAD_STRS, ids=repr)
@pytest.mark.parametrize("label, call", TYPED_STR_CALLS, ids=[c[0] for c in TYPED_STR_CALLS])
def test_method_type_refuses_other_types(label, call, bad):
    with pytest.raises(TypeError, match="`method_type`") as info:
        call(bad)
    assert type(bad).__name__ in str(info.value)


# ---------------------------------------------------------------------------------------------
# LastOutputStore


def test_last_output_store_is_empty_after_construction_and_reset():
    store = LastOutputStore()
    with raises(ValueError, "Cache is empty"):
        store.get()
    store.put(full(1.0))
    store.reset()
    with raises(ValueError, "Cache is empty"):
        store.get(step=3)
    assert store.cache is None


def test_last_output_store_keeps_the_tensor_object():
    store = LastOutputStore()
    tensor = full(2.0, dtype=torch.float16)
    store.put(tensor, step=0, schedule=[1, 0], latent=full(0.0))
    first = store.get(step=1, schedule=[1, 0], latent=full(0.0))
    assert first is tensor
    assert store.get() is tensor
    tensor.add_(1)
    assert value_of(store.get()) == 3.0


def test_last_output_store_returns_the_last_put_and_put_none_empties():
    store = LastOutputStore()
    a, b = full(1.0), full(2.0)
    store.put(a)
    store.put(b)
    assert store.get() is b
    store.put(None)
    with raises(ValueError, "Cache is empty"):
        store.get()


def test_last_output_store_uses_the_inherited_set_params():
    assert "set_params" not in vars(LastOutputStore)
    store = _last_output_store()
    kept = store.get()
    store.set_params(cache=None, max_order=3)
    assert store.get() is kept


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
    store = _taylor_store()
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
    store = _taylor_store()
    cache = store.cache
    with pytest.raises(RuntimeError):
        store.put(torch.ones(5, dtype=torch.float64), step=4)
    assert store.cache is cache and store.last_activated_step == 2


@pytest.mark.parametrize("bad", [0, 5, -1, 100])
def test_taylor_max_order_out_of_range(bad):
    with raises(ValueError, MAX_ORDER_RANGE):
        TaylorStore(max_order=bad)
    store = _taylor_store()
    cache = store.cache
    with raises(ValueError, MAX_ORDER_RANGE):
        store.set_params(max_order=bad)
    assert store.max_order == 2 and store.cache is cache


@pytest.mark.parametrize("bad", [5, 2.0, True])
def test_taylor_failed_init_stores_nothing(bad):
    store = _taylor_store()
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
    before = _snapshot(store)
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
    before = _snapshot(store)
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


# ---------------------------------------------------------------------------------------------
# ExtrapolationCache


COEFFICIENT_ROWS = [(method, k) for method in ("ab", "bdf") for k in range(1, 7)]


@pytest.mark.parametrize("method, k", COEFFICIENT_ROWS)
def test_extrapolation_coefficient_rows_are_exact(method, k):
    expected = row(method, k)
    got = ExtrapolationCache(method, order=k)._get_coefficients_for_order(method, k)
    assert type(got) is list and all(type(w) is float for w in got)
    assert got == expected
    assert sum(got) == pytest.approx(1.0, abs=1e-12)
    assert ExtrapolationCache(method, order=k).coefficients == expected


def test_extrapolation_coefficients_spelled_out():
    cache = ExtrapolationCache("ab")
    assert cache._get_coefficients_for_order("ab", 3)[0] == 1.9166666666666667
    assert cache._get_coefficients_for_order("ab", 6)[5] == -0.3298611111111111
    assert cache._get_coefficients_for_order("bdf", 4)[0] == 1.92


def test_extrapolation_coefficient_list_belongs_to_the_caller():
    cache = ExtrapolationCache("ab")
    first = cache._get_coefficients_for_order("ab", 2)
    first[0] = 99.0
    assert cache._get_coefficients_for_order("ab", 2) == [1.5, -0.5]
    assert cache.coefficients == [1.5, -0.5]


@pytest.mark.parametrize(
    "method, k, message",
    [
        ("ab", 7, "Adams-Bashforth coefficients not available for order 7."),
        ("ab", 0, "Adams-Bashforth coefficients not available for order 0."),
        ("bdf", 0, "BDF coefficients not available for order 0."),
        ("bdf", -3, "BDF coefficients not available for order -3."),
        ("rk", 2, "Unknown method type: rk"),
        ("AB", 2, "Unknown method type: AB"),
    ],
)
def test_extrapolation_coefficient_lookup_errors(method, k, message):
    with pytest.raises(ValueError) as info:
        ExtrapolationCache("ab")._get_coefficients_for_order(method, k)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "method, order, outputs, expected",
    [
        ("ab", 2, [1.0, 2.0], 2.5),
        ("bdf", 2, [1.0, 2.0], 4 / 3 * 2.0 - 1 / 3 * 1.0),
        ("ab", 4, [1.0, 2.0, 4.0], 65 / 12),
        ("ab", 4, [5.0], 5.0),
        ("ab", 1, [1.0, 2.0, 3.0], 3.0),
        ("bdf", 1, [1.0, 2.0, 3.0], 3.0),
    ],
)
def test_extrapolation_worked_examples(method, order, outputs, expected):
    cache = ExtrapolationCache(method, order=order)
    for value in outputs:
        cache.put(full(value))
    assert value_of(cache.get()) == pytest.approx(expected, rel=1e-14)


def _reference_get(method, order, outputs):
    kept = outputs[-order:]
    if len(kept) == 1:
        return kept[0].clone()
    weights = row(method, min(order, len(kept)))
    result = torch.zeros_like(kept[-1])
    for w, tensor in zip(weights, reversed(kept)):
        result.add_(tensor * w)
    return result


@pytest.mark.parametrize("method", ["ab", "bdf"])
@pytest.mark.parametrize("order", range(1, 7))
@pytest.mark.parametrize("puts", [1, 2, 3, 5, 6, 8])
def test_extrapolation_uses_the_row_of_the_stored_count(method, order, puts):
    generator = torch.Generator().manual_seed(order * 10 + puts)
    outputs = [torch.randn(4, 3, generator=generator, dtype=torch.float64) for _ in range(puts)]
    cache = ExtrapolationCache(method, order=order)
    for tensor in outputs:
        cache.put(tensor)
    assert len(cache) == min(order, puts)
    assert cache.is_ready() is (min(order, puts) >= 2)
    assert torch.equal(cache.get(), _reference_get(method, order, outputs))


@pytest.mark.parametrize("method, k", COEFFICIENT_ROWS)
def test_extrapolation_constant_outputs_are_reproduced(method, k):
    cache = ExtrapolationCache(method, order=k)
    for _ in range(k):
        cache.put(full(3.25))
    assert torch.allclose(cache.get(), full(3.25), rtol=1e-12, atol=1e-12)


def test_extrapolation_defaults():
    cache = ExtrapolationCache("ab")
    assert cache.method_type == "ab" and cache.order == 2
    assert len(cache) == 0 and cache.cache.maxlen == 2
    assert cache.coefficients == [1.5, -0.5]
    assert ExtrapolationCache(method_type="bdf", order=6).coefficients == row("bdf", 6)


@pytest.mark.parametrize("bad", ["AB", "Bdf", " ab", "bdf ", "", "rk"])
def test_extrapolation_method_type_values(bad):
    with raises(ValueError, METHOD_TYPE_VALUE):
        ExtrapolationCache(bad)
    with raises(ValueError, METHOD_TYPE_VALUE):
        ExtrapolationCache("ab")._validate_method_type(bad)


@pytest.mark.parametrize("bad", [0, -1, 7])
def test_extrapolation_order_values(bad):
    with raises(ValueError, ORDER_RANGE):
        ExtrapolationCache("ab", order=bad)
    with raises(ValueError, ORDER_RANGE):
        ExtrapolationCache("bdf")._validate_order(bad)


def test_extrapolation_failed_init_stores_nothing():
    cache = ExtrapolationCache("bdf", order=3)
    cache.put(full(1.0))
    buffer, coefficients = cache.cache, cache.coefficients
    with raises(ValueError, ORDER_RANGE):
        cache.__init__("ab", order=9)
    with raises(ValueError, METHOD_TYPE_VALUE):
        cache.__init__("rk", order=2)
    with pytest.raises(TypeError):
        cache.__init__("ab", order=2.0)
    assert cache.method_type == "bdf" and cache.order == 3
    assert cache.cache is buffer and cache.coefficients is coefficients


def test_extrapolation_get_on_empty_cache():
    cache = ExtrapolationCache("ab", order=3)
    with raises(ValueError, EXTRAPOLATION_EMPTY):
        cache.get()
    cache.put(full(1.0))
    cache.put(full(2.0))
    cache.reset()
    assert len(cache) == 0 and cache.cache.maxlen == 3 and cache.coefficients == row("ab", 3)
    with raises(ValueError, EXTRAPOLATION_EMPTY):
        cache.get(step=4)


def test_extrapolation_keeps_detached_copies_and_returns_new_tensors():
    cache = ExtrapolationCache("ab", order=2)
    source = full(5.0).requires_grad_()
    noise = source * 1.0
    cache.put(noise)
    assert cache.cache[0] is not noise and not cache.cache[0].requires_grad
    with torch.no_grad():
        noise.add_(10.0)
    got = cache.get()
    assert value_of(got) == 5.0 and got is not cache.cache[0] and not got.requires_grad
    got.add_(1.0)
    assert value_of(cache.get()) == 5.0


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float64])
@pytest.mark.parametrize("puts", [1, 3])
def test_extrapolation_keeps_dtype_and_device(dtype, puts):
    cache = ExtrapolationCache("bdf", order=3)
    outputs = [full(float(v), dtype) for v in (1, 2, 4)[:puts]]
    for tensor in outputs:
        cache.put(tensor)
    assert all(entry.dtype == dtype for entry in cache.cache)
    got = cache.get()
    assert got.dtype == dtype and got.device.type == "cpu"
    assert torch.equal(got, _reference_get("bdf", 3, outputs))


def test_extrapolation_seventh_put_discards_the_first():
    cache = ExtrapolationCache("ab", order=6)
    for value in range(7):
        cache.put(full(float(value)))
    assert len(cache) == 6
    assert [value_of(t) for t in cache.cache] == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]


def test_extrapolation_get_is_repeatable_and_ignores_step_names():
    cache = _extrapolation_cache()
    first = cache.get()
    second = cache.get(step=9, latent=full(0.0), schedule=[1, 0, 0])
    assert torch.equal(first, second) and value_of(first) == 2.5
    assert len(cache) == 2


def test_extrapolation_set_params_order_shrinks_to_the_newest():
    cache = ExtrapolationCache("ab", order=4)
    for value in (1.0, 2.0, 4.0, 8.0):
        cache.put(full(value))
    cache.set_params(order=2)
    assert cache.order == 2 and cache.cache.maxlen == 2
    assert [value_of(t) for t in cache.cache] == [4.0, 8.0]
    assert cache.coefficients == row("ab", 2)
    assert value_of(cache.get()) == 1.5 * 8.0 - 0.5 * 4.0


def test_extrapolation_set_params_order_grows_keeping_entries():
    cache = ExtrapolationCache("ab", order=2)
    for value in (1.0, 2.0):
        cache.put(full(value))
    cache.set_params(order=6)
    assert [value_of(t) for t in cache.cache] == [1.0, 2.0]
    for value in (3.0, 4.0, 5.0, 6.0, 7.0):
        cache.put(full(value))
    assert len(cache) == 6 and value_of(cache.cache[0]) == 2.0


def test_extrapolation_set_params_method_type_alone_keeps_outputs():
    cache = _extrapolation_cache()
    buffer = list(cache.cache)
    cache.set_params(method_type="bdf")
    assert cache.method_type == "bdf" and cache.order == 3
    assert list(cache.cache) == buffer
    assert cache.coefficients == row("bdf", 3)
    expected = _reference_get("bdf", 3, buffer)
    assert torch.equal(cache.get(), expected)


def test_extrapolation_method_type_is_read_at_each_get():
    cache = _extrapolation_cache()
    cache.method_type = "bdf"  # assigned without the setter: coefficients still hold the "ab" row
    assert cache.coefficients == row("ab", 3)
    assert torch.equal(cache.get(), _reference_get("bdf", 3, list(cache.cache)))


@pytest.mark.parametrize("kwargs", [{}, {"order": None}, {"method_type": None}, {"threshold": 0.5}])
def test_extrapolation_set_params_without_known_values_changes_nothing(kwargs):
    cache = _extrapolation_cache()
    buffer, coefficients = cache.cache, cache.coefficients
    cache.set_params(**kwargs)
    assert cache.method_type == "ab" and cache.order == 3
    assert cache.cache is buffer and cache.coefficients is coefficients


def test_extrapolation_set_params_bad_order_keeps_the_new_method_type():
    cache = _extrapolation_cache()
    buffer, coefficients = cache.cache, cache.coefficients
    with raises(ValueError, ORDER_RANGE):
        cache.set_params(method_type="bdf", order=9)
    assert cache.method_type == "bdf"
    assert cache.order == 3 and cache.cache is buffer and cache.coefficients is coefficients
    assert cache.coefficients == row("ab", 3)
    assert torch.equal(cache.get(), _reference_get("bdf", 3, list(buffer)))


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"method_type": "rk", "order": 4}, ValueError),
        ({"method_type": "rk"}, ValueError),
        ({"method_type": StrSub("bdf"), "order": 4}, TypeError),
        ({"order": 2.0}, TypeError),
        ({"order": True}, TypeError),
        ({"order": 0}, ValueError),
    ],
)
def test_extrapolation_set_params_refused_changes_nothing(kwargs, error):
    cache = _extrapolation_cache()
    buffer, coefficients = cache.cache, cache.coefficients
    with pytest.raises(error):
        cache.set_params(**kwargs)
    assert cache.method_type == "ab" and cache.order == 3
    assert cache.cache is buffer and cache.coefficients is coefficients


def test_extrapolation_order_one_holds_one_output():
    cache = ExtrapolationCache("bdf", order=3)
    for value in (1.0, 2.0, 3.0):
        cache.put(full(value))
    cache.set_params(order=1)
    assert len(cache) == 1 and not cache.is_ready()
    cache.put(full(9.0))
    assert len(cache) == 1 and not cache.is_ready()
    assert value_of(cache.get()) == 9.0
