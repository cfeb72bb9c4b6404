"""The caching factories and utilities that the cachers build on: schedule, cache mode and hook by
name, model recognition, the schedule functions and TaylorStoreHelper; and a pipeline cached end to
end through whittle with a cacher assembled from the factories."""

import functools

import pytest
import torch
from ConfigSpace import CategoricalHyperparameter, OrdinalHyperparameter

import plixa_pro.algorithms.caching.schedule.cache_ranking as cr
from plixa import (
    Boolean,
    PlixaCacher,
    WhittleConfig,
    is_transformer_pipeline,
    is_unet_pipeline,
    push_helper,
    unregister_algorithm,
)
from plixa_pro import whittle
from plixa_pro.algorithms.caching.helper.comfy_hook import ComfyHook
from plixa_pro.algorithms.caching.helper.diffusers_hook import DiffusersHook
from plixa_pro.algorithms.caching.helper.factory import create_cache_helper
from plixa_pro.algorithms.caching.helper.manual_hook import ManualHook
from plixa_pro.algorithms.caching.helper.midpoint_hook import MidpointHook
from plixa_pro.algorithms.caching.mode.extrapolation_cache import ExtrapolationCache
from plixa_pro.algorithms.caching.mode.factory import create_cache
from plixa_pro.algorithms.caching.mode.last_output_store import LastOutputStore
from plixa_pro.algorithms.caching.mode.midpoint import MidpointCache
from plixa_pro.algorithms.caching.mode.taylor_store import TaylorStore
from plixa_pro.algorithms.caching.schedule.drift_schedule import DriftSchedule
from plixa_pro.algorithms.caching.schedule.factory import create_schedule
from plixa_pro.algorithms.caching.schedule.interval_schedule import IntervalSchedule
from plixa_pro.algorithms.caching.schedule.target_speed_schedule import TargetSpeedSchedule
from plixa_pro.algorithms.caching.utils import (
    TaylorStoreHelper,
    create_interval_schedule,
    create_target_speed_schedule,
    get_model_backbone,
    is_comfy_model,
    is_diffusers_model,
)
from tests.pipelines import count_runs, run

from tests.class_names import EULER, FLOW, FLUX, SD, SDXL

FLUX_RANKINGS = cr.FIDELITY_CACHE_RANKINGS[FLUX][FLOW]




# ---- create_cache -------------------------------------------------------------------------------

@pytest.mark.parametrize("mode, cls, attributes", [
    ("default", LastOutputStore, {}),
    ("taylor", TaylorStore, {"max_order": 2}),
    ("ab", ExtrapolationCache, {"method_type": "ab", "order": 2}),
    ("bdf", ExtrapolationCache, {"method_type": "bdf", "order": 2}),
    ("midpoint", MidpointCache, {}),
])
def test_create_cache_maps_every_mode(mode, cls, attributes):
    cache = create_cache(mode)
    assert type(cache) is cls
    assert {name: getattr(cache, name) for name in attributes} == attributes
    assert create_cache(mode) is not cache


def test_create_cache_refuses_other_modes():
    with pytest.raises(ValueError, match="'fast'.*'default', 'taylor', 'ab', 'bdf' or 'midpoint'"):
        create_cache("fast")
    with pytest.raises(TypeError, match="cache_mode"):
        create_cache(None)


# ---- create_schedule ----------------------------------------------------------------------------

