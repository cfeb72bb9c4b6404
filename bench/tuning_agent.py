"""Our stochastic search against optuna's plain NSGA-II, on one tiny Flux pipeline with the registered
algorithms, and the search's own cost per trial.

Both searches optimise two deterministic metrics of one generation: the FLOPs it takes (torch's FLOP
counter, minimised) and its PSNR to the unoptimised pipeline's output (maximised; identical output is
capped at 100 dB; a larger image, the upscaler's, is compared after area-averaging it to the reference's
size). Our search (compatibility filter, the unoptimised model as a finished first trial, pruning of
empty, forbidden and repeated configurations) runs 15 trials; the plain sampler gets as many
whittle+evaluate runs as ours made, the evaluation of the unoptimised model included, with no filter
or pruning. Seeds 0-4.

Both sample the same candidates: the algorithms our compatibility filter keeps, less what cannot run
on this CPU, found by applying each one alone (and each value of its categorical hyperparameters) to
the pipeline once and generating. The upscaler gets random RRDBNet weights from a local file, as in
examples/demo.py: nothing is downloaded. What was left out, and why, is printed first; failed trials
of each search are counted per seed and their reasons listed at the end.

Quality of a search: the hypervolume its complete trials dominate, with FLOPs as a fraction of the
unoptimised model's and the reference point at the unoptimised model's FLOPs (1.0) and 0 dB. Goal: our
mean hypervolume at least the plain sampler's (ratio >= 1.0). The ratio is reported only when both
mean hypervolumes are above zero; otherwise the comparison says it could not be made.

Cost of a search: its own time per trial, everything but whittle and evaluation (sampling, copying
the model, clean-up, callbacks, run folder, the compatibility checks at the start), as a share of a
whole trial (its own time plus its whittle+evaluate time). Goal: at most 25%. The share of the
whittle+evaluate time alone is printed too.

Run from the repository root: PYTHONPATH=. .venv/bin/python bench/tuning_agent.py
"""

import collections
import contextlib
import copy
import io
import tempfile
import time
import warnings

import optuna
import torch
from ConfigSpace import CategoricalHyperparameter
from torch.utils.flop_counter import FlopCounterMode

from examples.caching_tools import flux_pipeline, generate, hide_progress, psnr
from plixa import ALGORITHM_GROUPS, WhittleConfig, declared_algorithms
from plixa.evaluation.evaluation_agent import EvaluationAgent
from plixa.evaluation.metrics.metric_base import BaseMetric
from plixa.evaluation.task import Task
from plixa_pro.algorithms.enhancers import upscale
from plixa_pro.tuning_agent import search_tools
from plixa_pro.tuning_agent import stochastic_search as search_module
from plixa_pro.whittling import whittle
from tests.pipelines import write_random_upscaler_weights

STEPS = 8
SIZE = 32
TRIALS = 15
SEEDS = range(5)
PSNR_CAP = 100.0
GROUPS = [g for g in ALGORITHM_GROUPS if g not in ("recoverer", "pruner")]  # the groups our search covers


class Generation:
    """One generation per evaluation, shared by the two metrics (FLOPs is measured first)."""

    def __init__(self, reference):
        self.reference, self.image = reference, None


class Flops(BaseMetric):
    metric_name, higher_is_better = "flops", False

    def __init__(self, shared):
        self.shared = shared

    def compute(self, model, dataloader):
        with FlopCounterMode(display=False) as counter:
            self.shared.image = generate(model, STEPS, size=SIZE)
        return float(counter.get_total_flops())


class Psnr(BaseMetric):
    metric_name, higher_is_better = "psnr", True

    def __init__(self, shared):
        self.shared = shared

    def compute(self, model, dataloader):
        image, reference = self.shared.image, self.shared.reference
        if image.shape[-2:] != reference.shape[-2:]:  # the upscaler's output, brought back to the reference's size
            image = torch.nn.functional.interpolate(image.float(), size=reference.shape[-2:], mode="area")
        return min(PSNR_CAP, psnr(image, reference))


def reason(error):
    """A failure's kind and the first line of its message, short enough to count alike failures together."""
    text = str(error).strip().splitlines()[0] if str(error).strip() else ""
    text = f"{type(error).__name__}: {text}" if text else type(error).__name__
    return text if len(text) <= 110 else text[:107] + "..."


