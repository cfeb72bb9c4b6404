"""The stochastic search end to end (a toy model whose algorithms trade cost for quality, and a tiny Flux
pipeline with the package's own algorithms), its trials, and the pieces it is built from."""

import logging
import os
import pathlib
import re

import optuna
import pytest
import torch
from optuna.storages.journal import JournalFileBackend, JournalStorage

from plixa import ALGORITHM_GROUPS, PlixaModel, WhittleConfig
from plixa.evaluation.metrics.metric_base import BaseMetric
from plixa.evaluation.metrics.metric_stateful import StatefulMetric
from plixa.evaluation.metrics.result import MetricResult
from plixa.evaluation.task import Task
from plixa_pro.tuning_agent import stochastic_search as module
from plixa_pro.tuning_agent.stochastic_search import (
    construct_empty_trial,
    get_objective_direction_list,
    get_target_results_in_order,
    stochastic_search,
)
from tests.tuning_agent.conftest import Cost, Quality, ToyModel


@pytest.fixture
def studies(monkeypatch):
    """The studies the searches create."""
    made = []
    create = optuna.create_study

    def recording(*args, **kwargs):
        made.append(create(*args, **kwargs))
        return made[-1]

    monkeypatch.setattr(optuna, "create_study", recording)
    return made


@pytest.fixture
def applied(monkeypatch):
    """The parameters of every configuration whittle applies."""
    calls = []
    whittle = module.whittle

    def recording(model, whittle_config):
        calls.append({key: whittle_config[key] for key in whittle_config._configuration})
        return whittle(model, whittle_config)

    monkeypatch.setattr(module, "whittle", recording)
    return calls


def run_folder(log_dir):
    (run,) = [p for p in pathlib.Path(log_dir).iterdir() if p.name.startswith("tuneagent_run_")]
    return run


def front_folders(study):
    """trial_<n> for each Pareto-front member, n counting the complete trials up to it."""
    complete = [t.number for t in study.trials if t.state == optuna.trial.TrialState.COMPLETE]
    return {f"trial_{1 + sum(n < t.number for n in complete)}" for t in study.best_trials}


def search(model, config, task, tmp_path, n_trials=3, targets=("cost", "quality"), cast=None, seed=0):
    return stochastic_search(model, config, task, cast or (lambda m, d: None), False, seed, n_trials,
                             list(targets), str(tmp_path / "runs") + "/")


# ---- end to end ---------------------------------------------------------------------------------------

def test_a_toy_search_leaves_the_front_the_best_config_and_a_loadable_journal(toy_stand_ins, toy_task, tmp_path, studies):
    config = WhittleConfig()
    config.cache_dir = tmp_path / "users_cache"
    (tmp_path / "users_cache").mkdir()
    (tmp_path / "users_cache" / "keep.txt").write_text("mine")
    model, casts = ToyModel(), []
    result = search(model, config, toy_task, tmp_path, n_trials=4, cast=lambda m, d: casts.append((m is model, d)))

    assert result is config and result._prepare_saving is True
    (study,) = studies
    run = run_folder(tmp_path / "runs")
    assert sorted(os.listdir(run)) == sorted(front_folders(study) | {"best_config", "study.journal"})
    saved = WhittleConfig.load_from_json(run / "best_config")
    assert {k: saved[k] for k in saved._configuration} == {k: config[k] for k in config._configuration}

    loaded = optuna.load_study(study_name="Plixa Tuning Agent", storage=JournalStorage(JournalFileBackend(str(run / "study.journal"))))
    assert loaded.user_attrs == {"objectives": ["cost", "quality"]}
    assert [t.values for t in loaded.trials if t.state.name == "COMPLETE"] == [
        t.values for t in study.trials if t.state.name == "COMPLETE"]
    assert sum(t.state.name == "COMPLETE" for t in loaded.trials) == 5  # the base model and four trials

    # the user's folder and its file stay; of the trials' fresh folders only the final one is left
    assert (tmp_path / "users_cache" / "keep.txt").read_text() == "mine"
    assert [p for p in (tmp_path / "users_cache").iterdir() if p.is_dir()] == [config.cache_dir]
    # the model itself is never whittled: it goes to the CPU once, every copy to the configuration's device
    assert (model.cost, model.quality) == (1.0, 1.0) and casts[0] == (True, "cpu")
    assert casts[1:] and all(c == (False, "cpu") for c in casts[1:])


