"""Wrapper layers (the bridge's call wrapping), through the helpers that install them: stacked
helpers come off in any order, a hooked object gets its own class back with its last layer, deep
copies run on their own, and the classes made for hooked objects are freed with them."""

import copy
import functools
import gc
import io
import pickle
import warnings
import weakref

import pytest
import torch
from diffusers import FlowMatchEulerDiscreteScheduler, FluxPipeline

from plixa_pro import WhittleConfig, whittle
from plixa_pro.algorithms.caching.flux_block_cache import FluxCacheHelper
from plixa_pro.algorithms.caching.helper.diffusers_hook import DiffusersHook
from plixa_pro.algorithms.caching.helper.midpoint_hook import MidpointHook
from plixa_pro.algorithms.caching.mode.last_output_store import LastOutputStore
from plixa_pro.algorithms.caching.mode.midpoint import MidpointCache
from plixa_pro.algorithms.caching.utils import create_interval_schedule
from tests.pipelines import make_flux_pipeline, run
from tests.plans import FixedPlan

STEPS = 6
PATTERN = [1, 1, 0, 1, 0, 1]


def periodic(pipe):
    return DiffusersHook(FixedPlan(PATTERN), LastOutputStore(), pipe, pipe.transformer)


def midpoint(pipe):
    return MidpointHook(FixedPlan(PATTERN), MidpointCache(), pipe, pipe.transformer)


def block_cache(pipe):
    return FluxCacheHelper(model=pipe, scheduler=functools.partial(create_interval_schedule, cache_interval=2,
                                                                   start_step=1))


HELPERS = {"periodic": periodic, "midpoint": midpoint, "flux_block": block_cache}


def generate(pipe):
    return run(pipe, STEPS, output_type="latent")


def alone(kind):
    """The output of a fresh pipeline with only a helper of this kind."""
    pipe = make_flux_pipeline()
    HELPERS[kind](pipe).enable()
    return generate(pipe)


def assert_unwrapped(pipe):
    assert type(pipe) is FluxPipeline and "__call__" not in vars(pipe) and "step" not in vars(pipe.scheduler)
    transformer = pipe.transformer
    for module in [transformer, *transformer.transformer_blocks, *transformer.single_transformer_blocks]:
        assert "forward" not in vars(module)


# ---- stacked helpers ------------------------------------------------------------------------------

STACKS = [("periodic", "periodic"), ("flux_block", "periodic"), ("periodic", "flux_block"),
          ("midpoint", "periodic"), ("periodic", "midpoint")]


@pytest.mark.parametrize("order", ["newest-first", "oldest-first"])
@pytest.mark.parametrize("first, second", STACKS, ids=[f"{a}-then-{b}" for a, b in STACKS])
def test_stacked_helpers_come_off_in_either_order(flux_pipeline, first, second, order):
    """Two helpers on the same pipeline and backbone. Whichever is disabled first, the other keeps
    working exactly as it would alone, and with both disabled the pipeline is as it was."""
    pipe = flux_pipeline
    baseline = generate(pipe)
    lower = HELPERS[first](pipe)
    lower.enable()
    upper = HELPERS[second](pipe)
    upper.enable()
    assert not torch.equal(generate(pipe), baseline)

    gone, kept, kept_kind = (upper, lower, first) if order == "newest-first" else (lower, upper, second)
    gone.disable()
    assert torch.equal(generate(pipe), alone(kept_kind))
    kept.disable()
    assert_unwrapped(pipe)
    assert torch.equal(generate(pipe), baseline)


def test_in_order_cycles_undo_exactly_one_layer(flux_pipeline):
    pipe = flux_pipeline
    lower = periodic(pipe)
    lower.enable()
    lower_call, lower_forward = pipe.__call__, pipe.transformer.forward
    upper = midpoint(pipe)
    upper.enable()
    stacked = generate(pipe)
    for _ in range(2):
        upper.disable()
        assert pipe.__call__ is lower_call and pipe.transformer.forward is lower_forward
        assert "step" not in vars(pipe.scheduler)
        upper.enable()
        assert pipe.__call__.__wrapped__ is lower_call and pipe.transformer.forward.__wrapped__ is lower_forward
        assert torch.equal(generate(pipe), stacked)
    upper.disable()
    lower.disable()
    assert_unwrapped(pipe)


