"""IntervalSchedule: leading steps, then one step in every `cache_interval`, and the last step on
longer runs."""

import pytest

from plixa_pro.algorithms.caching.schedule.interval_schedule import IntervalSchedule
from plixa_pro.algorithms.caching.schedule.step_plan import StepPlan


class IntSub(int):
    pass


def bits(text):
    return [int(c) for c in text.split()]


START_MSG = "The parameter `start_step` must be non-negative."
INTERVAL_MSG = "The parameter `cache_interval` must be at least 1."

EXAMPLES = [
    # num_steps, start_step, cache_interval, schedule
    (10, 2, 3, "1 1 1 0 0 1 0 0 1 1"),
    (10, 2, 2, "1 1 1 0 1 0 1 0 1 1"),
    (8, 2, 2, "1 1 1 0 1 0 1 1"),
    (7, 2, 2, "1 1 1 0 1 0 1"),
    (6, 2, 2, "1 1 1 0 1 0"),
    (5, 0, 3, "1 0 0 1 0"),
    (8, 0, 10, "1 0 0 0 0 0 0 1"),
    (4, 6, 2, "1 1 1 1"),
    (0, 2, 2, ""),
    # cache_interval 1 computes everything; start_step equal to the count gives exactly that many 1s
    (9, 2, 1, "1 1 1 1 1 1 1 1 1"),
    (5, 5, 2, "1 1 1 1 1"),
    # cache_interval past the remaining steps: leading steps, step start_step and the last step
    (9, 3, 6, "1 1 1 1 0 0 0 0 1"),
]


@pytest.mark.parametrize("num_steps, start, interval, expected", EXAMPLES)
def test_examples_through_reset_and_rescale(num_steps, start, interval, expected):
    plan = IntervalSchedule(start_step=start, cache_interval=interval)
    assert plan.schedule == []
    plan.reset(num_steps)
    assert plan.schedule == bits(expected)
    assert plan.num_steps == num_steps

    other = IntervalSchedule(start, interval)
    assert other.rescale(num_steps) is None
    assert other.schedule == bits(expected)


@pytest.mark.parametrize("num_steps, start, interval, expected", EXAMPLES)
def test_examples_as_rescale_overrides(num_steps, start, interval, expected):
    plan = IntervalSchedule(start_step=1, cache_interval=5)
    plan.rescale(num_steps, start_step=start, cache_interval=interval)
    assert plan.schedule == bits(expected)
    assert (plan.start_step, plan.cache_interval) == (1, 5)


def test_defaults_on_28_steps():
    plan = IntervalSchedule()
    assert (plan.start_step, plan.cache_interval) == (2, 2)
    assert isinstance(plan, StepPlan)
    plan.reset(28)
    computed = [i for i, e in enumerate(plan.schedule) if e]
    assert computed == [0, 1] + list(range(2, 27, 2)) + [27]
    assert sum(plan.schedule) == 16


def test_string_form_of_a_default_plan():
    plan = IntervalSchedule()
    plan.reset(10)
    assert str(plan) == "StepPlan(steps=10, schedule=[1, 1, 1, 0, 1, 0, 1, 0, 1, 1])"


def test_each_rebuild_makes_a_new_list():
    plan = IntervalSchedule()
    plan.reset(8)
    old = plan.schedule
    old[3] = 1  # written by hand, e.g. by the resampler
    plan.reset(8)
    assert plan.schedule is not old
    assert plan.schedule == bits("1 1 1 0 1 0 1 1")


def test_other_named_parameters_of_rescale_are_ignored():
    plan = IntervalSchedule()
    plan.rescale(6, threshold=-1, speed_factor="x")
    assert plan.schedule == bits("1 1 1 0 1 0")


def test_rescale_override_applies_to_one_rebuild_only():
    plan = IntervalSchedule()
    plan.rescale(10, cache_interval=3)
    assert plan.schedule == bits("1 1 1 0 0 1 0 0 1 1")
    assert plan.cache_interval == 2
    plan.reset(10)
    assert plan.schedule == bits("1 1 1 0 1 0 1 0 1 1")


