"""The framework stand-in: algorithm registry, WhittleConfig with its prefix view, Boolean, whittle and
PlixaModel."""

import copy
import gc
import pathlib
import pickle
import shutil

import pytest
from ConfigSpace import (
    CategoricalHyperparameter,
    EqualsCondition,
    OrdinalHyperparameter,
    UniformFloatHyperparameter,
    UniformIntegerHyperparameter,
)

from plixa import (
    ALGORITHM_GROUPS,
    Boolean,
    PlixaAlgorithm,
    PlixaCacher,
    PlixaModel,
    WhittleConfig,
    WhittleConfigPrefixWrapper,
    get_algorithm,
    installed_helpers,
    push_helper,
    register_algorithm,
    registered_algorithms,
    undo_helpers,
    unregister_algorithm,
)
from plixa_pro import whittle
from plixa_pro.whittling import WHITTLE_ORDER


def dummy_hyperparameters():
    return [
        OrdinalHyperparameter("interval", sequence=[1, 2, 3], default_value=2, meta={"desc": "steps"}),
        Boolean("flag", default=False, meta={"desc": "switch"}),
        CategoricalHyperparameter("mode", choices=["a", "b"], default_value="a", meta={"desc": "mode"}),
        UniformFloatHyperparameter("speed", lower=0.0, upper=1.0, default_value=0.5, meta={"desc": "speed"}),
        UniformIntegerHyperparameter("count", lower=1, upper=5, default_value=3, meta={"desc": "count"}),
    ]


@pytest.fixture
def registered():
    """Registers test classes through `define(...)` and unregisters them afterwards."""
    classes = []

    def track(cls):
        classes.append(cls)
        return cls

    yield track
    for cls in classes:
        unregister_algorithm(cls)


@pytest.fixture
def dummy(registered):
    class DummyCacher(PlixaCacher):
        algorithm_name = "dummy"

        def get_hyperparameters(self):
            return dummy_hyperparameters()

        def model_check_fn(self, model):
            return True

        def _apply(self, model, whittle_config):
            return model

    return registered(DummyCacher)


# ---- registry -----------------------------------------------------------------------------------

def test_a_subclass_registers_under_its_group_and_name_when_defined(dummy):
    assert registered_algorithms()["cacher"]["dummy"] is dummy
    assert get_algorithm("cacher", "dummy") is dummy
    assert dummy.algorithm_group == "cacher"
    # the group bases themselves are no algorithms
    assert all(cls is not PlixaCacher for members in registered_algorithms().values() for cls in members.values())


def test_an_unknown_algorithm_is_refused_naming_the_registered_ones(dummy):
    with pytest.raises(KeyError, match="'no_such_cacher'.*'cacher'.*'dummy'"):
        get_algorithm("cacher", "no_such_cacher")


def test_a_class_without_its_own_name_is_no_algorithm_until_registered_explicitly(registered):
    late = registered(type("LateCacher", (PlixaCacher,), {}))
    late.algorithm_name = "late"  # given after the class was created: not seen by __init_subclass__
    assert "late" not in registered_algorithms().get("cacher", {})
    register_algorithm(late)
    assert get_algorithm("cacher", "late") is late


def test_a_taken_name_is_refused_and_the_second_class_is_not_registered(dummy):
    with pytest.raises(ValueError, match="'dummy'.*already taken"):

        class Other(PlixaCacher):
            algorithm_name = "dummy"

    assert get_algorithm("cacher", "dummy") is dummy


def test_a_taken_name_is_refused_across_groups(dummy):
    with pytest.raises(ValueError, match="already taken"):

        class Quantizer(PlixaAlgorithm):
            algorithm_group = "quantizer"
            algorithm_name = "dummy"


def test_an_algorithm_without_group_is_refused():
    with pytest.raises(TypeError, match="no algorithm group"):

        class Groupless(PlixaAlgorithm):
            algorithm_name = "groupless"