def test_a_helper_switched_off_out_of_order_comes_back_in_its_place(flux_pipeline):
    pipe = flux_pipeline
    lower = periodic(pipe)
    lower.enable()
    upper = midpoint(pipe)
    upper.enable()
    top_call, top_forward = pipe.__call__, pipe.transformer.forward
    stacked = generate(pipe)

    lower.disable()  # under the other: its layers pass calls through
    assert pipe.__call__ is top_call and pipe.transformer.forward is top_forward
    assert torch.equal(generate(pipe), alone("midpoint"))
    lower.enable()  # back on below the other, as it was
    assert pipe.__call__ is top_call and pipe.transformer.forward is top_forward
    assert torch.equal(generate(pipe), stacked)


def test_stacked_cachers_applied_by_whittle_come_off_with_destroy(flux_pipeline):
    """The block cacher, then the periodic cacher on top: destroy takes both off whatever order it
    uses, and the pipeline runs as before (it used to fail on every later call)."""
    pipe = flux_pipeline
    baseline = generate(pipe)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        whittled = []
        for name in ("flux_block_cache", "periodic"):
            config = WhittleConfig()
            config["cacher"] = name
            whittled.append(whittle(pipe, config))
    generate(pipe)
    with pytest.warns(UserWarning, match="'cache_helper'"):
        whittled[0].destroy()
    assert_unwrapped(pipe)
    assert torch.equal(generate(pipe), baseline)


# ---- the object's own class ---------------------------------------------------------------------


@pytest.mark.parametrize("kind", sorted(HELPERS))
def test_the_original_class_comes_back_with_the_last_layer(flux_pipeline, kind):
    pipe = flux_pipeline
    helper = HELPERS[kind](pipe)
    helper.enable()
    assert type(pipe) is not FluxPipeline and isinstance(pipe, FluxPipeline)
    assert type(pipe).__name__ == "FluxPipeline" and type(pipe).__doc__ == FluxPipeline.__doc__
    generate(pipe)
    helper.disable()
    assert_unwrapped(pipe)
    restored = pickle.loads(pickle.dumps(pipe))
    assert type(restored) is FluxPipeline
    torch.save(pipe, io.BytesIO())
    helper.enable()  # and a new one when wrapped again
    assert type(pipe) is not FluxPipeline
    helper.disable()
    assert type(pipe) is FluxPipeline


class Interrupted(RuntimeError):
    pass