@pytest.mark.parametrize("name, keywords, cls, expected", [
    ("periodic", {"cache_interval": 3, "start_step": 0}, IntervalSchedule, {"cache_interval": 3, "start_step": 0}),
    ("periodic", {}, IntervalSchedule, {"cache_interval": 2, "start_step": 2}),
    ("adaptive", {"threshold": 0.05, "max_skip_steps": 2}, DriftSchedule, {"threshold": 0.05, "max_skip_steps": 2}),
    ("adaptive", {"max_skip_steps": 1}, DriftSchedule, {"threshold": 0.01, "max_skip_steps": 1}),
    ("auto", {"model_name": SD, "scheduler_name": EULER, "speed_factor": 0.3, "objective": "quality",
              "cache_mode": "midpoint"},
     TargetSpeedSchedule, {"model_name": SD, "scheduler_name": EULER, "speed_factor": 0.3, "objective": "quality",
                           "cache_mode": "midpoint"}),
    ("auto", {"speed_factor": 1.0, "objective": "fidelity", "cache_mode": "default"},
     TargetSpeedSchedule, {"model_name": "", "scheduler_name": "", "speed_factor": 1.0}),
])
def test_create_schedule_builds_the_named_schedule_from_its_keywords(name, keywords, cls, expected):
    plan = create_schedule(schedule_name=name, **keywords)
    assert type(plan) is cls
    assert {key: getattr(plan, key) for key in expected} == expected


def test_create_schedule_passes_the_constructors_errors_on():
    with pytest.raises(ValueError, match="`speed_factor` must be between 0.0 and 1.0"):
        create_schedule(schedule_name="auto", speed_factor=0.0)
    with pytest.raises(ValueError, match="`cache_interval` must be at least 1"):
        create_schedule(schedule_name="periodic", cache_interval=0, start_step=2)
    with pytest.raises(TypeError, match="threshold_value"):
        create_schedule(schedule_name="adaptive", threshold_value=0.1)


def test_create_schedule_takes_keywords_only_and_known_names():
    with pytest.raises(TypeError):
        create_schedule("periodic")
    with pytest.raises(ValueError, match="'fixed'"):
        create_schedule(schedule_name="fixed")


# ---- model recognition --------------------------------------------------------------------------

class KwargsOnly(torch.nn.Module):
    def forward(self, x, **kwargs):
        return x


class KeywordOnlyOptions(torch.nn.Module):
    def forward(self, x, *, transformer_options):
        return x


class NotAModule:
    def forward(self, x, transformer_options=None):
        return x


def test_is_comfy_model_recognises_the_comfyui_calling_convention(fake_comfy_model, flux_pipeline):
    assert is_comfy_model(fake_comfy_model) is True
    assert is_comfy_model(KeywordOnlyOptions()) is True
    for other in (KwargsOnly(), NotAModule(), flux_pipeline, flux_pipeline.transformer, None):
        assert is_comfy_model(other) is False


def test_is_comfy_model_still_holds_while_a_hook_wraps_forward(fake_comfy_model):
    ComfyHook(IntervalSchedule(), LastOutputStore(), fake_comfy_model).enable()
    assert is_comfy_model(fake_comfy_model) is True


def test_pipeline_checks_and_backbone(flux_pipeline, unet_pipeline, fake_comfy_model):
    assert is_diffusers_model(flux_pipeline) and is_diffusers_model(unet_pipeline)
    assert not is_diffusers_model(fake_comfy_model) and not is_diffusers_model(flux_pipeline.transformer)
    assert is_transformer_pipeline(flux_pipeline) and not is_unet_pipeline(flux_pipeline)
    assert is_unet_pipeline(unet_pipeline) and not is_transformer_pipeline(unet_pipeline)
    assert get_model_backbone(flux_pipeline) is flux_pipeline.transformer
    assert get_model_backbone(unet_pipeline) is unet_pipeline.unet
    with pytest.raises(ValueError, match="FakeComfyModel.*neither a `unet` nor a `transformer`"):
        get_model_backbone(fake_comfy_model)


# ---- create_cache_helper ------------------------------------------------------------------------

def test_custom_model_gives_the_hand_wired_hook_whatever_the_model(flux_pipeline):
    plan, cache = IntervalSchedule(), LastOutputStore()
    hook = create_cache_helper(flux_pipeline, plan, cache, True)
    assert type(hook) is ManualHook and hook.schedule is plan and hook.cache is cache
    hook.enable()  # not configured: touches nothing
    assert "forward" not in vars(flux_pipeline.transformer) and "__call__" not in vars(flux_pipeline)