class Clock:
    """Time spent in whittle and evaluation, how often each ran, and why a run failed."""

    def __init__(self):
        self.seconds, self.whittles, self.evaluations = 0.0, 0, 0
        self.failures = collections.Counter()

    def timed_whittle(self, model, whittle_config):
        start = time.perf_counter()
        try:
            return quiet(whittle(model, whittle_config))
        except Exception as error:
            self.failures[reason(error)] += 1
            raise
        finally:
            self.seconds += time.perf_counter() - start
            self.whittles += 1

    def agent(self, task):
        clock = self

        class TimedAgent(EvaluationAgent):
            def evaluate(self, model):
                start = time.perf_counter()
                try:
                    return super().evaluate(model)
                except Exception as error:
                    clock.failures[reason(error)] += 1
                    raise
                finally:
                    clock.seconds += time.perf_counter() - start
                    clock.evaluations += 1

        return TimedAgent(task)


def quiet(model):
    """The whittled pipeline with its progress bar off again (the speed-target cacher configures it)."""
    hide_progress(model)
    return model


@contextlib.contextmanager
def local_upscaler_weights():
    """The upscaler builds its network from random RRDBNet weights written to a temporary local file (the
    demo's way), so that it runs here: the published weights would be downloaded."""
    original = upscale._attach_upscaler
    with tempfile.TemporaryDirectory() as folder:
        url, sha256 = write_random_upscaler_weights(folder)

        def attach(model, whittle_config):
            # the copy of the local file reports itself as a download, and its progress
            with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
                return original(model, whittle_config, weights_url=url, weights_sha256=sha256)

        upscale._attach_upscaler = attach
        try:
            yield
        finally:
            upscale._attach_upscaler = original


def attempt(pipe, choices):
    """None when `choices` ({group or hyperparameter: value}) whittle a copy of `pipe` that generates once;
    else why not."""
    config = WhittleConfig()
    try:
        for key, value in choices.items():
            config[key] = value
        model = quiet(whittle(copy.deepcopy(pipe), config))
        try:
            generate(model, STEPS, size=SIZE)
        finally:
            model.destroy()
    except Exception as error:
        return reason(error)
    return None


class Candidates:
    """What both searches sample: per group, the algorithms our compatibility filter keeps that also run
    here, and per categorical hyperparameter of those, the values that run here (each tried with the
    algorithm alone, its other hyperparameters at their defaults)."""

    def __init__(self, pipe):
        self.excluded = []  # (what, why)
        compatible = search_tools.construct_possible_methods_dict(pipe, WhittleConfig(), list(GROUPS))
        declared = declared_algorithms()
        for group in GROUPS:
            for name in sorted(set(declared.get(group, {})) - set(compatible[group])):
                self.excluded.append((name, "refused by the compatibility check"))
        self.methods, self.values = {}, {}
        for group in GROUPS:
            self.methods[group] = []
            for name in compatible[group]:
                why = attempt(pipe, {group: name})
                if why is not None:
                    self.excluded.append((name, why))
                    continue
                self.methods[group].append(name)
                self._restrict_values(pipe, group, name)

    def _restrict_values(self, pipe, group, name):
        config = WhittleConfig()
        config[group] = name
        space = config._configuration.config_space
        for key in list(config._configuration):
            hyperparameter = space[key]
            if key in ALGORITHM_GROUPS or not isinstance(hyperparameter, CategoricalHyperparameter):
                continue
            kept = []
            for value in hyperparameter.choices:
                why = attempt(pipe, {group: name, key: value})
                if why is None:
                    kept.append(value)
                else:
                    self.excluded.append((f"{key}={value}", why))
            self.values[key] = kept

    def restrict(self, possible):
        """`possible` (a group -> algorithms dict of the compatibility filter) less what does not run here."""
        return {group: [name for name in names if name in self.methods.get(group, ())]
                for group, names in possible.items()}

    def trial(self, trial):
        return RestrictedTrial(trial, self.values)


