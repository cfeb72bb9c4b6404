"""PlixaModel.destroy with the helpers of a pruner, a cacher and an enhancer stacked on one
pipeline call: they come off newest first, and the pipeline is its plain self again, down to its
class and its output bit for bit."""

import torch
from diffusers import FluxPipeline

from plixa import installed_helpers
from plixa_pro import WhittleConfig, whittle
from tests.pipelines import TEST_PROMPT, TEST_SIZE, single_threaded


def generate(pipe):
    with single_threaded():
        return pipe(prompt=TEST_PROMPT, num_inference_steps=4, height=TEST_SIZE, width=TEST_SIZE,
                    generator=torch.Generator().manual_seed(0), output_type="pt").images


def test_destroy_takes_the_stacked_helpers_off_newest_first(flux_pipeline):
    pipe = flux_pipeline
    plain = generate(pipe)
    config = WhittleConfig()
    config["pruner"] = "pad_token_trim"
    config["cacher"] = "periodic"
    config["enhancer"] = "img2img_denoise"
    config.tokenizer = pipe.tokenizer_2
    model = whittle(pipe, config)
    stack = installed_helpers(pipe)
    assert [attribute for attribute, _ in stack] == ["pad_token_trim_helper", "cache_helper", "denoise_helper"]
    order = []
    for attribute, helper in stack:
        disable = helper.disable
        helper.disable = lambda attribute=attribute, disable=disable: order.append(attribute) or disable()
    assert not torch.equal(generate(model), plain)
    order.clear()  # (the refinement pauses the cache hook)
    model.destroy()
    assert order == ["denoise_helper", "cache_helper", "pad_token_trim_helper"]
    assert type(pipe) is FluxPipeline and "__call__" not in vars(pipe) and "forward" not in vars(pipe.transformer)
    assert not any(hasattr(pipe, attribute) for attribute, _ in stack)
    assert torch.equal(generate(pipe), plain)