def test_a_tiny_flux_search_with_the_packages_algorithms(flux_pipeline, tmp_path, studies):
    from tests.pipelines import run

    reference = run(flux_pipeline, 4)

    counted = []

    class Steps(BaseMetric):
        metric_name, higher_is_better = "backbone_calls", False

        def compute(self, model, dataloader):
            # counted on the model evaluated: the pipeline itself for the base model, else a trial's
            # whittled deep copy with a transformer of its own. A run of the transformer embeds its input
            # first; a call that a cacher answers from its cache never gets there.
            calls = []
            hook = model.transformer.x_embedder.register_forward_pre_hook(lambda *a: calls.append(1))
            try:
                self.image = run(model, 4)
            finally:
                hook.remove()
            counted.append(len(calls))
            return len(calls)

    class Change(BaseMetric):
        metric_name, higher_is_better = "change", False

        def compute(self, model, dataloader):
            return float((run(model, 4) - reference).abs().mean())

    config = WhittleConfig()
    config.cache_dir = tmp_path / "users_cache"
    result = search(flux_pipeline, config, Task([Steps(), Change()]), tmp_path, targets=["backbone_calls", "change"])
    (study,) = studies
    run_dir = run_folder(tmp_path / "runs")
    assert sorted(os.listdir(run_dir)) == sorted(front_folders(study) | {"best_config", "study.journal"})
    assert sum(t.state.name == "COMPLETE" for t in study.trials) == 4
    assert result is config and (tmp_path / "users_cache").is_dir()
    assert torch.equal(run(flux_pipeline, 4), reference)  # the pipeline itself is untouched
    # the search optimised what the trials did: each evaluation counted the transformer runs of its own
    # model, the base model's four steps first, and the trials' algorithms changed them
    base, *trials = counted
    assert base == 4 and len(trials) == 3 and all(n > 0 for n in trials) and len(set(trials)) > 1
    assert sorted(t.values[0] for t in study.trials if t.state.name == "COMPLETE") == sorted(counted)


def test_a_pairwise_task_takes_its_objectives_from_the_self_comparison(toy_stand_ins, tmp_path, studies, caplog):
    class Agreement(StatefulMetric):
        metric_name, higher_is_better, is_pairwise = "agreement", True, True
        seen = []

        def compute(self, model, dataloader):
            self.seen.append(model)
            return float(len(self.seen))  # 1.0 for the first evaluation, 2.0 for the second, ...

        def reset(self):
            pass

        def update(self, model, batch):
            pass

        def result(self):
            return 0.0

    caplog.set_level(logging.INFO, logger="plixa")
    model = ToyModel()
    stochastic_search(model, WhittleConfig(), Task([Agreement(), Cost()]), lambda m, d: None, True, 0, 1,
                      ["agreement", "cost"], str(tmp_path) + "/")
    first, second = Agreement.seen[:2]
    assert first is model and isinstance(second, PlixaModel) and second.model is model
    assert studies[0].trials[0].values == [2.0, 1.0]  # agreement of the self-comparison, then cost
    messages = [r.getMessage() for r in caplog.records if r.name == "plixa"]
    order = [messages.index(m) for m in ("Evaluating base model...", "Base results:", "agreement: 1.0",
                                         "Pairwise evaluation detected, evaluating base model against itself "
                                         "for reference.", "Self-comparison results:", "agreement: 2.0")]
    assert order == sorted(order)


# ---- trials ---------------------------------------------------------------------------------------------

