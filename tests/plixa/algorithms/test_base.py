"""Declared algorithms: the registry knows an algorithm by group, name and module before its module is
imported; the module is imported when the algorithm is chosen, one of its keys is used or its class
is looked up, and a module that cannot be imported fails only the configurations that choose it."""

import importlib
import sys

import pytest

from plixa import (
    AlgorithmTable,
    PlixaAlgorithm,
    PlixaCacher,
    WhittleConfig,
    algorithm_of_key,
    declare_algorithm,
    declared_algorithms,
    get_algorithm,
    group_base,
    loaded_algorithms,
    undeclare_algorithm,
)

ALGORITHM = """
import sys
from ConfigSpace import OrdinalHyperparameter
from plixa import PlixaCacher

sys.lazy_imports.append(__name__)


class Lazy(PlixaCacher):
    algorithm_name = {name!r}

    def get_hyperparameters(self):
        return [OrdinalHyperparameter("level", sequence=[1, 2, 3], default_value=2)]

    def model_check_fn(self, model):
        return True

    def _apply(self, model, whittle_config):
        return model
"""
BROKEN = "import sys\nsys.lazy_imports.append(__name__)\nraise RuntimeError('boom')\n"
SILENT = "import sys\nsys.lazy_imports.append(__name__)\n"


@pytest.fixture
def declare(tmp_path, monkeypatch):
    """declare(name, source=None): writes the module `lazy_<name>` (an algorithm named `name` unless
    `source` is given) and declares it as a cacher; `imports` lists the modules imported since."""
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setattr(sys, "lazy_imports", [], raising=False)
    declared = []

    def make(name, source=None):
        module = f"lazy_{name}"
        (tmp_path / f"{module}.py").write_text(ALGORITHM.format(name=name) if source is None else source)
        declare_algorithm("cacher", name, module)
        declared.append((name, module))
        return module

    make.imports = sys.lazy_imports
    yield make
    for name, module in declared:
        undeclare_algorithm("cacher", name)
        sys.modules.pop(module, None)


def test_a_declared_algorithm_is_known_without_its_module(declare):
    module = declare("lz")
    assert declared_algorithms()["cacher"]["lz"] == module
    assert "lz" not in loaded_algorithms().get("cacher", {})
    config = WhittleConfig()
    assert config["cacher"] is None and "cacher" in config
    with pytest.raises(ValueError, match="'lz'"):  # the declared names are the allowed values
        config["cacher"] = "no_such_cacher"
    assert declare.imports == []


@pytest.mark.parametrize("use", [
    lambda config: config.__setitem__("cacher", "lz"),
    lambda config: config["lz_level"],
    lambda config: config.__setitem__("lz_level", 3),
    lambda config: "lz_level" in config,
    lambda config: get_algorithm("cacher", "lz"),
])
def test_choosing_the_algorithm_or_using_one_of_its_keys_imports_its_module(declare, use):
    module = declare("lz")
    declare("lz_other")
    use(WhittleConfig())
    assert declare.imports == [module]
    cls = get_algorithm("cacher", "lz")
    assert cls.__module__ == module and issubclass(cls, PlixaCacher)
    assert declare.imports == [module]


def test_a_key_belongs_to_the_longest_name_that_prefixes_it(declare):
    short, long = declare("lz"), declare("lz_auto")
    assert algorithm_of_key("lz_auto_level") == ("cacher", "lz_auto")
    assert algorithm_of_key("lz_level") == ("cacher", "lz")
    assert algorithm_of_key("lzlevel") is None and algorithm_of_key("cacher") is None
    config = WhittleConfig()
    assert config["lz_auto_level"] == 2 and declare.imports == [long]
    config["lz_level"] = 1
    assert declare.imports == [long, short] and config["lz_level"] == 1


def test_a_module_that_fails_to_import_fails_only_its_algorithm(declare):
    broken = declare("lz_broken", BROKEN)
    declare("lz")
    config = WhittleConfig()
    with pytest.raises(ImportError, match=f"cacher 'lz_broken'.*'{broken}'.*RuntimeError: boom") as info:
        config["cacher"] = "lz_broken"
    assert isinstance(info.value.__cause__, RuntimeError)
    assert config["cacher"] is None
    with pytest.raises(ImportError, match="'lz_broken'"):
        config["lz_broken_level"]
    assert "lz_broken_level" not in config
    assert declare.imports == [broken]  # remembered, not imported again

    config["cacher"] = "lz"
    assert config["lz_level"] == 2
    keys = config.keys()  # every other algorithm still loads
    assert "lz_level" in keys and not any(key.startswith("lz_broken_") for key in keys)


def test_a_module_that_registers_no_algorithm_of_the_name_is_reported(declare):
    module = declare("lz_silent", SILENT)
    with pytest.raises(ImportError, match=f"'lz_silent'.*'{module}'.*defines no algorithm named 'lz_silent'"):
        get_algorithm("cacher", "lz_silent")


def test_declarations_keep_names_unique(declare):
    module = declare("lz")
    declare_algorithm("cacher", "lz", module)  # the same row again
    with pytest.raises(ValueError, match="'lz'.*belongs to the cacher of the module 'lazy_lz'"):
        declare_algorithm("cacher", "lz", "elsewhere")
    with pytest.raises(ValueError, match="'lz'.*belongs to the cacher"):
        declare_algorithm("quantizer", "lz", module)
    with pytest.raises(ValueError, match="'lz'.*declared for the module 'lazy_lz'"):

        class Impostor(PlixaCacher):
            algorithm_name = "lz"

    assert declare.imports == []
    assert get_algorithm("cacher", "lz").__module__ == module


def test_an_algorithm_table_knows_its_rows_and_loads_a_class_when_looked_up(declare):
    first, second = declare("lz"), declare("lz_auto")
    table = AlgorithmTable([("cacher", "lz", first), ("cacher", "lz_auto", second)])
    assert list(table) == ["cacher"] and list(table["cacher"]) == ["lz", "lz_auto"]
    assert table.rows == (("cacher", "lz", first), ("cacher", "lz_auto", second))
    assert dict(table["cacher"].modules) == {"lz": first, "lz_auto": second}
    assert "lz" in table["cacher"] and "other" not in table["cacher"] and len(table["cacher"]) == 2
    assert declare.imports == []
    assert table["cacher"]["lz"] is get_algorithm("cacher", "lz")
    assert declare.imports == [first]
    with pytest.raises(KeyError):
        table["cacher"]["other"]
    with pytest.raises(KeyError):
        table["quantizer"]


@pytest.mark.parametrize("group, module, name", [
    ("cacher", "plixa.algorithms.caching", "PlixaCacher"),
    ("pruner", "plixa.algorithms.pruning", "PlixaPruner"),
    ("enhancer", "plixa_pro.algorithms.enhancers", "PlixaEnhancer"),
    ("decoder", "plixa_pro.algorithms.decoding", "PlixaDecoder"),
])
def test_group_base(group, module, name):
    base = group_base(group)
    assert base is getattr(importlib.import_module(module), name)
    assert base.algorithm_group == group and issubclass(base, PlixaAlgorithm)


def test_a_group_without_base():
    with pytest.raises(KeyError, match="'kernel'"):
        group_base("kernel")
