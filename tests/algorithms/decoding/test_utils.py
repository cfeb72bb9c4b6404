"""JanusZipARGenerator: ZipAR decoding of a tiny Janus model's image tokens. With a window of at
least the grid width it is the model's own decoding, token for token, greedy or sampled (padded
prompts and several images per prompt included); with a narrower window the grid takes W + (H - 1) * window
language-model calls, the first row is still the model's own, and sampling follows the model's
generation config. Text generation and a disabled generator leave the model's own loop alone."""

import pytest
import torch

from plixa_pro.algorithms.decoding.utils import JanusZipARGenerator, RasterKVCache
from tests.pipelines import make_janus, janus_prompts

GRID = 5


@pytest.fixture(scope="module")
def janus():
    return make_janus(grid=GRID)


@pytest.fixture
def prompts():
    return janus_prompts("a red cat", "dog")  # the second row is left-padded


def count_calls(model):
    """Counts the language model's forward calls; returns the list and a function that undoes it."""
    calls = []
    language_model = model.model.language_model
    handle = language_model.register_forward_pre_hook(lambda module, args: calls.append(1))
    return calls, handle.remove


def image_tokens(model, ids, mask, **kwargs):
    return model.generate(ids, attention_mask=mask, generation_mode="image", **kwargs)


@pytest.fixture
def zipar(janus):
    generator = JanusZipARGenerator(janus, window_size=GRID)
    generator.enable()
    yield generator
    generator.disable()


@pytest.mark.parametrize("window", [GRID, GRID + 7])
@pytest.mark.parametrize("settings", [{"do_sample": False}, {"do_sample": True, "num_return_sequences": 2}],
                         ids=["greedy", "sampled-twice"])
def test_a_window_of_the_grid_width_is_the_model_s_own_decoding(janus, zipar, prompts, window, settings):
    ids, mask = prompts
    zipar.disable()
    torch.manual_seed(0)
    own = image_tokens(janus, ids, mask, **settings)
    zipar.enable()
    zipar.window_size = window
    calls, undo = count_calls(janus)
    torch.manual_seed(0)
    tokens = image_tokens(janus, ids, mask, **settings)
    undo()
    assert tokens.shape == (2 * settings.get("num_return_sequences", 1), GRID * GRID) and tokens.dtype == ids.dtype
    assert torch.equal(tokens, own) and len(calls) == GRID * GRID


@pytest.mark.parametrize("grid, window, calls", [(5, 1, 9), (5, 2, 13), (5, 4, 21), (24, 8, 24 + 23 * 8)])
def test_rows_decode_in_parallel_window_columns_apart(grid, window, calls):
    model = make_janus(grid=grid, hidden_size=16, num_layers=1)
    generator = JanusZipARGenerator(model, window_size=window)
    ids, mask = janus_prompts("a red cat")
    own = image_tokens(model, ids, mask, do_sample=False)
    generator.enable()
    counted, undo = count_calls(model)
    tokens = image_tokens(model, ids, mask, do_sample=False)
    undo()
    assert len(counted) == calls
    if (grid, window) == (24, 8):
        assert len(counted) <= 0.4 * grid * grid  # of the model's own calls, one per token
    # the first row sees only the prompt and itself, as in raster order; later rows decode differently
    assert torch.equal(tokens[:, :grid], own[:, :grid]) and not torch.equal(tokens, own)


def test_sampling_follows_the_generation_config(janus, zipar, prompts):
    ids, mask = prompts
    zipar.window_size = 2
    torch.manual_seed(0)
    first = image_tokens(janus, ids, mask, do_sample=True, top_k=3)
    torch.manual_seed(0)
    again = image_tokens(janus, ids, mask, do_sample=True, top_k=3)
    torch.manual_seed(1)
    other = image_tokens(janus, ids, mask, do_sample=True, top_k=3)
    greedy = image_tokens(janus, ids, mask, do_sample=False)
    assert torch.equal(first, again) and not torch.equal(first, other) and not torch.equal(first, greedy)
    assert 0 <= first.min() and first.max() < janus.config.vq_config.num_embeddings
    out = image_tokens(janus, ids, mask, do_sample=False, return_dict_in_generate=True)
    assert torch.equal(out.sequences, greedy)


def test_beam_search_is_refused(janus, zipar, prompts):
    ids, mask = prompts
    with pytest.raises(ValueError, match="greedy or sampling"):
        image_tokens(janus, ids, mask, num_beams=2)


def test_text_generation_and_a_disabled_generator_leave_the_model_s_own(janus, prompts):
    ids, mask = prompts
    seen = []
    own_generate = janus.generate
    janus.generate = lambda *args, **kwargs: seen.append(kwargs.get("generation_mode")) or "own"
    try:
        generator = JanusZipARGenerator(janus, window_size=3)
        generator.enable()
        generator.enable()
        assert janus.generate(ids, generation_mode="text") == "own" and janus.generate(ids) == "own"
        assert seen == ["text", None]
        assert torch.is_tensor(janus.generate(ids, attention_mask=mask, generation_mode="image"))
        assert seen == ["text", None]
        generator.disable()
        assert janus.generate(ids, generation_mode="image") == "own"
    finally:
        janus.generate = own_generate
    del janus.generate
    assert "generate" not in vars(janus)


@pytest.mark.parametrize("window, error", [(0, ValueError), (-3, ValueError), (True, TypeError), (8.0, TypeError),
                                            (None, TypeError)])
def test_window_size_must_be_a_positive_int(janus, window, error):
    with pytest.raises(error, match="window_size"):
        JanusZipARGenerator(janus, window_size=window)
    assert "generate" not in vars(janus)


def test_the_cache_writes_at_its_slots_and_refuses_others():
    cache = RasterKVCache(6)
    cache.slots = torch.tensor([1, 4])
    key, value = torch.ones(2, 3, 2, 5), torch.full((2, 3, 2, 5), 2.0)
    keys, values = cache.update(key, value, 0)
    assert keys.shape == (2, 3, 6, 5) and keys[:, :, [1, 4]].eq(1).all() and keys[:, :, [0, 2, 3, 5]].eq(0).all()
    assert values[:, :, [1, 4]].eq(2).all()
    cache.slots = torch.tensor([6])
    with pytest.raises(IndexError, match="outside the cache"):
        cache.update(key[:, :, :1], value[:, :, :1], 0)
    cache.slots = torch.tensor([0])
    with pytest.raises(IndexError, match="No cache layer 2"):
        cache.update(key[:, :, :1], value[:, :, :1], 2)
