"""DriftSchedule: turns steps into reuse steps while the latent drifts smoothly, with forced
computes bounding runs of reuse steps."""

import itertools
import math

import pytest
import torch

from plixa_pro.algorithms.caching.schedule.drift_schedule import DriftSchedule
from plixa_pro.algorithms.caching.schedule.step_plan import StepPlan


class IntSub(int):
    pass


def bits(text):
    return [int(c) for c in text.split()]


def latents_for(drifts):
    """Latents whose successive mean absolute differences are exactly `drifts` (D(1), D(2), ...)."""
    positions = [0.0] + list(itertools.accumulate(drifts))
    return [torch.full((2, 3), p, dtype=torch.float64) for p in positions]


def run(plan, latents, num_steps=None):
    plan.reset(len(latents) if num_steps is None else num_steps)
    for step, latent in enumerate(latents):
        plan.adapt_before_step(step=step, latent=latent)
    return plan


def flags(plan):
    return [bool(f) for f in plan.mask]


CONSTANT = latents_for([1.0] * 15)  # 16 steps, all D(s) equal


def test_defaults_and_fresh_state():
    plan = DriftSchedule()
    assert isinstance(plan, StepPlan)
    assert DriftSchedule.MIN_HISTORY_LENGTH == 4 and plan.MIN_HISTORY_LENGTH == 4
    assert type(plan.threshold) is float and plan.threshold == 0.01
    assert plan.max_skip_steps == 4
    assert plan.schedule == [] and plan.prev_latents == [] and plan.diff_list == [] and plan.mask == []


@pytest.mark.parametrize("max_skip, expected", [
    (4, "1 1 1 1 1 0 0 0 0 0 1 0 0 0 0 1"),
    (1, "1 1 1 1 1 0 0 0 0 0 1 0 1 0 1 0"),
    (2, "1 1 1 1 1 0 0 0 0 0 1 0 0 1 0 0"),
    (0, "1 1 1 1 1 0 0 0 0 0 1 0 0 0 0 0"),  # the window is the whole mask
])
def test_constant_drift_over_16_steps(max_skip, expected):
    plan = run(DriftSchedule(threshold=0.01, max_skip_steps=max_skip), CONSTANT)
    assert plan.schedule == bits(expected)


def test_constant_drift_history():
    plan = run(DriftSchedule(), CONSTANT)
    assert all(a is b for a, b in zip(plan.prev_latents, CONSTANT))  # the objects, not copies
    assert len(plan.prev_latents) == 16
    assert plan.diff_list[:2] == [0, 0]
    assert [float(d) for d in plan.diff_list[2:]] == [1.0] * 15
    # f(4) .. f(15): f(9) and f(14) are the forced computes
    assert flags(plan) == [False] * 5 + [True] + [False] * 4 + [True, False]


def test_history_fills_step_by_step():
    plan = DriftSchedule()
    plan.reset(8)
    latents = latents_for([1.0, 2.0, 4.0, 8.0, 16.0])
    sizes = []
    for step, latent in enumerate(latents):
        plan.adapt_before_step(step, latent)
        sizes.append((len(plan.prev_latents), len(plan.diff_list), len(plan.mask)))
    assert sizes == [(1, 1, 0), (2, 2, 0), (3, 3, 0), (4, 4, 0), (5, 6, 1), (6, 7, 2)]
    assert [float(d) for d in plan.diff_list] == [0, 0, 1.0, 2.0, 4.0, 8.0, 16.0]


def test_five_steps_or_fewer_never_reuse():
    plan = run(DriftSchedule(), CONSTANT[:5])
    assert plan.schedule == [1] * 5
    assert flags(plan) == [False]  # made at step 4, decides a step 5 that does not exist


def test_only_the_step_after_a_false_flag_turns_to_zero():
    plan = run(DriftSchedule(), CONSTANT[:6], num_steps=8)
    assert plan.schedule == bits("1 1 1 1 1 0 1 1")


def test_an_entry_already_zero_stays_zero_and_no_one_is_written():
    plan = DriftSchedule()
    plan.reset(8)
    plan.schedule[2] = 0
    plan.schedule[6] = 0
    for step, latent in enumerate(latents_for([1, 1, 1, 1, 1, 3, 1])):
        plan.adapt_before_step(step, latent)
    # f(5) is true (a jump in drift at step 6), so step 6 is not touched; it stays 0 as written
    assert plan.schedule == bits("1 1 0 1 1 0 0 1")


# ---- the smoothness test ------------------------------------------------------------------------

