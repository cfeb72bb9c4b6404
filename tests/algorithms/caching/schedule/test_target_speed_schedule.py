"""TargetSpeedSchedule: computes a requested share of the steps, chosen from the preset rankings
of a pipeline and scheduler, stretched or shrunk to the running step count."""

import math

import pytest

import plixa_pro.algorithms.caching.schedule.cache_ranking as cr
from plixa_pro.algorithms.caching.schedule.step_plan import StepPlan
from plixa_pro.algorithms.caching.schedule.target_speed_schedule import TargetSpeedSchedule

from tests.class_names import EULER, FLOW, FLUX, HUNYUAN, MULTI, PNDM, SANA, SD, SDXL, SINGLE

SPEED_MSG = "The parameter `speed_factor` must be between 0.0 and 1.0."
OBJECTIVE_MSG = "The parameter `objective` must be either 'fidelity' or 'quality'."


class IntSub(int):
    pass


def bits(text):
    return [int(c) for c in text.split()]


def computed(schedule):
    return [i for i, e in enumerate(schedule) if e]


def flux(**kwargs):
    return TargetSpeedSchedule(model_name=FLUX, scheduler_name=FLOW, **kwargs)


def built(plan, num_steps, **kwargs):
    plan.rescale(num_steps, **kwargs)
    return plan.schedule


# ---- construction -------------------------------------------------------------------------------

def test_defaults():
    plan = TargetSpeedSchedule()
    assert isinstance(plan, StepPlan)
    assert plan.schedule == []
    assert type(plan.speed_factor) is float and plan.speed_factor == 0.5
    assert (plan.model_name, plan.scheduler_name, plan.objective, plan.cache_mode) == \
        ("", "", "fidelity", "default")
    assert plan.cache_rankings is cr.FIDELITY_CACHE_RANKINGS[SDXL][EULER]


def test_positional_parameters_in_order():
    plan = TargetSpeedSchedule(SD, PNDM, 1, "quality", "midpoint")
    assert (plan.model_name, plan.scheduler_name, plan.speed_factor, plan.objective,
            plan.cache_mode) == (SD, PNDM, 1.0, "quality", "midpoint")
    assert type(plan.speed_factor) is float
    assert plan.cache_rankings is cr.MIDPOINT_QUALITY_CACHE_RANKINGS[FLUX][FLOW]


# ---- choice of the rankings ---------------------------------------------------------------------

@pytest.mark.parametrize("model, scheduler, objective, cache_mode, table, pipe, sched", [
    # named pair tabled
    (FLUX, FLOW, "fidelity", "default", "FIDELITY_CACHE_RANKINGS", FLUX, FLOW),
    (SDXL, MULTI, "fidelity", "default", "FIDELITY_CACHE_RANKINGS", SDXL, MULTI),
    (HUNYUAN, FLOW, "fidelity", "default", "FIDELITY_CACHE_RANKINGS", HUNYUAN, FLOW),
    # known pipeline, scheduler its rankings lack: the pipeline's default scheduler
    (SDXL, PNDM, "fidelity", "default", "FIDELITY_CACHE_RANKINGS", SDXL, EULER),
    (SD, "", "fidelity", "default", "FIDELITY_CACHE_RANKINGS", SD, PNDM),
    (HUNYUAN, "Other", "fidelity", "default", "FIDELITY_CACHE_RANKINGS", HUNYUAN, FLOW),
    # unknown pipeline, known scheduler: the scheduler's default pipeline
    ("SomePipeline", PNDM, "fidelity", "default", "FIDELITY_CACHE_RANKINGS", SD, PNDM),
    ("", MULTI, "fidelity", "default", "FIDELITY_CACHE_RANKINGS", SANA, MULTI),
    ("", FLOW, "fidelity", "default", "FIDELITY_CACHE_RANKINGS", FLUX, FLOW),
    ("", SINGLE, "fidelity", "default", "FIDELITY_CACHE_RANKINGS", SDXL, SINGLE),
    # nothing known, empty names included: the table set's default scheduler
    ("Other", "Other", "fidelity", "default", "FIDELITY_CACHE_RANKINGS", SDXL, EULER),
    ("", "", "fidelity", "default", "FIDELITY_CACHE_RANKINGS", SDXL, EULER),
    ("", "", "quality", "default", "QUALITY_CACHE_RANKINGS", FLUX, FLOW),
    ("", "", "fidelity", "midpoint", "MIDPOINT_FIDELITY_CACHE_RANKINGS", FLUX, FLOW),
    ("", "", "quality", "midpoint", "MIDPOINT_QUALITY_CACHE_RANKINGS", FLUX, FLOW),
    # the quality set knows Flux only
    (SDXL, EULER, "quality", "default", "QUALITY_CACHE_RANKINGS", FLUX, FLOW),
    (SD, PNDM, "quality", "taylor", "QUALITY_CACHE_RANKINGS", FLUX, FLOW),
    # names are exact text
    ("fluxpipeline", "", "fidelity", "default", "FIDELITY_CACHE_RANKINGS", SDXL, EULER),
    # a name that cannot be a key is simply not tabled
    (["FluxPipeline"], PNDM, "fidelity", "default", "FIDELITY_CACHE_RANKINGS", SD, PNDM),
    (FLUX, {}, "fidelity", "default", "FIDELITY_CACHE_RANKINGS", FLUX, FLOW),
])
def test_rankings_choice(model, scheduler, objective, cache_mode, table, pipe, sched):
    plan = TargetSpeedSchedule(model, scheduler, objective=objective, cache_mode=cache_mode)
    expected = getattr(cr, table)[pipe][sched]
    assert plan.cache_rankings is expected
    # the names as passed are kept after a fallback
    assert plan.model_name == model and plan.scheduler_name == scheduler
    assert plan._get_cache_rankings(model, scheduler, objective, cache_mode) is expected