def test_unregister_removes_the_class_and_configurations_follow(dummy):
    config = WhittleConfig()
    assert config["dummy_interval"] == 2
    unregister_algorithm(dummy)
    assert "dummy" not in registered_algorithms().get("cacher", {})
    with pytest.raises(KeyError):
        config["dummy_interval"]
    with pytest.raises(ValueError):
        config["cacher"] = "dummy"


def test_base_defaults_and_abstract_operations():
    assert (PlixaAlgorithm.tokenizer_required, PlixaAlgorithm.processor_required,
            PlixaAlgorithm.dataset_required) == (False, False, False)
    assert dict(PlixaAlgorithm.references) == {} and dict(PlixaAlgorithm.compatible_algorithms) == {}

    class Incomplete(PlixaCacher):  # no algorithm_name: not registered
        def model_check_fn(self, model):
            return True

    with pytest.raises(TypeError, match="_apply"):
        Incomplete()


# ---- WhittleConfig ------------------------------------------------------------------------------

def test_defaults_come_from_the_declarations(dummy):
    config = WhittleConfig()
    for group in ALGORITHM_GROUPS:
        assert config[group] is None
    expected = {"interval": 2, "flag": False, "mode": "a", "speed": 0.5, "count": 3}
    for name, value in expected.items():
        got = config["dummy_" + name]
        assert got == value and type(got) is type(value)


def test_plain_attributes():
    config = WhittleConfig()
    assert (config.device, config.batch_size, config.tokenizer, config.processor,
            config.data) == ("cpu", 1, None, None, None)
    assert not config.is_batch_size_locked()
    config.device = "cuda:1"
    config.tokenizer = tokenizer = object()
    assert config.device == "cuda:1" and config.tokenizer is tokenizer


# ---- cache directory, batch-size lock and data ----------------------------------------------------

def test_an_unset_cache_dir_is_a_private_directory_of_the_configuration_kept_on_disk():
    first, second = WhittleConfig(), WhittleConfig()
    path = first.cache_dir
    try:
        assert isinstance(path, pathlib.Path) and path.is_dir()
        assert path.stat().st_mode & 0o077 == 0  # owner-only
        assert first.cache_dir == path and first["cache_dir"] == path
        assert second.cache_dir != path
        del first
        gc.collect()
        assert path.is_dir()  # nothing deletes it behind the user's back
    finally:
        shutil.rmtree(path)
        shutil.rmtree(second.cache_dir)


@pytest.mark.parametrize("kind", [str, pathlib.Path])
def test_a_set_cache_dir_is_that_path_and_is_not_created(kind, tmp_path):
    value = kind(tmp_path / "cache")
    config = WhittleConfig()
    config.cache_dir = value
    assert config.cache_dir == pathlib.Path(value) and isinstance(config.cache_dir, pathlib.Path)
    assert not pathlib.Path(value).exists()
    view = WhittleConfigPrefixWrapper(WhittleConfigPrefixWrapper(config, "a_"), "b_")
    assert view.cache_dir == view["cache_dir"] == pathlib.Path(value)


def test_cache_dir_refuses_other_types():
    with pytest.raises(TypeError, match="cache_dir"):
        WhittleConfig().cache_dir = 3


def test_the_batch_size_lock_is_seen_through_views():
    config = WhittleConfig()
    view = WhittleConfigPrefixWrapper(config, "dummy_")
    assert not view.is_batch_size_locked()
    config.lock_batch_size(4)
    assert view.is_batch_size_locked() and view.batch_size == 4
    with pytest.raises(TypeError, match="batch_size"):
        config.lock_batch_size(2.0)


class _Data:
    def __init__(self):
        self.calls = []

    def train_dataloader(self, **kwargs):
        self.calls.append(("train", kwargs))
        return "train loader"

    def val_dataloader(self, **kwargs):
        self.calls.append(("val", kwargs))
        return "val loader"


