"""The search's tools: the knee point of a Pareto front, the run folder the front is kept in, the trial
limits, the logging context, and the translation of the configuration space into optuna suggestions."""

import logging
import os

import optuna
import pytest
from ConfigSpace import (
    CategoricalHyperparameter,
    Constant,
    NormalFloatHyperparameter,
    OrdinalHyperparameter,
    UniformFloatHyperparameter,
    UniformIntegerHyperparameter,
)
from optuna.distributions import CategoricalDistribution
from optuna.trial import TrialState, create_trial
from transformers.utils import logging as transformers_logging

from plixa import PlixaCacher, WhittleConfig, plixa_logger, unregister_algorithm
from plixa_pro.tuning_agent.search_tools import (
    ParetoCBState,
    TuningAgentLoggingContext,
    best_trial_callback,
    construct_final_config,
    construct_possible_methods_dict,
    is_base_trial,
    n_complete_trials_callback,
    sample_configuration,
    sample_hyperparameters_with_trial,
)

LEVELS = list(range(10))


@pytest.fixture
def level_cacher():
    """The cacher 'lvl' whose `level` (0..9) tells configurations apart, and which fits any model."""

    class Level(PlixaCacher):
        algorithm_name = "lvl"

        def get_hyperparameters(self):
            return [OrdinalHyperparameter("level", sequence=LEVELS, default_value=0)]

        def model_check_fn(self, model):
            return True

        def _apply(self, model, whittle_config):
            return model

    yield Level
    unregister_algorithm(Level)


def params(level):
    return {"cacher": "lvl", "lvl_level": level}


def trial(values, level=None, state=TrialState.COMPLETE):
    """A finished trial; level None makes it a base-model trial (every group None)."""
    p = {"cacher": None} if level is None else params(level)
    distributions = {"cacher": CategoricalDistribution([None, "lvl"]),
                     "lvl_level": CategoricalDistribution(LEVELS)}
    return create_trial(state=state, values=values if state == TrialState.COMPLETE else None, params=p,
                        distributions={k: distributions[k] for k in p})


def study_of(directions, *trials, objectives=("a", "b"), log_dir=""):
    study = optuna.create_study(directions=directions)
    for t in trials:
        study.add_trial(t)
    study.objectives, study.log_dir, study.whittle_config = list(objectives), log_dir, WhittleConfig()
    return study


# ---- knee point -----------------------------------------------------------------------------------

@pytest.mark.parametrize("directions, front, knee", [
    (["maximize", "minimize"], [(0, 0), (0.8, 0.2), (1, 1)], 1),
    (["minimize", "minimize"], [(0, 1), (0.2, 0.2), (1, 0)], 1),  # both minimised: the bend, not an end
    (["maximize", "maximize"], [(0, 1), (0.8, 0.8), (1, 0)], 1),
    (["minimize", "minimize"], [(0, 1), (1, 0)], 0),  # a tie: the first
    (["maximize", "minimize"], [(0.9, 120.0), (0.7, 40.0), (0.5, 30.0)], 1),  # units do not tilt it
    (["minimize", "maximize"], [(30.0, 0.5), (40.0, 0.7), (120.0, 0.9)], 1),
    (["minimize", "minimize"], [(0, 10000.0), (3, 1000.0), (1, 2000.0), (10, 0.0)], 2),
    (["minimize"] * 3, [(1, 0, 0), (0, 1, 0), (0, 0, 1), (0.2, 0.2, 0.2)], 3),
    (["minimize", "minimize"], [(3.0, 4.0)], 0),  # one member
])
def test_the_knee_is_the_member_that_bulges_most_towards_the_ideal(level_cacher, directions, front, knee):
    study = study_of(directions, *[trial(list(v), level) for level, v in enumerate(front)])
    assert sorted(t.number for t in study.best_trials) == list(range(len(front)))
    config = WhittleConfig()
    config.cache_dir = None
    before = config.cache_dir
    assert construct_final_config(study, config) is config
    assert config["lvl_level"] == knee and config._prepare_saving is True
    assert config.cache_dir != before and config.cache_dir.is_dir()


def test_the_choice_and_its_values_are_logged(level_cacher, plixa_log):
    study = study_of(["minimize", "minimize"], trial([0.5, 1e-05], 4))
    config = construct_final_config(study, WhittleConfig())
    assert plixa_log() == ["Determining knee point of pareto front...", f"Optimal configuration found: \n{config}",
                           "Optimal configuration results:", "a: 0.5", "b: 1e-05"]


