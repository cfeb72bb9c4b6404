"""The distillation PERP recoverers: their registry attributes and set-up against the text-to-image PERP
recoverers, selection by name, and recoveries of the tiny Flux and UNet pipelines by distillation."""

import logging
import os
import re

import pytest
import torch

from plixa import WhittleConfig, WhittleConfigPrefixWrapper
from plixa_pro.algorithms.recovery.finetuners.image_step_distiller import ImageStepDistiller
from plixa_pro.algorithms.recovery.perp import PERPRecoverer, TextToImagePERPRecoverer
from plixa_pro.algorithms.recovery.teacher_perp import (
    TextToImageInPlacePERPDistillationRecoverer,
    TextToImageLoraDistillationRecoverer,
    TextToImagePERPDistillationRecoverer,
)
from plixa_pro.algorithms.registry import PLIXA_PRO_ALGORITHMS

LORA_KEYS = ["lora_r", "lora_alpha_r_ratio", "lora_target_modules", "lora_dropout", "lora_variant"]
DISTILLER_KEYS = [hp.name for hp in ImageStepDistiller.get_hyperparameters()]


@pytest.mark.parametrize("make, name, adapters, keys, doc", [
    (TextToImagePERPDistillationRecoverer, "text_to_image_teacher_perp", ["NormAdapter", "BiasAdapter", "LoraAdapter"],
     LORA_KEYS + DISTILLER_KEYS + ["seed"], "PERP distillation recoverer for text-to-image models."),
    (TextToImageInPlacePERPDistillationRecoverer, "text_to_image_distillation_inplace_perp",
     ["NormAdapter", "BiasAdapter"], DISTILLER_KEYS + ["seed"],
     "PERP distillation recoverer for text-to-image models without LoRA adapters."),
    (TextToImageLoraDistillationRecoverer, "text_to_image_distillation_lora", ["LoraAdapter"],
     LORA_KEYS + DISTILLER_KEYS + ["seed"], "LoRA distillation recoverer for text-to-image models."),
    (lambda: TextToImagePERPDistillationRecoverer(use_lora=False), "text_to_image_teacher_perp",
     ["NormAdapter", "BiasAdapter"], DISTILLER_KEYS + ["seed"], "PERP distillation recoverer for text-to-image models."),
], ids=["teacher_perp", "inplace", "lora", "teacher_perp-without-lora"])
def test_each_recoverer_distils_with_its_adapters(make, name, adapters, keys, doc):
    recoverer = make()
    cls = type(recoverer)
    assert isinstance(recoverer, PERPRecoverer) and recoverer.algorithm_name == name
    assert PLIXA_PRO_ALGORITHMS["recoverer"][name] is cls
    assert (recoverer.task_name, recoverer.is_distillation, recoverer.adapters) == ("text_to_image", True, adapters)
    assert recoverer.tokenizer_required is False and cls.tokenizer_required is False
    assert recoverer.import_algorithm_packages()["Finetuner"] is ImageStepDistiller
    assert [hp.name for hp in recoverer.get_hyperparameters()] == keys
    assert len(keys) == (17 if "LoraAdapter" in adapters else 12)
    assert cls.__doc__.splitlines()[0] == doc
    # the registry attributes are the family's own objects, shared by the variants
    base = TextToImagePERPDistillationRecoverer
    assert cls.runs_on is base.runs_on and cls.compatible_algorithms is base.compatible_algorithms
    assert (cls.references, cls.processor_required, cls.dataset_required) == (
        PERPRecoverer.references, False, True)


def test_the_family_against_the_text_to_image_recoverers():
    ours, theirs = TextToImagePERPDistillationRecoverer, TextToImagePERPRecoverer
    assert not issubclass(ours, theirs) and ours.__bases__ == (PERPRecoverer,)
    assert ours.runs_on == ["cuda"] == theirs.runs_on
    assert ours.compatible_algorithms == {"quantizer": ["quanto", "torch_dynamic"],
                                          "cacher": ["deepcache", "flux_block_cache"]}
    assert {k: v for k, v in theirs.compatible_algorithms.items() if k != "compiler"} == ours.compatible_algorithms
    a, b = ours(), theirs()
    assert (a.task_name, a.adapters) == (b.task_name, b.adapters) and (a.is_distillation, b.is_distillation) == (
        True, False)
    extra = [hp.name for hp in a.get_hyperparameters()]
    assert set(extra) - {hp.name for hp in b.get_hyperparameters()} == {"lr_decay", "warmup_steps"}


@pytest.mark.parametrize("make, error", [
    (lambda: TextToImagePERPDistillationRecoverer(use_lora=False, use_in_place=False), ValueError),
    (lambda: TextToImagePERPDistillationRecoverer(False, False), ValueError),
    (lambda: TextToImageInPlacePERPDistillationRecoverer(True), TypeError),
    (lambda: TextToImageLoraDistillationRecoverer(use_lora=True), TypeError),
])
def test_bad_switches_are_refused(make, error):
    with pytest.raises(error, match="cannot both be False" if error is ValueError else None):
        make()


@pytest.mark.parametrize("name, count", [("text_to_image_teacher_perp", 17),
                                         ("text_to_image_distillation_inplace_perp", 12),
                                         ("text_to_image_distillation_lora", 17)])