def test_the_configuration_serves_its_data_with_its_batch_size_through_views():
    config = WhittleConfig()
    config.data, config.batch_size, config.tokenizer = _Data(), 3, "tok"
    view = WhittleConfigPrefixWrapper(config, "dummy_")
    generator = object()
    assert view.train_dataloader(generator=generator) == "train loader"
    assert view.train_dataloader() == "train loader"
    assert view.val_dataloader() == "val loader"
    assert config.data.calls == [("train", {"batch_size": 3, "generator": generator}),
                                 ("train", {"batch_size": 3, "generator": None}),
                                 ("val", {"batch_size": 3})]
    assert (view.data, view.batch_size, view.device, view.tokenizer) == (config.data, 3, "cpu", "tok")


def test_loaders_without_data_are_refused():
    with pytest.raises(ValueError, match="no data"):
        WhittleConfig().train_dataloader()
    with pytest.raises(ValueError, match="no data"):
        WhittleConfigPrefixWrapper(WhittleConfig(), "x_").val_dataloader()


@pytest.mark.parametrize("key, value", [
    ("cacher", "dummy"),
    ("dummy_interval", 3),
    ("dummy_interval", 3.0),  # equal to a listed value
    ("dummy_flag", True),
    ("dummy_mode", "b"),
    ("dummy_speed", 0.0),
    ("dummy_speed", 1),
    ("dummy_count", 5),
])
def test_admitted_values_are_stored_as_given(dummy, key, value):
    config = WhittleConfig()
    config[key] = value
    assert config[key] is value


@pytest.mark.parametrize("key, value, allowed", [
    ("cacher", "no_such_cacher", "'dummy'"),
    ("compiler", "dummy", "None."),  # a name of another group (one the package serves no algorithm of)
    ("dummy_interval", 4, "1, 2, 3"),
    ("dummy_interval", True, "1, 2, 3"),  # bool is no integer here
    ("dummy_flag", 1, "False, True"),  # nor an integer a bool
    ("dummy_mode", "c", "'a', 'b'"),
    ("dummy_mode", ["a"], "'a', 'b'"),
    ("dummy_speed", 1.5, "a number from 0.0 to 1.0"),
    ("dummy_speed", "0.5", "a number from 0.0 to 1.0"),
    ("dummy_speed", float("nan"), "a number from 0.0 to 1.0"),
    ("dummy_count", 2.5, "an integer from 1 to 5"),
])
def test_refused_values_name_key_and_allowed_values_and_change_nothing(dummy, key, value, allowed):
    config = WhittleConfig()
    before = config[key]
    with pytest.raises(ValueError) as info:
        config[key] = value
    assert f"'{key}'" in str(info.value) and allowed in str(info.value)
    assert config[key] == before


def test_unknown_keys_are_refused_for_reading_and_writing(dummy):
    config = WhittleConfig()
    with pytest.raises(KeyError, match="algorithm 'dummy' has no hyperparameter 'nope'.*'interval', 'flag'"):
        config["dummy_nope"]
    with pytest.raises(KeyError, match="Unknown configuration key 'nope'.*'cacher'"):
        config["nope"] = 1
    with pytest.raises(TypeError):
        config[1]
    assert "dummy_nope" not in config and "dummy_interval" in config and "cacher" in config


def test_the_space_holds_every_hyperparameter_conditioned_on_its_group(dummy):
    space = WhittleConfig().config_space
    assert isinstance(space["dummy_interval"], OrdinalHyperparameter)
    assert isinstance(space["dummy_flag"], Boolean)
    conditions = {(c.child.name, c.parent.name, c.value) for c in space.conditions if isinstance(c, EqualsCondition)}
    assert ("dummy_speed", "cacher", "dummy") in conditions
    assert set(WhittleConfig().keys()) == set(space.keys())


