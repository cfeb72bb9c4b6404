"""The resamplers "prores" and "bottleneck": what they declare, which pipelines they accept, and
applied by name through whittle to the tiny Flux, alone and after the periodic cacher: the call
returns the plain size with fewer full-resolution transformer tokens, a cacher's schedule and
caches follow the stage changes, and destroy gives the plain output back bit for bit."""

import logging
import re

import pytest
import torch
from ConfigSpace import CategoricalHyperparameter, UniformFloatHyperparameter
from diffusers import DDIMScheduler, FlowMatchEulerDiscreteScheduler, FlowMatchLCMScheduler, FluxPipeline
from diffusers.callbacks import PipelineCallback

import plixa_pro.algorithms.resampling.bottleneck as bottleneck_module
import plixa_pro.algorithms.resampling.prores as prores_module
from plixa import get_algorithm, installed_helpers
from plixa_pro import whittle
from plixa_pro.algorithms.resampling import PlixaResampler
from plixa_pro.algorithms.resampling.resampler import Resampler
from tests.algorithms.resampling.resampling_checks import (
    assert_nothing_applied,
    assert_refused_at_whittle,
    check_whittled,
    config_for,
    record_runs,
    stopping_after,
    tokens,
)
from tests.conftest import assert_close_to_scale
from tests.pipelines import make_flux_pipeline, run

SIZE = 64  # pixels: an 8 x 8 packed grid on the tiny Flux (VAE factor 4)
COMPATIBLE = {
    "cacher": ["auto", "periodic"],
    "distiller": ["hyper"],
    "compiler": ["torch_compile", "stable_fast"],
    "quantizer": ["hqq_diffusers", "diffusers_int8", "torchao", "fp8", "fp4"],
    "factorizer": ["qkv_diffusers"],
    "pruner": ["pad_token_trim"],
    "distributer": ["ring_attn"],
    "kernel": ["flash_attn3"],
}


def resampler(name):
    return get_algorithm("resampler", name)()


def generate(pipe, steps=10, **overrides):
    return run(pipe, steps, height=SIZE, width=SIZE, output_type="latent", **overrides)


# ---- declared ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, cls_name, label, hyperparameters",
    [
        ("prores", "ProResResampler", "Jenga Paper",
         {"scale_factor": 0.5, "downsampling_fraction": 0.4, "sampling_mode": "default", "stages": 2}),
        ("bottleneck", "BottleneckResampler", "Bottleneck Sampling Paper",
         {"scale_factor": 0.4, "downsampling_fraction": 0.5, "sampling_mode": "default"}),
    ],
)
def test_declarations(name, cls_name, label, hyperparameters):
    algorithm = resampler(name)
    assert type(algorithm).__name__ == cls_name and isinstance(algorithm, PlixaResampler)
    assert algorithm.algorithm_group == "resampler" and algorithm.algorithm_name == name
    assert list(algorithm.references) == [label] and algorithm.references[label].startswith("https://arxiv.org/")
    assert algorithm.runs_on == ["cpu", "cuda"]
    assert algorithm.compatible_algorithms == COMPATIBLE
    assert (algorithm.tokenizer_required, algorithm.processor_required, algorithm.dataset_required) == (False,) * 3
    hps = algorithm.get_hyperparameters()
    assert {hp.name: hp.default_value for hp in hps} == hyperparameters
    assert [hp.name for hp in hps] == list(hyperparameters)
    kinds = {hp.name: type(hp) for hp in hps}
    assert kinds["scale_factor"] is UniformFloatHyperparameter and (hps[0].lower, hps[0].upper) == (0.1, 1.0)
    assert kinds["sampling_mode"] is CategoricalHyperparameter
    assert list(hps[2].choices) == ["bilinear", "bicubic", "trilinear", "area", "nearest", "default"]
    assert all(set(hp.meta) == {"desc"} for hp in hps)
    if name == "prores":
        assert list(hps[3].choices) == [2, 3]
    assert algorithm.import_algorithm_packages() == {}
    assert algorithm.get_hyperparameters()[0] is not hps[0]


