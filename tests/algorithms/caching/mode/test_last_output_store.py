"""LastOutputStore: the mode that hands back the last computed output."""

import pytest
import torch

from plixa_pro.algorithms.caching.mode.cache import Cache
from plixa_pro.algorithms.caching.mode.extrapolation_cache import ExtrapolationCache
from plixa_pro.algorithms.caching.mode.last_output_store import LastOutputStore
from plixa_pro.algorithms.caching.mode.midpoint import MidpointCache
from plixa_pro.algorithms.caching.mode.taylor_store import TaylorStore
from tests.algorithms.caching.mode.common import *  # noqa: F401,F403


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
    store = make_last_output_store()
    kept = store.get()
    store.set_params(cache=None, max_order=3)
    assert store.get() is kept


