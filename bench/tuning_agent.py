"""Our stochastic search against optuna's plain NSGA-II, on one tiny Flux pipeline with the registered
algorithms, and the search's own cost per trial.

Both searches optimise two deterministic metrics of one generation: the FLOPs it takes (torch's FLOP
counter, minimised) and its PSNR to the unoptimised pipeline's output (maximised; identical output is
capped at 100 dB). Our search (compatibility filter, the unoptimised model as a finished first trial,
pruning of empty, forbidden and repeated configurations) runs 15 trials; the plain sampler gets the
same space (every group, every algorithm, the same hyperparameters) and as many whittle+evaluate runs
as ours made, the evaluation of the unoptimised model included, with no filter or pruning. Seeds 0-4.

Quality of a search: the hypervolume its complete trials dominate, with FLOPs as a fraction of the
unoptimised model's and the reference point at the unoptimised model's FLOPs (1.0) and 0 dB. Goal: our
mean hypervolume at least the plain sampler's (ratio >= 1.0).

Cost of a search: its own time per trial, everything but whittle and evaluation (sampling, copying
the model, clean-up, callbacks, run folder, the compatibility checks at the start), as a share of a
whole trial (its own time plus its whittle+evaluate time). Goal: at most 25%. The share of the
whittle+evaluate time alone is printed too.

Run from the repository root: PYTHONPATH=. .venv/bin/python bench/tuning_agent.py
"""

import copy
import math
import tempfile
import time
import warnings

import optuna
from torch.utils.flop_counter import FlopCounterMode

from examples.caching_tools import flux_pipeline, generate, hide_progress, psnr
from plixa import ALGORITHM_GROUPS, WhittleConfig, declared_algorithms
from plixa.evaluation.evaluation_agent import EvaluationAgent
from plixa.evaluation.metrics.metric_base import BaseMetric
from plixa.evaluation.task import Task
from plixa_pro.tuning_agent import search_tools
from plixa_pro.tuning_agent import stochastic_search as search_module
from plixa_pro.whittling import whittle

STEPS = 8
SIZE = 32
TRIALS = 15
SEEDS = range(5)
PSNR_CAP = 100.0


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
        return min(PSNR_CAP, psnr(self.shared.image, self.shared.reference))


class Clock:
    """Time spent in whittle and evaluation, and how often each ran."""

    def __init__(self):
        self.seconds, self.whittles, self.evaluations = 0.0, 0, 0

    def timed_whittle(self, model, whittle_config):
        start = time.perf_counter()
        try:
            return quiet(whittle(model, whittle_config))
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
                finally:
                    clock.seconds += time.perf_counter() - start
                    clock.evaluations += 1

        return TimedAgent(task)


def quiet(model):
    """The whittled pipeline with its progress bar off again (the speed-target cacher configures it)."""
    hide_progress(model)
    return model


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


def ours(pipe, task, seed):
    clock = Clock()
    studies = []
    create = optuna.create_study
    optuna.create_study = lambda *a, **k: studies.append(create(*a, **k)) or studies[-1]
    search_module.whittle = clock.timed_whittle
    search_module.EvaluationAgent = clock.agent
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
    (study,) = studies
    # objectives are ordered by name: flops, psnr
    return complete_values(study), clock, total


def plain(pipe, task, seed, runs):
    """optuna's NSGA-II over the same space: every algorithm of every searched group, no filter."""
    groups = [g for g in ALGORITHM_GROUPS if g not in ("recoverer", "pruner")]
    declared = declared_algorithms()
    agent = EvaluationAgent(task)

    def objective(trial):
        config = WhittleConfig()
        for group in groups:
            choice = trial.suggest_categorical(group, [None] + sorted(declared.get(group, {})))
            if choice is not None:
                config[group] = choice
        search_tools.sample_hyperparameters_with_trial(trial, config)
        optimized = quiet(whittle(copy.deepcopy(pipe), config))
        try:
            results = {r.name: r.result for r in agent.evaluate(optimized)}
        finally:
            optimized.destroy()
        return results["flops"], results["psnr"]

    study = optuna.create_study(directions=["minimize", "maximize"],
                                sampler=optuna.samplers.NSGAIISampler(seed=seed))
    study.optimize(objective, n_trials=runs, catch=(Exception,))
    return complete_values(study)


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
    print(f"{'seed':>4}  {'runs':>4}  {'HV ours':>8}  {'HV plain':>8}  {'w+e s':>6}  {'own s':>6}  "
          f"{'of trial':>8}  {'of w+e':>6}")
    ours_hv, plain_hv, own_shares, own_ratios = [], [], [], []
    for seed in SEEDS:
        values, clock, total = ours(pipe, task, seed)
        runs = clock.evaluations  # whittle+evaluate runs, the unoptimised model's evaluation included
        baseline = plain(pipe, task, seed, runs)
        ours_hv.append(hypervolume(values, base_flops))
        plain_hv.append(hypervolume(baseline, base_flops))
        work_seconds = clock.seconds / clock.evaluations
        own_seconds = (total - clock.seconds) / clock.evaluations
        own_shares.append(own_seconds / (own_seconds + work_seconds))
        own_ratios.append(own_seconds / work_seconds)
        print(f"{seed:>4}  {runs:>4}  {ours_hv[-1]:>8.3f}  {plain_hv[-1]:>8.3f}  {work_seconds:>6.3f}  "
              f"{own_seconds:>6.3f}  {100 * own_shares[-1]:>7.1f}%  {100 * own_ratios[-1]:>5.1f}%")
    mean_ours, mean_plain = sum(ours_hv) / len(ours_hv), sum(plain_hv) / len(plain_hv)
    ratio = mean_ours / mean_plain if mean_plain > 0 else math.inf
    share = sum(own_shares) / len(own_shares)
    of_work = sum(own_ratios) / len(own_ratios)
    print(f"mean hypervolume: ours {mean_ours:.3f}, plain NSGA-II {mean_plain:.3f}, ratio {ratio:.2f} "
          f"(goal >= 1.0: {'met' if ratio >= 1.0 else 'missed'})")
    print(f"search's own time per trial: {100 * share:.1f}% of a trial (goal <= 25%: "
          f"{'met' if share <= 0.25 else 'missed'}); {100 * of_work:.1f}% of its whittle+evaluate time")


if __name__ == "__main__":
    main()
