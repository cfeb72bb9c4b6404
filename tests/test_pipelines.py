"""The tiny offline pipelines and the ComfyUI-style sampler that the caching tests drive."""

import pathlib
import runpy
import socket
import sys
import time

import pytest
import torch

from tests.pipelines import (
    TEST_PROMPT,
    TEST_SIZE,
    FakeComfyModel,
    SamplingInterrupted,
    comfy_sigmas,
    make_flux_pipeline,
    make_unet_pipeline,
    run,
    run_comfy_sampler,
)

# diffusers' Euler scheduler builds its sigma table through a numpy conversion that warns on numpy 2.
pytestmark = pytest.mark.filterwarnings("ignore:__array__ implementation doesn't accept a copy keyword")

STEPS = 6

# (factory, backbone attribute, run overrides, backbone calls per step, batch per backbone call)
PIPELINE_CASES = {
    "flux": (make_flux_pipeline, "transformer", {}, 1, 1),
    "flux-guidance-embeds": (lambda: make_flux_pipeline(guidance_embeds=True), "transformer", {}, 1, 1),
    "flux-true-cfg": (make_flux_pipeline, "transformer", {"true_cfg_scale": 2.0}, 2, 1),
    "unet-ddim-cfg": (make_unet_pipeline, "unet", {}, 1, 2),
    "unet-ddim-no-cfg": (make_unet_pipeline, "unet", {"guidance_scale": 1.0}, 1, 1),
    "unet-euler-cfg": (lambda: make_unet_pipeline(scheduler="euler"), "unet", {}, 1, 2),
}


def count_calls(obj, name, record):
    """Wrap ``obj.name`` as an instance attribute (as the caching hooks do) and record each call."""
    original = getattr(obj, name)

    def wrapper(*args, **kwargs):
        record.append((args, kwargs))
        return original(*args, **kwargs)

    setattr(obj, name, wrapper)


@pytest.mark.parametrize("case", PIPELINE_CASES.values(), ids=PIPELINE_CASES.keys())
def test_generation_calls_backbone_and_scheduler_once_per_step(case):
    factory, backbone_name, overrides, calls_per_step, batch = case
    pipe = factory()
    backbone_calls, step_calls = [], []
    count_calls(getattr(pipe, backbone_name), "forward", backbone_calls)
    count_calls(pipe.scheduler, "step", step_calls)

    start = time.perf_counter()
    image = run(pipe, STEPS, **overrides)
    elapsed = time.perf_counter() - start

    assert elapsed < 5.0
    assert image.shape == (1, 3, TEST_SIZE, TEST_SIZE)
    assert torch.isfinite(image).all() and image.std() > 0
    assert len(backbone_calls) == STEPS * calls_per_step
    assert len(step_calls) == STEPS
    for args, kwargs in backbone_calls:
        latents = args[0] if args else kwargs.get("hidden_states", kwargs.get("sample"))
        assert latents.shape[0] == batch


@pytest.mark.parametrize("case", PIPELINE_CASES.values(), ids=PIPELINE_CASES.keys())
def test_generation_is_reproducible_and_seeded(case):
    factory, _, overrides, _, _ = case
    first = run(factory(), STEPS, **overrides)
    pipe = factory()
    again = run(pipe, STEPS, **overrides)
    other_seed = run(pipe, STEPS, generator=torch.Generator().manual_seed(1), **overrides)
    assert torch.equal(first, again)
    assert not torch.allclose(first, other_seed)


@pytest.mark.parametrize("fixture", ["flux_pipeline", "unet_pipeline"])
def test_stored_embeddings_encode_the_test_prompt(fixture, request):
    pipe = request.getfixturevalue(fixture)
    assert torch.equal(run(pipe, 3, prompt=TEST_PROMPT), run(pipe, 3))
    assert not torch.equal(run(pipe, 3, prompt="blue dog"), run(pipe, 3))


def test_unet_guidance_uses_the_negative_embeddings(unet_pipeline):
    guided = run(unet_pipeline, 3)
    unguided = run(unet_pipeline, 3, guidance_scale=1.0)
    assert not torch.allclose(guided, unguided)