class NotAPipeline:
    scheduler = FlowMatchEulerDiscreteScheduler()


@pytest.mark.parametrize("name, title", [("prores", "ProRes"), ("bottleneck", "Bottleneck Sampling")])
def test_model_check(name, title, flux_pipeline, caplog):
    algorithm = resampler(name)
    warning = f"{title} is designed for the `FlowMatchEulerDiscreteScheduler`. It might not work as expected with " \
              "other schedulers."
    error = f"Pipeline NotAPipeline is not supported by {title}."

    class EulerSubclass(FlowMatchEulerDiscreteScheduler):
        pass

    other = NotAPipeline()
    other.scheduler = DDIMScheduler()
    cases = [
        (object(), False, []),
        (flux_pipeline, True, []),
        (NotAPipeline(), False, [(logging.ERROR, error)]),
        (other, False, [(logging.ERROR, error), (logging.WARNING, warning)]),
    ]
    for model, expected, logged in cases:
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="plixa"):
            assert algorithm.model_check_fn(model) is expected
        assert [(r.levelno, r.getMessage()) for r in caplog.records] == logged
    flux_pipeline.scheduler = EulerSubclass()
    assert algorithm.model_check_fn(flux_pipeline) is True
    flux_pipeline.scheduler = DDIMScheduler()
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="plixa"):
        assert algorithm.model_check_fn(flux_pipeline) is False
    assert [r.getMessage() for r in caplog.records] == [warning]


@pytest.mark.parametrize(
    "module, factory, name, expected",
    [
        (prores_module, "get_prores_schedule", "prores", {"scale_factor": 0.5, "fraction": 0.4, "stages": 2}),
        (bottleneck_module, "get_bottleneck_sampling_schedule", "bottleneck", {"scale_factor": 0.4, "fraction": 0.5}),
    ],
)
def test_apply_builds_plan_and_adapter_from_the_configuration(monkeypatch, flux_pipeline, module, factory, name,
                                                             expected):
    seen = {}
    real_factory, real_adapter = getattr(module, factory), module.get_pipe_adapter

    def spy_factory(**kwargs):
        seen["plan"] = kwargs
        return real_factory(**kwargs)

    def spy_adapter(pipe, **kwargs):
        seen["adapter"] = kwargs
        return real_adapter(pipe, **kwargs)

    monkeypatch.setattr(module, factory, spy_factory)
    monkeypatch.setattr(module, "get_pipe_adapter", spy_adapter)
    algorithm = resampler(name)
    config = {hp.name: hp.default_value for hp in algorithm.get_hyperparameters()}
    assert algorithm._apply(flux_pipeline, config) is flux_pipeline
    assert seen == {"plan": expected, "adapter": {"sampling_mode": "default"}}
    helper = flux_pipeline.resampling_helper
    assert isinstance(helper, Resampler) and helper.enabled
    assert helper.pipe_adapter.sampling_mode == "bilinear"


# ---- applied by name -----------------------------------------------------------------------------

CASES = {
    # name: (settings, transformer token counts per step of 10 at 64 px)
    "prores": ({}, [16] * 4 + [64] * 6),
    "prores 3 stages": ({"prores_stages": 3, "prores_scale_factor": 0.25},
                        [4] * 2 + [25] * 2 + [64] * 6),
    "bottleneck": ({}, [64] + [9] * 5 + [64] * 4),
}


@pytest.mark.parametrize("case", list(CASES))
def test_whittled_by_name_runs_low_resolution_steps_and_destroy_restores(flux_pipeline, case):
    settings, expected = CASES[case]
    name = case.split()[0]
    plain, out, counts = check_whittled(flux_pipeline, config_for(name, **settings), generate, tokens)
    assert out.shape == plain.shape
    assert counts == expected


