"""The schedule factories of prores and bottleneck: their stage layouts, the full-resolution last
step, and what they refuse."""

import pytest

from plixa_pro.algorithms.resampling.schedule import (
    StagePlan,
    get_bottleneck_sampling_schedule,
    get_prores_schedule,
)

KEYS = ("stage_1_scale_factor", "stage_1_fraction", "stage_2_scale_factor", "stage_2_fraction")


@pytest.mark.parametrize("factory, kwargs, expected, schedule_of_20", [
    (get_prores_schedule, {}, (0.5, 0.4, 1.0, 0.0), [0.5] * 8 + [1.0] * 12),
    (get_prores_schedule, {"stages": 3}, (0.5, 0.2, 0.75, 0.2), [0.5] * 4 + [0.75] * 4 + [1.0] * 12),
    (get_prores_schedule, {"scale_factor": 0.25, "fraction": 0.6, "stages": 3}, (0.25, 0.3, 0.625, 0.3),
     [0.25] * 6 + [0.625] * 6 + [1.0] * 8),
    (get_prores_schedule, {"fraction": 0.0}, (0.5, 0.0, 1.0, 0.0), [1.0] * 20),
    # a full-resolution lead of a tenth of the steps
    (get_bottleneck_sampling_schedule, {}, (1.0, 0.1, 0.4, 0.5), [1.0] * 2 + [0.4] * 10 + [1.0] * 8),
    (get_bottleneck_sampling_schedule, {"scale_factor": 0.25, "fraction": 0.7}, (1.0, 0.1, 0.25, 0.7),
     [1.0] * 2 + [0.25] * 14 + [1.0] * 4),
    # the lead shrinks so that the tail stays at least as long
    (get_bottleneck_sampling_schedule, {"fraction": 0.875}, (1.0, 0.0625, 0.4, 0.875),
     [1.0] + [0.4] * 17 + [1.0] * 2),
])
def test_stage_layouts(factory, kwargs, expected, schedule_of_20):
    plan = factory(**kwargs)
    assert type(plan) is StagePlan
    assert tuple(getattr(plan, key) for key in KEYS) == pytest.approx(expected)
    plan.reset(20)
    assert plan.schedule == schedule_of_20


@pytest.mark.parametrize("factory, kwargs", [
    (get_prores_schedule, {"stages": 2}),
    (get_prores_schedule, {"stages": 3}),
    (get_bottleneck_sampling_schedule, {}),
])
@pytest.mark.parametrize("num_steps", [1, 4, 20, 50, 999])
def test_a_full_share_still_ends_at_full_resolution(factory, kwargs, num_steps):
    plan = factory(scale_factor=0.5, fraction=1.0, **kwargs)
    plan.reset(num_steps)
    assert plan.schedule[-1] == 1.0
    if factory is get_prores_schedule and kwargs["stages"] == 2:
        assert plan.schedule == [0.5] * (num_steps - 1) + [1.0]


@pytest.mark.parametrize("call, error, message", [
    (lambda: get_prores_schedule(stages=1), ValueError, "`stages`"),
    (lambda: get_prores_schedule(stages=4), ValueError, "`stages`"),
    (lambda: get_prores_schedule(stages="2"), TypeError, "`stages`"),
    (lambda: get_prores_schedule(stages=2.0), TypeError, "`stages`"),
    (lambda: get_prores_schedule(fraction=None), TypeError, "`fraction`"),
    (lambda: get_bottleneck_sampling_schedule(scale_factor="abc"), TypeError, "`scale_factor`"),
    (lambda: get_bottleneck_sampling_schedule(fraction=float("nan")), ValueError, "`fraction`"),
    # out of range: the plan's own messages
    (lambda: get_prores_schedule(scale_factor=0.0), ValueError, "Scale factor must be greater than 0.0"),
    (lambda: get_prores_schedule(scale_factor=1.5, stages=3), ValueError,
     "Scale factor must be less than or equal to 1.0"),
    (lambda: get_prores_schedule(fraction=1.5), ValueError,
     "Stage 1 and stage 2 fractions must sum to less than or equal to 1.0"),
    (lambda: get_prores_schedule(fraction=1.2, stages=3), ValueError,
     "Stage 1 and stage 2 fractions must sum to less than or equal to 1.0"),
    (lambda: get_prores_schedule(fraction=-0.1), ValueError, "Stage 1 and stage 2 fractions must be greater than 0.0"),
    (lambda: get_bottleneck_sampling_schedule(scale_factor=1.5), ValueError,
     "Scale factor must be less than or equal to 1.0"),
    (lambda: get_bottleneck_sampling_schedule(fraction=1.5), ValueError,
     "Stage 1 and stage 2 fractions must sum to less than or equal to 1.0"),
    (lambda: get_bottleneck_sampling_schedule(fraction=-0.2), ValueError,
     "Stage 1 and stage 2 fractions must be greater than 0.0"),
])
def test_refusals(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert message in str(info.value)