def test_a_comfyui_model_gets_the_comfy_hook_on_itself(fake_comfy_model):
    for cache in (LastOutputStore(), MidpointCache()):
        hook = create_cache_helper(fake_comfy_model, IntervalSchedule(), cache, False)
        assert type(hook) is ComfyHook and hook.model is fake_comfy_model and hook.backbone is fake_comfy_model
        assert hook.cache_list[0] is cache


@pytest.mark.parametrize("kind, cache, cls", [
    ("flux", LastOutputStore(), DiffusersHook),
    ("flux", TaylorStore(2), DiffusersHook),
    ("flux", MidpointCache(), MidpointHook),
    ("unet", ExtrapolationCache("ab"), DiffusersHook),
])
def test_a_diffusers_pipeline_gets_a_hook_on_its_backbone(request, kind, cache, cls):
    pipe = request.getfixturevalue(f"{kind}_pipeline")
    plan = IntervalSchedule()
    hook = create_cache_helper(pipe, plan, cache, False)
    assert type(hook) is cls
    assert hook.pipe is pipe and hook.backbone is get_model_backbone(pipe)
    assert hook.schedule is plan and hook.cache_list[0] is cache


def test_a_model_without_backbone_is_refused():
    with pytest.raises(ValueError, match="of a Linear: it has neither"):
        create_cache_helper(torch.nn.Linear(2, 2), IntervalSchedule(), LastOutputStore(), False)


# ---- schedule functions -------------------------------------------------------------------------

@pytest.mark.parametrize("num_steps, cache_interval, start_step, expected", [
    (10, 3, 2, [1, 1, 1, 0, 0, 1, 0, 0, 1, 1]),
    (10, 2, 0, [1, 0, 1, 0, 1, 0, 1, 0, 1, 1]),
    (6, 4, 1, [1, 1, 0, 0, 0, 1]),  # no forced last step up to 6 steps
    (3, 2, 5, [1, 1, 1]),  # fewer steps than the start step
    (5, 1, 0, [1, 1, 1, 1, 1]),
    (0, 2, 2, []),
])
def test_create_interval_schedule_lists(num_steps, cache_interval, start_step, expected):
    bound = functools.partial(create_interval_schedule, cache_interval=cache_interval, start_step=start_step)
    assert bound(num_steps) == expected


def test_bound_interval_schedule_honours_keywords_changed_later():
    bound = functools.partial(create_interval_schedule, cache_interval=3, start_step=2)
    bound.keywords["cache_interval"] = 2
    bound.keywords["start_step"] = 0
    assert bound(8) == [1, 0, 1, 0, 1, 0, 1, 1]


def test_create_interval_schedule_errors():
    with pytest.raises(TypeError, match="start_step"):
        functools.partial(create_interval_schedule, cache_interval=2)(10)
    with pytest.raises(ValueError, match="`cache_interval` must be at least 1"):
        create_interval_schedule(10, cache_interval=0, start_step=0)
    with pytest.raises(ValueError, match="non-negative"):
        create_interval_schedule(-1, cache_interval=2, start_step=0)


@pytest.mark.parametrize("num_steps", [28, 20, 50])
@pytest.mark.parametrize("speed_factor", [0.3, 0.5, 1.0])
def test_create_target_speed_schedule_matches_the_target_speed_schedule(num_steps, speed_factor):
    bound = functools.partial(create_target_speed_schedule, speed_factor=speed_factor, cache_rankings=FLUX_RANKINGS)
    plan = TargetSpeedSchedule(model_name=FLUX, scheduler_name=FLOW, speed_factor=speed_factor)
    plan.rescale(num_steps)
    schedule = bound(num_steps)
    assert schedule == plan.schedule
    assert len(schedule) == num_steps and schedule[0]