def test_helpers_stay_offline_and_leave_global_state_alone(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("network access while building a test pipeline")

    monkeypatch.setattr(socket.socket, "connect", refuse)
    monkeypatch.setattr(socket, "create_connection", refuse)
    threads = torch.get_num_threads()
    torch.set_num_threads(3)
    try:
        rng = torch.get_rng_state()
        for factory in (make_flux_pipeline, make_unet_pipeline):
            run(factory(), 2)
        run_comfy_sampler(FakeComfyModel(), comfy_sigmas(2))
        assert torch.equal(torch.get_rng_state(), rng)
        assert torch.get_num_threads() == 3
    finally:
        torch.set_num_threads(threads)


# ---------------------------------------------------------------------------------------------


def test_comfy_sampler_drives_model_like_comfyui(fake_comfy_model):
    sigmas = comfy_sigmas(STEPS)
    out = run_comfy_sampler(fake_comfy_model, sigmas, shape=(2, 4, 8, 8))
    assert out.shape == (2, 4, 8, 8)
    assert fake_comfy_model.calls == pytest.approx(sigmas[:-1].tolist())
    for i, options in enumerate(fake_comfy_model.options):
        assert torch.equal(options["sample_sigmas"], sigmas)
        assert torch.equal(options["sigmas"], sigmas[i : i + 1])
    again = run_comfy_sampler(FakeComfyModel(), sigmas, shape=(2, 4, 8, 8))
    assert torch.equal(out, again)


def test_comfy_sampler_euler_update():
    class ConstantVelocity(torch.nn.Module):
        def forward(self, x, timestep, transformer_options=None, **kwargs):
            assert timestep.shape == (x.shape[0],)
            return torch.full_like(x, 2.0)

    sigmas = torch.tensor([1.0, 0.7, 0.2, 0.0])
    noise = torch.randn((3, 4, 8, 8), generator=torch.Generator().manual_seed(5))
    out = run_comfy_sampler(ConstantVelocity(), sigmas, shape=(3, 4, 8, 8), seed=5)
    torch.testing.assert_close(out, noise - 2.0)


def test_fake_comfy_model_depends_on_input_and_timestep(fake_comfy_model):
    x = torch.randn(1, 4, 8, 8, generator=torch.Generator().manual_seed(0))
    base = fake_comfy_model(x, torch.tensor([0.5]))
    assert torch.equal(base, FakeComfyModel()(x, torch.tensor([0.5])))
    assert not torch.allclose(base, fake_comfy_model(x, torch.tensor([0.9])))
    assert not torch.allclose(base, fake_comfy_model(x * 2, torch.tensor([0.5])))


@pytest.mark.parametrize("stop_after", [0, 1, STEPS - 1])
def test_comfy_sampler_interrupt(fake_comfy_model, stop_after):
    with pytest.raises(SamplingInterrupted):
        run_comfy_sampler(fake_comfy_model, comfy_sigmas(STEPS), stop_after=stop_after)
    assert len(fake_comfy_model.calls) == stop_after


def test_examples_and_benchmarks_load_these_builders_from_the_repository_root(monkeypatch):
    """The demo, its measuring tools and the caching benchmark load with the repository root on the
    import path (as here), leave the import path alone, and build their pipelines with this module."""
    import tests.pipelines

    root = pathlib.Path(__file__).resolve().parent.parent
    monkeypatch.chdir(root)
    monkeypatch.setattr(sys, "path", [p for p in sys.path if pathlib.Path(p or ".").resolve() != root / "examples"])
    before = list(sys.path)
    for path in ("examples/demo.py", "bench/caching.py"):
        runpy.run_path(path, run_name="loaded_only")
        assert sys.path == before, path
    tools = sys.modules["examples.caching_tools"]
    assert tools.make_flux_pipeline is tests.pipelines.make_flux_pipeline
    assert "caching_tools" not in sys.modules


def test_the_demos_quick_search_row_says_what_the_search_picked_and_what_its_entries_lack(monkeypatch):
    """The row reads the candidates through the search's own check (looked up at every call), and puts
    that check back afterwards; on this installation no entry fits, and the row names what they need."""
    from examples import demo
    from plixa_pro.tuning_agent import quick_search as search

    check = search.check_configuration_compatibility
    name, _, picked, _, _, note = demo.quick_search_row()
    assert name == "quick_search" and picked == "latency: nothing; disk memory: nothing"
    assert note.startswith("its entries need torch_compile, stable_fast, c_whisper and ") and note.endswith(
        " more, not installed here")
    assert search.check_configuration_compatibility is check