class RestrictedTrial:
    """An optuna trial whose categorical suggestions offer only the values that run here; everything else
    is the trial's own."""

    def __init__(self, trial, values):
        self._trial, self._values = trial, values

    def suggest_categorical(self, name, choices):
        if name in self._values:
            choices = [choice for choice in choices if choice in self._values[name]]
        return self._trial.suggest_categorical(name, choices)

    def __getattr__(self, name):
        return getattr(self._trial, name)


def hypervolume(points, base_flops):
    """Area dominated by (flops, psnr) points (flops minimised, psnr maximised) up to (base, 0 dB)."""
    kept = sorted((min(f / base_flops, 1.0), max(p, 0.0)) for f, p in points)
    area, best = 0.0, 0.0
    for i, (f, p) in enumerate(kept):
        best = max(best, p)
        right = kept[i + 1][0] if i + 1 < len(kept) else 1.0
        area += (right - f) * best
    return area


def complete_values(study):
    return [tuple(t.values) for t in study.trials if t.state == optuna.trial.TrialState.COMPLETE]


def count_state(study, state):
    return sum(t.state == state for t in study.trials)


def ours(pipe, task, seed, candidates):
    clock = Clock()
    studies = []
    create = optuna.create_study
    construct, sample = search_module.construct_possible_methods_dict, search_module.sample_configuration
    optuna.create_study = lambda *a, **k: studies.append(create(*a, **k)) or studies[-1]
    search_module.whittle = clock.timed_whittle
    search_module.EvaluationAgent = clock.agent
    # the search's own compatibility checks still run (and count as its own time); what they keep is then
    # cut to what runs here
    search_module.construct_possible_methods_dict = lambda *a: candidates.restrict(construct(*a))
    search_module.sample_configuration = lambda trial, *a: sample(candidates.trial(trial), *a)
    try:
        with tempfile.TemporaryDirectory() as log_dir:
            start = time.perf_counter()
            search_module.stochastic_search(pipe, WhittleConfig(), task, lambda m, d: None, False, seed, TRIALS,
                                            ["flops", "psnr"], log_dir + "/")
            total = time.perf_counter() - start
    finally:
        optuna.create_study = create
        search_module.whittle = whittle
        search_module.EvaluationAgent = EvaluationAgent
        search_module.construct_possible_methods_dict, search_module.sample_configuration = construct, sample
    (study,) = studies
    # failures the clock did not see (sampling, copying) have no recorded reason
    unseen = count_state(study, optuna.trial.TrialState.FAIL) - sum(clock.failures.values())
    if unseen > 0:
        clock.failures["failed outside whittle and evaluation"] += unseen
    # objectives are ordered by name: flops, psnr
    return complete_values(study), clock, total, study


def plain(pipe, task, seed, runs, candidates):
    """optuna's NSGA-II over the same candidates, with no filter or pruning: a forbidden combination or a
    failing run is a failed trial."""
    agent = EvaluationAgent(task)
    failures = collections.Counter()

    def objective(trial):
        restricted = candidates.trial(trial)
        try:
            config = WhittleConfig()
            for group in GROUPS:
                choice = restricted.suggest_categorical(group, [None] + sorted(candidates.methods[group]))
                if choice is not None:
                    config[group] = choice
            search_tools.sample_hyperparameters_with_trial(restricted, config)
            optimized = quiet(whittle(copy.deepcopy(pipe), config))
            try:
                results = {r.name: r.result for r in agent.evaluate(optimized)}
            finally:
                optimized.destroy()
        except Exception as error:
            failures[reason(error)] += 1
            raise
        return results["flops"], results["psnr"]

    study = optuna.create_study(directions=["minimize", "maximize"],
                                sampler=optuna.samplers.NSGAIISampler(seed=seed))
    study.optimize(objective, n_trials=runs, catch=(Exception,))
    return complete_values(study), failures, study


def print_failures(label, failures, trials):
    total = sum(failures.values())
    print(f"{label}: {total} of {trials} trials failed" + (":" if total else ""))
    for why, count in failures.most_common():
        print(f"  {count:>3} x {why}")