class Denoiser(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.runs = 0

    def forward(self, hidden_states, timestep, return_dict=True):
        self.runs += 1
        return (torch.sin(3 * hidden_states + timestep.reshape(-1, 1, 1)),)


class LoopPipeline:
    """A flow-matching denoising loop that can be broken off at a step."""

    def __init__(self):
        self.transformer = Denoiser()
        self.scheduler = FlowMatchEulerDiscreteScheduler()

    def __call__(self, num_inference_steps=4, stop_at=None):
        self.scheduler.set_timesteps(num_inference_steps)
        x = torch.randn((2, 3, 4), generator=torch.Generator().manual_seed(0))
        for i, t in enumerate(self.scheduler.timesteps):
            if i == stop_at:
                raise Interrupted
            out = self.transformer(hidden_states=x, timestep=(t / 1000).expand(2), return_dict=False)
            x = self.scheduler.step(out[0], t, x, return_dict=False)[0]
        return x


def loop_hook(pipe):
    return DiffusersHook(FixedPlan([1, 0, 1, 0]), LastOutputStore(), pipe, pipe.transformer)


def patch_and_restore_the_class_call(obj):
    """What some caching libraries do: wrap the object's class's __call__, and later put it back."""
    cls = type(obj)
    original = cls.__call__
    cls.__call__ = functools.wraps(original)(lambda self, *args, **kwargs: original(self, *args, **kwargs))
    cls.__call__ = original


def test_a_class_patched_and_restored_by_a_library_does_not_reach_pipelines_hooked_later():
    first = LoopPipeline()
    first_hook = loop_hook(first)
    first_hook.enable()
    patch_and_restore_the_class_call(first)
    first_hook.disable()
    assert type(first) is LoopPipeline

    pipe = LoopPipeline()
    hook = loop_hook(pipe)
    hook.enable()
    with pytest.raises(Interrupted):
        pipe(4, stop_at=2)
    pipe.transformer.runs = 0
    assert torch.equal(pipe(4), loop_hook_reference())
    assert pipe.transformer.runs == 2 and hook.step == 4  # the generation started over at step 0


def loop_hook_reference():
    pipe = LoopPipeline()
    loop_hook(pipe).enable()
    return pipe(4)


def test_a_hooked_pipelines_own_class_is_mended_when_its_hook_is_enabled_again():
    pipe = LoopPipeline()
    hook = loop_hook(pipe)
    hook.enable()
    patch_and_restore_the_class_call(pipe)
    hook.disable()
    hook.enable()
    with pytest.raises(Interrupted):
        pipe(4, stop_at=2)
    pipe.transformer.runs = 0
    assert torch.equal(pipe(4), loop_hook_reference()) and hook.step == 4


def test_every_hooked_object_gets_a_class_of_its_own():
    a, b = LoopPipeline(), LoopPipeline()
    loop_hook(a).enable()
    loop_hook(b).enable()
    assert type(a) is not type(b) and type(a).__bases__ == type(b).__bases__ == (LoopPipeline,)


# ---- deep copies ---------------------------------------------------------------------------------

HELPER_ATTRIBUTE = {"periodic": "cache_helper", "midpoint": "cache_helper", "flux_block": "flux_cache_helper"}


def counted_steps(helper):
    return helper.cur_timestep if isinstance(helper, FluxCacheHelper) else helper.step


@pytest.mark.parametrize("kind", sorted(HELPERS))
def test_a_deep_copy_of_a_hooked_pipeline_runs_on_its_own(flux_pipeline, kind):
    pipe = flux_pipeline
    attribute = HELPER_ATTRIBUTE[kind]
    setattr(pipe, attribute, HELPERS[kind](pipe))
    helper = getattr(pipe, attribute)
    helper.enable()

    twin = copy.deepcopy(pipe)
    twin_helper = getattr(twin, attribute)
    assert twin_helper is not helper and twin.transformer is not pipe.transformer
    cached = generate(twin)
    assert counted_steps(twin_helper) == STEPS and counted_steps(helper) == 0
    assert torch.equal(generate(pipe), cached) and counted_steps(helper) == STEPS

    with torch.no_grad():
        twin.transformer.proj_out.weight.mul_(0.5)
    assert not torch.equal(generate(twin), cached)
    assert torch.equal(generate(pipe), cached)

    twin_helper.disable()
    assert_unwrapped(twin)
    assert helper.enabled is not False and type(pipe) is not FluxPipeline
    assert torch.equal(generate(pipe), cached)


def test_a_deep_copy_of_a_whittled_pipeline_runs_on_its_own(flux_pipeline):
    config = WhittleConfig()
    config["cacher"] = "periodic"
    whittled = whittle(flux_pipeline, config)
    twin = copy.deepcopy(whittled)
    assert twin.model is not flux_pipeline and twin.cache_helper.pipe is twin.model
    cached = generate(twin)
    assert twin.cache_helper.step == STEPS and whittled.cache_helper.step == 0
    twin.destroy()
    assert torch.equal(generate(whittled), cached) and whittled.cache_helper.step == STEPS


# ---- freeing ------------------------------------------------------------------------------------


@pytest.mark.parametrize("disabled", [True, False], ids=["disabled", "dropped-while-hooked"])
def test_the_classes_of_hooked_objects_are_freed_with_their_last_instance(disabled):
    class Pipe(LoopPipeline):
        pass

    pipe = Pipe()
    hook = loop_hook(pipe)
    hook.enable()
    pipe(4)
    made, original = weakref.ref(type(pipe)), weakref.ref(Pipe)
    if disabled:
        hook.disable()
        assert type(pipe) is Pipe
    del pipe, hook, Pipe
    gc.collect()
    assert made() is None and original() is None