def test_create_target_speed_schedule_uses_the_given_rankings_and_later_keywords():
    bound = functools.partial(create_target_speed_schedule, speed_factor=0.5, cache_rankings=FLUX_RANKINGS)
    half = bound(28)
    bound.keywords["cache_rankings"] = cr.FIDELITY_CACHE_RANKINGS[SDXL][EULER]
    assert bound(28) != half
    # 0 lies inside [0, 1]: it keeps no ranked step computed, like any factor too small to keep one
    bound.keywords["speed_factor"] = 0.0
    zero = bound(28)
    bound.keywords["speed_factor"] = 1e-9
    assert zero == bound(28) and zero[0] == 1 and sum(zero) < sum(half)


def test_create_target_speed_schedule_refuses_a_factor_outside_zero_to_one():
    for factor in (-0.1, 1.5, float("nan")):
        with pytest.raises(ValueError, match="`speed_factor` must be between 0.0 and 1.0"):
            create_target_speed_schedule(28, speed_factor=factor, cache_rankings=FLUX_RANKINGS)


def test_schedule_functions_take_huge_settings_and_refuse_empty_rankings():
    assert create_interval_schedule(8, cache_interval=2**70, start_step=2) == [1, 1, 1, 0, 0, 0, 0, 1]
    assert create_interval_schedule(4, cache_interval=2, start_step=2**64) == [1, 1, 1, 1]
    bound = functools.partial(create_target_speed_schedule, speed_factor=0.5, cache_rankings={})
    with pytest.raises(ValueError, match="`cache_rankings` must hold at least one ranking"):
        bound(28)


# ---- TaylorStoreHelper --------------------------------------------------------------------------

@pytest.fixture
def taylor(flux_pipeline):
    """A Flux pipeline with a counting transformer forward and a TaylorStoreHelper on an interval
    schedule function that records its calls."""
    runs, forward = count_runs(flux_pipeline.transformer)
    requested = []

    def schedule_fn(num_steps):
        requested.append(num_steps)
        return create_interval_schedule(num_steps, cache_interval=3, start_step=1)

    helper = TaylorStoreHelper(flux_pipeline, flux_pipeline.transformer, schedule_fn, 2)
    return flux_pipeline, helper, runs, forward, requested


def test_taylor_helper_runs_the_backbone_on_the_computed_steps_only(taylor):
    pipe, helper, runs, _, requested = taylor
    assert isinstance(helper.cache_list[0], TaylorStore) and helper.cache_list[0].max_order == 2
    run(pipe, 8)
    assert len(runs) == 8 and requested == []  # nothing wrapped before enable
    helper.enable()
    for steps in (8, 10):
        runs.clear()
        run(pipe, steps)
        schedule = create_interval_schedule(steps, cache_interval=3, start_step=1)
        assert len(runs) == sum(schedule) < steps
    assert requested == [8, 10]


def test_taylor_helper_starts_every_generation_at_step_zero(taylor):
    pipe, helper, runs, _, requested = taylor
    helper.enable()
    first = run(pipe, 8)

    def stop(pipe, step, timestep, kwargs):
        if step == 2:
            raise KeyboardInterrupt
        return kwargs

    with pytest.raises(KeyboardInterrupt):
        run(pipe, 8, callback_on_step_end=stop)
    runs.clear()
    again = run(pipe, 8)
    assert torch.equal(again, first)
    assert len(runs) == sum(create_interval_schedule(8, cache_interval=3, start_step=1))
    assert requested == [8, 8, 8]


def test_taylor_helper_output_is_the_taylor_extrapolation(taylor):
    pipe, helper, _, _, _ = taylor
    helper.enable()
    taylor_out = run(pipe, 8)
    helper.disable()

    def hooked(cache):
        hook = DiffusersHook(IntervalSchedule(start_step=1, cache_interval=3), cache, pipe, pipe.transformer)
        hook.enable()
        out = run(pipe, 8)
        hook.disable()
        return out

    # the same as the diffusers hook on that interval plan with a second-order Taylor store, and not
    # plain reuse of the last output
    assert torch.equal(taylor_out, hooked(TaylorStore(2)))
    assert not torch.equal(taylor_out, hooked(LastOutputStore()))


