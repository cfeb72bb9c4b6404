"""The package's cachers: what they declare (class attributes, hyperparameters), which models they
accept, and each applied by name through whittle to the models it admits: the backbone runs per
generation follow the schedule, a re-applied cacher leaves one wrapper layer, destroy restores the
model, and the deprecated ones warn at the caller's line."""

import re
import sys
import warnings

import pytest
import torch
from ConfigSpace import CategoricalHyperparameter, OrdinalHyperparameter, UniformFloatHyperparameter
from diffusers import FluxPipeline

import plixa_pro.algorithms.caching.schedule.cache_ranking as cr
from plixa import Boolean, PlixaCacher, get_algorithm, installed_helpers
from plixa_pro import PLIXA_PRO_ALGORITHMS, WhittleConfig, whittle
from plixa_pro.algorithms.caching.flux_block_cache import FluxBlockCacheCacher, FluxCacheHelper
from plixa_pro.algorithms.caching.helper.comfy_hook import ComfyHook
from plixa_pro.algorithms.caching.helper.diffusers_hook import DiffusersHook
from plixa_pro.algorithms.caching.helper.manual_hook import ManualHook
from plixa_pro.algorithms.caching.helper.midpoint_hook import MidpointHook
from plixa_pro.algorithms.caching.mode.extrapolation_cache import ExtrapolationCache
from plixa_pro.algorithms.caching.mode.last_output_store import LastOutputStore
from plixa_pro.algorithms.caching.mode.midpoint import MidpointCache
from plixa_pro.algorithms.caching.mode.taylor_store import TaylorStore
from plixa_pro.algorithms.caching.schedule.drift_schedule import DriftSchedule
from plixa_pro.algorithms.caching.schedule.interval_schedule import IntervalSchedule
from plixa_pro.algorithms.caching.schedule.target_speed_schedule import TargetSpeedSchedule
from plixa_pro.algorithms.caching.taylor_step_cacher import TaylorCacher
from plixa_pro.algorithms.caching.taylor_target_cacher import TaylorAutoCacher
from plixa_pro.algorithms.caching.utils import (
    TaylorStoreHelper,
    create_interval_schedule,
    create_target_speed_schedule,
)
from plixa_pro.algorithms.registry import CACHER_MODULES
from tests.pipelines import comfy_sigmas, count_runs, run, run_comfy_sampler

from tests.class_names import EULER, FLOW, FLUX, HUNYUAN, MULTI, PNDM, SANA, SD, SDXL, SINGLE

CACHERS = ["periodic", "adaptive", "auto", "taylor", "taylor_auto", "flux_block_cache"]
DEPRECATED = {
    "taylor": "`taylor_step_cacher` is deprecated and will be removed in future versions.Please use the `periodic` "
              "cacher with cache_mode='taylor' instead.",
    "taylor_auto": "`taylor_target_cacher` is deprecated and will be removed in future versions.Please use the "
                   "`auto` cacher with cache_mode='taylor' instead.",
    "flux_block_cache": "`flux_block_cache` is deprecated and will be removed in future versions.Please use the "
                        "`periodic` cacher instead.",
}
FLUX_RANKINGS = cr.FIDELITY_CACHE_RANKINGS[FLUX][FLOW]


def cacher(name):
    return get_algorithm("cacher", name)()


def defaults(name):
    """A plain mapping of the cacher's hyperparameters at their defaults, for calling _apply directly."""
    return {hp.name: hp.default_value for hp in cacher(name).get_hyperparameters()}


def config_for(name, **settings):
    config = WhittleConfig()
    config["cacher"] = name
    for key, value in settings.items():
        config[f"{name}_{key}"] = value
    return config