# D(4) .. D(6) with D(1) .. D(3) equal to 1: f(6) compares |(D(6) + D(4)) / 2 - D(5)| with
# D(5) * threshold.
@pytest.mark.parametrize("threshold, drifts, f6", [
    (0.0, [1, 1, 1, 1, 1, 1.0009765625], True),  # threshold 0: any non-zero second difference
    (0.01, [1, 1, 1, 1, 1, 1.0009765625], False),
    (0.0, [1, 1, 1, 2, 3, 4], False),  # threshold 0, exactly linear drift: reuse
    (0.0, [1, 1, 1, 1, 1, 1], False),
    (0.25, [1, 1, 1, 1, 1, 1.5], False),  # equal to the bound: reuse
    (0.2499, [1, 1, 1, 1, 1, 1.5], True),
    (1, [1, 1, 1, 1, 1, 4], True),  # an integer threshold
    (True, [1, 1, 1, 1, 1, 2.9], False),
    # D(5) equal to 0 (two identical latents): computes unless D(4) and D(6) are both 0
    (0.01, [1, 1, 1, 0, 0, 0], False),
    (0.01, [1, 1, 1, 1, 0, 0], True),
    (0.01, [1, 1, 1, 0, 0, 1], True),
    (100.0, [1, 1, 1, 1, 0, 0], True),
])
def test_flag_of_step_6(threshold, drifts, f6):
    plan = run(DriftSchedule(threshold=threshold), latents_for(drifts + [1.0]))
    assert bool(plan.mask[2]) is f6
    assert plan.schedule[7] == int(f6)  # the flag of step 6 decides step 7


def test_identical_latents_throughout_reuse_from_step_5():
    same = torch.ones(3)
    plan = run(DriftSchedule(threshold=0.0), [same] * 9)
    assert plan.schedule == bits("1 1 1 1 1 0 0 0 0")


def test_threshold_zero_on_a_jump_computes_the_following_steps():
    plan = run(DriftSchedule(threshold=0.0), latents_for([1, 1, 1, 1, 1, 1.5, 1, 1, 1]))
    # f(6), f(7), f(8) see the jump in D(6); steps 7, 8, 9 compute; f(9) is smooth again
    assert flags(plan) == [False, False, True, True, True, False]
    assert plan.schedule == bits("1 1 1 1 1 0 0 1 1 1")


def test_min_history_length_is_read_through_the_object():
    plan = DriftSchedule()
    plan.MIN_HISTORY_LENGTH = 2
    run(plan, CONSTANT[:6], num_steps=6)
    # estimates start at step 2; f(2) still sees a leading zero difference and computes step 3
    assert len(plan.mask) == 4
    assert plan.schedule == bits("1 1 1 1 0 0")
    assert run(DriftSchedule(), CONSTANT[:6]).schedule == bits("1 1 1 1 1 0")


# ---- reset, rescale, set_params -----------------------------------------------------------------

def test_reset_rebuilds_ones_and_clears_the_history():
    plan = run(DriftSchedule(), CONSTANT)
    old_lists = (plan.prev_latents, plan.diff_list, plan.mask)
    assert plan.reset(7) is None
    assert plan.schedule == [1] * 7
    assert plan.prev_latents == [] and plan.diff_list == [] and plan.mask == []
    assert all(new is not old for new, old in zip((plan.prev_latents, plan.diff_list, plan.mask),
                                                    old_lists))


def test_rescale_alone_keeps_the_history():
    plan = run(DriftSchedule(), CONSTANT[:7])
    history = (list(plan.prev_latents), list(plan.diff_list), list(plan.mask))
    assert plan.rescale(5, threshold=-1, max_skip_steps=None) is None  # named parameters ignored
    assert plan.schedule == [1] * 5
    assert len(plan.prev_latents) == 7 and len(plan.diff_list) == 8 and len(plan.mask) == 3
    assert all(a is b for a, b in zip(plan.prev_latents, history[0]))


def test_reset_runs_a_replaced_rescale_then_clears():
    plan = run(DriftSchedule(), CONSTANT[:6])
    saved = plan.rescale

    def patched(num_steps, **kwargs):
        saved(num_steps, **kwargs)
        plan.schedule[0] = 5

    plan.rescale = patched
    plan.reset(3)
    assert plan.schedule == [5, 1, 1] and plan.prev_latents == []


def test_reset_caches_leaves_the_list():
    plan = run(DriftSchedule(), CONSTANT[:8])
    entries = list(plan.schedule)
    plan.reset_caches()
    assert plan.schedule == entries
    assert plan.prev_latents == [] and plan.diff_list == [] and plan.mask == []