@pytest.mark.parametrize("cache_mode, table", [
    ("default", ""), ("taylor", ""), ("ab", ""), ("bdf", ""), ("Midpoint", ""),
    ("midpoint", "MIDPOINT_"),
])
@pytest.mark.parametrize("objective", ["fidelity", "quality"])
def test_only_midpoint_selects_the_midpoint_tables(cache_mode, table, objective):
    plan = flux(objective=objective, cache_mode=cache_mode)
    rankings = getattr(cr, f"{table}{objective.upper()}_CACHE_RANKINGS")
    assert plan.cache_rankings is rankings[FLUX][FLOW]


def test_get_cache_rankings_defaults_to_the_ordinary_tables():
    plan = TargetSpeedSchedule()
    assert plan._get_cache_rankings(FLUX, FLOW, "fidelity") is cr.FIDELITY_CACHE_RANKINGS[FLUX][FLOW]


# ---- objective ----------------------------------------------------------------------------------

@pytest.mark.parametrize("objective", ["Fidelity", "speed", ""])
def test_constructor_takes_any_objective_and_selects_quality(objective):
    plan = flux(objective=objective)
    assert plan.objective == objective
    assert plan.cache_rankings is cr.QUALITY_CACHE_RANKINGS[FLUX][FLOW]


@pytest.mark.parametrize("objective", ["Fidelity", "speed", "", None])
def test_set_params_refuses_other_objectives(objective):
    plan = flux()
    rankings = plan.cache_rankings
    with pytest.raises(ValueError) as err:
        plan.set_params(objective=objective)
    assert str(err.value) == OBJECTIVE_MSG
    assert plan.objective == "fidelity" and plan.cache_rankings is rankings


def test_set_params_checks_the_stored_objective_when_none_is_given():
    plan = flux(objective="speed")
    with pytest.raises(ValueError) as err:
        plan.set_params(speed_factor=0.3)
    assert str(err.value) == OBJECTIVE_MSG
    assert plan.speed_factor == 0.3  # stored before the objective check


def test_set_params_objective_quality_switches_tables():
    plan = flux()
    plan.set_params(objective="quality")
    assert plan.objective == "quality"
    assert plan.cache_rankings is cr.QUALITY_CACHE_RANKINGS[FLUX][FLOW]


# ---- rescale ------------------------------------------------------------------------------------

def test_flux_15_steps_at_half_speed():
    plan = flux()
    assert plan.rescale(15) is None
    assert plan.schedule == bits("1 1 1 0 1 0 0 1 0 0 0 1 0 0 1")
    assert computed(plan.schedule) == [0, 1, 2, 4, 7, 11, 14]


def test_unknown_step_count_uses_the_highest_ranking_not_the_nearest():
    plan = flux()
    plan.rescale(20)
    assert plan.schedule == bits("1 1 1 1 1 0 1 0 1 0 0 1 0 0 0 0 1 0 0 1")