def apply(model, name, **settings):
    """whittle(model) with the cacher `name`; deprecation warnings are not the point here."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return whittle(model, config_for(name, **settings))




def interval(n, cache_interval=2, start_step=2):
    return create_interval_schedule(n, cache_interval=cache_interval, start_step=start_step)


def target_speed_plan(n, **keywords):
    plan = TargetSpeedSchedule(**keywords)
    plan.rescale(n)
    return plan.schedule


# ---- class attributes ---------------------------------------------------------------------------

ATTRIBUTES = ["algorithm_name", "references", "tokenizer_required", "processor_required", "runs_on",
              "dataset_required", "compatible_algorithms"]
QUANTIZERS = ["hqq_diffusers", "diffusers_int8", "diffusers_higgs", "torchao", "fp8"]
BASE_GROUPS = [("factorizer", ["qkv_diffusers"]), ("distiller", ["hyper"]),
               ("compiler", ["torch_compile", "stable_fast"]), ("quantizer", QUANTIZERS)]
KERNEL = ("kernel", ["flash_attn3"])
RESAMPLER = ("resampler", ["bottleneck", "prores"])
DISTRIBUTER = ("distributer", ["ring_attn"])

# name: module, class, compatible_algorithms as (group, names) in order, operations in class order
CLASSES = {
    "periodic": ("interval_cacher", "PeriodicCacher", BASE_GROUPS + [KERNEL, RESAMPLER]),
    "adaptive": ("drift_cacher", "AdaptiveCacher", BASE_GROUPS + [KERNEL]),
    "auto": ("target_speed_cacher", "AutoCacher", BASE_GROUPS + [DISTRIBUTER, KERNEL, RESAMPLER]),
    "taylor": ("taylor_step_cacher", "TaylorCacher", BASE_GROUPS + [KERNEL]),
    "taylor_auto": ("taylor_target_cacher", "TaylorAutoCacher", BASE_GROUPS + [DISTRIBUTER, KERNEL]),
    "flux_block_cache": ("flux_block_cache", "FluxBlockCacheCacher",
                         BASE_GROUPS[:3] + [("quantizer", ["diffusers_int8", "diffusers_higgs", "fp8", "torchao"]),
                                            KERNEL]),
}
OPERATIONS = ["get_hyperparameters", "model_check_fn", "_apply", "import_algorithm_packages"]


def test_the_registry_holds_the_six_cachers_of_the_listed_modules():
    registered = PLIXA_PRO_ALGORITHMS["cacher"]
    assert list(registered) == CACHERS
    assert [registered[name].__module__ for name in CACHERS] == CACHER_MODULES
    assert all(registered[name] is get_algorithm("cacher", name) for name in CACHERS)


@pytest.mark.parametrize("name", CACHERS)
def test_class_attributes(name):
    module, class_name, groups = CLASSES[name]
    cls = get_algorithm("cacher", name)
    assert cls.__name__ == class_name and cls.__module__ == f"plixa_pro.algorithms.caching.{module}"
    assert issubclass(cls, PlixaCacher) and cls.algorithm_group == "cacher"
    own = list(vars(cls))
    assert [key for key in own if key in ATTRIBUTES] == ATTRIBUTES
    operations = OPERATIONS[:2] + ["get_cache_rankings"] + OPERATIONS[2:] if name == "taylor_auto" else OPERATIONS
    assert [key for key in own if callable(vars(cls)[key]) and not key.startswith("__")] == operations

    assert cls.algorithm_name == name
    assert type(cls.references) is dict and cls.references == {}
    assert cls.tokenizer_required is cls.processor_required is cls.dataset_required is False
    assert cls.runs_on == ["cpu", "cuda", "accelerate"]
    assert type(cls.compatible_algorithms) is dict and list(cls.compatible_algorithms.items()) == groups

    annotations = {"algorithm_name": str, "references": dict[str, str], "tokenizer_required": bool,
                   "processor_required": bool, "runs_on": list[str], "dataset_required": bool}
    if name == "flux_block_cache":
        annotations["compatible_algorithms"] = dict[str, list[str]]
    assert list(cls.__annotations__.items()) == list(annotations.items())

    instance = cls()
    packages = instance.import_algorithm_packages()
    assert packages == {} and instance.import_algorithm_packages() is not packages
    assert vars(instance) == {}


# ---- hyperparameters ----------------------------------------------------------------------------

INTERVAL = ("cache_interval", OrdinalHyperparameter, (1, 2, 3, 4, 5, 6, 7), 2,
            "How many model steps to skip in a row. Higher is faster, but reduces quality.")
START = ("start_step", OrdinalHyperparameter, tuple(range(11)), 2, "How many steps to wait before starting to cache.")
CUSTOM = ("custom_model", Boolean, (False, True), False,
          "Enables caching for custom models. When enabled, the cache helper must be manually configured to work "
          "with the specific model architecture.")
SPEED = ("speed_factor", UniformFloatHyperparameter, (0.0, 1.0), 0.5,
         "Controls inference latency. Lower values yield faster inference but may compromise quality.")


def max_order(default):
    return ("max_order", OrdinalHyperparameter, (1, 2, 3, 4), default,
            "Taylor expansion order; higher is more accurate, slower.")


ALL_MODES = ("default", "taylor", "ab", "bdf", "midpoint")
HYPERPARAMETERS = {
    "periodic": [
        INTERVAL, START,
        ("cache_mode", CategoricalHyperparameter, ALL_MODES, "default",
         "Controls cache mode. Default uses a simple caching strategy, while taylor uses Taylor expansion for more "
         "accurate approximation, and ab uses Adams-Bashforth cache mode, and bdf uses Backward Differentiation "
         "Formula cache mode, and midpoint uses a mix of interpolation and extrapolation for better results."),
        CUSTOM,
    ],
    "adaptive": [
        ("threshold", UniformFloatHyperparameter, (0.001, 0.2), 0.01,
         "How much the difference between the current and previous latent can be before caching.Higher is "
         "faster, but reduces quality."),
        ("max_skip_steps", OrdinalHyperparameter, (1, 2, 3, 4, 5), 4,
         "How many steps are allowed to be skipped in a row. Higher is faster, but reduces quality."),
        ("cache_mode", CategoricalHyperparameter, ALL_MODES[:4], "default",
         "Controls cache mode. Default uses a simple caching strategy, while taylor uses Taylor expansion for a "
         "more accurate approximation, and ab uses Adams-Bashforth cache mode, and bdf uses Backward "
         "Differentiation Formula cache mode."),
        CUSTOM,
    ],
    "auto": [
        SPEED,
        ("cache_mode", CategoricalHyperparameter, ALL_MODES, "default",
         "Controls caching mode. Default uses a simple caching strategy, while taylor uses Taylor expansion for "
         "more accurate approximation, and ab uses Adams-Bashforth cache mode, and bdf uses Backward "
         "Differentiation Formula cache mode, and midpoint uses a mix of interpolation and extrapolation for "
         "better results."),
        ("objective", CategoricalHyperparameter, ("fidelity", "quality"), "fidelity",
         "Controls the objective of the caching schedule. Fidelity yields high similarityto the outputs of base "
         "model, while quality objective prioritizes quality."),
        CUSTOM,
    ],
    "taylor": [max_order(2), INTERVAL, START],
    "taylor_auto": [SPEED, max_order(1)],
    "flux_block_cache": [INTERVAL, START],
}


def values_of(hp):
    if isinstance(hp, OrdinalHyperparameter):
        return hp.sequence
    if isinstance(hp, UniformFloatHyperparameter):
        assert hp.log is False
        return (hp.lower, hp.upper)
    return hp.choices


@pytest.mark.parametrize("name", CACHERS)
def test_hyperparameters(name):
    declared = cacher(name).get_hyperparameters()
    expected = HYPERPARAMETERS[name]
    assert [hp.name for hp in declared] == [row[0] for row in expected]
    for hp, (hp_name, kind, values, default, desc) in zip(declared, expected):
        assert type(hp) is kind, hp_name
        assert tuple(values_of(hp)) == values and [type(v) for v in values_of(hp)] == [type(v) for v in values]
        assert hp.default_value == default and type(hp.default_value) is type(default)
        assert hp.meta == {"desc": desc}
    again = cacher(name).get_hyperparameters()
    assert all(a is not b and a.meta is not b.meta for a, b in zip(declared, again))


# ---- model checks -------------------------------------------------------------------------------

ACCEPTS = {
    "periodic": {"flux", "unet", "comfy"},
    "adaptive": {"flux", "unet", "comfy"},
    "auto": {"flux", "unet", "comfy"},
    "taylor": {"flux", "unet"},
    "taylor_auto": {"flux", "unet"},
    "flux_block_cache": {"flux"},
}


@pytest.mark.parametrize("name", CACHERS)
def test_model_checks(name, flux_pipeline, unet_pipeline, fake_comfy_model):
    models = {"flux": flux_pipeline, "unet": unet_pipeline, "comfy": fake_comfy_model,
              "transformer alone": flux_pipeline.transformer, "linear": torch.nn.Linear(2, 2), "none": None}
    accepted = {kind for kind, model in models.items() if cacher(name).model_check_fn(model) is True}
    rejected = {kind for kind, model in models.items() if cacher(name).model_check_fn(model) is False}
    assert accepted == ACCEPTS[name] and rejected == set(models) - ACCEPTS[name]


CHECK_ORDER = {
    "periodic": ["is_unet_pipeline", "is_transformer_pipeline", "is_comfy_model"],
    "adaptive": ["is_unet_pipeline", "is_transformer_pipeline", "is_comfy_model"],
    "auto": ["is_unet_pipeline", "is_transformer_pipeline", "is_comfy_model"],
    "taylor": ["is_unet_pipeline", "is_transformer_pipeline"],
    "taylor_auto": ["is_unet_pipeline", "is_transformer_pipeline"],
}


def recording_check(calls, check, accepting):
    def fn(model):
        calls.append((check, model))
        return check == accepting
    return fn


@pytest.mark.parametrize("name", list(CHECK_ORDER))
def test_model_checks_run_in_order_and_stop_at_the_first_that_accepts(monkeypatch, name):
    checks = CHECK_ORDER[name]
    module = sys.modules[get_algorithm("cacher", name).__module__]
    for accepting in checks + [None]:
        calls = []
        for check in checks:
            monkeypatch.setattr(module, check, recording_check(calls, check, accepting))
        result = cacher(name).model_check_fn("model")
        stop = checks.index(accepting) + 1 if accepting else len(checks)
        assert calls == [(check, "model") for check in checks[:stop]]
        assert result is (accepting is not None)


# ---- applied through whittle --------------------------------------------------------------------

def flux_rankings_plan(n, speed_factor):
    return create_target_speed_schedule(n, speed_factor=speed_factor, cache_rankings=FLUX_RANKINGS)


def drift_plan(model, n):
    # the drift schedule decides during the generation; its list then tells the computed steps
    return model.cache_helper.schedule.schedule


# cacher, model kind, settings, steps, expected schedule of one generation: f(model, steps)
ADMITTED = [
    ("periodic", "flux", {"cache_interval": 3, "start_step": 1}, 10, lambda m, n: interval(n, 3, 1)),
    ("periodic", "unet", {"cache_interval": 2, "start_step": 0, "cache_mode": "taylor"}, 8,
     lambda m, n: interval(n, 2, 0)),
    ("periodic", "comfy", {"cache_interval": 4, "start_step": 2}, 10, lambda m, n: interval(n, 4, 2)),
    ("adaptive", "flux", {"threshold": 0.2}, 12, drift_plan),
    ("adaptive", "unet", {"threshold": 0.2, "max_skip_steps": 1}, 12, drift_plan),
    ("adaptive", "comfy", {"threshold": 0.2}, 12, drift_plan),
    ("auto", "flux", {"speed_factor": 0.4}, 10, lambda m, n: flux_rankings_plan(n, 0.4)),
    ("auto", "unet", {"speed_factor": 0.4, "objective": "quality"}, 10,
     lambda m, n: target_speed_plan(n, model_name=SD, scheduler_name="DDIMScheduler", speed_factor=0.4,
                                    objective="quality")),
    ("auto", "comfy", {"speed_factor": 0.4}, 10, lambda m, n: target_speed_plan(n, speed_factor=0.4)),
    ("taylor", "flux", {"cache_interval": 3, "start_step": 1, "max_order": 1}, 10, lambda m, n: interval(n, 3, 1)),
    ("taylor", "unet", {}, 8, lambda m, n: interval(n)),
    ("taylor_auto", "flux", {"speed_factor": 0.4}, 10, lambda m, n: flux_rankings_plan(n, 0.4)),
    ("taylor_auto", "unet", {"speed_factor": 0.4, "max_order": 2}, 10,
     lambda m, n: create_target_speed_schedule(n, speed_factor=0.4,
                                               cache_rankings=cr.FIDELITY_CACHE_RANKINGS[SD][PNDM])),
    ("flux_block_cache", "flux", {"cache_interval": 3, "start_step": 1}, 10, lambda m, n: interval(n, 3, 1)),
]


def generate(model, kind, steps):
    if kind == "comfy":
        return run_comfy_sampler(model, comfy_sigmas(steps))
    return run(model, steps)


def counted_module(pipe, name, kind):
    """The module whose forward runs exactly on the computed steps."""
    if kind == "comfy":
        return None  # FakeComfyModel records its own calls
    if name == "flux_block_cache":
        return pipe.transformer.transformer_blocks[0]
    return pipe.unet if kind == "unet" else pipe.transformer


def flux_modules(pipe):
    transformer = pipe.transformer
    return [transformer, *transformer.transformer_blocks, *transformer.single_transformer_blocks]


def assert_no_wrapper_left(model, kind, counted=None):
    """Nothing of a hook is left on the model: no pipeline call of its own and no forward on the
    modules (but the counting one on `counted`)."""
    if kind == "comfy":
        assert "forward" not in vars(model)
        return
    assert "__call__" not in vars(model)
    modules = flux_modules(model) if kind == "flux" else [model.unet]
    for module in modules:
        assert "forward" not in vars(module) or module is counted


@pytest.mark.parametrize("name, kind, settings, steps, expected", ADMITTED,
                         ids=[f"{row[0]}-{row[1]}" for row in ADMITTED])
def test_a_cacher_applied_by_name_caches_every_generation_and_destroy_restores(request, name, kind, settings, steps,
                                                                                expected):
    model = request.getfixturevalue("fake_comfy_model" if kind == "comfy" else f"{kind}_pipeline")
    module = counted_module(model, name, kind)
    if module is not None:
        runs, forward = count_runs(module)
    else:
        runs, forward = model.calls, None
    baseline = generate(model, kind, steps)

    whittled = apply(model, name, **settings)
    assert whittled.model is model
    for _ in range(2):  # the second generation starts from step 0 again
        runs.clear()
        generate(whittled, kind, steps)
        schedule = expected(model, steps)
        assert len(schedule) == steps and 0 < sum(schedule) < steps
        assert len(runs) == sum(schedule)

    whittled.destroy()
    assert not hasattr(model, "cache_helper") and not hasattr(model, "flux_cache_helper")
    assert_no_wrapper_left(model, kind, counted=module)
    if module is not None:
        assert module.forward is forward
    runs.clear()
    assert torch.equal(generate(model, kind, steps), baseline)
    assert len(runs) == steps


def test_whittle_refuses_the_models_a_cacher_does_not_admit(unet_pipeline, fake_comfy_model):
    for name, model in [("flux_block_cache", unet_pipeline), ("taylor", fake_comfy_model),
                        ("taylor_auto", fake_comfy_model), ("flux_block_cache", fake_comfy_model)]:
        with pytest.raises(ValueError, match=f"'{name}' cannot be applied to a model of class"):
            apply(model, name)
        assert not hasattr(model, "cache_helper") and not hasattr(model, "flux_cache_helper")


# ---- what the configuration builds --------------------------------------------------------------

# cacher, model kind, settings, hook class, {attribute of the schedule: value}, cache mode class and attributes
ASSEMBLED = [
    ("periodic", "flux", {"cache_interval": 3, "start_step": 0, "cache_mode": "bdf"}, DiffusersHook,
     IntervalSchedule, {"cache_interval": 3, "start_step": 0}, ExtrapolationCache, {"method_type": "bdf"}),
    ("periodic", "unet", {"cache_mode": "midpoint"}, MidpointHook,
     IntervalSchedule, {"cache_interval": 2, "start_step": 2}, MidpointCache, {}),
    ("periodic", "comfy", {"cache_mode": "taylor"}, ComfyHook, IntervalSchedule, {}, TaylorStore, {}),
    ("adaptive", "flux", {"threshold": 0.05, "max_skip_steps": 2, "cache_mode": "ab"}, DiffusersHook,
     DriftSchedule, {"threshold": 0.05, "max_skip_steps": 2}, ExtrapolationCache, {"method_type": "ab"}),
    ("adaptive", "comfy", {}, ComfyHook, DriftSchedule, {"threshold": 0.01, "max_skip_steps": 4}, LastOutputStore, {}),
    ("auto", "flux", {"speed_factor": 0.3, "objective": "quality", "cache_mode": "midpoint"}, MidpointHook,
     TargetSpeedSchedule, {"model_name": FLUX, "scheduler_name": FLOW, "speed_factor": 0.3, "objective": "quality",
                           "cache_mode": "midpoint"}, MidpointCache, {}),
    ("auto", "unet", {"speed_factor": 1.0}, DiffusersHook, TargetSpeedSchedule,
     {"model_name": SD, "scheduler_name": "DDIMScheduler", "speed_factor": 1.0, "objective": "fidelity",
      "cache_mode": "default"}, LastOutputStore, {}),
    ("auto", "comfy", {"cache_mode": "ab"}, ComfyHook, TargetSpeedSchedule,
     {"model_name": "", "scheduler_name": "", "speed_factor": 0.5, "cache_mode": "ab"}, ExtrapolationCache, {}),
]


@pytest.mark.parametrize("name, kind, settings, hook_cls, plan_cls, plan_attributes, cache_cls, cache_attributes",
                         ASSEMBLED, ids=[f"{row[0]}-{row[1]}-{i}" for i, row in enumerate(ASSEMBLED)])
def test_the_configuration_reaches_schedule_cache_and_hook_unchanged(request, name, kind, settings, hook_cls,
                                                                     plan_cls, plan_attributes, cache_cls,
                                                                     cache_attributes):
    model = request.getfixturevalue("fake_comfy_model" if kind == "comfy" else f"{kind}_pipeline")
    whittled = apply(model, name, **settings)
    hook = model.cache_helper
    assert type(hook) is hook_cls and hook.enabled
    assert type(hook.schedule) is plan_cls
    assert {key: getattr(hook.schedule, key) for key in plan_attributes} == plan_attributes
    assert type(hook.cache_list[0]) is cache_cls
    assert {key: getattr(hook.cache_list[0], key) for key in cache_attributes} == cache_attributes
    whittled.destroy()


@pytest.mark.parametrize("name", ["periodic", "adaptive", "auto"])
def test_custom_model_stores_the_hand_wired_hook_and_leaves_the_pipeline_alone(flux_pipeline, name):
    apply(flux_pipeline, name, custom_model=True)
    hook = flux_pipeline.cache_helper
    assert type(hook) is ManualHook and hook.configured is False
    assert "forward" not in vars(flux_pipeline.transformer) and "__call__" not in vars(flux_pipeline)


def test_a_subclassed_pipeline_is_looked_up_under_its_own_class_name(flux_pipeline):
    class MyFluxPipeline(FluxPipeline):
        pass

    flux_pipeline.__class__ = MyFluxPipeline
    apply(flux_pipeline, "auto")
    assert flux_pipeline.cache_helper.schedule.model_name == "MyFluxPipeline"


def test_a_speed_factor_the_schedule_refuses_leaves_the_model_as_it_was(flux_pipeline):
    config = config_for("auto", speed_factor=0.0)  # inside the declared range, refused by the schedule
    with pytest.raises(ValueError, match="The parameter `speed_factor` must be between 0.0 and 1.0."):
        whittle(flux_pipeline, config)
    assert not hasattr(flux_pipeline, "cache_helper") and "forward" not in vars(flux_pipeline.transformer)


@pytest.mark.parametrize("name, settings, attribute, func, keywords", [
    ("taylor", {"max_order": 4, "cache_interval": 7, "start_step": 10}, "cache_helper", create_interval_schedule,
     {"cache_interval": 7, "start_step": 10}),
    ("taylor", {"max_order": 1, "cache_interval": 1, "start_step": 0}, "cache_helper", create_interval_schedule,
     {"cache_interval": 1, "start_step": 0}),
    ("taylor_auto", {"speed_factor": 0.3, "max_order": 3}, "cache_helper", create_target_speed_schedule,
     {"speed_factor": 0.3, "cache_rankings": FLUX_RANKINGS}),
    ("flux_block_cache", {"cache_interval": 5, "start_step": 0}, "flux_cache_helper", create_interval_schedule,
     {"cache_interval": 5, "start_step": 0}),
])
def test_the_deprecated_cachers_bind_the_schedule_function(flux_pipeline, name, settings, attribute, func, keywords):
    apply(flux_pipeline, name, **settings)
    helper = getattr(flux_pipeline, attribute)
    bound = helper.schedule_fn if attribute == "cache_helper" else helper.scheduler
    assert bound.func is func and bound.args == () and bound.keywords == keywords
    if name == "taylor_auto":
        assert bound.keywords["cache_rankings"] is FLUX_RANKINGS
    if attribute == "cache_helper":
        assert type(helper) is TaylorStoreHelper and helper.enabled
        assert helper.max_order == settings["max_order"] and helper.backbone is flux_pipeline.transformer
    else:
        assert type(helper) is FluxCacheHelper and helper.enabled and helper.model is flux_pipeline


def test_the_flux_block_cacher_binds_integers_and_leaves_cache_helper_alone(flux_pipeline):
    apply(flux_pipeline, "periodic")
    hook = flux_pipeline.cache_helper
    with pytest.warns(DeprecationWarning):
        out = FluxBlockCacheCacher()._apply(flux_pipeline, {"cache_interval": 3.0, "start_step": 1})
    assert out is flux_pipeline
    keywords = flux_pipeline.flux_cache_helper.scheduler.keywords
    assert keywords == {"cache_interval": 3, "start_step": 1} and type(keywords["cache_interval"]) is int
    assert flux_pipeline.cache_helper is hook and hook.enabled


def _named(model_name, scheduler_name):
    scheduler = type(scheduler_name, (), {})()
    return type(model_name, (), {"scheduler": scheduler})()


@pytest.mark.parametrize("model_name, scheduler_name, tabled_model, tabled_scheduler", [
    (FLUX, FLOW, FLUX, FLOW),
    (SDXL, PNDM, SDXL, EULER),  # untabled scheduler: the pipeline's default scheduler
    (HUNYUAN, EULER, HUNYUAN, FLOW),
    ("OtherPipeline", FLOW, FLUX, FLOW),  # untabled pipeline: the scheduler's default pipeline
    ("OtherPipeline", MULTI, SANA, MULTI),
    ("OtherPipeline", SINGLE, SDXL, SINGLE),
    ("OtherPipeline", EULER, SDXL, EULER),
    ("OtherPipeline", PNDM, SD, PNDM),
    ("OtherPipeline", "OtherScheduler", SDXL, EULER),  # neither tabled
])
def test_taylor_auto_rankings_lookup(model_name, scheduler_name, tabled_model, tabled_scheduler):
    model = _named(model_name, scheduler_name)
    rankings = TaylorAutoCacher().get_cache_rankings(model)
    assert rankings is cr.FIDELITY_CACHE_RANKINGS[tabled_model][tabled_scheduler]
    assert TaylorAutoCacher().get_cache_rankings(model) is rankings


# ---- deprecation --------------------------------------------------------------------------------

@pytest.mark.parametrize("name", list(DEPRECATED))
def test_deprecated_cachers_warn_at_the_callers_line_on_every_application(flux_pipeline, name):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        whittle(flux_pipeline, config_for(name))
        cacher(name)._apply(flux_pipeline, defaults(name))
    deprecations = [w for w in caught if w.category is DeprecationWarning]
    assert [str(w.message) for w in deprecations] == [DEPRECATED[name]] * 2
    assert [w.filename for w in deprecations] == [__file__] * 2


@pytest.mark.parametrize("name", list(DEPRECATED))
def test_the_deprecation_warning_comes_first(flux_pipeline, name):
    with pytest.warns(DeprecationWarning, match=re.escape(DEPRECATED[name])), pytest.raises(KeyError):
        cacher(name)._apply(flux_pipeline, {})  # no setting: fails after the warning
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            cacher(name)._apply(flux_pipeline, defaults(name))
    assert not hasattr(flux_pipeline, "cache_helper") and not hasattr(flux_pipeline, "flux_cache_helper")
    assert "forward" not in vars(flux_pipeline.transformer)


def test_current_cachers_do_not_warn(flux_pipeline):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for name in ["periodic", "adaptive", "auto"]:
            whittle(flux_pipeline, config_for(name))


# ---- applying over an existing helper -----------------------------------------------------------

def helper_of(pipe, name):
    return pipe.flux_cache_helper if name == "flux_block_cache" else pipe.cache_helper


# on the Flux pipeline, 10 steps: settings and expected schedule
ON_FLUX = {
    "periodic": ({"cache_interval": 3, "start_step": 1}, lambda p: interval(10, 3, 1)),
    "adaptive": ({"threshold": 0.2}, lambda p: drift_plan(p, 10)),
    "auto": ({"speed_factor": 0.4}, lambda p: flux_rankings_plan(10, 0.4)),
    "taylor": ({"cache_interval": 4, "start_step": 2}, lambda p: interval(10, 4, 2)),
    "taylor_auto": ({"speed_factor": 0.6}, lambda p: flux_rankings_plan(10, 0.6)),
    "flux_block_cache": ({"cache_interval": 3, "start_step": 1}, lambda p: interval(10, 3, 1)),
}
REAPPLIED = [(name, name) for name in CACHERS] + [("periodic", "taylor"), ("taylor_auto", "auto")]


@pytest.mark.parametrize("first, second", REAPPLIED, ids=[f"{a}-then-{b}" for a, b in REAPPLIED])
def test_a_cacher_applied_again_replaces_the_helper_with_one_wrapper_layer(flux_pipeline, first, second):
    pipe = flux_pipeline
    module = pipe.transformer.transformer_blocks[0] if second == "flux_block_cache" else pipe.transformer
    runs, forward = count_runs(module)
    original_call = FluxPipeline.__call__.__get__(pipe)
    baseline = run(pipe, 10)

    earlier = apply(pipe, first, **ON_FLUX[first][0])
    old = helper_of(pipe, first)
    whittled = apply(pipe, second, **ON_FLUX[second][0])
    new = helper_of(pipe, second)
    assert new is not old and new.enabled and not old.enabled

    # the new wrappers wrap the originals, not the old helper's wrappers
    assert module.forward.__wrapped__ is forward
    assert pipe.__call__.__wrapped__ == original_call
    runs.clear()
    run(whittled, 10)
    assert len(runs) == sum(ON_FLUX[second][1](pipe))

    whittled.destroy()  # walks back to the first whittle: its helper caches again
    assert helper_of(pipe, first) is old and old.enabled
    runs.clear()
    run(earlier, 10)
    assert len(runs) == sum(ON_FLUX[first][1](pipe))

    earlier.destroy()
    assert module.forward is forward
    assert_no_wrapper_left(pipe, "flux", counted=module)
    runs.clear()
    assert torch.equal(run(pipe, 10), baseline) and len(runs) == 10


@pytest.mark.parametrize("first, failing, config, error, attribute", [
    ("periodic", TaylorCacher, {"max_order": 5, "cache_interval": 2, "start_step": 2}, "`max_order` must be",
     "cache_helper"),
    ("flux_block_cache", FluxBlockCacheCacher, {"cache_interval": 0, "start_step": 2},
     "`cache_interval` must be at least 1", "flux_cache_helper"),
])
def test_a_failed_application_keeps_the_previous_helper_working(flux_pipeline, first, failing, config, error,
                                                                 attribute):
    pipe = flux_pipeline
    module = pipe.transformer.transformer_blocks[0] if first == "flux_block_cache" else pipe.transformer
    runs, forward = count_runs(module)
    whittled = apply(pipe, first, **ON_FLUX[first][0])
    previous = getattr(pipe, attribute)
    with pytest.warns(DeprecationWarning), pytest.raises(ValueError, match=error):
        failing()._apply(pipe, config)
    assert getattr(pipe, attribute) is previous and previous.enabled
    assert module.forward.__wrapped__ is forward
    run(whittled, 10)
    assert len(runs) == sum(ON_FLUX[first][1](pipe))
    whittled.destroy()
    assert module.forward is forward
    assert_no_wrapper_left(pipe, "flux", counted=module)


# ---- several cachers on one pipeline ------------------------------------------------------------

STACKED = [("flux_block_cache",), ("periodic",), ("flux_block_cache", "periodic"), ("periodic", "flux_block_cache"),
           ("periodic", "flux_block_cache", "flux_block_cache")]


@pytest.mark.parametrize("names", STACKED, ids=["-then-".join(names) for names in STACKED])
def test_destroy_takes_stacked_cachers_off_newest_first(flux_pipeline, names):
    pipe = flux_pipeline
    baseline = run(pipe, 10)
    block = pipe.transformer.transformer_blocks[0]
    runs, forward = count_runs(block)
    transformer_forward = pipe.transformer.forward
    whittled = [apply(pipe, name, **ON_FLUX[name][0]) for name in names]
    expected = []  # a re-applied attribute moves to the top
    for attribute in ("flux_cache_helper" if name == "flux_block_cache" else "cache_helper" for name in names):
        expected = [a for a in expected if a != attribute] + [attribute]
    assert [attribute for attribute, _ in installed_helpers(pipe)] == expected
    run(whittled[-1], 10)

    # the first whittle's destroy takes every later helper off too (they wrap its own), and says so
    if len(expected) > 1:
        with pytest.warns(UserWarning, match="also takes off the helpers attached to the model after"):
            whittled[0].destroy()
    else:
        whittled[0].destroy()
    assert not hasattr(pipe, "cache_helper") and not hasattr(pipe, "flux_cache_helper")
    assert installed_helpers(pipe) == []
    assert block.forward is forward and pipe.transformer.forward == transformer_forward
    assert_no_wrapper_left(pipe, "flux", counted=block)
    for _ in range(2):  # every later generation runs uncached
        runs.clear()
        assert torch.equal(run(pipe, 10), baseline) and len(runs) == 10
