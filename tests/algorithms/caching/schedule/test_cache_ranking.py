"""Preset step rankings of the speed-target schedule and their default entries."""

import subprocess
import sys

import pytest

import plixa_pro.algorithms.caching.schedule.cache_ranking as cr

from tests.class_names import EULER, FLOW, FLUX, HUNYUAN, MULTI, PNDM, SANA, SD, SDXL, SINGLE

PREFIXES = ["FIDELITY_", "QUALITY_", "MIDPOINT_FIDELITY_", "MIDPOINT_QUALITY_"]
SUFFIXES = ["CACHE_RANKINGS", "DEFAULT_SCHEDULER_FOR_MODEL", "DEFAULT_MODEL_FOR_SCHEDULER",
            "DEFAULT_SCHEDULER"]
EXPORTS = {p + s for p in PREFIXES for s in SUFFIXES}


def weighted_sum(ranking):
    """Position-weighted sum: changes when two entries trade places."""
    return sum((i + 1) * step for i, step in enumerate(ranking))


# Every ranking: table, pipeline, scheduler, step count, number of entries, largest (= last)
# entry, position-weighted sum of the entries.
RANKINGS = [
    ("FIDELITY_CACHE_RANKINGS", FLUX, FLOW, 15, 14, 14, 722),
    ("FIDELITY_CACHE_RANKINGS", FLUX, FLOW, 28, 27, 27, 4681),
    ("FIDELITY_CACHE_RANKINGS", FLUX, FLOW, 50, 49, 49, 26072),
    ("FIDELITY_CACHE_RANKINGS", FLUX, FLOW, 100, 99, 99, 204063),
    ("FIDELITY_CACHE_RANKINGS", SDXL, EULER, 50, 49, 49, 28060),
    ("FIDELITY_CACHE_RANKINGS", SDXL, MULTI, 50, 49, 49, 25727),
    ("FIDELITY_CACHE_RANKINGS", SDXL, SINGLE, 50, 49, 49, 27419),
    # the one ranking describing one step more than its step count: a permutation of 1..50
    ("FIDELITY_CACHE_RANKINGS", SD, PNDM, 50, 50, 50, 26644),
    ("FIDELITY_CACHE_RANKINGS", SANA, MULTI, 50, 49, 49, 25859),
    ("FIDELITY_CACHE_RANKINGS", HUNYUAN, FLOW, 30, 29, 29, 5536),
    ("QUALITY_CACHE_RANKINGS", FLUX, FLOW, 28, 27, 27, 5240),
    ("QUALITY_CACHE_RANKINGS", FLUX, FLOW, 50, 49, 49, 26083),
    ("MIDPOINT_FIDELITY_CACHE_RANKINGS", FLUX, FLOW, 28, 27, 27, 4578),
    ("MIDPOINT_FIDELITY_CACHE_RANKINGS", FLUX, FLOW, 50, 49, 49, 26046),
    ("MIDPOINT_QUALITY_CACHE_RANKINGS", FLUX, FLOW, 28, 27, 27, 4718),
    ("MIDPOINT_QUALITY_CACHE_RANKINGS", FLUX, FLOW, 50, 49, 49, 26210),
]

# A few rankings written out in full.
PINNED = [
    ("FIDELITY_CACHE_RANKINGS", FLUX, FLOW, 15,
     [12, 10, 8, 6, 13, 9, 5, 3, 7, 2, 11, 1, 4, 14]),
    ("FIDELITY_CACHE_RANKINGS", SD, PNDM, 50,
     [38, 42, 44, 35, 48, 46, 40, 33, 30, 37, 28, 26, 47, 41, 32, 24, 45, 22, 29, 20, 36, 17, 19,
      25, 16, 13, 34, 23, 15, 43, 31, 12, 10, 21, 2, 7, 14, 6, 9, 39, 18, 3, 4, 8, 49, 11, 1, 5,
      27, 50]),
    ("QUALITY_CACHE_RANKINGS", FLUX, FLOW, 28,
     [2, 8, 4, 24, 16, 23, 19, 13, 25, 20, 10, 15, 12, 18, 21, 14, 26, 5, 9, 6, 1, 22, 3, 11, 17,
      7, 27]),
    # the two midpoint rankings under 28 share their first eleven entries and then part
    ("MIDPOINT_FIDELITY_CACHE_RANKINGS", FLUX, FLOW, 28,
     [21, 24, 16, 26, 19, 22, 10, 13, 18, 15, 7, 23, 20, 8, 12, 11, 4, 14, 5, 3, 6, 25, 17, 9, 2,
      1, 27]),
    ("MIDPOINT_QUALITY_CACHE_RANKINGS", FLUX, FLOW, 28,
     [21, 24, 16, 26, 19, 22, 10, 13, 18, 15, 7, 8, 12, 5, 3, 23, 20, 11, 14, 4, 6, 25, 17, 9, 2,
      1, 27]),
]