def test_unknown_step_count_is_stretched_from_the_highest_ranking():
    class Recording(TargetSpeedSchedule):
        def _scale_schedule(self, num_steps):
            bases.append((list(self.schedule), num_steps))
            super()._scale_schedule(num_steps)

    bases = []
    plan = Recording(FLUX, FLOW)
    plan.rescale(20)
    base, num_steps = bases[0]
    assert num_steps == 20 and len(base) == 100 and sum(base) == 50 and base[0] == 1
    assert plan.schedule == bits("1 1 1 1 1 0 1 0 1 0 0 1 0 0 0 0 1 0 0 1")


@pytest.mark.parametrize("factor, steps", [
    (0.5, [0, 1, 2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 25, 27]),
    (0.3, [0, 1, 2, 4, 8, 20, 25, 27]),
    (0.01, [0]),  # 28 x 0.01 below 1: every ranked step is reused
    (1.0, list(range(28))),
    (1, list(range(28))),
])
def test_flux_28_steps(factor, steps):
    assert computed(built(flux(speed_factor=factor), 28)) == steps


def test_truncation_in_double_precision():
    # 50 x 0.58 is 28.999999999999996: 28 computed, not 29
    for plan in (flux(speed_factor=0.58), TargetSpeedSchedule(SANA, MULTI, 0.58)):
        schedule = built(plan, 50)
        assert len(schedule) == 50 and sum(schedule) == 28


def test_pndm_ranking_describes_51_steps():
    plan = TargetSpeedSchedule(SD, PNDM)
    plan.rescale(51)
    reused = [38, 42, 44, 35, 48, 46, 40, 33, 30, 37, 28, 26, 47, 41, 32, 24, 45, 22, 29, 20, 36,
              17, 19, 25, 16, 13]
    assert len(plan.schedule) == 51 and sum(plan.schedule) == 25
    assert sorted(i for i, e in enumerate(plan.schedule) if not e) == sorted(reused)


def test_pndm_ranking_at_its_table_count_is_shrunk_to_50():
    plan = TargetSpeedSchedule(SD, PNDM, 1.0)
    plan.rescale(50)
    assert plan.schedule == [1] * 50


@pytest.mark.parametrize("num_steps, expected", [(1, [1]), (0, []), (2, [1, 1]), (3, [1, 1, 1])])
def test_short_step_counts(num_steps, expected):
    assert built(flux(speed_factor=1.0), num_steps) == expected


def test_short_step_counts_start_with_a_compute_step():
    for num_steps in range(1, 12):
        schedule = built(flux(speed_factor=0.01), num_steps)
        assert len(schedule) == num_steps and schedule[0] == 1


def test_lengths_are_exact():
    plan = TargetSpeedSchedule(HUNYUAN, FLOW, 0.4)
    for num_steps in (4, 7, 29, 30, 31, 64, 150):
        plan.rescale(num_steps)
        assert len(plan.schedule) == num_steps and plan.schedule[0] == 1


def test_reset_goes_through_rescale_with_the_stored_factor():
    plan = flux(speed_factor=0.3)
    plan.reset(28)
    assert computed(plan.schedule) == [0, 1, 2, 4, 8, 20, 25, 27]
    assert plan.num_steps == 28


def test_rescale_factor_override_lasts_one_call():
    plan = flux()
    plan.rescale(28, speed_factor=0.3, start_step=-1, objective="nonsense")
    assert sum(plan.schedule) == 8
    assert plan.speed_factor == 0.5 and plan.objective == "fidelity"
    plan.reset(28)
    assert sum(plan.schedule) == 14


def test_set_params_takes_effect_at_the_next_rescale():
    plan = flux()
    plan.rescale(28)
    before, entries = plan.schedule, list(plan.schedule)
    assert plan.set_params(speed_factor=0.3) is None
    assert plan.speed_factor == 0.3
    assert plan.schedule is before and plan.schedule == entries
    plan.rescale(28)
    assert sum(plan.schedule) == 8


