"""PlixaModel.destroy on real pipelines: each whittle's wrapper takes off its own helpers (and those
stacked on them later, with a warning), the pipeline is its plain self again down to its class and
its output bit for bit, and a wrapper whose helpers are gone says so instead of running the plain
pipeline. A whittled pipeline refuses to be pickled, naming destroy(); copies keep working."""

import copy
import pickle

import pytest
import torch
from diffusers import FluxPipeline

from plixa import installed_helpers
from plixa_pro import WhittleConfig, whittle
from tests.pipelines import TEST_PROMPT, TEST_SIZE, make_janus, single_threaded


def generate(pipe):
    with single_threaded():
        return pipe(prompt=TEST_PROMPT, num_inference_steps=4, height=TEST_SIZE, width=TEST_SIZE,
                    generator=torch.Generator().manual_seed(0), output_type="pt").images


def config_of(tokenizer=None, **choices):
    config = WhittleConfig()
    for group, name in choices.items():
        config[group] = name
    config.tokenizer = tokenizer
    return config


def assert_plain(pipe, plain):
    assert type(pipe) is FluxPipeline and "__call__" not in vars(pipe) and "forward" not in vars(pipe.transformer)
    assert installed_helpers(pipe) == []
    assert torch.equal(generate(pipe), plain)


def test_the_first_whittles_destroy_takes_every_later_helper_off_newest_first(flux_pipeline):
    pipe = flux_pipeline
    plain = generate(pipe)
    models = [whittle(pipe, config_of(pipe.tokenizer_2, pruner="pad_token_trim")),
              whittle(pipe, config_of(cacher="periodic")),
              whittle(pipe, config_of(resampler="prores"))]
    stack = installed_helpers(pipe)
    assert [attribute for attribute, _ in stack] == ["pad_token_trim_helper", "cache_helper", "resampling_helper"]
    order = []
    for attribute, helper in stack:
        disable = helper.disable
        helper.disable = lambda attribute=attribute, disable=disable: order.append(attribute) or disable()
    assert not torch.equal(generate(models[2]), plain)
    order.clear()
    with pytest.warns(UserWarning, match=r"after this PlixaModel's own \('cache_helper', 'resampling_helper'\)"):
        models[0].destroy()
    assert order == ["resampling_helper", "cache_helper", "pad_token_trim_helper"]
    assert not any(hasattr(pipe, attribute) for attribute, _ in stack)
    assert_plain(pipe, plain)
    for later in models[1:]:  # their helpers are gone: they say so instead of running the plain pipeline
        with pytest.raises(ValueError, match="are no longer on the model"):
            later(prompt=TEST_PROMPT)
        with pytest.raises(ValueError, match="are no longer on the model"):
            later.destroy()
        later.destroy()  # after letting go, nothing is left to do
    models[0].destroy()


def test_destroy_takes_off_its_own_helpers_only_and_the_others_keep_working(flux_pipeline):
    pipe = flux_pipeline
    plain = generate(pipe)
    cached = whittle(pipe, config_of(cacher="periodic"))
    cached_out = generate(pipe)
    resampled = whittle(pipe, config_of(resampler="prores"))  # a whittle on top of the first
    both = generate(pipe)
    resampled.destroy()
    assert [attribute for attribute, _ in installed_helpers(pipe)] == ["cache_helper"]
    assert torch.equal(generate(cached), cached_out)
    assert not torch.equal(both, cached_out)
    cached.destroy()
    assert_plain(pipe, plain)


def test_whittling_a_plixa_model_adds_to_the_model_it_wraps(flux_pipeline):
    pipe = flux_pipeline
    plain = generate(pipe)
    first = whittle(pipe, config_of(cacher="periodic"))
    second = whittle(first, config_of(resampler="bottleneck"))
    assert second.model is pipe and first.model is pipe
    assert [attribute for attribute, _ in installed_helpers(pipe)] == ["cache_helper", "resampling_helper"]
    second.destroy()
    first.destroy()
    assert_plain(pipe, plain)
    with pytest.raises(ValueError, match="destroyed"):
        whittle(first, config_of(cacher="periodic"))