@pytest.mark.parametrize("new, f6", [(None, True), (0.05, False)])
def test_set_params_threshold_applies_from_the_next_flag(new, f6):
    # |(D(6) + D(4)) / 2 - D(5)| / D(5) = 0.03125: above 0.01, below 0.05
    latents = latents_for([1, 1, 1, 1, 1, 1.0625])
    plan = run(DriftSchedule(threshold=0.01), latents[:6], num_steps=8)
    history = (list(plan.prev_latents), list(plan.diff_list), list(plan.mask))
    if new is not None:
        assert plan.set_params(threshold=new) is None
        assert plan.threshold == new and plan.max_skip_steps == 4
        assert (plan.prev_latents, len(plan.diff_list), plan.mask) == (history[0], 7, history[2])
    plan.adapt_before_step(6, latents[6])
    assert bool(plan.mask[-1]) is f6


def test_set_params_stores_values_as_passed_and_ignores_others():
    plan = DriftSchedule()
    plan.reset(4)
    plan.set_params(threshold=1, max_skip_steps=2, start_step=-1, speed_factor="x")
    assert type(plan.threshold) is int and plan.threshold == 1
    assert plan.max_skip_steps == 2
    assert plan.schedule == [1] * 4
    assert not hasattr(plan, "start_step")


def test_set_params_max_skip_alone_changes_forcing():
    plan = DriftSchedule(max_skip_steps=4)
    plan.reset(16)
    for step, latent in enumerate(CONSTANT):
        if step == 11:
            plan.set_params(max_skip_steps=1)
        plan.adapt_before_step(step, latent)
    assert plan.threshold == 0.01
    # with a window of one flag, f(11) and f(13) see only a false flag and are forced
    assert plan.schedule == bits("1 1 1 1 1 0 0 0 0 0 1 0 1 0 1 0")


# ---- adapt_before_step failures -----------------------------------------------------------------

def snapshot(plan):
    return (list(plan.schedule), list(plan.prev_latents), len(plan.diff_list), list(plan.mask))


def test_missing_latent_is_refused_and_nothing_recorded():
    plan = run(DriftSchedule(), CONSTANT[:6], num_steps=8)
    before = snapshot(plan)
    for call in (lambda: plan.adapt_before_step(6), lambda: plan.adapt_before_step(6, latent=None)):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == "Model does not support adaptive caching"
    assert snapshot(plan) == before


def test_step_past_the_end_fails_and_nothing_recorded():
    plan = run(DriftSchedule(), CONSTANT[:6])  # f(5) is false: step 6 would be written
    before = snapshot(plan)
    with pytest.raises(IndexError):
        plan.adapt_before_step(6, CONSTANT[6])
    assert snapshot(plan) == before


def test_mismatched_latent_shape_is_not_recorded():
    plan = run(DriftSchedule(), CONSTANT[:6], num_steps=8)
    n = len(plan.prev_latents)
    with pytest.raises(RuntimeError):
        plan.adapt_before_step(6, torch.zeros(5, 7, dtype=torch.float64))
    assert len(plan.prev_latents) == n


def test_calls_are_counted_not_step_indices():
    plan = DriftSchedule()
    plan.reset(8)
    plan.adapt_before_step(0, CONSTANT[0])
    plan.adapt_before_step(0, CONSTANT[1])
    assert len(plan.prev_latents) == 2 and plan.diff_list == [0, 0]


def test_further_named_parameters_are_ignored():
    plan = DriftSchedule()
    plan.reset(2)
    plan.adapt_before_step(step=0, latent=CONSTANT[0], noise_pred=None, schedule=[9])
    assert plan.adapt_after_step(step=0, noise_pred=CONSTANT[0], latent=CONSTANT[0]) is None
    assert plan.schedule == [1, 1] and len(plan.prev_latents) == 1


# ---- parameter checks ---------------------------------------------------------------------------

THRESHOLD_MSG = "The parameter `threshold` must be non-negative."
MAX_SKIP_MSG = "The parameter `max_skip_steps` must be non-negative."

VALUE_ERRORS = [
    (dict(threshold=-0.5), THRESHOLD_MSG),
    (dict(threshold=-1), THRESHOLD_MSG),
    (dict(max_skip_steps=-1), MAX_SKIP_MSG),
    (dict(threshold=-1.0, max_skip_steps=-1), THRESHOLD_MSG),  # threshold first
]

TYPE_ERRORS = [
    (dict(threshold=None), "threshold"),
    (dict(threshold="0.1"), "threshold"),
    (dict(max_skip_steps=True), "max_skip_steps"),
    (dict(max_skip_steps=4.0), "max_skip_steps"),
    (dict(max_skip_steps=None), "max_skip_steps"),
    (dict(max_skip_steps=IntSub(4)), "max_skip_steps"),
    (dict(threshold=-1.0, max_skip_steps=4.0), "max_skip_steps"),  # types before values
]