def test_a_knee_of_the_base_model_is_the_empty_configuration(level_cacher):
    config = WhittleConfig()
    config["cacher"] = "lvl"
    construct_final_config(study_of(["minimize", "minimize"], trial([1.0, 1.0])), config)
    assert config["cacher"] is None


# ---- run folder -------------------------------------------------------------------------------------

def folders(path):
    return sorted(os.listdir(path))


@pytest.mark.parametrize("log_dir, parent", [("", "."), ("runs", "runs"), ("runs/", "runs"), ("a/b", "a/b")])
def test_the_run_folder_is_new_and_lies_inside_log_dir(level_cacher, tmp_path, monkeypatch, log_dir, parent):
    monkeypatch.chdir(tmp_path)
    state = ParetoCBState()
    first = study_of(["minimize", "minimize"], trial([1.0, 1.0]), log_dir=log_dir)
    second = study_of(["minimize", "minimize"], trial([1.0, 1.0]), log_dir=log_dir)
    best_trial_callback(first, None, state)
    best_trial_callback(second, None, ParetoCBState())
    run = first.saved_trials_folder
    assert run.endswith("/") and run != second.saved_trials_folder
    assert os.path.samefile(os.path.dirname(run.rstrip("/")), tmp_path / parent)
    assert os.path.basename(run.rstrip("/")).startswith("tuneagent_run_")
    assert folders(run) == ["trial_1"] and state.previous_pareto_trials == {0}
    assert WhittleConfig.load_from_json(run + "trial_1")["cacher"] is None


def test_the_run_folder_follows_the_front_and_leaves_foreign_entries(level_cacher, tmp_path, plixa_log):
    study = study_of(["minimize", "minimize"], trial([1.0, 1.0]), trial(None, state=TrialState.PRUNED),
                     trial([0.5, 2.0], 3), log_dir=str(tmp_path) + "/")
    state = ParetoCBState()
    best_trial_callback(study, None, state)
    run = study.saved_trials_folder
    assert folders(run) == ["trial_1", "trial_2"]
    assert plixa_log() == ["-" * 32, "Base model is on the pareto front with results:", "a: 1.0", "b: 1.0",
                           "Trial 2 is on the pareto front with results:", "a: 0.5", "b: 2.0", "-" * 32]
    assert WhittleConfig.load_from_json(run + "trial_2")["lvl_level"] == 3
    assert study.whittle_config["cacher"] is None  # left flushed

    before = os.stat(run + "trial_2/whittle_config.json").st_mtime_ns
    count = len(plixa_log())
    best_trial_callback(study, None, state)  # the front did not change: nothing logged or written
    assert len(plixa_log()) == count and os.stat(run + "trial_2/whittle_config.json").st_mtime_ns == before

    study.add_trial(trial([2.0, 0.1], 6))  # joins the front: every member is written again, in place
    best_trial_callback(study, None, state)
    assert folders(run) == ["trial_1", "trial_2", "trial_3"]
    assert [WhittleConfig.load_from_json(run + f"trial_{n}")["lvl_level"] for n in (2, 3)] == [3, 6]

    with open(run + "notes.txt", "w") as f:
        f.write("mine")
    os.mkdir(run + "trial_x")
    study.add_trial(trial([0.4, 0.05], 5))  # dominates every member
    best_trial_callback(study, None, state)
    assert folders(run) == ["notes.txt", "trial_4", "trial_x"] and state.previous_pareto_trials == {4}


@pytest.mark.parametrize("planted", ["dangling", "folder", "file"])
def test_links_under_trial_names_are_replaced_or_removed_never_followed(level_cacher, tmp_path, planted):
    victim = tmp_path / "victim"
    victim.mkdir()
    (victim / "whittle_config.json").write_text("mine")
    target = {"dangling": tmp_path / "gone", "folder": victim, "file": victim / "whittle_config.json"}[planted]
    run = tmp_path / "run"
    run.mkdir()
    for name in ("trial_1", "trial_7"):  # a front member's name, and a name of no member
        (run / name).symlink_to(target)
    study = study_of(["minimize", "minimize"], trial([1.0, 1.0]))
    study.saved_trials_folder = str(run) + "/"
    best_trial_callback(study, None, ParetoCBState())
    assert os.listdir(victim) == ["whittle_config.json"] and (victim / "whittle_config.json").read_text() == "mine"
    assert folders(run) == ["trial_1"] and not (run / "trial_1").is_symlink()
    assert WhittleConfig.load_from_json(str(run / "trial_1"))["cacher"] is None


