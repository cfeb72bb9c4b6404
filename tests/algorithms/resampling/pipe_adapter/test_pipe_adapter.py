"""PipeAdapter: the shared state of every pipeline adapter, its abstract operations and its defaults."""

import math

import pytest
import torch

from plixa_pro.algorithms.resampling.pipe_adapter.pipe_adapter import PipeAdapter

ABSTRACT = {
    "generate_first_latent": ((0.5, None, {}), lambda self, scale_factor, generator, kwargs: None),
    "overwrite_kwargs": ((0, 0.5, {}), lambda self, step, scale_factor, kwargs: kwargs),
    "scale": ((torch.zeros(1), 0.5, 1.0), lambda self, latent, scale_factor, scale_factor_next: latent),
    "change_scheduler_timesteps": ((0.5,), lambda self, scale_factor: None),
}


def subclass(skip=None):
    """A Python adapter defining the four abstract operations (all but `skip`)."""
    body = {name: fn for name, (_, fn) in ABSTRACT.items() if name != skip}
    return type(PipeAdapter)("Minimal", (PipeAdapter,), body)


class Pipe:
    def __init__(self):
        self.scheduler = Scheduler()


class Scheduler:
    def __init__(self):
        self.timesteps = torch.tensor([1000.0, 500.0])


def make(mode="bilinear", valid=None, **factors):
    return subclass()(Pipe(), mode, ["bilinear", "nearest"] if valid is None else valid, **factors)


# ---------------------------------------------------------------------------------------------
# Abstract operations


def test_base_cannot_be_instantiated():
    with pytest.raises(TypeError):
        PipeAdapter(Pipe(), "bilinear", ["bilinear"])


@pytest.mark.parametrize("missing", sorted(ABSTRACT))
def test_subclass_missing_an_abstract_operation_cannot_be_instantiated(missing):
    with pytest.raises(TypeError, match=missing):
        subclass(skip=missing)(Pipe(), "bilinear", ["bilinear"])


@pytest.mark.parametrize("name", sorted(ABSTRACT))
def test_base_bodies_raise_a_bare_not_implemented_error(name):
    args, _ = ABSTRACT[name]
    with pytest.raises(NotImplementedError) as info:
        getattr(PipeAdapter, name)(make(), *args)
    assert info.value.args == ()


# ---------------------------------------------------------------------------------------------
# Construction


def test_construction_sets_the_shared_state():
    pipe = Pipe()
    valid = ["bilinear", "nearest"]
    adapter = subclass()(pipe, "nearest", valid)
    assert adapter.pipe is pipe
    assert adapter.scheduler is pipe.scheduler
    assert (adapter.h, adapter.w, adapter.f, adapter.num_steps, adapter.latent) == (None,) * 5
    assert adapter.valid_sampling_modes is valid  # kept, not copied
    assert adapter.sampling_mode == "nearest"
    # the scheduler is read at construction and at the start of each call: a later replacement on
    # the pipeline is seen from the next reset on
    pipe.scheduler = Scheduler()
    assert adapter.scheduler is not pipe.scheduler
    adapter.reset()
    assert adapter.scheduler is pipe.scheduler


@pytest.mark.parametrize(
    "factors, expected",
    [({}, (8.0, 4.0)), ({"spatial_scaling_factor": 16}, (16.0, 4.0)), ({"temporal_scaling_factor": 2}, (8.0, 2.0))],
)
def test_scaling_factors_are_kept_as_floats(factors, expected):
    adapter = make(**factors)
    got = (adapter.spatial_scaling_factor, adapter.temporal_scaling_factor)
    assert got == expected
    assert all(type(value) is float for value in got)


@pytest.mark.parametrize("bad, error", [(0, ValueError), (-8, ValueError), (math.nan, ValueError), ("8", TypeError)])
def test_scaling_factor_must_be_a_positive_number(bad, error):
    with pytest.raises(error, match="spatial_scaling_factor"):
        make(spatial_scaling_factor=bad)