def test_set_params_reselects_the_rankings_and_ignores_other_names():
    plan = flux()
    plan.rescale(15)
    entries = list(plan.schedule)
    plan.set_params(model_name=SD, scheduler_name="", start_step=3, threshold=-1)
    assert (plan.model_name, plan.scheduler_name) == (SD, "")
    assert plan.cache_rankings is cr.FIDELITY_CACHE_RANKINGS[SD][PNDM]
    assert plan.schedule == entries
    assert not hasattr(plan, "start_step")
    plan.set_params(model_name=FLUX, cache_mode="midpoint")
    assert plan.cache_mode == "midpoint"
    assert plan.cache_rankings is cr.MIDPOINT_FIDELITY_CACHE_RANKINGS[FLUX][FLOW]


# ---- stretching ---------------------------------------------------------------------------------

@pytest.mark.parametrize("base, num_steps, expected", [
    ("1 0 1 0 0 1", 9, "1 0 1 1 0 0 0 1 1"),
    ("1 0 1 0 0 1", 4, "1 0 0 1"),
    ("1 0 0 0 1 1", 4, "1 1 0 1"),  # both accumulators end just below 1: 0 and 1 appended
    ("1 0 1 0 0 1", 6, "1 0 1 0 0 1"),  # ratio 1 keeps the list
    ("0 1 0", 3, "1 1 0"),  # the first step always computes
    ("1 0 1", 0, ""),
    ("1 2 0", 3, "1 1 0"),  # any non-zero entry counts as compute
])
def test_scale_schedule(base, num_steps, expected):
    plan = TargetSpeedSchedule()
    plan.schedule = bits(base)
    assert plan._scale_schedule(num_steps) is None
    assert plan.schedule == bits(expected)


# ---- speed factor checks ------------------------------------------------------------------------

BAD_FACTORS = [0, 0.0, -0.1, 1.5, 1.0000001, math.nan, math.inf, False]
GOOD_FACTORS = [(1, 1.0), (True, 1.0), (0.25, 0.25), (1e-9, 1e-9)]


@pytest.mark.parametrize("factor, stored", GOOD_FACTORS)
def test_real_speed_factors_are_stored_as_float(factor, stored):
    plan = TargetSpeedSchedule(speed_factor=factor)
    assert type(plan.speed_factor) is float and plan.speed_factor == stored
    plan.set_params(speed_factor=factor)
    assert type(plan.speed_factor) is float and plan.speed_factor == stored


@pytest.mark.parametrize("factor", BAD_FACTORS, ids=repr)
def test_speed_factor_out_of_range_in_constructor(factor):
    with pytest.raises(ValueError) as err:
        TargetSpeedSchedule(speed_factor=factor)
    assert str(err.value) == SPEED_MSG


@pytest.mark.parametrize("factor", [None, "0.5"], ids=repr)
def test_speed_factor_without_real_value_is_a_type_error(factor):
    with pytest.raises(TypeError, match="`speed_factor`"):
        TargetSpeedSchedule(speed_factor=factor)
    plan = flux()
    plan.rescale(15)
    before, entries = plan.schedule, list(plan.schedule)
    with pytest.raises(TypeError, match="`speed_factor`"):
        plan.set_params(speed_factor=factor)
    with pytest.raises(TypeError, match="`speed_factor`"):
        plan.rescale(15, speed_factor=factor)
    assert plan.speed_factor == 0.5
    assert plan.schedule is before and plan.schedule == entries


def test_failed_constructor_stores_nothing():
    plan = TargetSpeedSchedule.__new__(TargetSpeedSchedule)
    with pytest.raises(ValueError):
        plan.__init__(FLUX, FLOW, speed_factor=0)
    assert vars(plan) == {"schedule": []}


def state(plan):
    return (plan.speed_factor, plan.model_name, plan.scheduler_name, plan.objective,
            plan.cache_mode, id(plan.cache_rankings), id(plan.schedule), list(plan.schedule))


@pytest.mark.parametrize("factor", BAD_FACTORS, ids=repr)
def test_failed_set_params_speed_factor_changes_nothing(factor):
    plan = flux()
    plan.rescale(15)
    before = state(plan)
    with pytest.raises(ValueError) as err:
        plan.set_params(speed_factor=factor, objective="quality", model_name=SD, cache_mode="midpoint")
    assert str(err.value) == SPEED_MSG
    assert state(plan) == before


def test_valid_speed_factor_is_stored_before_a_bad_objective_fails():
    plan = flux()
    plan.rescale(15)
    before = state(plan)
    with pytest.raises(ValueError) as err:
        plan.set_params(speed_factor=0.3, objective="bad", model_name=SD, cache_mode="midpoint")
    assert str(err.value) == OBJECTIVE_MSG
    assert plan.speed_factor == 0.3
    assert state(plan)[1:] == before[1:]