def test_a_configuration_sees_algorithms_registered_after_it(registered):
    config = WhittleConfig()

    class Later(PlixaCacher):
        algorithm_name = "later"

        def get_hyperparameters(self):
            return [Boolean("on", default=True)]

        def model_check_fn(self, model):
            return True

        def _apply(self, model, whittle_config):
            return model

    registered(Later)
    config["cacher"] = "later"
    assert config["later_on"] is True


# ---- prefix wrapper -----------------------------------------------------------------------------

def test_prefix_wrapper_reads_and_writes_the_prefixed_keys(dummy):
    config = WhittleConfig()
    config["dummy_mode"] = "b"
    view = WhittleConfigPrefixWrapper(config, "dummy_")
    assert view["mode"] == "b" and view["interval"] == 2
    view["interval"] = 3
    assert config["dummy_interval"] == 3
    with pytest.raises(ValueError, match="'dummy_interval'"):
        view["interval"] = 9
    with pytest.raises(KeyError, match="'dummy_nope'"):
        view["nope"]
    assert "mode" in view and "nope" not in view
    # everything else is the configuration's
    config.device = "cuda"
    assert view.device == "cuda" and view._base_config is config
    with pytest.raises(AttributeError):
        view.no_such_attribute


def test_prefix_wrapper_joins_exactly_the_prefix_and_stacks(dummy):
    config = WhittleConfig()
    config["dummy_interval"] = 3
    # a view over a view: "dummy_" then "inter" reads "dummy_interval"
    inner = WhittleConfigPrefixWrapper(config, "dummy_")
    outer = WhittleConfigPrefixWrapper(inner, "inter")
    assert outer["val"] == 3 and "val" in outer and "interval" not in outer
    outer["val"] = 1
    assert config["dummy_interval"] == 1
    assert outer.device == "cpu" and outer._base_config is inner
    with pytest.raises(KeyError, match="'dummy_nope'"):
        WhittleConfigPrefixWrapper(config, "dummy")["_nope"]


# ---- Boolean ------------------------------------------------------------------------------------

def test_boolean_is_a_categorical_over_false_and_true():
    on = Boolean("on", default=True, meta={"desc": "text"})
    assert isinstance(on, CategoricalHyperparameter)
    assert tuple(on.choices) == (False, True)
    assert on.default_value is True and on.meta == {"desc": "text"} and on.name == "on"
    assert Boolean("off").default_value is False


def test_boolean_default_must_be_a_bool():
    with pytest.raises(TypeError, match="default"):
        Boolean("on", default=1)
    with pytest.raises(TypeError):
        Boolean("on", default_value=True)


# ---- whittle ------------------------------------------------------------------------------------

class Model:
    """A stand-in model whose algorithms replace it by a new object, so the hand-over is visible."""

    def __init__(self, label="model", history=()):
        self.label = label
        self.history = list(history)

    def __call__(self, x, *, scale=1):
        return (self.label, x * scale)


#: The fakes declare each other compatible (whittle refuses undeclared combinations first).
FAKE_NAMES = ["fake_enhancer", "fake_resampler", "fake_cacher", "fake_recoverer", "picky", "needy", "unused"]
FAKES_COMPATIBLE = {group: FAKE_NAMES for group in ("enhancer", "resampler", "cacher", "recoverer")}