FLUX_ONLY_SCHEDULER_FOR_MODEL = {FLUX: FLOW}
FLUX_ONLY_MODEL_FOR_SCHEDULER = {FLOW: FLUX}
DEFAULTS = [
    ("FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL",
     {FLUX: FLOW, SDXL: EULER, SD: PNDM, SANA: MULTI, HUNYUAN: FLOW}),
    ("FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER",
     {FLOW: FLUX, EULER: SDXL, SINGLE: SDXL, PNDM: SD, MULTI: SANA}),
    ("FIDELITY_DEFAULT_SCHEDULER", EULER),
    ("QUALITY_DEFAULT_SCHEDULER_FOR_MODEL", FLUX_ONLY_SCHEDULER_FOR_MODEL),
    ("QUALITY_DEFAULT_MODEL_FOR_SCHEDULER", FLUX_ONLY_MODEL_FOR_SCHEDULER),
    ("QUALITY_DEFAULT_SCHEDULER", FLOW),
    ("MIDPOINT_FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL", FLUX_ONLY_SCHEDULER_FOR_MODEL),
    ("MIDPOINT_FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER", FLUX_ONLY_MODEL_FOR_SCHEDULER),
    ("MIDPOINT_FIDELITY_DEFAULT_SCHEDULER", FLOW),
    ("MIDPOINT_QUALITY_DEFAULT_SCHEDULER_FOR_MODEL", FLUX_ONLY_SCHEDULER_FOR_MODEL),
    ("MIDPOINT_QUALITY_DEFAULT_MODEL_FOR_SCHEDULER", FLUX_ONLY_MODEL_FOR_SCHEDULER),
    ("MIDPOINT_QUALITY_DEFAULT_SCHEDULER", FLOW),
]


def invariant_violations(rankings, scheduler_for_model, model_for_scheduler, default_scheduler):
    """The three facts the speed-target schedule relies on to never miss a lookup."""
    found = []
    for pipeline, schedulers in rankings.items():
        if scheduler_for_model.get(pipeline) not in schedulers:
            found.append(f"default scheduler of {pipeline}")
    for scheduler, pipeline in model_for_scheduler.items():
        if scheduler not in rankings.get(pipeline, {}):
            found.append(f"default pipeline of {scheduler}")
    if default_scheduler not in model_for_scheduler:
        found.append("default scheduler")
    return found


def test_module_exports_exactly_the_sixteen_tables():
    assert {name for name in vars(cr) if not name.startswith("_")} == EXPORTS


@pytest.mark.parametrize("prefix", PREFIXES)
def test_tables_are_plain_python_objects(prefix):
    rankings = getattr(cr, prefix + "CACHE_RANKINGS")
    assert type(rankings) is dict
    for pipeline, schedulers in rankings.items():
        assert type(pipeline) is str and type(schedulers) is dict
        for scheduler, by_steps in schedulers.items():
            assert type(scheduler) is str and type(by_steps) is dict
            for steps, ranking in by_steps.items():
                assert type(steps) is int and type(ranking) is list
                assert all(type(step) is int for step in ranking)
    for suffix in ("DEFAULT_SCHEDULER_FOR_MODEL", "DEFAULT_MODEL_FOR_SCHEDULER"):
        table = getattr(cr, prefix + suffix)
        assert type(table) is dict
        assert all(type(k) is str and type(v) is str for k, v in table.items())
    assert type(getattr(cr, prefix + "DEFAULT_SCHEDULER")) is str


def test_no_ranking_beyond_the_listed_ones():
    present = {(table, pipeline, scheduler, steps)
               for table in (p + "CACHE_RANKINGS" for p in PREFIXES)
               for pipeline, schedulers in getattr(cr, table).items()
               for scheduler, by_steps in schedulers.items()
               for steps in by_steps}
    assert present == {case[:4] for case in RANKINGS}


@pytest.mark.parametrize("table, pipeline, scheduler, steps, count, largest, checksum", RANKINGS)
def test_ranking_shape_and_order(table, pipeline, scheduler, steps, count, largest, checksum):
    ranking = getattr(cr, table)[pipeline][scheduler][steps]
    assert len(ranking) == count
    assert 0 not in ranking
    assert len(set(ranking)) == len(ranking)
    assert sorted(ranking) == list(range(1, largest + 1))
    # the final step of the list the ranking describes is always the last one reused
    assert ranking[-1] == max(ranking) == largest
    assert weighted_sum(ranking) == checksum


