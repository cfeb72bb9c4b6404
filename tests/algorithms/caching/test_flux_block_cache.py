"""FluxCacheHelper: block-level caching on a Flux pipeline's transformer. The transformer runs on
every step; its blocks run on the computed steps and return their stored output on the others."""

import functools

import pytest
import torch
from diffusers import FluxPipeline

from plixa_pro.algorithms.caching.flux_block_cache import FluxCacheHelper
from plixa_pro.algorithms.caching.utils import create_interval_schedule
from tests.pipelines import count_runs, run

PATTERN_8 = [1, 1, 1, 0, 1, 0, 1, 1]  # 8 steps, cache_interval 2, start_step 2


class Interrupted(RuntimeError):
    pass




@pytest.fixture
def flux(flux_pipeline):
    """The pipeline, a helper on an interval schedule function (interval 2, start step 2) that
    records the step counts it is asked for, and run counters on the transformer and both blocks."""
    pipe = flux_pipeline
    requested = []
    bound = functools.partial(create_interval_schedule, cache_interval=2, start_step=2)

    def schedule_fn(num_steps):
        requested.append(num_steps)
        return bound(num_steps)

    schedule_fn.keywords = bound.keywords
    transformer_runs, _ = count_runs(pipe.transformer)
    double_runs, _ = count_runs(pipe.transformer.transformer_blocks[0])
    single_runs, _ = count_runs(pipe.transformer.single_transformer_blocks[0])
    helper = FluxCacheHelper(model=pipe, scheduler=schedule_fn)
    counts = {"transformer": transformer_runs, "double": double_runs, "single": single_runs}
    return pipe, helper, counts, requested


def modules(pipe):
    transformer = pipe.transformer
    return [transformer, *transformer.transformer_blocks, *transformer.single_transformer_blocks]


def forwards(pipe):
    return [module.forward for module in modules(pipe)]


def clear(counts):
    for runs in counts.values():
        runs.clear()


def test_blocks_run_on_the_computed_steps_and_the_transformer_on_every_step(flux):
    pipe, helper, counts, requested = flux
    assert requested == [50] and helper.schedule == create_interval_schedule(50, cache_interval=2, start_step=2)
    baseline = run(pipe, 8)
    helper.enable()
    assert requested == [50, 50]
    clear(counts)
    cached = run(pipe, 8)
    assert {name: len(runs) for name, runs in counts.items()} == {"transformer": 8, "double": 6, "single": 6}
    assert helper.num_steps == 8 and helper.cur_timestep == 8 and helper.schedule == PATTERN_8
    assert requested == [50, 50, 8]
    assert not torch.equal(cached, baseline)
    # the same step count again keeps the schedule
    clear(counts)
    assert torch.equal(run(pipe, 8), cached)
    assert len(counts["double"]) == 6 and requested == [50, 50, 8]
    # another step count rebuilds it
    clear(counts)
    run(pipe, 5)
    assert len(counts["double"]) == sum(create_interval_schedule(5, cache_interval=2, start_step=2))
    assert helper.num_steps == 5 and requested == [50, 50, 8, 5]


def test_a_reused_step_returns_the_stored_object_without_running_the_block(flux):
    pipe, helper, counts, _ = flux
    helper.enable()
    run(pipe, 8)
    block = pipe.transformer.transformer_blocks[0]
    stored = helper.cache_transformer[0]
    assert isinstance(stored, tuple) and helper.cache_single[0] is not None
    helper.cur_timestep = 3  # a reused step of the 8-step schedule
    clear(counts)
    assert block.forward("any", arguments=None) is stored
    assert counts["double"] == []


def test_enable_twice_wraps_once(flux):
    """A second enable must not wrap every forward again: the transformer counter would then advance
    twice per call and the blocks would consult every other schedule entry."""
    pipe, helper, counts, _ = flux
    originals = forwards(pipe)
    original_call = FluxPipeline.__call__.__get__(pipe)
    helper.enable()
    helper.enable()
    assert [module.forward.__wrapped__ for module in modules(pipe)] == originals
    assert pipe.__call__.__wrapped__ == original_call
    assert len(helper.original_transformer_blocks_forward) == len(helper.original_single_blocks_forward) == 1
    clear(counts)
    run(pipe, 8)
    assert helper.cur_timestep == 8 and len(counts["double"]) == sum(PATTERN_8)

    helper.disable()  # one disable undoes it all
    assert forwards(pipe) == originals and "__call__" not in vars(pipe)


def test_a_generation_after_an_interrupted_one_starts_at_step_zero(flux):
    """The step counter and the stored outputs belong to one generation: a generation broken off
    midway must not hand its block outputs to the next one (another prompt and latent)."""
    pipe, helper, counts, _ = flux
    helper.enable()
    expected = run(pipe, 8)

    def stop(pipe, step, timestep, kwargs):
        if step == 2:
            raise Interrupted
        return kwargs

    other_prompt = {"prompt_embeds": pipe.test_embeds["negative_prompt_embeds"],
                    "pooled_prompt_embeds": pipe.test_embeds["negative_pooled_prompt_embeds"]}
    with pytest.raises(Interrupted):
        run(pipe, 8, generator=torch.Generator().manual_seed(1), callback_on_step_end=stop, **other_prompt)
    assert helper.cur_timestep == 3
    clear(counts)
    assert torch.equal(run(pipe, 8), expected)
    assert len(counts["double"]) == sum(PATTERN_8) and helper.cur_timestep == 8