# Every failed rescale leaves the plan's list as it was.

@pytest.mark.parametrize("factor", BAD_FACTORS, ids=repr)
def test_rescale_with_a_bad_factor_override_leaves_the_list(factor):
    plan = flux()
    plan.rescale(15)
    before = state(plan)
    with pytest.raises(ValueError) as err:
        plan.rescale(28, speed_factor=factor)
    assert str(err.value) == SPEED_MSG
    assert state(plan) == before


def test_rescale_with_a_bad_stored_factor_leaves_the_list():
    plan = flux()
    plan.rescale(15)
    plan.speed_factor = 2.0
    before = state(plan)
    for call in (lambda: plan.rescale(28), lambda: plan.reset(28)):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == SPEED_MSG
    assert state(plan) == before


@pytest.mark.parametrize("method", ["rescale", "reset", "_scale_schedule"])
@pytest.mark.parametrize("num_steps", [-1, -28])
def test_negative_step_count_leaves_the_list(method, num_steps):
    plan = flux()
    plan.rescale(15)
    before = state(plan)
    with pytest.raises(ValueError) as err:
        getattr(plan, method)(num_steps)
    assert str(err.value) == "The parameter `num_steps` must be non-negative."
    assert state(plan) == before


def test_step_count_is_checked_before_the_factor():
    plan = flux()
    with pytest.raises(ValueError) as err:
        plan.rescale(-1, speed_factor=0)
    assert "num_steps" in str(err.value)


def test_zero_steps_after_a_rebuild_gives_an_empty_list():
    plan = flux()
    plan.reset(15)
    plan.reset(0)
    assert plan.schedule == [] and plan.num_steps == 0


@pytest.mark.parametrize("value", [True, 15.0, None, IntSub(15), "15"], ids=repr)
@pytest.mark.parametrize("method", ["rescale", "reset", "_scale_schedule"])
def test_num_steps_must_be_an_int(method, value):
    plan = flux()
    plan.rescale(15)
    before = state(plan)
    with pytest.raises(TypeError, match="`num_steps`"):
        getattr(plan, method)(value)
    assert state(plan) == before


# ---- rankings given by hand ---------------------------------------------------------------------

FLUX_28 = cr.FIDELITY_CACHE_RANKINGS[FLUX][FLOW][28]


def test_empty_rankings_are_refused_clearly():
    plan = flux()
    plan.reset(28)
    before = plan.schedule
    plan.cache_rankings = {}
    for call in (plan.reset, plan.rescale):
        with pytest.raises(ValueError, match="`cache_rankings` must hold at least one ranking"):
            call(28)
    assert plan.schedule is before


def test_step_counts_beyond_64_bits_are_compared_exactly():
    plan, reference = flux(), flux()
    plan.cache_rankings = {5: [1, 2, 3, 4], 2**70: FLUX_28}
    reference.cache_rankings = {28: FLUX_28}
    assert built(plan, 10) == built(reference, 10) != []
    plan.cache_rankings = {2**70: FLUX_28, 2**71: [1, 2, 3, 4]}
    assert built(plan, 5) == [1, 0, 0, 0, 1]


@pytest.mark.parametrize("rankings, error, message", [
    ({10: [2**70, 1, 2]}, IndexError, f"Ranking entry {2**70} out of range for 4 steps"),
    ({10: [3, -1, 2]}, IndexError, "Ranking entry -1 out of range for 4 steps"),
    ({10: [1, 2.0, 3]}, TypeError, "must hold int steps, got float"),
    ({10: [1, True, 3]}, TypeError, "must hold int steps, got bool"),
    ([[1, 2, 3]], TypeError, "`cache_rankings` must be of type dict, got list"),
])
def test_malformed_rankings_are_refused_by_name(rankings, error, message):
    plan = flux()
    plan.cache_rankings = rankings
    with pytest.raises(error) as err:
        plan.rescale(10)
    assert message in str(err.value)
    assert plan.schedule == []


def test_step_counts_no_list_can_hold_are_refused():
    plan = flux()
    with pytest.raises(ValueError, match="`num_steps` must be at most"):
        plan.rescale(2**61)
    assert plan.schedule == []