@pytest.mark.parametrize("threshold, stored", [(0, 0.0), (2, 2.0), (True, 1.0), (0.5, 0.5),
                                               (math.inf, math.inf)])
def test_constructor_takes_any_real_threshold_as_float(threshold, stored):
    plan = DriftSchedule(threshold=threshold, max_skip_steps=0)
    assert type(plan.threshold) is float and plan.threshold == stored
    assert plan.max_skip_steps == 0


@pytest.mark.parametrize("kwargs, message", VALUE_ERRORS)
def test_constructor_value_errors(kwargs, message):
    with pytest.raises(ValueError) as err:
        DriftSchedule(**kwargs)
    assert str(err.value) == message


@pytest.mark.parametrize("kwargs, name", TYPE_ERRORS)
def test_constructor_type_errors(kwargs, name):
    with pytest.raises(TypeError, match=f"`{name}`"):
        DriftSchedule(**kwargs)


def test_failed_constructor_stores_nothing():
    plan = DriftSchedule.__new__(DriftSchedule)
    with pytest.raises(ValueError):
        plan.__init__(threshold=0.5, max_skip_steps=-2)
    assert vars(plan) == {"schedule": []}


@pytest.mark.parametrize("kwargs, message", VALUE_ERRORS)
def test_failed_set_params_value_changes_nothing(kwargs, message):
    plan = run(DriftSchedule(threshold=0.02, max_skip_steps=3), CONSTANT[:7], num_steps=10)
    before = snapshot(plan)
    with pytest.raises(ValueError) as err:
        plan.set_params(**{"threshold": 0.5, "max_skip_steps": 1, **kwargs})
    assert str(err.value) == message
    assert (plan.threshold, plan.max_skip_steps) == (0.02, 3)
    assert snapshot(plan) == before


@pytest.mark.parametrize("kwargs, name", TYPE_ERRORS)
def test_failed_set_params_type_changes_nothing(kwargs, name):
    plan = DriftSchedule(threshold=0.02, max_skip_steps=3)
    with pytest.raises(TypeError, match=f"`{name}`"):
        plan.set_params(**{"threshold": 0.5, "max_skip_steps": 1, **kwargs})
    assert (plan.threshold, plan.max_skip_steps) == (0.02, 3)


@pytest.mark.parametrize("value", [True, 1.0, None, IntSub(1)], ids=lambda v: type(v).__name__)
@pytest.mark.parametrize("call, name", [
    (lambda p, v: p.reset(v), "num_steps"),
    (lambda p, v: p.rescale(v), "num_steps"),
    # the type of step is tested before the missing latent
    (lambda p, v: p.adapt_before_step(v), "step"),
    (lambda p, v: p.adapt_before_step(v, latent=torch.zeros(2)), "step"),
])
def test_integer_parameters_refuse_other_types(call, name, value):
    plan = run(DriftSchedule(), CONSTANT[:5], num_steps=8)
    before = snapshot(plan)
    with pytest.raises(TypeError, match=f"`{name}`"):
        call(plan, value)
    assert snapshot(plan) == before


# ---- the lists it writes ------------------------------------------------------------------------

def test_a_tuple_cannot_replace_the_schedule_list():
    plan = DriftSchedule()
    plan.reset(16)
    with pytest.raises(TypeError, match="`schedule` must be of type list, got tuple"):
        plan.schedule = tuple(plan.schedule)
    run(plan, CONSTANT)
    assert plan.schedule == bits("1 1 1 1 1 0 0 0 0 0 1 0 0 0 0 1")


@pytest.mark.parametrize("name", ["schedule", "prev_latents", "diff_list", "mask"])
def test_a_list_replaced_behind_the_checks_is_refused_not_copied(name):
    plan = DriftSchedule()
    plan.reset(16)
    vars(plan)[name] = tuple(getattr(plan, name))  # past the assignment check
    with pytest.raises(TypeError, match=f"`{name}` must be of type list, got tuple"):
        for step, latent in enumerate(CONSTANT):
            plan.adapt_before_step(step=step, latent=latent)


def test_estimate_skipping_needs_a_history():
    with pytest.raises(ValueError, match="at least one latent and two differences"):
        DriftSchedule().estimate_skipping(torch.zeros(2))


@pytest.mark.parametrize("method", ["reset", "rescale"])
def test_step_counts_no_list_can_hold_are_refused(method):
    plan = run(DriftSchedule(), CONSTANT[:5], num_steps=8)
    before = snapshot(plan)
    with pytest.raises(ValueError, match="`num_steps` must be at most"):
        getattr(plan, method)(2**62)
    assert snapshot(plan) == before
