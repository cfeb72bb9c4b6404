"""ExtrapolationCache: Adams-Bashforth and BDF multistep extrapolation."""

import pytest
import torch

from plixa_pro.algorithms.caching.mode.cache import Cache
from plixa_pro.algorithms.caching.mode.extrapolation_cache import ExtrapolationCache
from plixa_pro.algorithms.caching.mode.last_output_store import LastOutputStore
from plixa_pro.algorithms.caching.mode.midpoint import MidpointCache
from plixa_pro.algorithms.caching.mode.taylor_store import TaylorStore
from tests.algorithms.caching.mode.common import *  # noqa: F401,F403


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
    cache = make_extrapolation_cache()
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
    cache = make_extrapolation_cache()
    buffer = list(cache.cache)
    cache.set_params(method_type="bdf")
    assert cache.method_type == "bdf" and cache.order == 3
    assert list(cache.cache) == buffer
    assert cache.coefficients == row("bdf", 3)
    expected = _reference_get("bdf", 3, buffer)
    assert torch.equal(cache.get(), expected)


def test_extrapolation_method_type_is_read_at_each_get():
    cache = make_extrapolation_cache()
    cache.method_type = "bdf"  # assigned without the setter: coefficients still hold the "ab" row
    assert cache.coefficients == row("ab", 3)
    assert torch.equal(cache.get(), _reference_get("bdf", 3, list(cache.cache)))


@pytest.mark.parametrize("kwargs", [{}, {"order": None}, {"method_type": None}, {"threshold": 0.5}])
def test_extrapolation_set_params_without_known_values_changes_nothing(kwargs):
    cache = make_extrapolation_cache()
    buffer, coefficients = cache.cache, cache.coefficients
    cache.set_params(**kwargs)
    assert cache.method_type == "ab" and cache.order == 3
    assert cache.cache is buffer and cache.coefficients is coefficients


def test_extrapolation_set_params_bad_order_keeps_the_new_method_type():
    cache = make_extrapolation_cache()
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
    cache = make_extrapolation_cache()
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


def test_extrapolation_row_shorter_than_the_stored_outputs_is_refused():
    class ShortRows(ExtrapolationCache):
        def _get_coefficients_for_order(self, method_type, order):
            return [1.0]

    store = ShortRows("ab", order=3)
    for value in (1.0, 2.0, 3.0):
        store.put(full(value))
    with pytest.raises(ValueError, match="Expected 3 coefficients"):
        store.get()