def test_only_the_pndm_ranking_describes_one_step_more_than_its_step_count():
    extra = [case[:4] for case in RANKINGS if case[4] != case[3] - 1]
    assert extra == [("FIDELITY_CACHE_RANKINGS", SD, PNDM, 50)]


@pytest.mark.parametrize("table, pipeline, scheduler, steps, expected", PINNED)
def test_pinned_rankings(table, pipeline, scheduler, steps, expected):
    assert getattr(cr, table)[pipeline][scheduler][steps] == expected


def test_weighted_sum_tells_a_swap():
    ranking = PINNED[0][4]
    swapped = [ranking[1], ranking[0]] + ranking[2:]
    assert weighted_sum(swapped) != weighted_sum(ranking)


@pytest.mark.parametrize("prefix", PREFIXES)
def test_table_set_invariants(prefix):
    tables = [getattr(cr, prefix + suffix) for suffix in SUFFIXES]
    assert invariant_violations(*tables) == []


@pytest.mark.parametrize("scheduler_for_model, model_for_scheduler, default, expected", [
    ({}, {FLOW: FLUX}, FLOW, ["default scheduler of FluxPipeline"]),
    ({FLUX: EULER}, {FLOW: FLUX}, FLOW, ["default scheduler of FluxPipeline"]),
    ({FLUX: FLOW}, {EULER: FLUX}, EULER, ["default pipeline of EulerDiscreteScheduler"]),
    ({FLUX: FLOW}, {FLOW: SDXL}, FLOW, ["default pipeline of FlowMatchEulerDiscreteScheduler"]),
    ({FLUX: FLOW}, {FLOW: FLUX}, EULER, ["default scheduler"]),
])
def test_invariant_check_reports_broken_tables(scheduler_for_model, model_for_scheduler, default,
                                               expected):
    rankings = {FLUX: {FLOW: {2: [1]}}}
    assert invariant_violations(rankings, scheduler_for_model, model_for_scheduler,
                                default) == expected


@pytest.mark.parametrize("name, expected", DEFAULTS)
def test_default_tables(name, expected):
    assert getattr(cr, name) == expected


def test_fidelity_scheduler_defaults_lead_to_the_tuned_pipeline():
    table = cr.FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER
    # SDXL also has a DPMSolverMultistep ranking and Hunyuan a FlowMatch one; neither is chosen
    assert MULTI in cr.FIDELITY_CACHE_RANKINGS[SDXL]
    assert table[MULTI] == SANA
    assert FLOW in cr.FIDELITY_CACHE_RANKINGS[HUNYUAN]
    assert table[FLOW] == FLUX
    assert "DDIMScheduler" not in table


@pytest.mark.parametrize("table, highest", [
    ("FIDELITY_CACHE_RANKINGS", 100),
    ("QUALITY_CACHE_RANKINGS", 50),
    ("MIDPOINT_FIDELITY_CACHE_RANKINGS", 50),
    ("MIDPOINT_QUALITY_CACHE_RANKINGS", 50),
])
def test_highest_flux_step_count(table, highest):
    assert max(getattr(cr, table)[FLUX][FLOW]) == highest


@pytest.mark.parametrize("prefix", ["QUALITY_", "MIDPOINT_FIDELITY_", "MIDPOINT_QUALITY_"])
def test_quality_and_midpoint_sets_know_flux_only(prefix):
    rankings = getattr(cr, prefix + "CACHE_RANKINGS")
    assert list(rankings) == [FLUX]
    assert list(rankings[FLUX]) == [FLOW]
    assert sorted(rankings[FLUX][FLOW]) == [28, 50]
    assert SDXL not in rankings and "" not in rankings


def test_loading_pulls_in_no_other_module_of_the_package():
    # load the extension on its own, outside its package, so no package __init__ runs either
    script = (
        "import os, sys, torch\n"
        f"sys.path.insert(0, os.path.dirname({cr.__file__!r}))\n"
        "import cache_ranking\n"
        "assert cache_ranking.FIDELITY_DEFAULT_SCHEDULER == 'EulerDiscreteScheduler'\n"
        "print(sorted(m for m in sys.modules if m.startswith(('plixa', 'diffusers'))))\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         check=True).stdout
    assert out.strip() == "[]"