@pytest.mark.parametrize("n_trials, complete, pruned, stops, error", [
    (3, 3, 0, False, False),
    (3, 4, 0, True, False),  # three search trials and the base-model trial
    (2, 1, 199, False, False),
    (2, 1, 200, True, True),  # more than 2 * 100 trials of any state
])
def test_the_study_stops_after_n_trials_complete_or_too_many_trials(plixa_log, n_trials, complete, pruned, stops, error):
    study = optuna.create_study(directions=["minimize"])
    for _ in range(complete):
        study.add_trial(create_trial(value=1.0))
    for _ in range(pruned):
        study.add_trial(create_trial(state=TrialState.PRUNED))
    stopped = []
    study.stop = lambda: stopped.append(1)
    n_complete_trials_callback(study, None, n_trials)
    assert bool(stopped) is stops
    assert plixa_log(logging.ERROR) == (["Trial limit reached. Stopping study."] if error else [])


@pytest.mark.parametrize("n_trials", [True, 15.0, None])
def test_the_trial_limit_is_an_int(n_trials):
    with pytest.raises(TypeError, match="n_trials"):
        n_complete_trials_callback(optuna.create_study(), None, n_trials)


def test_is_base_trial():
    assert is_base_trial(create_trial(value=1.0)) is True
    assert is_base_trial(trial([1.0, 1.0])) is True
    assert is_base_trial(trial([1.0, 1.0], 2)) is False


# ---- logging context --------------------------------------------------------------------------------

@pytest.mark.parametrize("verbose, optuna_level", [(False, optuna.logging.ERROR), (True, optuna.logging.DEBUG)])
def test_the_logging_context_quiets_the_libraries_and_restores_what_it_must(verbose, optuna_level):
    plixa_level, optuna_before = plixa_logger.level, optuna.logging.get_verbosity()
    try:
        with pytest.raises(KeyError):
            with TuningAgentLoggingContext(verbose):
                assert optuna.logging.get_verbosity() == optuna_level
                assert not transformers_logging.is_progress_bar_enabled()
                assert (plixa_logger.level == logging.WARNING) is (not verbose)
                raise KeyError("passes")
        assert optuna.logging.get_verbosity() == optuna_level  # stays
        assert transformers_logging.is_progress_bar_enabled() and plixa_logger.level == plixa_level
    finally:
        optuna.logging.set_verbosity(optuna_before)


# ---- sampling -------------------------------------------------------------------------------------------

class SpyTrial:
    """Records the suggestions; answers each with `answers[name]`, else the first choice or the low bound."""

    def __init__(self, answers=None):
        self.answers, self.calls = answers or {}, []

    def suggest_categorical(self, name, choices):
        self.calls.append(("categorical", name, list(choices)))
        return self.answers.get(name, list(choices)[0])

    def suggest_int(self, name, low, high):
        self.calls.append(("int", name, low, high))
        return self.answers.get(name, low)

    def suggest_float(self, name, low, high):
        self.calls.append(("float", name, low, high))
        return self.answers.get(name, low)


@pytest.fixture
def kinds_cacher():
    hyperparameters = [
        lambda: CategoricalHyperparameter("mode", choices=["x", "y"], default_value="x"),
        lambda: OrdinalHyperparameter("levels", sequence=[1, 2, 4], default_value=2),
        lambda: Constant("fixed", 3),
        lambda: UniformIntegerHyperparameter("count", lower=1, upper=5, default_value=2),
        lambda: UniformFloatHyperparameter("rate", lower=0.001, upper=1.0, default_value=0.1, log=True),
    ]

    class Kinds(PlixaCacher):
        algorithm_name = "kinds"

        def get_hyperparameters(self):
            return [build() for build in hyperparameters]

        def model_check_fn(self, model):
            return True

        def _apply(self, model, whittle_config):
            return model

    yield Kinds
    unregister_algorithm(Kinds)