@pytest.fixture
def fakes(registered):
    """One recording algorithm in each of four groups; `log` holds the calls in order."""
    log = []

    def make(group, name, accepts=True, pre_hook=False, **attributes):
        attributes.setdefault("compatible_algorithms", FAKES_COMPATIBLE)
        def model_check_fn(self, model):
            log.append(("check", name, model.label))
            return accepts

        def import_algorithm_packages(self):
            log.append(("import", name))
            return {}

        def _apply(self, model, whittle_config):
            log.append(("apply", name, model.label, whittle_config["level"]))
            return Model(name, model.history + [name])

        def get_hyperparameters(self):
            return [OrdinalHyperparameter("level", sequence=[1, 2, 3], default_value=1)]

        body = dict(algorithm_group=group, algorithm_name=name, model_check_fn=model_check_fn,
                    import_algorithm_packages=import_algorithm_packages, _apply=_apply,
                    get_hyperparameters=get_hyperparameters, **attributes)
        if pre_hook:
            def _pre_whittle_hook(self, model, whittle_config):
                log.append(("pre", name, model.label, whittle_config["level"]))
            body["_pre_whittle_hook"] = _pre_whittle_hook
        return registered(type(f"Fake_{name}", (PlixaAlgorithm,), body))

    make.log = log
    return make


def test_whittle_order_puts_the_cacher_before_the_algorithms_that_use_its_helper():
    order = list(WHITTLE_ORDER)
    for later in ("resampler", "distributer", "enhancer"):
        assert order.index("cacher") < order.index(later)
    assert set(ALGORITHM_GROUPS) <= set(order)


def test_whittle_checks_all_then_prepares_then_applies_in_group_order(fakes):
    for group, name in [("enhancer", "fake_enhancer"), ("resampler", "fake_resampler"),
                        ("cacher", "fake_cacher"), ("recoverer", "fake_recoverer")]:
        fakes(group, name, pre_hook=(group == "recoverer"))
    config = WhittleConfig()
    for group in ("enhancer", "resampler", "cacher", "recoverer"):
        config[group] = "fake_" + group
    config["fake_cacher_level"] = 3

    result = whittle(Model(), config)

    names = ["fake_recoverer", "fake_cacher", "fake_resampler", "fake_enhancer"]
    assert fakes.log == (
        [("check", n, "model") for n in names]
        + [("import", "fake_recoverer"), ("pre", "fake_recoverer", "model", 1)]
        + [("import", n) for n in names[1:]]
        + [("apply", "fake_recoverer", "model", 1), ("apply", "fake_cacher", "fake_recoverer", 3),
           ("apply", "fake_resampler", "fake_cacher", 1), ("apply", "fake_enhancer", "fake_resampler", 1)]
    )
    assert isinstance(result, PlixaModel)
    assert result.history == names


def test_whittle_refuses_a_model_that_an_algorithm_rejects_before_changing_anything(fakes):
    fakes("recoverer", "fake_recoverer", pre_hook=True)
    fakes("cacher", "picky", accepts=False)
    config = WhittleConfig()
    config["recoverer"] = "fake_recoverer"
    config["cacher"] = "picky"
    with pytest.raises(ValueError, match="'picky'.*class Model"):
        whittle(Model(), config)
    assert [entry[0] for entry in fakes.log] == ["check", "check"]


@pytest.mark.parametrize("attributes, setting, message", [
    ({"runs_on": ["cpu"]}, {"device": "cuda:0"}, "not on the device 'cuda:0'"),
    ({"tokenizer_required": True}, {}, "`tokenizer`"),
    ({"processor_required": True}, {}, "`processor`"),
    ({"dataset_required": True}, {}, "`data`"),
])
def test_whittle_refuses_a_configuration_an_algorithm_cannot_run_with(fakes, attributes, setting, message):
    fakes("cacher", "needy", **attributes)
    config = WhittleConfig()
    config["cacher"] = "needy"
    for name, value in setting.items():
        setattr(config, name, value)
    with pytest.raises(ValueError, match=message):
        whittle(Model(), config)
    assert fakes.log == []


def test_whittle_with_nothing_chosen_wraps_the_model_unchanged(fakes):
    fakes("cacher", "unused")
    model = Model()
    result = whittle(model, WhittleConfig())
    assert result.model is model and fakes.log == []


def test_whittle_needs_a_whittle_config():
    with pytest.raises(TypeError, match="WhittleConfig"):
        whittle(Model(), {"cacher": None})


# ---- PlixaModel ---------------------------------------------------------------------------------