def main():
    warnings.simplefilter("ignore")
    optuna.logging.set_verbosity(optuna.logging.ERROR)
    pipe = flux_pipeline(heavy=False)
    pipe.set_progress_bar_config(disable=True)
    shared = Generation(generate(pipe, STEPS, size=SIZE))
    task = Task([Flops(shared), Psnr(shared)])
    with FlopCounterMode(display=False) as counter:
        generate(pipe, STEPS, size=SIZE)
    base_flops = float(counter.get_total_flops())
    print(f"tiny Flux pipeline, {STEPS} steps at {SIZE}x{SIZE}: {base_flops / 1e9:.3f} GFLOPs unoptimised; "
          f"{TRIALS} trials per search")
    with local_upscaler_weights():
        candidates = Candidates(pipe)
        print("candidates of both searches: " + "; ".join(
            f"{group}: {', '.join(names)}" for group, names in candidates.methods.items() if names))
        print("left out, as they do not run here:")
        for what, why in candidates.excluded:
            print(f"  {what}: {why}")
        print(f"{'seed':>4}  {'runs':>4}  {'HV ours':>8}  {'HV plain':>8}  {'failed':>6}  {'pruned':>6}  "
              f"{'failed':>6}  {'w+e s':>6}  {'own s':>6}  {'of trial':>8}  {'of w+e':>6}")
        print(f"{'':>4}  {'':>4}  {'':>8}  {'':>8}  {'ours':>6}  {'ours':>6}  {'plain':>6}")
        ours_hv, plain_hv, own_shares, own_ratios = [], [], [], []
        ours_failures, plain_failures = collections.Counter(), collections.Counter()
        ours_trials = plain_trials = 0
        for seed in SEEDS:
            values, clock, total, study = ours(pipe, task, seed, candidates)
            runs = clock.evaluations  # whittle+evaluate runs, the unoptimised model's evaluation included
            baseline, failures, plain_study = plain(pipe, task, seed, runs, candidates)
            ours_hv.append(hypervolume(values, base_flops))
            plain_hv.append(hypervolume(baseline, base_flops))
            ours_failures.update(clock.failures)
            plain_failures.update(failures)
            ours_trials += len(study.trials)
            plain_trials += len(plain_study.trials)
            work_seconds = clock.seconds / clock.evaluations
            own_seconds = (total - clock.seconds) / clock.evaluations
            own_shares.append(own_seconds / (own_seconds + work_seconds))
            own_ratios.append(own_seconds / work_seconds)
            print(f"{seed:>4}  {runs:>4}  {ours_hv[-1]:>8.3f}  {plain_hv[-1]:>8.3f}  "
                  f"{sum(clock.failures.values()):>6}  {count_state(study, optuna.trial.TrialState.PRUNED):>6}  "
                  f"{sum(failures.values()):>6}  {work_seconds:>6.3f}  {own_seconds:>6.3f}  "
                  f"{100 * own_shares[-1]:>7.1f}%  {100 * own_ratios[-1]:>5.1f}%")
    print_failures("ours", ours_failures, ours_trials)
    print_failures("plain NSGA-II", plain_failures, plain_trials)
    mean_ours, mean_plain = sum(ours_hv) / len(ours_hv), sum(plain_hv) / len(plain_hv)
    if mean_ours > 0 and mean_plain > 0:
        ratio = mean_ours / mean_plain
        print(f"mean hypervolume: ours {mean_ours:.3f}, plain NSGA-II {mean_plain:.3f}, ratio {ratio:.2f} "
              f"(goal >= 1.0: {'met' if ratio >= 1.0 else 'missed'})")
    else:
        empty = " and ".join(name for name, hv in (("ours", mean_ours), ("plain NSGA-II", mean_plain)) if hv <= 0)
        print(f"mean hypervolume: ours {mean_ours:.3f}, plain NSGA-II {mean_plain:.3f}; no ratio: {empty} "
              f"dominated nothing (goal >= 1.0: not measured)")
    share = sum(own_shares) / len(own_shares)
    of_work = sum(own_ratios) / len(own_ratios)
    print(f"search's own time per trial: {100 * share:.1f}% of a trial (goal <= 25%: "
          f"{'met' if share <= 0.25 else 'missed'}); {100 * of_work:.1f}% of its whittle+evaluate time")


if __name__ == "__main__":
    main()
