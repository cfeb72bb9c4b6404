"""Every public function, class, method, classmethod and property of every native module of the
package introspects like Python: ``inspect.signature`` works and the docstring is not empty; every
module has a docstring."""

import importlib
import inspect
from pathlib import Path

import pytest


ROOT = Path(__file__).resolve().parents[1]
PACKAGES = ("plixa", "plixa_pro")
# special methods that are part of a class's public face when the class defines them
PUBLIC_SPECIAL = ("__init__", "__call__")
# libraries of the serving environment only (.venv-serving): the modules that plug into them are checked
# there, by their own tests
SERVING_ONLY = ("vllm",)


def native_modules(packages=PACKAGES):
    """Names of the extension modules under `packages`, from the built ``.so`` files."""
    names = []
    for package in packages:
        for path in sorted((ROOT / package).rglob("*.so")):
            parts = path.relative_to(ROOT).with_suffix("").parts
            names.append(".".join(parts[:-1] + (parts[-1].split(".")[0],)))
    return names


def is_public(name):
    return not name.startswith("_") or name in PUBLIC_SPECIAL


def class_members(cls):
    """(name, callable to inspect, doc) of the public methods, classmethods and properties `cls` defines."""
    for name, raw in vars(cls).items():
        if not is_public(name):
            continue
        if isinstance(raw, property):
            yield name, raw.fget, raw.__doc__
        elif isinstance(raw, (classmethod, staticmethod)) or callable(raw):
            member = getattr(cls, name)
            yield name, member, member.__doc__


def cases(packages=PACKAGES):
    """One case per module (its docstring) and per public callable it defines."""
    out = []
    for module_name in native_modules(packages):
        try:
            module = importlib.import_module(module_name)
        except ImportError as error:
            # a native module's failed init is an ImportError raised from the import that failed
            missing = error if isinstance(error, ModuleNotFoundError) else error.__cause__
            if not isinstance(missing, ModuleNotFoundError) or (missing.name or "").split(".")[0] not in SERVING_ONLY:
                raise
            out.append(pytest.param(None, None, None, id=module_name,
                                    marks=pytest.mark.skip(reason=f"needs {missing.name} (serving environment)")))
            continue
        out.append(pytest.param(module, None, module.__doc__, id=module_name))
        for name, value in vars(module).items():
            if name.startswith("_") or getattr(value, "__module__", None) != module_name:
                continue  # private, or imported from elsewhere (checked where it is defined)
            if inspect.isclass(value):
                out.append(pytest.param(value, value, value.__doc__, id=f"{module_name}:{name}"))
                for member_name, member, doc in class_members(value):
                    out.append(pytest.param(member, member, doc, id=f"{module_name}:{name}.{member_name}"))
            elif callable(value):
                out.append(pytest.param(value, value, value.__doc__, id=f"{module_name}:{name}"))
    return out


@pytest.mark.parametrize("obj, callable_, doc", cases())
def test_signature_and_doc(obj, callable_, doc):
    if callable_ is not None:
        inspect.signature(callable_)  # raises when there is none
    assert doc and doc.strip(), f"{obj!r} has no docstring"