def test_no_configuration_is_applied_twice_also_after_it_failed(toy_stand_ins, toy_task, tmp_path, studies, applied):
    quanto = toy_stand_ins["quanto"]
    apply = quanto._apply

    def failing_at_eight_bits(self, model, config):
        if config["weight_bits"] == 8:
            raise RuntimeError("eight bits are not supported here")
        return apply(self, model, config)

    quanto._apply = failing_at_eight_bits
    search(ToyModel(), WhittleConfig(), toy_task, tmp_path, n_trials=3)
    (study,) = studies
    failed = [t.params for t in study.trials if t.state.name == "FAIL"]
    pruned = [t.params for t in study.trials if t.state.name == "PRUNED"]
    assert sum(t.state.name == "COMPLETE" for t in study.trials) == 4
    assert any(p in pruned for p in failed)  # drawn again after it failed: pruned, not applied
    keys = [tuple(sorted(c.items(), key=str)) for c in applied]
    assert len(keys) == len(set(keys))


def test_a_failed_trial_and_a_failing_clean_up_leave_no_trial_folder_behind(
        toy_stand_ins, toy_task, tmp_path, studies, monkeypatch, caplog):
    cleanups = []

    def failing_cleanup():
        cleanups.append(1)
        raise OSError("cannot free")

    monkeypatch.setattr(module, "safe_memory_cleanup", failing_cleanup)
    toy_stand_ins["torch_compile"]._apply = lambda self, model, config: 1 / 0
    config = WhittleConfig()
    config.cache_dir = tmp_path / "users_cache"
    caplog.set_level(logging.WARNING, logger="plixa")
    search(ToyModel(), config, toy_task, tmp_path, n_trials=3)
    (study,) = studies
    states = [t.state.name for t in study.trials]
    assert states.count("COMPLETE") == 4 and "FAIL" in states  # the clean-up error failed no trial
    assert len(cleanups) >= states.count("COMPLETE") - 1 + states.count("FAIL")
    assert any("Clean-up after a trial: freeing memory failed: cannot free" in r.getMessage() for r in caplog.records)
    assert [p for p in (tmp_path / "users_cache").iterdir()] == [config.cache_dir]


@pytest.mark.parametrize("users_cache", [True, False])
def test_an_interrupted_search_gives_the_configuration_its_cache_folder_back(
        toy_stand_ins, toy_task, tmp_path, studies, users_cache):
    config = WhittleConfig()
    if users_cache:
        config.cache_dir = tmp_path / "users_cache"

    def interrupt(self, model, whittle_config):
        raise KeyboardInterrupt

    for name in ("torch_compile", "quanto"):
        toy_stand_ins[name]._apply = interrupt
    with pytest.raises(KeyboardInterrupt):
        search(ToyModel(), config, toy_task, tmp_path, n_trials=3)
    assert config.cache_dir.is_dir()  # not the folder of the interrupted trial, which is gone
    if users_cache:
        assert config.cache_dir == tmp_path / "users_cache" and os.listdir(config.cache_dir) == []


# ---- arguments --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("argument, value", [
    ("seed", True), ("n_trials", None), ("n_trials", True), ("target_metrics", ("cost",)),
    ("log_dir", None), ("log_dir", pathlib.Path("runs")), ("target_metrics", ["cost", Cost()]),
])
def test_a_wrong_argument_type_is_refused_before_anything_happens(toy_task, tmp_path, monkeypatch, argument, value):
    monkeypatch.chdir(tmp_path)
    evaluated = []
    monkeypatch.setattr(module, "EvaluationAgent", lambda task: evaluated.append(task))
    config = WhittleConfig()
    arguments = dict(model=ToyModel(), whittle_config=config, task=toy_task, device_cast_fn=None, verbose=False,
                     seed=0, n_trials=3, target_metrics=["cost"], log_dir="")
    arguments[argument] = value
    with pytest.raises(TypeError, match=argument):
        stochastic_search(**arguments)
    assert evaluated == [] and os.listdir(tmp_path) == [] and config["cacher"] is None


def test_target_metrics_naming_no_task_metric_are_refused_before_the_evaluation(toy_task, tmp_path, monkeypatch):
    evaluated = []
    monkeypatch.setattr(module, "EvaluationAgent", lambda task: evaluated.append(task))
    for targets in (["latency"], []):
        with pytest.raises(ValueError, match=r"target_metrics .* name no metric of the task.*'cost', 'quality'"):
            search(ToyModel(), WhittleConfig(), toy_task, tmp_path, targets=targets)
    assert evaluated == [] and not (tmp_path / "runs").exists()


