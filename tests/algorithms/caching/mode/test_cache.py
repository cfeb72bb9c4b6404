"""The Cache interface as every mode implements it, and the exact-type parameter checks of all modes."""

import pytest
import torch

from plixa_pro.algorithms.caching.mode.cache import Cache
from plixa_pro.algorithms.caching.mode.extrapolation_cache import ExtrapolationCache
from plixa_pro.algorithms.caching.mode.last_output_store import LastOutputStore
from plixa_pro.algorithms.caching.mode.midpoint import MidpointCache
from plixa_pro.algorithms.caching.mode.taylor_store import TaylorStore
from tests.algorithms.caching.mode.common import *  # noqa: F401,F403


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


FILLED_MODES = pytest.mark.parametrize(
    "make",
    [make_last_output_store, make_taylor_store, make_midpoint_cache, make_extrapolation_cache],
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


@FILLED_MODES
def test_set_params_with_unknown_names_changes_nothing(make):
    store = make()
    before = make_snapshot(store)
    store.set_params(threshold=0.1, start_step=3, schedule_name="periodic")
    after = make_snapshot(store)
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


