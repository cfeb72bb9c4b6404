"""Pipeline-family knowledge for fine-tuning: denoiser and its output class, prompt encoding, offloading, image
sizes."""

import logging
import types

import numpy as np
import pytest
import torch
from PIL import Image

from plixa.data import PlixaDataModule
from plixa_pro.algorithms.recovery.finetuners.diffusers.utils import (
    check_resolution_mismatch,
    get_denoiser_attr,
    get_denoiser_output_class,
    get_encode_arguments,
    move_secondary_components,
    uses_prompt_2,
)


@pytest.mark.parametrize("family", ["unet", "flux"])
def test_family_knowledge_of_the_tiny_pipelines(family, request):
    pipe = request.getfixturevalue(f"{family}_pipeline")
    denoiser, name = get_denoiser_attr(pipe)
    expected = {"unet": ("unet", False, {"do_classifier_free_guidance": False}),
                "flux": ("transformer", True, {})}[family]
    assert denoiser is getattr(pipe, expected[0]) and name == expected[0]
    assert uses_prompt_2(pipe) is expected[1]
    arguments = get_encode_arguments(pipe)
    assert arguments == expected[2] and arguments is not get_encode_arguments(pipe)
    # what the training module does with them encodes a batch of captions
    prompts = (["a", "b"], ["a", "b"]) if uses_prompt_2(pipe) else (["a", "b"],)
    encoded = pipe.encode_prompt(*prompts, device=torch.device("cpu"), num_images_per_prompt=1, **arguments)
    assert encoded[0].shape[0] == 2


@pytest.mark.parametrize("pipeline, expected", [
    (types.SimpleNamespace(unet="not a module", transformer=torch.nn.Linear(1, 1)), "transformer"),
    (types.SimpleNamespace(vae=torch.nn.Linear(1, 1)), None),
], ids=["skips-non-modules", "none"])
def test_get_denoiser_attr_takes_only_modules(pipeline, expected):
    denoiser, name = get_denoiser_attr(pipeline)
    assert name == expected and denoiser is (None if expected is None else getattr(pipeline, expected))


class _Unannotated(torch.nn.Module):
    def forward(self, sample):
        return (sample,)


def _lora(module):
    import peft

    return peft.get_peft_model(module, peft.LoraConfig(r=2, target_modules=["conv_out"]))


@pytest.mark.parametrize("make, expected", [
    (lambda pipes: pipes("unet").unet, "UNet2DConditionOutput"),
    (lambda pipes: pipes("flux").transformer, "Transformer2DModelOutput"),
    (lambda pipes: _lora(pipes("unet").unet), "UNet2DConditionOutput"),  # the wrapped module's
    (lambda pipes: _Unannotated(), "Transformer2DModelOutput"),  # nothing named: the generic one
], ids=["unet", "flux", "peft-unet", "unannotated"])
def test_get_denoiser_output_class(make, expected, request):
    from diffusers.utils import BaseOutput

    denoiser = make(lambda family: request.getfixturevalue(f"{family}_pipeline"))
    denoiser.forward = lambda *args, **kwargs: None  # a wrapper on the instance does not hide the class's
    cls = get_denoiser_output_class(denoiser)
    assert cls.__name__ == expected and issubclass(cls, BaseOutput)
    prediction = torch.ones(2)
    assert cls(sample=prediction).sample is prediction and cls(sample=prediction)[0] is prediction


def test_pipelines_without_encode_prompt_use_no_second_prompt_and_no_arguments():
    assert uses_prompt_2(object()) is False and get_encode_arguments(object()) == {}


def test_move_secondary_components_moves_everything_but_the_denoiser(unet_pipeline):
    move_secondary_components(unet_pipeline, "meta")
    assert all(p.is_meta for p in unet_pipeline.vae.parameters())
    assert all(p.is_meta for p in unet_pipeline.text_encoder.parameters())
    assert not any(p.is_meta for p in unet_pipeline.unet.parameters())
    with pytest.raises(TypeError, match="components"):
        move_secondary_components(object(), "cpu")


def _loader(image, generator):
    data = PlixaDataModule(train_ds=[("a caption", image)])
    return data.train_dataloader(batch_size=1, generator=generator)


@pytest.mark.parametrize("family, image, outcome", [
    ("unet", torch.zeros(3, 32, 32), None),  # the UNet's own size
    ("unet", torch.zeros(3, 16, 48), "warning"),
    ("unet", np.zeros((31, 32, 3), np.uint8), "multiples of 2"),  # numpy: height first
    ("flux", Image.new("RGB", (40, 24)), "warning"),  # PIL: width first
    ("flux", torch.zeros(3, 32, 36), "multiples of 8"),  # the VAE's 4 times the 2x2 packing
    ("flux", "no image in this item", None),
])
def test_check_resolution_mismatch(family, image, outcome, request, caplog):
    pipe = request.getfixturevalue(f"{family}_pipeline")
    generator = torch.Generator().manual_seed(0)
    state = generator.get_state()
    loader = _loader(image, generator)
    if outcome and outcome.startswith("multiples"):
        with pytest.raises(ValueError, match=outcome):
            check_resolution_mismatch(pipe, loader)
    else:
        with caplog.at_level(logging.WARNING, logger="plixa"):
            check_resolution_mismatch(pipe, loader)
        warned = [r.getMessage() for r in caplog.records if "by default" in r.getMessage()]
        assert len(warned) == (outcome == "warning")
    assert torch.equal(generator.get_state(), state)  # the loader was not iterated


def test_check_resolution_mismatch_passes_over_unreadable_datasets(unet_pipeline):
    class Stream(torch.utils.data.IterableDataset):
        def __iter__(self):
            yield ("a", torch.zeros(3, 5, 5))

    check_resolution_mismatch(unet_pipeline, torch.utils.data.DataLoader(Stream()))
    check_resolution_mismatch(unet_pipeline, torch.utils.data.DataLoader([]))
    check_resolution_mismatch(unet_pipeline, object())
