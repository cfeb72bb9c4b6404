"""The padding pruner "pad_token_trim": what it declares, the sequence length each call gets (doubling
from min_sequence_length, capped by the call's own maximum), which prompts are measured, calls
without prompt text, the wrapper's life cycle, refused input, and the tiny Flux whittled by name:
its T5 encoder sees the trimmed length and the output is the pipeline's own at that length."""

import inspect

import pytest
import torch
from ConfigSpace import OrdinalHyperparameter

from plixa import PlixaPruner, get_algorithm, installed_helpers
from plixa.engine.save import SAVE_FUNCTIONS
from plixa_pro import WhittleConfig, whittle
from plixa_pro.algorithms.pruning.pad_token_trim import PadTokenTrimHelper
from tests.pipelines import TEST_PROMPT, TEST_SIZE, single_threaded

COMPATIBLE = {
    "factorizer": ["qkv_diffusers"],
    "distiller": ["hyper"],
    "cacher": ["adaptive", "auto", "deepcache", "fora", "fastercache", "pab", "periodic"],
    "compiler": ["torch_compile", "stable_fast"],
    "quantizer": ["hqq_diffusers", "diffusers_int8", "diffusers_higgs", "torchao", "fp8"],
    "kernel": ["flash_attn3"],
    "resampler": ["bottleneck", "prores"],
}


class CharTokenizer:
    """One token per character."""

    def encode(self, text):
        return list(range(len(text)))


class Pipe:
    """Records the keywords of each call; `max_sequence_length` defaults to 512."""

    def __init__(self):
        self.calls = []

    def __call__(self, prompt=None, prompt_2=None, height=None, negative_prompt=None, prompt_embeds=None,
                 max_sequence_length=512):
        self.calls.append({"prompt": prompt, "prompt_2": prompt_2, "height": height,
                           "negative_prompt": negative_prompt, "prompt_embeds": prompt_embeds,
                           "max_sequence_length": max_sequence_length})
        return "output"


def trimmed(pipe, *args, min_tokens=64, **kwargs):
    helper = PadTokenTrimHelper(pipe, min_tokens, CharTokenizer())
    helper.enable()
    assert pipe(*args, **kwargs) == "output"
    return pipe.calls[-1]["max_sequence_length"]


def test_declaration():
    pruner = get_algorithm("pruner", "pad_token_trim")()
    assert isinstance(pruner, PlixaPruner) and type(pruner).__name__ == "PaddingPruner"
    assert (pruner.algorithm_group, pruner.algorithm_name) == ("pruner", "pad_token_trim")
    assert pruner.references == {} and pruner.runs_on == ["cpu", "cuda", "accelerate"]
    assert (pruner.tokenizer_required, pruner.processor_required, pruner.dataset_required) == (True, False, False)
    assert pruner.compatible_algorithms == COMPATIBLE and list(pruner.compatible_algorithms) == list(COMPATIBLE)
    assert pruner.save_fn is SAVE_FUNCTIONS.reapply
    (hp,) = pruner.get_hyperparameters()
    assert type(hp) is OrdinalHyperparameter and hp.name == "min_sequence_length"
    assert list(hp.sequence) == [32, 64, 128, 256] and hp.default_value == 64
    assert hp.meta == {"desc": "Minimum sequence length used to embed a prompt."}
    assert pruner.import_algorithm_packages() == {}


@pytest.mark.parametrize(
    "min_tokens, prompt_length, passed, expected",
    [
        (64, 1, None, 64), (64, 20, None, 64), (64, 64, None, 64), (64, 65, None, 128), (64, 129, None, 256),
        (64, 300, None, 512), (64, 900, None, 512),  # doubled to 1024, capped by the declared default
        (64, 20, 77, 64), (64, 70, 77, 77),  # an explicit maximum only caps
        (64, 20, 512, 64), (128, 20, 100, 100), (32, 33, None, 64),
    ],
)
def test_the_length_doubles_from_min_tokens_and_is_capped(min_tokens, prompt_length, passed, expected):
    kwargs = {} if passed is None else {"max_sequence_length": passed}
    assert trimmed(Pipe(), "x" * prompt_length, min_tokens=min_tokens, **kwargs) == expected


@pytest.mark.parametrize(
    "args, kwargs, longest",
    [
        (("x" * 70,), {"prompt_2": "y" * 100}, 100),
        (("x" * 70,), {"negative_prompt": "y" * 200}, 200),
        ((["x" * 10, "x" * 150],), {}, 150),  # a list is measured element by element
        (("x" * 10, 5, "x" * 300), {}, 10),  # the first non-text positional argument ends the scan
        (([], [3], "x" * 100), {}, 100),  # an empty list or one of non-strings is skipped
        ((), {"prompt": ["x" * 5, "x" * 90], "negative_prompt": None}, 90),
        ((), {"prompt": "x" * 5, "height": "x" * 300}, 5),  # other keywords are not prompts
    ],
)
def test_the_longest_prompt_of_the_call_counts(args, kwargs, longest):
    # with min_tokens 1 the length is the least power of two holding the longest prompt
    expected = 1 << (longest - 1).bit_length()
    assert trimmed(Pipe(), *args, min_tokens=1, **kwargs) == expected


