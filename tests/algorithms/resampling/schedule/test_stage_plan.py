"""StagePlan: stage 1, stage 2, then full resolution, one scale factor per step; its checks, their
order and messages, and indexing by step."""

import copy
import pickle

import pytest

from plixa_pro.algorithms.resampling.schedule.stage_plan import StagePlan

KEYS = ("stage_1_scale_factor", "stage_1_fraction", "stage_2_scale_factor", "stage_2_fraction")

GREATER = "Scale factor must be greater than 0.0"
AT_MOST_ONE = "Scale factor must be less than or equal to 1.0"
SUM = "Stage 1 and stage 2 fractions must sum to less than or equal to 1.0"
NEGATIVE = "Stage 1 and stage 2 fractions must be greater than 0.0"


def params(plan):
    return tuple(getattr(plan, key) for key in KEYS)


PLANS = [
    # plan arguments, num_steps, schedule, steps after which the scale factor changes
    ((0.5, 0.3, 0.75, 0.3), 10, [0.5] * 3 + [0.75] * 3 + [1.0] * 4, [2, 5]),
    # 3.5 rounds down twice; the lost step goes to full resolution
    ((0.5, 0.5, 0.75, 0.5), 7, [0.5] * 3 + [0.75] * 3 + [1.0], [2, 5]),
    ((0.5, 0.5, 0.75, 0.5), 10, [0.5] * 5 + [0.75] * 5, [4]),
    # 100 * 0.29 is 28.999999999999996 in double precision
    ((0.5, 0.29, 0.75, 0.0), 100, [0.5] * 28 + [1.0] * 72, [27]),
    ((0.5, 0.0, 0.75, 0.0), 6, [1.0] * 6, []),
    # starts at full resolution and changes twice
    ((1.0, 0.2, 0.5, 0.4), 10, [1.0] * 2 + [0.5] * 4 + [1.0] * 4, [1, 5]),
    # two stages at one scale meet without a stage change
    ((0.5, 0.4, 0.5, 0.2), 5, [0.5, 0.5, 0.5, 1.0, 1.0], [2]),
    ((0.5, 1.0, 0.75, 0.0), 3, [0.5] * 3, []),
    ((0.5, 0.3, 0.75, 0.3), 0, [], []),
]


@pytest.mark.parametrize("args, num_steps, schedule, changes", PLANS)
def test_reset_builds_the_schedule_and_its_stage_changes(args, num_steps, schedule, changes):
    plan = StagePlan(*args)
    assert plan.schedule == [] and not hasattr(plan, "num_steps")
    plan.reset(num_steps)
    assert plan.num_steps == num_steps
    assert plan.schedule == schedule
    assert [plan[i] for i in range(num_steps)] == schedule
    assert [i for i in range(num_steps) if plan.is_stage_change(i)] == changes


def test_one_plan_serves_calls_of_any_length():
    plan = StagePlan(0.5, 0.5, 0.75, 0.0)
    plan.reset(4)
    first = plan.schedule
    plan.reset(2)
    assert (plan.schedule, plan.num_steps) == ([0.5, 1.0], 2)
    assert first == [0.5, 0.5, 1.0, 1.0]


@pytest.mark.parametrize("num_steps, call, error, message", [
    (10, lambda p: p[-1], ValueError, "Index cannot be negative"),
    (0, lambda p: p[-1], ValueError, "Index cannot be negative"),
    (10, lambda p: p[10], IndexError, "Index 10 out of bounds for schedule of length 10"),
    (0, lambda p: p[0], IndexError, "Index 0 out of bounds for schedule of length 0"),
    (10, lambda p: p[10**30], IndexError, f"Index {10**30} out of bounds for schedule of length 10"),
    (10, lambda p: p.is_stage_change(10), IndexError, "Index 10 out of bounds for schedule of length 10"),
    (10, lambda p: p.is_stage_change(-2), ValueError, "Index cannot be negative"),
    (10, lambda p: p.is_stage_change(10**30), IndexError, f"Index {10**30} out of bounds"),
    (10, lambda p: p[1.0], TypeError, "idx"),
    (10, lambda p: p[True], TypeError, "idx"),
    (10, lambda p: p.is_stage_change("1"), TypeError, "step"),
])
def test_index_errors(num_steps, call, error, message):
    plan = StagePlan(0.5, 0.3, 0.75, 0.3)
    plan.reset(num_steps)
    with pytest.raises(error) as info:
        call(plan)
    assert message in str(info.value)


def test_last_step_is_no_stage_change_even_on_an_empty_plan():
    plan = StagePlan(0.5, 0.3, 0.75, 0.3)
    plan.reset(10)
    assert plan.is_stage_change(9) is False
    plan.reset(0)
    assert plan.is_stage_change(-1) is False


def test_before_the_first_reset_only_a_negative_index_passes_the_missing_step_count():
    plan = StagePlan(0.5, 0.3, 0.75, 0.3)
    with pytest.raises(AttributeError, match="num_steps"):
        plan[0]
    with pytest.raises(AttributeError, match="num_steps"):
        plan.is_stage_change(0)
    with pytest.raises(ValueError, match="Index cannot be negative"):
        plan[-1]