class Helper:
    def __init__(self, log, name, fails=False):
        self.log, self.name, self.fails = log, name, fails

    def disable(self):
        self.log.append(self.name)
        if self.fails:
            raise RuntimeError(f"{self.name} cannot be disabled")


def test_plixa_model_forwards_calls_and_attributes():
    inner = Model("inner")
    model = PlixaModel(inner)
    assert model(2, scale=3) == ("inner", 6)
    assert model.label == "inner" and model.model is inner
    model.extra = 5
    assert inner.extra == 5 and "extra" not in vars(model)
    del model.extra
    assert not hasattr(inner, "extra")
    with pytest.raises(AttributeError):
        model.missing


def test_plixa_model_keeps_the_configuration_it_is_given_on_itself():
    inner, config = Model("inner"), WhittleConfig()
    assert PlixaModel(inner).whittle_config is None
    model = PlixaModel(inner, whittle_config=config)
    assert model.whittle_config is config and not hasattr(inner, "whittle_config")


def test_destroy_undoes_the_helper_stack_newest_first_and_lets_go_of_the_model():
    log = []
    inner = Model()
    for name in ("flux_cache_helper", "cache_helper", "enhancer_helper"):
        push_helper(inner, name, Helper(log, name))
    assert [attribute for attribute, _ in installed_helpers(inner)] == ["flux_cache_helper", "cache_helper",
                                                                         "enhancer_helper"]
    model = PlixaModel(inner)
    model.destroy()
    assert log == ["enhancer_helper", "cache_helper", "flux_cache_helper"]
    assert vars(inner) == {"label": "model", "history": []}  # helpers and stack gone
    assert model.model is None
    with pytest.raises(AttributeError, match="destroyed"):
        model.label
    with pytest.raises(ValueError, match="destroyed"):
        model(1)
    model.destroy()  # nothing left to do
    assert len(log) == 3


def test_a_replaced_helper_comes_off_the_stack_and_a_foreign_value_stays():
    log = []
    inner = Model()
    old = Helper(log, "old")
    push_helper(inner, "cache_helper", old)
    push_helper(inner, "flux_cache_helper", Helper(log, "flux"))
    new = Helper(log, "new")
    push_helper(inner, "cache_helper", new)
    assert installed_helpers(inner) == [("flux_cache_helper", inner.flux_cache_helper), ("cache_helper", new)]
    inner.flux_cache_helper = "set by someone else"
    undo_helpers(inner)
    assert log == ["new", "flux"]  # the replaced one is not disabled again
    assert inner.flux_cache_helper == "set by someone else" and not hasattr(inner, "cache_helper")
    assert installed_helpers(inner) == []


def test_a_helper_that_fails_to_disable_does_not_stop_the_others():
    log = []
    inner = Model()
    push_helper(inner, "a", Helper(log, "a"))
    push_helper(inner, "b", Helper(log, "b", fails=True))
    push_helper(inner, "c", Helper(log, "c", fails=True))
    with pytest.raises(RuntimeError, match="c cannot be disabled"):
        PlixaModel(inner).destroy()
    assert log == ["c", "b", "a"] and installed_helpers(inner) == []


@pytest.mark.parametrize("copy_model", [copy.deepcopy, lambda model: pickle.loads(pickle.dumps(model))],
                         ids=["deepcopy", "pickle"])
def test_a_copied_model_carries_a_stack_of_its_own_helpers(copy_model):
    inner = Model()
    push_helper(inner, "cache_helper", Helper([], "helper"))
    copied = copy_model(inner)
    (attribute, helper), = installed_helpers(copied)
    assert attribute == "cache_helper" and helper is copied.cache_helper and helper is not inner.cache_helper
    undo_helpers(copied)
    assert helper.log == ["helper"] and inner.cache_helper.log == []
    assert not hasattr(copied, "cache_helper") and hasattr(inner, "cache_helper")
