"""WhittleConfig as searches use it: loading a candidate all or nothing, flushing, saving and reading back,
a fresh cache folder per trial, the active part of the configuration, the algorithms' inputs and the
printable text."""

import json

import pytest
from ConfigSpace import OrdinalHyperparameter, UniformFloatHyperparameter

from plixa import PlixaAlgorithm, PlixaCacher, PlixaDataModule, WhittleConfig, unregister_algorithm


@pytest.fixture
def algorithms():
    """The cacher 'knob' (interval 1..3, default 2; speed 0..1, default 0.5) and the compiler 'squash'
    (no hyperparameters)."""

    class Knob(PlixaCacher):
        algorithm_name = "knob"

        def get_hyperparameters(self):
            return [
                OrdinalHyperparameter("interval", sequence=[1, 2, 3], default_value=2),
                UniformFloatHyperparameter("speed", lower=0.0, upper=1.0, default_value=0.5),
            ]

        def model_check_fn(self, model):
            return True

        def _apply(self, model, whittle_config):
            return model

    class Squash(PlixaAlgorithm):
        algorithm_group = "compiler"
        algorithm_name = "squash"

        def model_check_fn(self, model):
            return True

        def _apply(self, model, whittle_config):
            return model

    yield Knob, Squash
    unregister_algorithm(Knob)
    unregister_algorithm(Squash)


def values(config):
    return {key: config[key] for key in config._configuration}


@pytest.mark.parametrize(
    "candidate",
    [
        {"cacher": "no_such_cacher"},
        {"cacher": "knob", "knob_interval": 7},  # a value the hyperparameter refuses
        {"cacher": "knob", "knob_nope": 1},  # an unknown key
        {"compiler": "squash", "knob_interval": 3},  # a hyperparameter of an algorithm not chosen
        {"cacher": "knob", 3: "x"},  # not a key at all
    ],
)
def test_a_refused_candidate_raises_value_error_and_leaves_the_configuration_as_it_was(algorithms, candidate):
    config = WhittleConfig()
    config.load_dict({"compiler": "squash"})
    before = values(config)
    with pytest.raises(ValueError, match="cannot hold"):
        config.load_dict(candidate)
    assert values(config) == before


def test_a_candidate_loads_whatever_its_key_order_and_flushing_keeps_the_inputs(algorithms):
    config = WhittleConfig()
    config.device, config.tokenizer = "cuda", "tok"
    config.load_dict({"knob_interval": 3, "compiler": "squash", "cacher": "knob"})
    assert (config["cacher"], config["compiler"], config["knob_interval"], config["knob_speed"]) == (
        "knob", "squash", 3, 0.5)
    config.flush_configuration()
    assert (config["cacher"], config["compiler"], config["knob_interval"]) == (None, None, 2)
    assert (config.device, config.tokenizer) == ("cuda", "tok")
    with pytest.raises(TypeError, match="configuration_dict"):
        config.load_dict([("cacher", "knob")])


def test_the_active_configuration_lists_every_group_and_the_chosen_algorithms_keys(algorithms):
    config = WhittleConfig()
    config.load_dict({"cacher": "knob", "knob_speed": 0.25})
    active = list(config._configuration)
    groups = [key for key in active if not key.startswith("knob_")]
    assert "cacher" in groups and "compiler" in groups and "pruner" in groups
    assert active[active.index("cacher") + 1:active.index("cacher") + 3] == ["knob_interval", "knob_speed"]
    assert config._configuration["knob_speed"] == 0.25
    assert config._configuration.config_space["knob_interval"].name == "knob_interval"
    assert "knob_interval" not in WhittleConfig()._configuration


def test_a_saved_configuration_reads_back_with_every_value_and_leaves_one_file(algorithms, tmp_path):
    config = WhittleConfig()
    config.device, config.batch_size = "cuda:1", 4
    config.load_dict({"cacher": "knob", "knob_interval": 1, "compiler": "squash"})
    config.save_to_json(str(tmp_path / "saved") + "/")
    config.save_to_json(tmp_path / "saved")  # written again: replaced as a whole
    assert [p.name for p in (tmp_path / "saved").iterdir()] == ["whittle_config.json"]
    saved = json.loads((tmp_path / "saved" / "whittle_config.json").read_text())
    assert saved["configuration"] == {"cacher": "knob", "knob_interval": 1, "knob_speed": 0.5, "compiler": "squash"}
    loaded = WhittleConfig.load_from_json(tmp_path / "saved")
    assert values(loaded) == values(config) and (loaded.device, loaded.batch_size) == ("cuda:1", 4)


def test_a_fresh_cache_folder_per_reset_inside_the_users_folder_which_stays(tmp_path):
    config = WhittleConfig()
    config.cache_dir = tmp_path / "mine"
    config.reset_cache_dir()
    first = config.cache_dir
    config.reset_cache_dir()
    second = config.cache_dir
    assert first != second and first.is_dir() and second.is_dir()
    assert first.parent == second.parent == tmp_path / "mine"
    assert list(first.iterdir()) == []


def test_without_a_users_folder_the_fresh_cache_folder_is_a_private_temporary_one():
    config = WhittleConfig()
    config.reset_cache_dir()
    path = config.cache_dir
    try:
        assert path.is_dir() and path.name.startswith("plixa_cache_") and path.stat().st_mode & 0o077 == 0
    finally:
        path.rmdir()


def test_inputs_for_the_algorithms(tmp_path):
    config = WhittleConfig()
    module = PlixaDataModule(test_ds=[1, 2])
    config.add_data(module)
    assert config.data is module
    config.add_data(train_ds=[1], test_ds=[2, 3])
    assert isinstance(config.data, PlixaDataModule) and list(config.data.test_ds) == [2, 3]
    config.add_tokenizer("tok")
    config.add_processor("proc")
    assert (config.tokenizer, config.processor) == ("tok", "proc")


def test_the_printable_text_shows_the_chosen_algorithms_with_their_values(algorithms):
    config = WhittleConfig()
    assert str(config) == "WhittleConfig()"
    config.load_dict({"cacher": "knob", "knob_interval": 3})
    assert str(config) == (
        "WhittleConfig(\n    'cacher': 'knob',\n    'knob_interval': 3,\n    'knob_speed': 0.5,\n)")