def test_each_kind_of_hyperparameter_becomes_its_suggestion(kinds_cacher):
    config = WhittleConfig()
    config["cacher"] = "kinds"
    spy = SpyTrial({"kinds_mode": "y", "kinds_levels": 4, "kinds_count": 5, "kinds_rate": 0.5})
    sample_hyperparameters_with_trial(spy, config)
    assert spy.calls == [
        ("categorical", "kinds_mode", ["x", "y"]),
        ("categorical", "kinds_levels", [1, 2, 4]),  # ordinal values as plain categories
        ("int", "kinds_count", 1, 5),
        ("float", "kinds_rate", 0.001, 1.0),  # linear, whatever the log flag
    ]
    assert [config[k] for k in ("kinds_mode", "kinds_levels", "kinds_fixed", "kinds_count", "kinds_rate")] == [
        "y", 4, 3, 5, 0.5]


def test_another_kind_of_hyperparameter_is_refused(kinds_cacher):
    class Noisy(kinds_cacher):
        algorithm_name = "noisy"

        def get_hyperparameters(self):
            return [NormalFloatHyperparameter("noise", mu=0.0, sigma=1.0, lower=-3.0, upper=3.0, default_value=0.0)]

    try:
        config = WhittleConfig()
        config["cacher"] = "noisy"
        with pytest.raises(ValueError, match="Incompatible noisy_noise"):
            sample_hyperparameters_with_trial(SpyTrial(), config)
    finally:
        unregister_algorithm(Noisy)


def test_a_trial_chooses_per_group_among_none_and_the_sorted_fitting_algorithms(stand_ins, tmp_path):
    config = WhittleConfig()
    config.cache_dir = tmp_path / "mine"
    spy = SpyTrial({"compiler": "torch_compile"})
    possible = {"compiler": ["x_fast", "torch_compile"], "quantizer": []}
    assert sample_configuration(spy, ["compiler", "quantizer"], possible, config) is config
    assert spy.calls == [("categorical", "compiler", [None, "torch_compile", "x_fast"]),
                         ("categorical", "quantizer", [None])]
    assert config["compiler"] == "torch_compile" and config["quantizer"] is None
    assert config.cache_dir.parent == tmp_path / "mine" and config.cache_dir.is_dir()  # a fresh one


@pytest.mark.parametrize("answers, message", [
    ({}, "Skipping trial due to empty configuration..."),
    ({"compiler": "torch_compile", "quantizer": "quanto"}, "Skipping trial due to invalid configuration..."),
])
def test_an_empty_or_forbidden_choice_prunes_and_leaves_no_cache_folder(stand_ins, tmp_path, plixa_log, answers, message):
    config = WhittleConfig()
    config.cache_dir = tmp_path / "mine"
    with pytest.raises(optuna.TrialPruned):
        sample_configuration(SpyTrial(answers), ["compiler", "quantizer"],
                             {"compiler": ["torch_compile"], "quantizer": ["quanto"]}, config)
    assert plixa_log(logging.DEBUG) == [message]
    assert not (tmp_path / "mine").exists() or list((tmp_path / "mine").iterdir()) == []
    with pytest.raises(optuna.TrialPruned):
        sample_configuration(SpyTrial(), [], {}, config)  # nothing to search


def test_sampling_refuses_wrong_containers():
    with pytest.raises(TypeError, match="currently_supported_groups"):
        sample_configuration(SpyTrial(), ("compiler",), {}, WhittleConfig())
    with pytest.raises(TypeError, match="possible_methods_dict"):
        sample_configuration(SpyTrial(), ["compiler"], None, WhittleConfig())


def test_every_algorithm_is_checked_alone_in_the_order_of_the_space(stand_ins, fake_comfy_model):
    stand_ins.accepting -= {"stable_fast", "awq"}
    config = WhittleConfig()
    # torch_compile and quanto may not be combined: checked alone, both fit
    possible = construct_possible_methods_dict(fake_comfy_model, config, ["compiler", "quantizer", "decoder"])
    assert possible == {
        "compiler": ["torch_compile", "c_whisper", "c_generate", "c_translate", "x_fast"],
        "quantizer": ["quanto", "torchao_autoquant", "torch_dynamic"],
        "decoder": [],
    }
    with pytest.raises(TypeError, match="currently_supported_groups"):
        construct_possible_methods_dict(fake_comfy_model, config, "compiler")