def test_with_the_periodic_cacher_the_first_step_of_a_resolution_is_computed(flux_pipeline):
    # periodic (start 2, interval 2) computes steps 0, 1, 2, 4, 6, 8, 9 of 10; prores at fraction 0.5
    # changes resolution after step 4, so step 5, a reused step of the plain schedule, is computed
    plain = generate(flux_pipeline)
    counts = record_runs(flux_pipeline, tokens)
    whittled = whittle(flux_pipeline, config_for("prores", cacher="periodic", prores_downsampling_fraction=0.5))
    out = generate(whittled)
    assert out.shape == plain.shape
    assert counts == [16] * 4 + [64] * 4
    assert list(flux_pipeline.cache_helper.schedule.schedule) == [1, 1, 1, 0, 1, 1, 1, 0, 1, 1]
    assert [name for name, _ in installed_helpers(flux_pipeline)] == ["cache_helper", "resampling_helper"]
    whittled.destroy()
    del flux_pipeline.transformer.forward
    assert_nothing_applied(flux_pipeline, FluxPipeline)
    assert torch.equal(generate(flux_pipeline), plain)


@pytest.mark.parametrize("name", ["prores", "bottleneck"])
def test_a_hand_wired_cache_hook_not_yet_configured_leaves_the_resampled_call_as_without_it(name):
    # a cacher asked for a hand-wired hook attaches a hook the user configures later; until then it
    # holds no caches, and the resampler's reset at a stage change has nothing to empty
    alone = whittle(make_flux_pipeline(), config_for(name))
    expected = generate(alone)
    pipe = make_flux_pipeline()
    whittled = whittle(pipe, config_for(name, cacher="periodic", periodic_custom_model=True))
    assert type(pipe.cache_helper).__name__ == "ManualHook"
    assert torch.equal(generate(whittled), expected)
    whittled.destroy()


def step_recorder(scheduler):
    """Replaces scheduler.step by a function recording its positional arguments and the scheduler's
    timesteps at the time; returns the list of records."""
    records = []
    inner = scheduler.step

    def step(model_output, timestep, sample, **kwargs):
        records.append((model_output, timestep, sample, scheduler.timesteps.clone()))
        return inner(model_output, timestep, sample, **kwargs)

    scheduler.step = step
    return records


def test_with_the_periodic_cacher_the_scheduler_gets_the_renoised_latent(flux_pipeline):
    # shifted by sequence length as Flux checkpoints configure it, so each resolution has its own timesteps
    flux_pipeline.scheduler = FlowMatchEulerDiscreteScheduler(use_dynamic_shifting=True, shift=3.0)
    own = step_recorder(flux_pipeline.scheduler)  # under every wrapper: what the scheduler's own step gets
    whittled = whittle(flux_pipeline, config_for("prores", cacher="periodic"))
    given = step_recorder(flux_pipeline.scheduler)  # above the resampler: what the pipeline passes
    generate(whittled)
    helper = flux_pipeline.resampling_helper
    adapter = helper.pipe_adapter
    # step 0 runs on the adapter's first latent
    assert torch.equal(own[0][2], adapter.latent) and own[0][2].shape == (1, 16, 16)
    # the scheduler gets its own (re-set, shifted for the low resolution) timestep, not the
    # pipeline's of the full resolution
    assert torch.equal(own[1][1], own[1][3][1]) and not torch.equal(own[1][1], given[1][1])
    # step 3 (a reused step) ends the low stage
    noise_pred, _, x_t, low = given[3]
    x_0 = adapter.scale(x_t - noise_pred * low[3] / 1000, 0.5, 1.0)
    new = own[3][3]
    sigma = new[4] / 1000
    noise = torch.randn(x_0.shape, generator=torch.Generator().manual_seed(0), dtype=x_0.dtype)
    assert torch.count_nonzero(own[3][0]) == 0 and torch.equal(own[3][1], new[3])
    torch.testing.assert_close(own[3][2], x_0 * (1 - sigma) + noise * sigma, rtol=0, atol=0)
    assert own[4][2].shape == (1, 64, 16)


