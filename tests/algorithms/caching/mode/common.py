"""Messages, weight tables and small helpers shared by the cache-mode tests."""

import re

import pytest
import torch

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


def make_last_output_store():
    store = LastOutputStore()
    store.put(full(1.0))
    return store


def make_taylor_store():
    store = TaylorStore(max_order=2)
    store.put(full(1.0), step=0)
    store.put(full(3.0), step=2)
    return store


def make_midpoint_cache():
    store = MidpointCache()
    store.put(full(1.0), step=0)
    store.put(full(5.0), step=4)
    return store


def make_extrapolation_cache():
    store = ExtrapolationCache("ab", order=3)
    store.put(full(1.0))
    store.put(full(2.0))
    return store


def make_snapshot(store):
    return {name: value for name, value in vars(store).items()}