def test_every_generation_starts_with_nothing_stored(flux_pipeline):
    """With a schedule that reuses from step 0, a block finds nothing stored at the first step of each
    generation and runs; the later steps reuse that output."""
    pipe = flux_pipeline
    runs, _ = count_runs(pipe.transformer.transformer_blocks[0])
    helper = FluxCacheHelper(model=pipe, scheduler=lambda n: [0] * n)
    helper.enable()
    for _ in range(2):
        runs.clear()
        run(pipe, 4)
        assert len(runs) == 1


def test_disable_restores_the_forwards_and_resets_the_state(flux):
    pipe, helper, counts, _ = flux
    originals = forwards(pipe)
    baseline = run(pipe, 8)
    helper.disable()  # never enabled: nothing to undo
    assert forwards(pipe) == originals

    helper.enable()
    run(pipe, 8)
    helper.disable()
    assert forwards(pipe) == originals and "__call__" not in vars(pipe)
    assert helper.cache_transformer == {} and helper.cache_single == {}
    assert helper.num_steps == 50 and helper.cur_timestep == 0 and len(helper.schedule) == 50
    clear(counts)
    assert torch.equal(run(pipe, 8), baseline) and len(counts["double"]) == 8

    # enable after disable wraps the restored forwards again; the next disable puts them back
    helper.enable()
    assert len(helper.original_transformer_blocks_forward) == 2
    assert [module.forward.__wrapped__ for module in modules(pipe)] == originals
    clear(counts)
    run(pipe, 8)
    assert len(counts["double"]) == sum(PATTERN_8)
    helper.disable()
    assert forwards(pipe) == originals and "__call__" not in vars(pipe)


def test_set_params_changes_the_bound_settings_and_rebuilds_the_schedule(flux):
    pipe, helper, _, _ = flux
    helper.enable()
    run(pipe, 8)
    stored = dict(helper.cache_transformer)
    helper.set_params(cache_interval=3)
    assert helper.scheduler.keywords == {"cache_interval": 3, "start_step": 2}
    assert helper.schedule == create_interval_schedule(8, cache_interval=3, start_step=2)
    assert helper.cur_timestep == 8 and helper.cache_transformer == stored
    helper.set_params(start_step=0)
    assert helper.schedule == create_interval_schedule(8, cache_interval=3, start_step=0)


@pytest.mark.parametrize("kwargs, message, keywords", [
    ({}, "Either cache_interval or start_step must be provided.", {"cache_interval": 2, "start_step": 2}),
    ({"cache_interval": 0}, "cache_interval must be at least 1.", {"cache_interval": 2, "start_step": 2}),
    ({"start_step": -1}, "start_step must be non-negative.", {"cache_interval": 2, "start_step": 2}),
    # a valid interval is stored before the start step is refused; the schedule stays as it was
    ({"cache_interval": 3, "start_step": -1}, "start_step must be non-negative.",
     {"cache_interval": 3, "start_step": 2}),
])
def test_set_params_refuses_invalid_settings(flux, kwargs, message, keywords):
    _, helper, _, _ = flux
    schedule = helper.schedule
    with pytest.raises(ValueError, match=f"^{message}$"):
        helper.set_params(**kwargs)
    assert helper.scheduler.keywords == keywords and helper.schedule is schedule


def test_save_and_retrieve(flux):
    _, helper, _, _ = flux
    a, b = object(), object()
    helper.save_cache_transformer(3, a, b)
    assert helper.retrieve_cache_transformer(3) == (a, b)
    helper.save_cache_single(1, a)
    assert helper.retrieve_cache_single(1) is a
    assert helper.retrieve_cache_single(0) is None and helper.retrieve_cache_transformer(0) is None


def test_true_cfg_counts_steps_and_keeps_each_branchs_block_outputs(flux):
    """With a negative prompt and true_cfg_scale > 1 the transformer runs twice per step. The two
    calls count as one step, and on a reused step each block returns what it computed for the
    same branch at the last computed step."""
    pipe, helper, counts, _ = flux
    outputs = []
    pipe.transformer.transformer_blocks[0].register_forward_hook(lambda module, args, out: outputs.append(out))
    helper.enable()
    clear(counts)
    run(pipe, 8, true_cfg_scale=2.0)
    assert helper.num_steps == 8 and helper.cur_timestep == 8 and helper.schedule == PATTERN_8
    assert {name: len(runs) for name, runs in counts.items()} == {"transformer": 16, "double": 12, "single": 12}
    by_step = [outputs[2 * t:2 * t + 2] for t in range(8)]
    assert by_step[2][0] is not by_step[2][1]
    for t in (3, 5):  # the reused steps take the outputs of the step before, branch by branch
        assert by_step[t][0] is by_step[t - 1][0] and by_step[t][1] is by_step[t - 1][1]

    # a later generation without the negative branch counts one call per step again
    outputs.clear()
    clear(counts)
    run(pipe, 8)
    assert helper.cur_timestep == 8 and len(counts["double"]) == sum(PATTERN_8)
    assert outputs[3] is outputs[2]
