"""Two pipelines sharing their modules (`Pipeline(**a.components)`, `from_pipe`): a helper that a
whittle attaches through one pipeline acts only in that pipeline's calls, so the other pipeline runs
the shared transformer and scheduler exactly as it would on its own, whittled or not, and destroying
either whittle keeps restoring the other. A transformer swapped into a whittled pipeline is refused
at the call, before anything runs, and destroy still gives the original its forward back."""

import warnings

import pytest
import torch
from diffusers import FluxPipeline

from plixa_pro import whittle
from tests.algorithms.resampling.resampling_checks import config_for
from tests.pipelines import make_flux_pipeline, run

SIZE = 64

#: What a whittle attaches, by the name the tables use: the keywords of config_for.
HELPERS = {
    "periodic": dict(cacher="periodic"),
    "periodic midpoint": dict(cacher="periodic", periodic_cache_mode="midpoint"),
    "adaptive": dict(cacher="adaptive"),
    "auto": dict(cacher="auto"),
    "taylor": dict(cacher="taylor"),
    "taylor_auto": dict(cacher="taylor_auto"),
    "flux_block_cache": dict(cacher="flux_block_cache"),
    "prores": dict(resampler="prores"),
    "bottleneck": dict(resampler="bottleneck"),
    "periodic+prores": dict(resampler="prores", cacher="periodic"),
}
CACHERS = ["periodic", "periodic midpoint", "adaptive", "auto", "taylor", "taylor_auto", "flux_block_cache"]


def generate(pipe, steps=8):
    return run(pipe, steps, height=SIZE, width=SIZE, output_type="latent")


def whittled(pipe, helper):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # the deprecated cachers say so at every apply
        return whittle(pipe, config_for(**HELPERS[helper]))


def sibling(pipe, idiom="components"):
    """A second pipeline on `pipe`'s very modules, made as diffusers users make one."""
    other = FluxPipeline(**pipe.components) if idiom == "components" else FluxPipeline.from_pipe(pipe)
    other.test_embeds = pipe.test_embeds
    assert other.transformer is pipe.transformer and other.scheduler is pipe.scheduler
    return other


def alone(helper):
    """The output of a pipeline of its own (the same weights) whittled with `helper`."""
    return generate(whittled(make_flux_pipeline(), helper))


def assert_plain(transformer, scheduler=None):
    """No wrapper left on the transformer, its blocks (or the scheduler's step)."""
    blocks = [*transformer.transformer_blocks, *transformer.single_transformer_blocks]
    assert all("forward" not in vars(module) for module in [transformer, *blocks])
    assert scheduler is None or "step" not in vars(scheduler)


@pytest.mark.parametrize("idiom", ["components", "from_pipe"])
@pytest.mark.parametrize("helper", CACHERS)
def test_a_plain_sibling_gives_its_plain_output_beside_a_cached_pipeline(helper, idiom):
    a = make_flux_pipeline()
    plain = generate(a)
    b = sibling(a, idiom)
    wa = whittled(a, helper)
    own = generate(wa)
    assert torch.equal(own, alone(helper))
    assert torch.equal(generate(b), plain)
    assert torch.equal(generate(wa), own)  # b's calls left the cache state of a alone
    wa.destroy()
    assert_plain(a.transformer, a.scheduler)
    assert torch.equal(generate(b), plain) and torch.equal(generate(a), plain)


@pytest.mark.parametrize("first", ["a", "b"])
@pytest.mark.parametrize(
    "helper_a, helper_b",
    [
        ("periodic", "prores"),
        ("prores", "periodic"),
        ("periodic", "periodic"),
        ("periodic midpoint", "bottleneck"),
        ("taylor", "adaptive"),
        ("taylor_auto", "flux_block_cache"),
        ("flux_block_cache", "prores"),
        ("bottleneck", "auto"),
        ("periodic+prores", "periodic midpoint"),
    ],
)
def test_two_whittled_siblings_each_give_their_own_output_until_destroyed(helper_a, helper_b, first):
    a = make_flux_pipeline()
    plain = generate(a)
    b = sibling(a)
    expected = {"a": alone(helper_a), "b": alone(helper_b)}
    whittles = {"a": whittled(a, helper_a), "b": whittled(b, helper_b)}
    for _ in range(2):  # each call, in either order, is its own pipeline's whittled call
        assert torch.equal(generate(b), expected["b"])
        assert torch.equal(generate(a), expected["a"])
    second = "b" if first == "a" else "a"
    pipes = {"a": a, "b": b}
    whittles[first].destroy()
    assert torch.equal(generate(pipes[first]), plain)
    assert torch.equal(generate(pipes[second]), expected[second])
    whittles[second].destroy()
    assert_plain(a.transformer, a.scheduler)
    assert torch.equal(generate(a), plain) and torch.equal(generate(b), plain)


@pytest.mark.parametrize("helper", ["periodic", "periodic midpoint", "taylor", "flux_block_cache", "prores",
                                    "periodic+prores"])
def test_a_transformer_swapped_after_whittle_is_refused_and_destroy_restores_the_original(helper):
    a = make_flux_pipeline()
    plain = generate(a)
    original, other = a.transformer, make_flux_pipeline(seed=1).transformer
    wa = whittled(a, helper)
    a.transformer = other
    runs = []
    for module in (original, other):
        module.register_forward_pre_hook(lambda module, args: runs.append(module))
    with pytest.raises(ValueError, match=r"`transformer` was replaced .*another FluxTransformer2DModel"):
        generate(wa)
    assert runs == []  # refused before any transformer ran
    wa.destroy()
    assert_plain(original, a.scheduler)
    assert_plain(other)
    a.transformer = original
    assert torch.equal(generate(a), plain)