def test_pipeline_without_scheduler_is_refused():
    with pytest.raises(AttributeError):
        subclass()(object(), "bilinear", ["bilinear"])


def test_invalid_mode_at_construction():
    with pytest.raises(ValueError) as info:
        make("area")
    assert str(info.value) == "Invalid sampling mode: area. Available modes: ['bilinear', 'nearest']"


# ---------------------------------------------------------------------------------------------
# Parameters, per-call state, timesteps


@pytest.mark.parametrize(
    "params, expected",
    [({}, "bilinear"), ({"sampling_mode": "nearest"}, "nearest"), ({"stage_1_fraction": 0.3, "stages": 3}, "bilinear")],
    ids=["nothing", "new mode", "other keys"],
)
def test_set_params(params, expected):
    adapter = make()
    assert adapter.set_params(**params) is None
    assert adapter.sampling_mode == expected


def test_set_params_with_an_invalid_mode_keeps_the_old_one():
    adapter = make()
    with pytest.raises(ValueError, match=r"Invalid sampling mode: bicubic\. Available modes: \['bilinear', 'nearest'\]"):
        adapter.set_params(sampling_mode="bicubic")
    assert adapter.sampling_mode == "bilinear"


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, (None, None, None, None)),
        ((), {"height": 64, "width": 48, "num_inference_steps": 4}, (64, 48, None, 4)),
        (("prompt",), {"height": 64, "width": 48, "num_frames": 9, "num_inference_steps": 4, "x": 1}, (64, 48, 9, 4)),
    ],
    ids=["nothing", "image call", "video call"],
)
def test_reset_takes_the_call_size_and_clears_the_latent(args, kwargs, expected):
    adapter = make()
    adapter.h, adapter.latent = 1, torch.zeros(1)
    assert adapter.reset(*args, **kwargs) is None
    assert (adapter.h, adapter.w, adapter.f, adapter.num_steps) == expected
    assert adapter.latent is None


class Called(Pipe):
    """A pipeline whose call declares the parameters a diffusers pipeline's does."""

    def __call__(self, prompt=None, height=None, width=None, num_inference_steps=28, sigmas=None, latents=None):
        pass


LATENTS = torch.zeros(1, 4, 2, 2)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((None, 64, 48, 6), {}, (64, 48, 6, None, None)),
        ((None, 64), {"width": 48, "num_inference_steps": 6}, (64, 48, 6, None, None)),
        # the pipelines loop over a user's sigmas alone, whatever num_inference_steps says
        ((), {"num_inference_steps": 28, "sigmas": [1.0, 0.5, 0.25]}, (None, None, 3, [1.0, 0.5, 0.25], None)),
        ((None, 64, 48, 6, [1.0, 0.5]), {}, (64, 48, 2, [1.0, 0.5], None)),
        ((None, 64, 48, None, None, LATENTS), {}, (64, 48, None, None, LATENTS)),
    ],
    ids=["sizes by position", "mixed", "sigmas", "sigmas by position", "latents by position"],
)
def test_reset_reads_the_call_bound_to_the_pipelines_signature(args, kwargs, expected):
    adapter = subclass()(Called(), "bilinear", ["bilinear"])
    adapter.reset(*args, **kwargs)
    assert (adapter.h, adapter.w, adapter.num_steps, adapter.sigmas, adapter.call_latents) == expected


class Gridded(subclass()):
    """An adapter whose latent grid is the call's size over 8 px cells, resizing by nearest cells."""

    def _get_latent_shape(self, scale_factor):
        return int(self.h * scale_factor) // 8, int(self.w * scale_factor) // 8

    def scale(self, latent, scale_factor, scale_factor_next):
        return torch.nn.functional.interpolate(latent, size=self._get_latent_shape(scale_factor_next))


def gridded(height=64, width=32, **call):
    adapter = Gridded(Pipe(), "bilinear", ["bilinear"])
    adapter.reset(height=height, width=width, **call)
    return adapter