def test_selectable_by_name_with_their_hyperparameters(name, count):
    config = WhittleConfig()
    config["recoverer"] = name
    assert config["recoverer"] == name
    keys = [key for key in config.keys() if key.startswith(name + "_")]
    assert len(keys) == count and f"{name}_seed" in keys and f"{name}_lr_decay" in keys
    config[f"{name}_warmup_steps"] = 10
    assert config[f"{name}_warmup_steps"] == 10


# ---- recoveries of the tiny pipelines --------------------------------------------------------------

def degraded(family):
    """The tiny pipeline with every weight of its denoiser slightly perturbed: the student."""
    from tests.pipelines import make_flux_pipeline, make_unet_pipeline

    pipe = make_flux_pipeline() if family == "flux" else make_unet_pipeline()
    generator = torch.Generator().manual_seed(0)
    with torch.no_grad():
        for parameter in (pipe.transformer if family == "flux" else pipe.unet).parameters():
            parameter.add_(0.05 * parameter.abs().mean() * torch.randn(parameter.shape, generator=generator))
    return pipe


def recover(name, pipe, data, cache_dir, **values):
    config = WhittleConfig()
    config["recoverer"] = name
    for key, value in dict(num_epochs=1, **values).items():
        config[f"{name}_{key}"] = value
    config.data = data
    config.cache_dir = cache_dir
    view = WhittleConfigPrefixWrapper(config, f"{name}_")
    recoverer = PLIXA_PRO_ALGORITHMS["recoverer"][name]()
    recoverer._pre_whittle_hook(pipe, view)
    return recoverer._apply(pipe, view)


@pytest.mark.parametrize("family, name", [
    ("flux", "text_to_image_distillation_lora"),
    ("unet", "text_to_image_teacher_perp"),
    ("unet", "text_to_image_distillation_inplace_perp"),
])
def test_apply_distils_the_pipeline(family, name, teacher_trajectories, tmp_path, caplog, monkeypatch):
    trained = []
    finetune = ImageStepDistiller.finetune

    def spy(cls, pipeline, whittle_config, seed, recoverer):
        denoiser = pipeline.transformer if family == "flux" else pipeline.unet
        start = {key: p.detach().clone() for key, p in denoiser.named_parameters() if p.requires_grad}
        result = finetune(pipeline, whittle_config, seed, recoverer)
        trained.append({key: (start[key], p.detach()) for key, p in denoiser.named_parameters() if key in start})
        return result

    monkeypatch.setattr(ImageStepDistiller, "finetune", classmethod(spy))
    pipe = degraded(family)
    denoiser_class = type(pipe.transformer if family == "flux" else pipe.unet)
    with caplog.at_level(logging.INFO, logger="plixa"):
        result = recover(name, pipe, teacher_trajectories(family), tmp_path / "cache", learning_rate=1e-2)
    assert result is pipe
    denoiser = pipe.transformer if family == "flux" else pipe.unet
    assert type(denoiser) is denoiser_class and not denoiser.training  # peft's wrapper is gone
    assert not any(p.requires_grad for component in pipe.components.values()
                   if isinstance(component, torch.nn.Module) for p in component.parameters())
    (distilled,) = trained
    assert distilled and all(not torch.equal(start, end) for start, end in distilled.values())
    assert any("lora_" in key for key in distilled) is ("lora" in name or name.endswith("teacher_perp"))

    lines = [r.getMessage() for r in caplog.records if r.getMessage().startswith(name)]
    assert re.fullmatch(rf"{name} - before distillation - validation loss: \d\.\d{{3}}e[+-]\d\d", lines[0])
    assert [re.sub(r" loss: .*", "", line) for line in lines[1:]] == [
        f"{name} - epoch 0 - validation", f"{name} - epoch 0 - train"]
    (checkpoint,) = os.listdir(tmp_path / "cache" / "recovery")
    assert re.fullmatch(r"model-epoch=00-validation_loss=\d+\.\d{4}\.ckpt", checkpoint)

    # a second recovery over the same cache directory works and deletes nothing
    recover(name, pipe, teacher_trajectories(family), tmp_path / "cache")
    assert checkpoint in os.listdir(tmp_path / "cache" / "recovery")


@pytest.mark.parametrize("name", [
    "text_to_image_teacher_perp", "text_to_image_distillation_inplace_perp", "text_to_image_distillation_lora"])
def test_a_configuration_without_distillation_data_is_refused_before_the_model_changes(name, tmp_path):
    from plixa import PlixaDataModule

    pipe = degraded("unet")
    unet = pipe.unet
    before = {key: (value.clone(), value.requires_grad) for key, value in unet.named_parameters()}
    with pytest.raises(ValueError, match="^DiffusionDistillation data module is required for distillation"):
        recover(name, pipe, PlixaDataModule(train_ds=["a cat"], val_ds=["a dog"]), tmp_path / "cache")
    assert not (tmp_path / "cache").exists()
    # no adapter was wrapped in, nothing frozen or unfrozen
    assert pipe.unet is unet and not any("lora_" in key for key, _ in unet.named_parameters())
    assert {key: value.requires_grad for key, value in unet.named_parameters()} == {
        key: grad for key, (_, grad) in before.items()}
    assert all(torch.equal(value, before[key][0]) for key, value in unet.named_parameters())
