"""The denoiser call of fine-tuning gives what the pipeline's own denoising loop gives."""

import inspect
import types

import pytest
import torch

from plixa_pro.algorithms.recovery.finetuners.diffusers.pack_and_predict import get_pack_and_predict_fn
from tests.conftest import assert_close_to_scale
from tests.pipelines import TEST_PROMPT, TEST_SIZE, run


def _capture(module):
    """Runs of `module`: (args, kwargs, output) of each call."""
    calls = []
    handle = module.register_forward_hook(lambda m, args, kwargs, out: calls.append((args, kwargs, out)),
                                          with_kwargs=True)
    return calls, handle


def test_the_unet_call_matches_the_pipeline_loop(unet_pipeline):
    calls, handle = _capture(unet_pipeline.unet)
    run(unet_pipeline, 1, prompt=TEST_PROMPT, guidance_scale=1.0)
    handle.remove()
    (args, kwargs, out), = calls
    encoded = unet_pipeline.encode_prompt([TEST_PROMPT], torch.device("cpu"), 1, do_classifier_free_guidance=False)
    fn = get_pack_and_predict_fn(unet_pipeline)
    with torch.no_grad():
        prediction = fn(unet_pipeline, args[0], encoded, args[1].expand(1))
    assert_close_to_scale(prediction, out[0])
    assert str(inspect.signature(fn)) == "(pipeline, noisy_latents, encoder_hidden_states, timesteps)"


@pytest.mark.parametrize("guidance_embeds", [False, True], ids=["plain", "guidance-distilled"])
def test_the_flux_call_packs_and_unpacks_as_the_pipeline_loop(guidance_embeds):
    from tests.pipelines import make_flux_pipeline

    pipe = make_flux_pipeline(guidance_embeds=guidance_embeds)
    calls, handle = _capture(pipe.transformer)
    run(pipe, 1, prompt=TEST_PROMPT, guidance_scale=1.0)
    handle.remove()
    (_, kwargs, out), = calls
    scale = pipe.vae_scale_factor
    latents = pipe._unpack_latents(kwargs["hidden_states"], TEST_SIZE, TEST_SIZE, scale)
    assert latents.shape == (1, 4, TEST_SIZE // scale, TEST_SIZE // scale)
    encoded = pipe.encode_prompt([TEST_PROMPT], [TEST_PROMPT], device=torch.device("cpu"), num_images_per_prompt=1,
                                 max_sequence_length=16)
    with torch.no_grad():
        prediction = get_pack_and_predict_fn(pipe)(pipe, latents, encoded, kwargs["timestep"] * 1000)
    assert_close_to_scale(prediction, pipe._unpack_latents(out[0], TEST_SIZE, TEST_SIZE, scale))


def test_a_batch_gives_one_prediction_per_element(flux_pipeline):
    encoded = flux_pipeline.encode_prompt(["a", "b", "c"], ["a", "b", "c"], device=torch.device("cpu"),
                                          num_images_per_prompt=1, max_sequence_length=16)
    embeds, pooled, text_ids = encoded
    latents = torch.randn(3, 4, 4, 6)  # not square: height and width must not be swapped
    fn = get_pack_and_predict_fn(flux_pipeline)
    with torch.no_grad():
        prediction = fn(flux_pipeline, latents, encoded, torch.tensor([1.0, 500, 999]))
        single = fn(flux_pipeline, latents[1:2], (embeds[1:2], pooled[1:2], text_ids), torch.tensor([500.0]))
    assert prediction.shape == latents.shape
    assert_close_to_scale(prediction[1:2], single)  # a batch of 3 takes other matmul blockings than 1


class _UNet(torch.nn.Module):
    def __init__(self, addition_embed_type):
        super().__init__()
        self.config = types.SimpleNamespace(addition_embed_type=addition_embed_type)


@pytest.mark.parametrize("pipeline, match", [
    (types.SimpleNamespace(unet=_UNet("text_time")), "added conditions \\('text_time'\\)"),
    (types.SimpleNamespace(transformer=torch.nn.Linear(1, 1)), "no denoiser call for SimpleNamespace"),
    (types.SimpleNamespace(unet="not a module"), "no denoiser call"),
], ids=["sdxl-unet", "unpacked-transformer", "no-denoiser"])
def test_unsupported_pipelines_are_refused(pipeline, match):
    with pytest.raises(ValueError, match=match):
        get_pack_and_predict_fn(pipeline)


@pytest.mark.parametrize("latents, match", [(torch.zeros(1, 4, 4), "got 3 dimensions"),
                                             (torch.zeros(1, 4, 3, 4), "2x2")])
def test_flux_latents_that_cannot_be_packed_are_refused(flux_pipeline, latents, match):
    fn = get_pack_and_predict_fn(flux_pipeline)
    with pytest.raises(ValueError, match=match):
        fn(flux_pipeline, latents, (None, None, None), torch.zeros(1))