def test_call_latents_start_the_first_stage():
    latents = torch.randn(1, 4, 8, 4, generator=torch.Generator().manual_seed(0))
    adapter = gridded(latents=latents)
    assert adapter.scale_call_latents(1.0) is latents
    assert torch.equal(adapter.scale_call_latents(0.5), adapter.scale(latents, 1.0, 0.5))
    assert adapter.scale_call_latents(0.5).shape == (1, 4, 4, 2)
    assert gridded().scale_call_latents(0.5) is None


@pytest.mark.parametrize("shape", [(1, 4, 4, 8), (1, 4, 8, 4, 1), (1, 33, 4)])
def test_call_latents_off_the_calls_grid_are_refused(shape):
    adapter = gridded(latents=torch.zeros(shape))
    with pytest.raises(ValueError, match=r"`latents` of shape .* not on the call's full-size latent grid of 8 x 4"):
        adapter.scale_call_latents(0.5)


def test_packed_call_latents_hold_the_grids_tokens():
    adapter = gridded(latents=torch.zeros(1, 32, 16))  # 8 x 4 tokens
    assert adapter.scale_call_latents(1.0).shape == (1, 32, 16)


@pytest.mark.parametrize(
    "height, width, factors, refused",
    [
        (64, 32, [1.0, 0.5, 0.25], None),
        (64, 32, [1.0, 0.2], 0.2),  # 6 px of width: no 8 px cell
        (16, 64, [0.4, 1.0], 0.4),
        (64, 64, [], None),
    ],
)
def test_check_stages_refuses_a_stage_without_a_cell(height, width, factors, refused):
    adapter = gridded(height, width)
    if refused is None:
        assert adapter.check_stages(factors) is None
    else:
        with pytest.raises(ValueError, match=rf"scale_factor {refused} is too small for the {height} x {width} px "
                                             rf"image of this call"):
            adapter.check_stages(factors)
    assert adapter.stage_scale_factors == tuple(factors)


def test_check_stages_of_an_adapter_without_a_grid():
    adapter = make()
    assert adapter.check_stages([0.1]) is None and adapter.stage_scale_factors == (0.1,)


def test_timesteps_follow_the_held_scheduler():
    adapter = make()
    assert adapter.timesteps is adapter.scheduler.timesteps
    adapter.scheduler.timesteps = torch.tensor([7.0])
    assert adapter.timesteps is adapter.scheduler.timesteps
    with pytest.raises(AttributeError):
        adapter.timesteps = torch.tensor([1.0])


# ---------------------------------------------------------------------------------------------
# Defaults of the optional operations


def test_identity_defaults_return_the_very_object():
    adapter = make()
    output, args = object(), (torch.zeros(1), 1.0, torch.ones(1))
    assert adapter.extract_noise_pred(output, torch.zeros(1), 0.5) is output
    assert adapter.pad_scheduler_args(0.5, args) is args
    assert adapter.unpad_scheduler_args(0.5, args) is args


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16, torch.float16])
def test_generate_noise_is_a_fresh_generator_seeded_zero(dtype):
    adapter = make()
    latent = torch.ones(2, 5, 8, dtype=dtype)
    state = torch.random.get_rng_state()
    noise = adapter.generate_noise(latent, 0.5)
    assert torch.equal(torch.random.get_rng_state(), state)  # the process's stream is not used
    expected = torch.randn(latent.shape, generator=torch.Generator(latent.device).manual_seed(0), dtype=dtype)
    assert noise.dtype == dtype and noise.device == latent.device
    assert torch.equal(noise, expected)
    assert torch.equal(adapter.generate_noise(latent, 1.0), noise)


@pytest.mark.skipif(not torch.cuda.is_available(), reason="needs a GPU")
def test_generate_noise_on_a_gpu():
    latent = torch.ones(1, 4, 16, dtype=torch.bfloat16, device="cuda")
    noise = make().generate_noise(latent, 0.5)
    expected = torch.randn(latent.shape, generator=torch.Generator(latent.device).manual_seed(0),
                           dtype=torch.bfloat16, device=latent.device)
    assert noise.device == latent.device and torch.equal(noise, expected)