# ---- set_params ---------------------------------------------------------------------------------

def test_set_params_one_value_keeps_the_other_and_the_list():
    plan = IntervalSchedule()
    plan.reset(10)
    before = plan.schedule
    assert plan.set_params(start_step=3) is None
    assert (plan.start_step, plan.cache_interval) == (3, 2)
    assert plan.schedule is before and before == bits("1 1 1 0 1 0 1 0 1 1")
    plan.reset(10)
    assert plan.schedule == bits("1 1 1 1 0 1 0 1 0 1")


def test_set_params_ignores_unrelated_names():
    plan = IntervalSchedule(3, 4)
    plan.reset(7)
    before = dict(vars(plan))
    plan.set_params(threshold=-5, max_order=None, cache_mode="taylor", speed_factor=9)
    assert vars(plan) == before


def test_set_params_stores_both():
    plan = IntervalSchedule()
    plan.set_params(start_step=0, cache_interval=4)
    assert (plan.start_step, plan.cache_interval) == (0, 4)
    plan.reset(9)
    assert plan.schedule == bits("1 0 0 0 1 0 0 0 1")


# ---- validation ---------------------------------------------------------------------------------

VALUE_ERRORS = [
    (dict(start_step=-1), START_MSG),
    (dict(cache_interval=0), INTERVAL_MSG),
    (dict(cache_interval=-3), INTERVAL_MSG),
    (dict(start_step=-1, cache_interval=0), START_MSG),  # start_step is checked first
]

TYPE_ERRORS = [
    (dict(start_step=True), "start_step"),
    (dict(start_step=2.0), "start_step"),
    (dict(start_step=None), "start_step"),
    (dict(start_step=IntSub(2)), "start_step"),
    (dict(start_step="2"), "start_step"),
    (dict(cache_interval=False), "cache_interval"),
    (dict(cache_interval=2.0), "cache_interval"),
    (dict(cache_interval=None), "cache_interval"),
    (dict(cache_interval=IntSub(2)), "cache_interval"),
    # the type of either comes before any test of the value
    (dict(start_step=-1, cache_interval=2.0), "cache_interval"),
    (dict(start_step=True, cache_interval=0), "start_step"),
]


@pytest.mark.parametrize("kwargs, message", VALUE_ERRORS)
def test_constructor_value_errors(kwargs, message):
    with pytest.raises(ValueError) as err:
        IntervalSchedule(**kwargs)
    assert str(err.value) == message


@pytest.mark.parametrize("kwargs, name", TYPE_ERRORS)
def test_constructor_type_errors(kwargs, name):
    with pytest.raises(TypeError, match=f"`{name}`"):
        IntervalSchedule(**kwargs)


def test_positional_constructor_is_checked_too():
    with pytest.raises(TypeError, match="`cache_interval`"):
        IntervalSchedule(2, 2.0)


def test_failed_constructor_stores_nothing():
    plan = IntervalSchedule.__new__(IntervalSchedule)
    with pytest.raises(ValueError):
        plan.__init__(start_step=4, cache_interval=0)
    assert vars(plan) == {"schedule": []}


@pytest.mark.parametrize("kwargs, message", VALUE_ERRORS)
def test_failed_set_params_value_changes_nothing(kwargs, message):
    plan = IntervalSchedule(start_step=3, cache_interval=4)
    plan.reset(9)
    before, entries = plan.schedule, list(plan.schedule)
    with pytest.raises(ValueError) as err:
        plan.set_params(**{"start_step": 5, "cache_interval": 1, **kwargs})
    assert str(err.value) == message
    assert (plan.start_step, plan.cache_interval) == (3, 4)
    assert plan.schedule is before and plan.schedule == entries