@pytest.mark.parametrize("cache_mode", ["default", "taylor", "ab", "bdf"])
def test_cache_modes_with_history_are_emptied_at_each_resolution_change(flux_pipeline, cache_mode):
    # the step after the change (4) is computed, step 5 reuses: an extrapolating cache would mix
    # outputs of both resolutions if it were not emptied
    plain = generate(flux_pipeline, steps=12)
    whittled = whittle(flux_pipeline, config_for("prores", cacher="periodic", periodic_cache_mode=cache_mode))
    out = generate(whittled, steps=12)
    assert out.shape == plain.shape and torch.isfinite(out).all()


@pytest.mark.parametrize(
    "settings, message",
    [
        ({"prores_sampling_mode": "trilinear"}, "sampling_mode 'trilinear' cannot be used with FluxPipeline"),
        ({"periodic_cache_mode": "midpoint"}, "cache_mode 'midpoint'"),
    ],
)
def test_whittle_refuses_a_configuration_the_pipeline_cannot_use_before_applying_anything(flux_pipeline, settings,
                                                                                        message):
    assert_refused_at_whittle(flux_pipeline, config_for("prores", cacher="periodic", **settings), message)


def test_a_second_apply_replaces_the_resampler(flux_pipeline):
    once = generate(whittle(flux_pipeline, config_for("prores")))
    first = flux_pipeline.resampling_helper
    algorithm = resampler("prores")
    config = {hp.name: hp.default_value for hp in algorithm.get_hyperparameters()}
    algorithm._apply(flux_pipeline, config)
    assert flux_pipeline.resampling_helper is not first and not first.enabled
    assert [name for name, _ in installed_helpers(flux_pipeline)] == ["resampling_helper"]
    assert torch.equal(generate(flux_pipeline), once)


def test_each_image_of_a_call_starts_from_its_own_noise(flux_pipeline):
    whittled = whittle(flux_pipeline, config_for("bottleneck"))
    out = generate(whittled, num_images_per_prompt=2)
    assert out.shape[0] == 2 and not torch.equal(out[0], out[1])


@pytest.mark.parametrize("size", [{}, {"height": None, "width": None}])
def test_a_call_without_a_size_gets_the_size_the_pipeline_makes(flux_pipeline, size):
    flux_pipeline.default_sample_size = 16  # 64 px on the tiny Flux (VAE factor 4)
    plain = run(flux_pipeline, 6, output_type="latent", height=None, width=None)
    whittled = whittle(flux_pipeline, config_for("prores"))
    kwargs = dict(flux_pipeline.test_embeds, num_inference_steps=6, output_type="latent", **size)
    out = whittled(**kwargs).images
    assert out.shape == plain.shape == (1, 64, 16)


def test_a_deep_copy_of_a_whittled_pipeline_resamples_on_its_own(flux_pipeline):
    import copy

    whittle(flux_pipeline, config_for("bottleneck", cacher="periodic"))
    expected = generate(flux_pipeline)
    twin = copy.deepcopy(flux_pipeline)
    assert twin.resampling_helper is not flux_pipeline.resampling_helper
    assert twin.resampling_helper.pipe is twin
    assert torch.equal(generate(twin), expected)


def test_at_full_scale_a_resampled_call_is_the_plain_call_from_its_first_latent(flux_pipeline):
    # with the plan at 1.0 throughout and the pipeline's own position ids (the adapter's carry 1 in
    # their first column), the wiring must reproduce the plain denoising loop exactly
    from plixa_pro.algorithms.resampling.pipe_adapter.flux import FluxHelper

    flux_pipeline.scheduler = FlowMatchEulerDiscreteScheduler(use_dynamic_shifting=True, shift=3.0)
    whittled = whittle(flux_pipeline, config_for("prores", prores_scale_factor=1.0))
    adapter = flux_pipeline.resampling_helper.pipe_adapter
    adapter._make_image_ids = lambda h, w, bs=1, device="cpu": FluxHelper._make_image_ids(h, w, 0, device).float()
    out = generate(whittled)
    first = adapter.latent.clone()
    whittled.destroy()
    assert torch.equal(generate(flux_pipeline, latents=first), out)