def test_taylor_helper_disable_restores_the_pipeline(taylor):
    pipe, helper, runs, forward, _ = taylor
    baseline = run(pipe, 8)
    helper.enable()
    helper.enable()  # a second enable wraps nothing more
    run(pipe, 8)
    helper.disable()
    helper.disable()
    assert pipe.transformer.forward is forward
    assert "__call__" not in vars(pipe)
    runs.clear()
    assert torch.equal(run(pipe, 8), baseline)
    assert len(runs) == 8


def test_taylor_helper_refuses_an_order_outside_one_to_four(flux_pipeline):
    bound = functools.partial(create_interval_schedule, cache_interval=2, start_step=2)
    with pytest.raises(ValueError, match="`max_order` must be an integer between 1 and 4."):
        TaylorStoreHelper(flux_pipeline, flux_pipeline.transformer, bound, 5)


def test_taylor_helper_refuses_a_schedule_of_the_wrong_length(flux_pipeline):
    helper = TaylorStoreHelper(flux_pipeline, flux_pipeline.transformer, lambda n: [1] * (n + 1), 1)
    helper.enable()
    with pytest.raises(ValueError, match="returned 9 entries for 8 steps"):
        run(flux_pipeline, 8)


# ---- end to end ---------------------------------------------------------------------------------

@pytest.fixture
def factory_cacher():
    """A cacher assembled from the factories the way the package's cachers are."""

    class FactoryCacher(PlixaCacher):
        algorithm_name = "factory_periodic"

        def get_hyperparameters(self):
            return [
                OrdinalHyperparameter("cache_interval", sequence=list(range(1, 8)), default_value=2),
                OrdinalHyperparameter("start_step", sequence=list(range(11)), default_value=2),
                CategoricalHyperparameter("cache_mode", choices=["default", "taylor"], default_value="default"),
                Boolean("custom_model", default=False),
            ]

        def model_check_fn(self, model):
            return is_unet_pipeline(model) or is_transformer_pipeline(model) or is_comfy_model(model)

        def _apply(self, model, whittle_config):
            schedule = create_schedule(schedule_name="periodic", cache_interval=whittle_config["cache_interval"],
                                       start_step=whittle_config["start_step"])
            cache = create_cache(whittle_config["cache_mode"])
            # installed on the model's helper stack, which destroy() undoes
            push_helper(model, "cache_helper", create_cache_helper(model, schedule, cache, whittle_config["custom_model"]))
            model.cache_helper.enable()
            return model

    yield FactoryCacher
    unregister_algorithm(FactoryCacher)


def test_a_pipeline_cached_end_to_end_and_restored_by_destroy(flux_pipeline, factory_cacher):
    pipe = flux_pipeline
    runs, forward = count_runs(pipe.transformer)
    baseline = run(pipe, 10)
    config = WhittleConfig()
    config["cacher"] = "factory_periodic"
    config["factory_periodic_cache_interval"] = 3
    config["factory_periodic_cache_mode"] = "taylor"

    model = whittle(pipe, config)
    runs.clear()
    cached = run(model, 10)
    assert len(runs) == sum([1, 1, 1, 0, 0, 1, 0, 0, 1, 1])
    assert isinstance(pipe.cache_helper.cache_list[0], TaylorStore)
    assert not torch.equal(cached, baseline)

    model.destroy()
    assert not hasattr(pipe, "cache_helper") and pipe.transformer.forward is forward
    runs.clear()
    assert torch.equal(run(pipe, 10), baseline) and len(runs) == 10


def test_whittle_refuses_a_model_the_cacher_cannot_take(factory_cacher):
    config = WhittleConfig()
    config["cacher"] = "factory_periodic"
    with pytest.raises(ValueError, match="'factory_periodic'.*class Linear"):
        whittle(torch.nn.Linear(2, 2), config)