@pytest.mark.parametrize("args, message", [
    ((0.0, 0.3, 0.75, 0.3), GREATER),
    ((1.01, 0.3, 0.75, 0.3), AT_MOST_ONE),
    ((0.5, 0.3, -0.5, 0.3), GREATER),
    ((0.5, 0.3, 1.5, 0.3), AT_MOST_ONE),
    ((0.5, 0.6, 0.75, 0.5), SUM),
    ((0.5, -0.1, 0.75, 0.5), NEGATIVE),
    ((0.5, 0.5, 0.75, -0.1), NEGATIVE),
    # order: the sum before the sign, the scale factors before the fractions, stage 1 before stage 2
    ((0.5, -0.5, 0.75, 2.0), SUM),
    ((0.0, 0.6, 0.75, 0.5), GREATER),
    ((1.5, 0.3, 0.0, 0.3), AT_MOST_ONE),
])
def test_constructor_checks_and_their_order(args, message):
    with pytest.raises(ValueError) as info:
        StagePlan(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("args", [(1.0, 0.0, 1.0, 1.0), (1.0, 1.0, 0.1, 0.0), (0.1, 0.0, 0.1, 0.0)])
def test_limits_are_accepted(args):
    assert params(StagePlan(*args)) == args


def test_constructor_converts_to_float_by_position_or_keyword():
    plan = StagePlan(stage_2_fraction=0, stage_2_scale_factor="0.5", stage_1_fraction=True,
                     stage_1_scale_factor=1)
    assert params(plan) == (1.0, 1.0, 0.5, 0.0)
    assert all(type(value) is float for value in params(plan))


@pytest.mark.parametrize("kwargs, message", [
    ({"stage_1_fraction": 0.6}, SUM),
    ({"stage_1_fraction": 0.4, "stage_2_fraction": -0.1}, NEGATIVE),
    ({"stage_2_scale_factor": 0.0, "stage_1_fraction": 0.6}, GREATER),
    ({"stage_1_scale_factor": 1.5, "stage_1_fraction": 0.1}, AT_MOST_ONE),
])
def test_set_params_refuses_without_changing_anything(kwargs, message):
    plan = StagePlan(0.5, 0.3, 0.75, 0.5)
    with pytest.raises(ValueError) as info:
        plan.set_params(**kwargs)
    assert str(info.value) == message
    assert params(plan) == (0.5, 0.3, 0.75, 0.5)


def test_set_params_takes_its_own_keys_and_takes_effect_at_the_next_reset():
    plan = StagePlan(0.5, 0.3, 0.75, 0.5)
    plan.reset(10)
    plan.set_params(sampling_mode="bicubic")
    assert params(plan) == (0.5, 0.3, 0.75, 0.5)
    plan.set_params(stage_1_fraction=0.5, stage_2_fraction=0.2, sampling_mode="area")
    assert params(plan) == (0.5, 0.5, 0.75, 0.2)
    assert plan.schedule == [0.5] * 3 + [0.75] * 5 + [1.0] * 2
    plan.reset(10)
    assert plan.schedule == [0.5] * 5 + [0.75] * 2 + [1.0] * 3


def test_set_params_stores_floats():
    # stored unconverted, "0.3" passed the checks and broke the next reset
    plan = StagePlan(0.5, 0.3, 0.75, 0.5)
    plan.set_params(stage_1_fraction="0.2", stage_2_scale_factor=1, stage_2_fraction=False)
    assert params(plan) == (0.5, 0.2, 1.0, 0.0)
    assert all(type(value) is float for value in params(plan))
    plan.set_params(stage_2_fraction="0.3")
    assert params(plan) == (0.5, 0.2, 1.0, 0.3)
    plan.reset(10)
    assert plan.schedule == [0.5] * 2 + [1.0] * 8


@pytest.mark.parametrize("make", [
    lambda value: StagePlan(0.5, value, 0.75, 0.3),
    lambda value: StagePlan(0.5, 0.3, 0.75, 0.3).set_params(stage_1_fraction=value),
])
@pytest.mark.parametrize("value, error", [("abc", TypeError), (None, TypeError), ([0.3], TypeError),
                                          (float("nan"), ValueError)])
def test_non_numbers_are_refused_by_name(make, value, error):
    with pytest.raises(error, match="`stage_1_fraction`"):
        make(value)


@pytest.mark.parametrize("num_steps, error, message", [
    (10.0, TypeError, "num_steps"),
    (True, TypeError, "num_steps"),
    ("10", TypeError, "num_steps"),
    (10**30, ValueError, "`num_steps` must be at most"),
    (-(10**30), ValueError, "`num_steps` must be at least"),
])
def test_reset_takes_an_int_step_count(num_steps, error, message):
    plan = StagePlan(0.5, 0.3, 0.75, 0.3)
    with pytest.raises(error, match=message):
        plan.reset(num_steps)
    assert not hasattr(plan, "num_steps")


def test_copies_keep_the_plan():
    plan = StagePlan(0.5, 0.3, 0.75, 0.3)
    plan.reset(10)
    for other in (copy.deepcopy(plan), pickle.loads(pickle.dumps(plan))):
        assert type(other) is StagePlan
        assert (params(other), other.num_steps, other.schedule) == (params(plan), 10, plan.schedule)