def test_a_read_only_log_dir_is_refused_before_the_base_model_is_evaluated(toy_task, small_file_system, monkeypatch):
    read_only = small_file_system(read_only=True)
    evaluated = []
    monkeypatch.setattr(module, "EvaluationAgent", lambda task: evaluated.append(task))
    log_dir = str(read_only / "runs") + "/"
    with pytest.raises(OSError, match=rf"run folder in log_dir '{re.escape(log_dir)}': Read-only file system"):
        stochastic_search(ToyModel(), WhittleConfig(), toy_task, lambda m, d: None, False, 0, 3, ["cost"], log_dir)
    assert evaluated == []


def test_a_full_log_dir_is_named_when_the_search_cannot_write_its_run_folder(toy_stand_ins, toy_task,
                                                                            small_file_system):
    full = small_file_system(full=True)
    with pytest.raises(OSError, match=rf"run folder {re.escape(str(full))}/tuneagent_run_\w+/: No space left on device"):
        stochastic_search(ToyModel(), WhittleConfig(), toy_task, lambda m, d: None, False, 0, 3, ["cost", "quality"],
                          str(full) + "/")


def test_a_search_that_fails_before_writing_leaves_no_run_folder(toy_task, tmp_path, monkeypatch):
    def broken(task):
        raise RuntimeError("no evaluation here")

    monkeypatch.setattr(module, "EvaluationAgent", broken)
    with pytest.raises(RuntimeError, match="no evaluation here"):
        search(ToyModel(), WhittleConfig(), toy_task, tmp_path)
    assert os.listdir(tmp_path / "runs") == []


# ---- pieces -------------------------------------------------------------------------------------------

RESULTS = [MetricResult("latency", 1.0), MetricResult("accuracy", 0.8), MetricResult("latency", 2.0)]


@pytest.mark.parametrize("objectives, values", [
    (["latency", "latency", "accuracy"], [1.0, 2.0, 0.8]),
    (["accuracy"], [0.8]),
    ([], []),
])
def test_objective_values_come_in_objective_order_each_result_taken_once(objectives, values):
    assert get_target_results_in_order(RESULTS, objectives) == values


def test_an_objective_without_a_result_left_is_an_error(caplog):
    with pytest.raises(RuntimeError, match="not found enough times"):
        get_target_results_in_order(RESULTS, ["latency", "latency", "latency"])
    assert "Metric `'latency'` not found enough times in results." in caplog.text
    with pytest.raises(TypeError, match="results"):
        get_target_results_in_order(tuple(RESULTS), [])


def test_the_base_model_trial():
    trial = construct_empty_trial(RESULTS, ["accuracy", "latency"])
    assert (trial.number, trial.state, trial.values) == (-1, optuna.trial.TrialState.COMPLETE, [0.8, 1.0])
    assert trial.params == {group: None for group in ALGORITHM_GROUPS} and list(trial.params) == list(ALGORITHM_GROUPS)
    assert all(d.choices == (None,) for d in trial.distributions.values())
    assert trial.user_attrs == {"info": "Initial base model evaluation."} and trial.system_attrs == {}
    assert trial.datetime_start <= trial.datetime_complete


def test_objectives_follow_the_results_order_with_the_metrics_directions():
    class Accuracy(BaseMetric):
        metric_name, higher_is_better = "accuracy", True

        def compute(self, model, dataloader):
            return 0

    results = sorted(RESULTS[:2], key=lambda r: r.name)
    mapping = {"latency": Cost(), "accuracy": Accuracy()}
    assert get_objective_direction_list(results, mapping, ["latency", "accuracy", "absent"]) == (
        ["maximize", "minimize"], ["accuracy", "latency"])
    with pytest.raises(KeyError, match="latency"):
        get_objective_direction_list(results, {"accuracy": Quality()}, ["latency"])