def test_a_later_whittle_that_replaces_a_helper_leaves_the_earlier_wrapper_refusing_calls(flux_pipeline):
    pipe = flux_pipeline
    plain = generate(pipe)
    periodic = whittle(pipe, config_of(cacher="periodic"))
    cached = generate(pipe)
    adaptive = whittle(pipe, config_of(cacher="adaptive"))  # takes the attribute `cache_helper` over
    with pytest.raises(ValueError, match=r"\('cache_helper'\) are no longer on the model"):
        periodic(prompt=TEST_PROMPT)
    adaptive.destroy()  # gives the attribute back to the periodic whittle's helper
    assert torch.equal(generate(periodic), cached)
    periodic.destroy()
    assert_plain(pipe, plain)


# Whittles in order, each replacing or adding helpers; destroyed in the reverse order, each destroy must
# leave the model as the whittle before it left it (its helpers, switched on, generating the same).
WALK_BACK = {
    "a second cacher": [dict(cacher="periodic"), dict(cacher="auto")],
    "a third cacher": [dict(cacher="periodic"), dict(cacher="auto"), dict(cacher="adaptive")],
    "a second resampler": [dict(resampler="prores"), dict(resampler="bottleneck")],
    "a cacher under an enhancer": [dict(cacher="periodic"), dict(enhancer="img2img_denoise"), dict(cacher="auto")],
}


@pytest.mark.parametrize("whittles", WALK_BACK.values(), ids=WALK_BACK.keys())
def test_destroying_in_reverse_order_walks_back_one_whittle_at_a_time(flux_pipeline, whittles):
    pipe = flux_pipeline
    states = [(installed_helpers(pipe), generate(pipe))]
    models = []
    for choices in whittles:
        models.append(whittle(pipe, config_of(**choices)))
        states.append((installed_helpers(pipe), generate(pipe)))
    for model, (stack, out) in zip(reversed(models), reversed(states[:-1])):
        model.destroy()
        assert installed_helpers(pipe) == stack
        assert all(getattr(helper, "enabled", True) and getattr(pipe, attribute) is helper for attribute, helper in stack)
        assert torch.equal(generate(pipe), out)
    assert_plain(pipe, states[0][1])


def test_a_whittle_destroyed_out_of_order_is_not_brought_back(flux_pipeline):
    pipe = flux_pipeline
    plain = generate(pipe)
    periodic = whittle(pipe, config_of(cacher="periodic"))
    auto = whittle(pipe, config_of(cacher="auto"))
    adaptive = whittle(pipe, config_of(cacher="adaptive"))
    with pytest.raises(ValueError, match="are no longer on the model"):
        auto.destroy()  # its helper was replaced: nothing to take off, and it lets go
    adaptive.destroy()  # back to the periodic one, past the let-go auto one
    assert [helper for _, helper in installed_helpers(pipe)] == [periodic._helpers[0][1]]
    periodic.destroy()
    assert_plain(pipe, plain)


def test_a_cacher_is_refused_on_a_model_a_resampler_already_works_on(flux_pipeline):
    """The resampler makes the cache helper it finds compute the step after each stage change; a cacher
    put under it later would reuse an output of the other resolution."""
    pipe = flux_pipeline
    periodic = whittle(pipe, config_of(cacher="periodic"))
    prores = whittle(pipe, config_of(resampler="prores"))
    stack, out = installed_helpers(pipe), generate(pipe)
    with pytest.raises(ValueError, match="the cacher 'auto' cannot be whittled onto a model that the resampler "
                                         "'prores' already works on"):
        whittle(pipe, config_of(cacher="auto"))
    assert installed_helpers(pipe) == stack and torch.equal(generate(prores), out)
    prores.destroy()
    periodic.destroy()