@pytest.mark.parametrize("kwargs, name", TYPE_ERRORS)
def test_failed_set_params_type_changes_nothing(kwargs, name):
    plan = IntervalSchedule(start_step=3, cache_interval=4)
    with pytest.raises(TypeError, match=f"`{name}`"):
        plan.set_params(**{"start_step": 5, "cache_interval": 1, **kwargs})
    assert (plan.start_step, plan.cache_interval) == (3, 4)


# Overrides passed to rescale go through the constructor's checks before the list is touched.

@pytest.mark.parametrize("kwargs, message", VALUE_ERRORS)
def test_rescale_override_value_errors_leave_the_list(kwargs, message):
    plan = IntervalSchedule()
    plan.reset(10)
    before, entries = plan.schedule, list(plan.schedule)
    with pytest.raises(ValueError) as err:
        plan.rescale(12, **kwargs)
    assert str(err.value) == message
    assert plan.schedule is before and plan.schedule == entries
    assert (plan.start_step, plan.cache_interval) == (2, 2)


@pytest.mark.parametrize("kwargs, name", TYPE_ERRORS)
def test_rescale_override_type_errors_leave_the_list(kwargs, name):
    plan = IntervalSchedule()
    plan.reset(10)
    before, entries = plan.schedule, list(plan.schedule)
    with pytest.raises(TypeError, match=f"`{name}`"):
        plan.rescale(12, **kwargs)
    assert plan.schedule is before and plan.schedule == entries


def test_rescale_override_checks_the_override_against_the_stored_other_value():
    plan = IntervalSchedule(start_step=0, cache_interval=3)
    plan.reset(4)
    with pytest.raises(ValueError) as err:
        plan.rescale(4, cache_interval=0)
    assert str(err.value) == INTERVAL_MSG
    assert plan.schedule == bits("1 0 0 1")


@pytest.mark.parametrize("value", [True, 10.0, None, IntSub(10), "10"], ids=repr)
@pytest.mark.parametrize("method", ["rescale", "reset"])
def test_num_steps_must_be_an_int(method, value):
    plan = IntervalSchedule()
    plan.reset(6)
    before, entries = plan.schedule, list(plan.schedule)
    with pytest.raises(TypeError, match="`num_steps`"):
        getattr(plan, method)(value)
    assert plan.schedule is before and plan.schedule == entries


# ---- values beyond any step count ---------------------------------------------------------------

def reference(num_steps, start, interval):
    entries = [1 if i < start or (i - start) % interval == 0 else 0 for i in range(num_steps)]
    if num_steps > 6:
        entries[-1] = 1
    return entries


@pytest.mark.parametrize("start, interval", [
    (2**40, 2), (2**70, 3), (0, 2**70), (3, 2**64), (2**63, 2**63), (1, 2**63 - 1),
])
def test_huge_values_build_their_list_on_every_path(start, interval):
    expected = reference(10, start, interval)
    plan = IntervalSchedule(start_step=start, cache_interval=interval)
    plan.reset(10)
    assert plan.schedule == expected
    tuned = IntervalSchedule()
    tuned.set_params(start_step=start, cache_interval=interval)
    tuned.reset(10)
    assert tuned.schedule == expected
    overridden = IntervalSchedule()
    overridden.rescale(10, start_step=start, cache_interval=interval)
    assert overridden.schedule == expected


def test_a_lenient_validation_never_lets_the_interval_divide_by_zero():
    class Lenient(IntervalSchedule):
        def _validate_params(self, start_step, cache_interval):
            pass

    plan = Lenient(cache_interval=0)
    with pytest.raises(ValueError) as err:
        plan.reset(5)
    assert str(err.value) == INTERVAL_MSG


@pytest.mark.parametrize("num_steps", [2**60, 2**63 - 1, 2**70])
def test_step_counts_no_list_can_hold_are_refused(num_steps):
    plan = IntervalSchedule()
    plan.reset(6)
    before = plan.schedule
    with pytest.raises(ValueError, match="`num_steps` must be at most"):
        plan.reset(num_steps)
    assert plan.schedule is before
