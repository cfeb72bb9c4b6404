import abc

import pytest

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
