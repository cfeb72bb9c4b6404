import abc
import copy
import functools
import inspect
import pickle
import pydoc
import sys

import pytest
import torch

from tests.bridge import classes_probe as probe
from tests.bridge.classes_probe import build


class Recording:
    """A base whose __init_subclass__ records the subclass's own namespace at creation."""

    seen = None

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        Recording.seen = dict(cls.__dict__)

    def greet(self):
        return "base"


def test_init_subclass_sees_the_whole_class_body():
    cls = build(Recording)
    seen = Recording.seen
    assert seen["marker"] == 7
    assert seen["__annotations__"] == {"marker": int}
    assert seen["__doc__"] == "Built in C++."
    assert seen["__module__"] == "tests.bridge.classes_probe"
    assert {"owner", "greet", "kind"} <= set(seen)
    assert "__classcell__" not in seen
    assert cls.__qualname__ == "Built"
    assert cls.__mro__[1] is Recording


def test_methods_know_their_class_and_reach_the_base_by_super():
    cls = build(Recording)

    class Sub(cls):
        def greet(self):
            return "sub+" + super().greet()

    obj = Sub()
    assert obj.owner() is cls
    assert Sub.kind() is cls
    assert obj.greet() == "sub+built+base"


class Meta(type):
    """A metaclass with its own namespace type and a class keyword, as a class statement uses them."""

    @classmethod
    def __prepare__(mcs, name, bases, **kwargs):
        return {"prepared": True}

    def __new__(mcs, name, bases, ns, **kwargs):
        ns["created_by"] = mcs.__name__
        return super().__new__(mcs, name, bases, ns)


class WithMeta(metaclass=Meta):
    def greet(self):
        return "meta"


@pytest.mark.parametrize("metaclass", [None, Meta], ids=["derived", "given"])
def test_the_metaclass_prepares_and_creates_the_class(metaclass):
    cls = build(WithMeta, metaclass)
    assert type(cls) is Meta
    assert cls.prepared is True
    assert cls.created_by == "Meta"
    assert cls().greet() == "built+meta"


class Abstract(abc.ABC):
    @abc.abstractmethod
    def greet(self): ...

    @abc.abstractmethod
    def other(self): ...


def test_abstract_methods_count_the_class_body():
    cls = build(Abstract)
    assert cls.__abstractmethods__ == frozenset({"other"})
    with pytest.raises(TypeError, match="abstract"):
        cls()


# ---- native functions introspect like Python functions -------------------------------------------

MODULE = "tests.bridge.classes_probe"


@pytest.mark.parametrize(
    "get, signature, doc, qualname",
    [
        (lambda: probe.Store.put, "(self, noise_pred, **kwargs)", "Stores a backbone output.", "Store.put"),
        (lambda: probe.Store().put, "(noise_pred, **kwargs)", "Stores a backbone output.", "Store.put"),
        (lambda: probe.Store.__init__, "(self, size=2)", "A store of `size`.", "Store.__init__"),
        (lambda: probe.Store, "(size=2)", "Keeps the last value put.", "Store"),
        (lambda: probe.Store.make, "(size=3)", "A store of `size`, made by the class.", "Store.make"),
        (lambda: probe.Store.doubled.fget, "(self)", "Twice the size.", "Store.doubled"),
        (lambda: probe.Interface.put, "(self, noise_pred, **kwargs)", "Stores a backbone output.", "Interface.put"),
        (lambda: probe.scale, "(x, *, factor=2.0)", "`x` times `factor`.", "scale"),
    ],
    ids=["method", "bound-method", "init", "class", "classmethod", "property", "abstract", "function"],
)
def test_signature_doc_and_names(get, signature, doc, qualname):
    obj = get()
    assert str(inspect.signature(obj)) == signature
    assert inspect.getdoc(obj) == doc
    assert obj.__qualname__ == qualname
    assert obj.__name__ == qualname.rsplit(".", 1)[-1]
    assert obj.__module__ == MODULE


def test_help_lists_methods_with_their_signature_and_doc():
    text = pydoc.render_doc(probe.Store, renderer=pydoc.plaintext)
    assert "put(self, noise_pred, **kwargs)\n |      Stores a backbone output." in text
    assert "make(size=3) from abc.ABCMeta\n |      A store of `size`, made by the class." in text
    assert "doubled\n |      Twice the size." in text
    assert "PyCapsule" not in text and "(...)" not in text
    module_text = pydoc.render_doc(probe, renderer=pydoc.plaintext)
    assert "scale(x, *, factor=2.0)\n        `x` times `factor`." in module_text


def test_methods_behave_like_python_functions():
    store = probe.Store.make()
    assert (store.size, store.doubled) == (3, 6)
    store.put(noise_pred="x")
    assert store.last == "x"
    assert probe.Store.put.__get__(store) == store.put
    with pytest.raises(TypeError, match=r"^Store.put\(\) missing 1 required positional argument: 'noise_pred'$"):
        store.put()
    assert probe.Interface.put.__isabstractmethod__
    with pytest.raises(TypeError, match="abstract"):
        probe.Interface()
    with pytest.raises(NotImplementedError):
        probe.Interface.put(store, 1)
    assert probe.scale(3, factor=0.5) == 1.5


def test_functions_pickle_copy_and_wrap_by_reference():
    for fn in (probe.Store.put, probe.scale):
        assert pickle.loads(pickle.dumps(fn)) is fn
        assert copy.deepcopy(fn) is fn

    @functools.wraps(probe.Store.put)
    def traced(*args, **kwargs):
        return probe.Store.put(*args, **kwargs)

    assert str(inspect.signature(traced)) == "(self, noise_pred, **kwargs)"
    assert traced.__doc__ == "Stores a backbone output." and traced.__qualname__ == "Store.put"


def test_an_override_of_a_python_function_is_a_python_function():
    cls = build(Recording)
    greet = cls.greet
    assert inspect.isfunction(greet)
    assert greet.__code__ is not Recording.greet.__code__ and greet.__code__ != Recording.greet.__code__
    assert greet.__code__.co_freevars == ("__class__",) and greet.__closure__[0].cell_contents is cls
    assert str(inspect.signature(greet)) == "(self, suffix='')"
    assert (greet.__doc__, greet.__qualname__, greet.__module__) == (
        "The base's greeting, extended.", "Built.greet", MODULE)
    assert cls().greet("!") == "built+base!"
    # methods that override nothing stay native
    assert not inspect.isfunction(cls.owner)


# ---- C++ results become Python values ----------------------------------------------------------------

SENTINEL = object()


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: probe.give_none(), None),
        (lambda: probe.give_bool(), True),
        (lambda: probe.give_int(), 1 << 40),
        (lambda: probe.give_float(), 0.25),
        (lambda: probe.give_str(), "text"),
        (lambda: probe.give_list(), [1, 2]),
        (lambda: probe.give_optional(True), 1.5),
        (lambda: probe.give_optional(False), None),
        (lambda: probe.give_handle(SENTINEL), SENTINEL),
    ],
    ids=["void", "bool", "int64", "double", "string", "vector", "optional", "nullopt", "handle"],
)
def test_return_values_convert(call, expected):
    out = call()
    assert out == expected and type(out) is type(expected)


def test_a_tensor_result_is_a_tensor():
    out = probe.give_tensor()
    assert isinstance(out, torch.Tensor) and out.tolist() == [0, 1, 2]


def test_a_borrowed_handle_result_keeps_its_object_alive():
    value = object()
    before = sys.getrefcount(value)
    for _ in range(100):
        assert probe.give_handle(value) is value
    assert sys.getrefcount(value) == before