def test_a_call_without_prompt_text_runs_unchanged():
    pipe = Pipe()
    embeds = torch.zeros(1, 4, 8)
    assert trimmed(pipe, prompt_embeds=embeds) == 512
    assert pipe.calls[-1]["prompt_embeds"] is embeds


def test_a_cap_that_is_no_int_is_refused_before_the_call():
    pipe = Pipe()
    with pytest.raises(TypeError, match="max_sequence_length"):
        trimmed(pipe, "a cat", max_sequence_length=None)
    assert pipe.calls == []


@pytest.mark.parametrize("min_tokens, error", [(True, TypeError), (64.0, TypeError), ("64", TypeError),
                                                (0, ValueError), (-32, ValueError)])
def test_min_tokens_must_be_a_positive_int(min_tokens, error):
    pipe = Pipe()
    with pytest.raises(error, match="min_tokens"):
        PadTokenTrimHelper(pipe, min_tokens, CharTokenizer())
    assert "__call__" not in vars(pipe)


def test_life_cycle():
    pipe, tokenizer = Pipe(), CharTokenizer()
    helper = PadTokenTrimHelper(pipe, 64, tokenizer)
    helper.disable()  # before any enable: nothing to take off
    assert "__call__" not in vars(pipe) and type(pipe) is Pipe
    helper.enable()
    helper.enable()  # a second enable leaves one wrapper
    assert list(inspect.signature(pipe.__call__).parameters) == list(inspect.signature(Pipe().__call__).parameters)
    pipe("x")
    assert pipe.calls[-1]["max_sequence_length"] == 64
    helper.disable()
    pipe("x")
    assert pipe.calls[-1]["max_sequence_length"] == 512 and type(pipe) is Pipe
    helper.enable()
    helper.min_tokens = 128  # read at every call
    pipe("x")
    assert pipe.calls[-1]["max_sequence_length"] == 128


def test_a_call_without_max_sequence_length_cannot_be_wrapped():
    class Plain:
        def __call__(self, prompt=None):
            return prompt

    pipe = Plain()
    with pytest.raises(KeyError, match="max_sequence_length"):
        PadTokenTrimHelper(pipe, 64, CharTokenizer()).enable()
    assert pipe("a") == "a" and type(pipe) is Plain


def test_model_check(flux_pipeline, unet_pipeline):
    pruner = get_algorithm("pruner", "pad_token_trim")()
    assert pruner.model_check_fn(flux_pipeline)
    assert not pruner.model_check_fn(unet_pipeline)  # Stable Diffusion's call has no max_sequence_length
    assert not pruner.model_check_fn(Pipe())  # not a diffusers model
    PadTokenTrimHelper(flux_pipeline, 64, flux_pipeline.tokenizer_2).enable()
    assert pruner.model_check_fn(flux_pipeline)  # the wrapper shows the pipeline's parameters


def generate(pipe, **kwargs):
    with single_threaded():
        return pipe(prompt=TEST_PROMPT, num_inference_steps=2, height=TEST_SIZE, width=TEST_SIZE,
                    generator=torch.Generator().manual_seed(0), output_type="pt", **kwargs).images


def test_whittled_flux_embeds_at_the_trimmed_length_and_destroy_restores(flux_pipeline):
    pipe = flux_pipeline
    lengths = []
    encode = pipe.text_encoder_2.forward

    def spy(input_ids, *args, **kwargs):
        lengths.append(input_ids.shape[1])
        return encode(input_ids, *args, **kwargs)

    pipe.text_encoder_2.forward = spy
    reference = generate(pipe, max_sequence_length=32)
    lengths.clear()
    config = WhittleConfig()
    config["pruner"] = "pad_token_trim"
    config["pad_token_trim_min_sequence_length"] = 32
    config.tokenizer = pipe.tokenizer_2
    model = whittle(pipe, config)
    assert [attribute for attribute, _ in installed_helpers(pipe)] == ["pad_token_trim_helper"]
    out = generate(model)  # the call's default, 512, is the cap
    assert lengths == [32] and torch.equal(out, reference)
    generate(pipe.__call__)  # the attribute is the wrapper too
    assert lengths == [32, 32]
    model.destroy()
    lengths.clear()
    generate(pipe)
    assert lengths == [512] and not hasattr(pipe, "pad_token_trim_helper")


def test_whittle_without_a_tokenizer_changes_nothing(flux_pipeline):
    config = WhittleConfig()
    config["pruner"] = "pad_token_trim"
    with pytest.raises(ValueError, match="tokenizer"):
        whittle(flux_pipeline, config)
    assert installed_helpers(flux_pipeline) == [] and "__call__" not in vars(flux_pipeline)