# ---- the pipeline's own controls -----------------------------------------------------------------


class StopNow(PipelineCallback):
    """An official diffusers callback asking for no tensors, stopping the generation after step 1."""

    tensor_inputs = []

    def callback_fn(self, pipeline, step_index, timestep, callback_kwargs):
        self.seen = getattr(self, "seen", []) + [sorted(callback_kwargs)]
        if step_index == 1:
            pipeline._interrupt = True
        return {}


def stop_keeping(step, tensors_out):
    """A callback stopping after `step` that keeps the latents it was handed and returns them doubled."""

    def callback(pipe, index, timestep, tensors):
        callback.seen.append(sorted(tensors))
        if index == step:
            pipe._interrupt = True
            tensors_out.append(tensors["latents"])
            return {"latents": tensors["latents"] * 2}
        return {}

    callback.seen = []
    return callback


STOPS = {
    # name: (callback, further call keywords); each stops after step 1 of 10, in prores' low first stage
    "default tensors": (lambda: stopping_after(1), {}),
    "other tensors": (lambda: stopping_after(1), {"callback_on_step_end_tensor_inputs": ["prompt_embeds"]}),
    "no tensors": (lambda: stopping_after(1), {"callback_on_step_end_tensor_inputs": []}),
    "official callback": (StopNow, {}),
}


@pytest.mark.parametrize("case", list(STOPS))
def test_a_generation_stopped_in_a_low_stage_ends_on_the_full_grid_and_the_callback_sees_what_it_asked(
        flux_pipeline, case):
    make, extra = STOPS[case]
    plain_callback = make()
    plain = generate(flux_pipeline, callback_on_step_end=plain_callback, **extra)
    whittled = whittle(flux_pipeline, config_for("prores"))
    callback = make()
    out = generate(whittled, callback_on_step_end=callback, **extra)
    assert out.shape == plain.shape == (1, 64, 16)
    assert torch.count_nonzero(out) == out.numel()
    assert callback.seen == plain_callback.seen and len(callback.seen) == 2


def test_a_stopped_generation_moves_the_latents_the_callback_returned_as_a_stage_change_would(flux_pipeline):
    whittled = whittle(flux_pipeline, config_for("prores"))
    handed = []
    out = generate(whittled, callback_on_step_end=stop_keeping(1, handed))
    adapter = flux_pipeline.resampling_helper.pipe_adapter
    assert handed[0].shape == (1, 16, 16)
    assert_close_to_scale(out, adapter.scale(handed[0] * 2, 0.5, 1.0))
    # the next call runs whole: it ends as an unstopped call does
    assert torch.equal(generate(whittled), generate(whittled, callback_on_step_end=stopping_after(99)))


@pytest.mark.parametrize("name, title", [("prores", "ProRes"), ("bottleneck", "Bottleneck Sampling")])
def test_a_scheduler_whittle_refuses_swapped_in_afterwards_is_refused_at_the_call(flux_pipeline, name, title):
    euler = flux_pipeline.scheduler
    other = make_flux_pipeline()
    other.scheduler = FlowMatchLCMScheduler.from_config(euler.config)
    assert_refused_at_whittle(other, config_for(name), "cannot be applied to a model of class FluxPipeline")
    runs = record_runs(flux_pipeline, tokens)
    whittled = whittle(flux_pipeline, config_for(name))
    expected = generate(whittled)
    runs.clear()
    flux_pipeline.scheduler = lcm = FlowMatchLCMScheduler.from_config(euler.config)
    message = (f"{title} cannot run this call on the pipeline's scheduler FlowMatchLCMScheduler, which whittle "
               f"refuses too: {title} is designed for the `FlowMatchEulerDiscreteScheduler`")
    with pytest.raises(ValueError, match=re.escape(message)):
        generate(whittled)
    # refused before anything ran or moved
    assert runs == [] and "step" not in vars(lcm) and "step" in vars(euler)
    flux_pipeline.scheduler = euler
    assert torch.equal(generate(whittled), expected)
