"""PERPRecoverer and the six registered recoverers: their set-up, hyperparameters and model checks; the
recovery run driven with recording fine-tuners and adapters (seeds, log lines, unwrapping, refusals
before anything changes); and real recoveries of a tiny Llama through whittle and of the tiny UNet and
Flux pipelines."""

import importlib.util
import logging
import os
import pickle
import re
import tempfile
import types

import pytest
import torch
from ConfigSpace import UniformIntegerHyperparameter

from plixa import PlixaDataModule, WhittleConfigPrefixWrapper
from plixa_pro import WhittleConfig, whittle
from plixa_pro.algorithms.recovery import PlixaRecoverer
from plixa_pro.algorithms.recovery.adapters.bias import BiasAdapter
from plixa_pro.algorithms.recovery.adapters.head import HeadAdapter
from plixa_pro.algorithms.recovery.adapters.lora import LoraAdapter
from plixa_pro.algorithms.recovery.adapters.norm import NormAdapter
from plixa_pro.algorithms.recovery.finetuners.causal_lm_finetuner import CausalLmFinetuner
from plixa_pro.algorithms.recovery.finetuners.image_denoise_finetuner import ImageDenoiseFinetuner
from plixa_pro.algorithms.recovery.perp import (
    PERPRecoverer,
    TextToImageInPlacePERPRecoverer,
    TextToImageLoRARecoverer,
    TextToImagePERPRecoverer,
    TextToTextInPlacePERPRecoverer,
    TextToTextLoRARecoverer,
    TextToTextPERPRecoverer,
)
from tests.algorithms.recovery.state import assert_same_random_state, random_state
from tests.conftest import assert_close_to_scale
from tests.pipelines import make_causal_lm, make_llama_tokenizer

BOTH_FALSE = "Arguments use_lora and use_in_place cannot both be False, please use one of the two."
NO_DENOISER = "Could not infer the denoiser attribute in the pipeline, skipping recovery."
ON_CPU = "Model is on CPU, this is not recommended for recovery as it may take a long time."
NOTHING_TRAINS = "No trainable parameters were activated, skipping recovery."
LORA_KEYS = ["lora_r", "lora_alpha_r_ratio", "lora_target_modules", "lora_dropout", "lora_variant"]
IMAGE_KEYS = ["training_batch_size", "gradient_accumulation_steps", "num_epochs", "validate_every_n_epoch",
              "learning_rate", "weight_decay", "report_to", "use_cpu_offloading", "optimizer"]
TEXT_KEYS = ["training_batch_size", "gradient_accumulation_steps", "num_epochs", "learning_rate",
             "dataset_text_field", "report_to", "optimizer"]
SEED_BOUND = 4294967295

REGISTERED = {
    # class: (algorithm_name, parent, task, adapters, keys)
    TextToImagePERPRecoverer: ("text_to_image_perp", PERPRecoverer, "text_to_image",
                               ["NormAdapter", "BiasAdapter", "LoraAdapter"], LORA_KEYS + IMAGE_KEYS),
    TextToImageInPlacePERPRecoverer: ("text_to_image_inplace_perp", TextToImagePERPRecoverer, "text_to_image",
                                      ["NormAdapter", "BiasAdapter"], IMAGE_KEYS),
    TextToImageLoRARecoverer: ("text_to_image_lora", TextToImagePERPRecoverer, "text_to_image", ["LoraAdapter"],
                               LORA_KEYS + IMAGE_KEYS),
    TextToTextPERPRecoverer: ("text_to_text_perp", PERPRecoverer, "text_to_text",
                              ["NormAdapter", "BiasAdapter", "HeadAdapter", "LoraAdapter"], LORA_KEYS + TEXT_KEYS),
    TextToTextInPlacePERPRecoverer: ("text_to_text_inplace_perp", TextToTextPERPRecoverer, "text_to_text",
                                     ["NormAdapter", "BiasAdapter", "HeadAdapter"], TEXT_KEYS),
    TextToTextLoRARecoverer: ("text_to_text_lora", TextToTextPERPRecoverer, "text_to_text", ["LoraAdapter"],
                              LORA_KEYS + TEXT_KEYS),
}


# ---- set-up ---------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "arguments, adapters, tokenizer",
    [
        (("text_to_text", True, True, False), ["NormAdapter", "BiasAdapter", "HeadAdapter", "LoraAdapter"], True),
        (("text_to_text", True, False, False), ["LoraAdapter"], True),
        (("text_to_text", False, True, True), ["NormAdapter", "BiasAdapter", "HeadAdapter"], True),
        (("text_to_image", False, True, False), ["NormAdapter", "BiasAdapter"], False),
        (("text_to_image", True, True, True), ["NormAdapter", "BiasAdapter", "LoraAdapter"], False),
        (("speech", 0, 1, 0), ["NormAdapter", "BiasAdapter"], False),
    ],
)
def test_the_adapters_follow_the_task_and_the_switches(arguments, adapters, tokenizer):
    recoverer = PERPRecoverer(*arguments)
    task, use_lora, use_in_place, is_distillation = arguments
    assert vars(recoverer) == {"task_name": task, "tokenizer_required": tokenizer, "use_lora": use_lora,
                               "use_in_place": use_in_place, "is_distillation": is_distillation,
                               "adapters": adapters, "seed_generator": None}


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: PERPRecoverer("text_to_image", False, False, False), ValueError, re.escape(BOTH_FALSE)),
        (lambda: TextToTextPERPRecoverer(use_lora=False, use_in_place=False), ValueError, re.escape(BOTH_FALSE)),
        (lambda: PERPRecoverer(None, True, True, False), TypeError, "task_name"),
        (lambda: PERPRecoverer(b"text_to_text", True, True, False), TypeError, "task_name"),
        (lambda: PERPRecoverer("text_to_text", True, True), TypeError, "is_distillation"),
        (lambda: TextToImageLoRARecoverer(use_lora=True), TypeError, "use_lora"),
        (lambda: TextToTextInPlacePERPRecoverer(False), TypeError, "positional"),
    ],
    ids=["both off", "both off by keyword", "task None", "task bytes", "missing argument", "variant keyword",
         "variant positional"],
)
def test_refused_constructions(make, error, message):
    with pytest.raises(error, match=message):
        make()


@pytest.mark.parametrize("cls", list(REGISTERED), ids=[entry[0] for entry in REGISTERED.values()])
def test_registered_recoverers(cls):
    name, parent, task, adapters, keys = REGISTERED[cls]
    recoverer = cls()
    assert cls.__bases__ == (parent,) and isinstance(recoverer, PlixaRecoverer)
    assert cls.algorithm_name == name and cls.algorithm_group == "recoverer"
    assert (recoverer.task_name, recoverer.adapters, recoverer.is_distillation) == (task, adapters, False)
    assert (recoverer.use_lora, recoverer.use_in_place) == ("LoraAdapter" in adapters, "NormAdapter" in adapters)
    text = task == "text_to_text"
    assert cls.tokenizer_required is recoverer.tokenizer_required is text
    assert list(cls.runs_on) == (["cpu", "cuda"] if text else ["cuda"])
    assert dict(cls.compatible_algorithms) == (
        {"quantizer": ["half", "quanto", "torch_dynamic"], "compiler": ["torch_compile", "x_fast"]} if text else
        {"quantizer": ["quanto", "torch_dynamic"], "cacher": ["deepcache", "flux_block_cache"],
         "compiler": ["torch_compile", "x_fast"]})
    assert list(cls.references) == ["GitHub", "Paper"]
    assert (cls.processor_required, cls.dataset_required) == (False, True)
    assert [h.name for h in recoverer.get_hyperparameters()] == keys + ["seed"]
    kind = "text-to-text" if text else "text-to-image"
    first_line = {"perp": f"PERP recoverer for {kind} models.", "lora": f"LoRA recoverer for {kind} models.",
                  "inplace_perp": f"PERP recoverer for {kind} models without LoRA adapters."}
    assert cls.__doc__.split("\n")[0] == first_line[name.split("_", 3)[3]]


def test_variants_share_their_parent_s_attributes_and_the_switches_stay_open_on_the_parent():
    for variant in (TextToImageInPlacePERPRecoverer, TextToImageLoRARecoverer):
        for attribute in ("runs_on", "compatible_algorithms", "tokenizer_required"):
            assert getattr(variant, attribute) is getattr(TextToImagePERPRecoverer, attribute)
            assert attribute not in vars(variant)
    assert TextToTextLoRARecoverer.runs_on is PERPRecoverer.runs_on
    assert list(TextToImageLoRARecoverer.compatible_algorithms) == ["quantizer", "cacher", "compiler"]
    assert vars(TextToImagePERPRecoverer(use_lora=False)) == vars(TextToImageInPlacePERPRecoverer())


def test_hyperparameters_carry_the_adapter_prefix_once_and_a_fresh_seed_last():
    recoverer = TextToTextPERPRecoverer()
    first, second = recoverer.get_hyperparameters(), recoverer.get_hyperparameters()
    assert [h.name for h in first] == [h.name for h in second]
    seeds = [first[-1], second[-1]]
    # any seed a run can draw from, [0, 2**32 - 1), with a default drawn anew for every space
    assert all(isinstance(h, UniformIntegerHyperparameter) and (h.lower, h.upper) == (0, SEED_BOUND - 1)
               and type(h.default_value) is int and 0 <= h.default_value < SEED_BOUND for h in seeds)
    assert seeds[0].default_value != seeds[1].default_value
    assert seeds[0].meta == {"desc": "Random seed used for reproducibility."}
    # the LoRA objects are the adapter's own, renamed: kinds and defaults of the text task
    lora = LoraAdapter.get_hyperparameters("text_to_text")
    assert [(type(h), h.default_value) for h in first[:5]] == [(type(h), h.default_value) for h in lora]
    torch.manual_seed(4)
    drawn = recoverer.get_hyperparameters()[-1].default_value
    torch.manual_seed(4)
    assert drawn == torch.randint(0, SEED_BOUND, (1,)).item()


def test_the_user_chooses_the_seed_and_the_run_is_seeded_from_it():
    config = WhittleConfig()
    config["recoverer"] = "text_to_text_perp"
    default = config["text_to_text_perp_seed"]
    assert type(default) is int and config["text_to_text_perp_seed"] == default  # drawn once, kept
    for refused in (-1, SEED_BOUND, 1.5, "123"):
        with pytest.raises(ValueError, match="text_to_text_perp_seed"):
            config["text_to_text_perp_seed"] = refused
    config["text_to_text_perp_seed"] = 123
    assert config["text_to_text_perp_seed"] == 123

    fakes = {name: fake_adapter(name[:4].lower(), train={"lm_head.weight"})
             for name in ["NormAdapter", "BiasAdapter", "HeadAdapter", "LoraAdapter"]}
    recoverer = recording(TextToTextPERPRecoverer, fakes)
    recoverer._apply(llama(), WhittleConfigPrefixWrapper(config, "text_to_text_perp_"))
    seeds = expected_seeds(123, 5)
    assert RecordingFinetuner.calls[0].seed == seeds[0]
    assert [fake.calls[-1] for fake in fakes.values()] == [("activate", seed) for seed in seeds[1:]]


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (("speech", True, True, False), ValueError, "Task speech is not supported for PERP recovery."),
        (("text_to_text", True, True, True), NotImplementedError,
         "Distillation for text-to-text models is not implemented yet."),
    ],
)
def test_packages_of_unsupported_tasks(arguments, error, message):
    recoverer = PERPRecoverer(*arguments)
    for call in (recoverer.import_algorithm_packages, recoverer.get_hyperparameters):
        with pytest.raises(error, match=message):
            call()


@pytest.mark.parametrize("task, finetuner", [("text_to_image", ImageDenoiseFinetuner),
                                             ("text_to_text", CausalLmFinetuner)])
def test_packages_are_every_adapter_and_the_task_s_finetuner(task, finetuner):
    packages = PERPRecoverer(task, True, False, False).import_algorithm_packages()
    assert packages == {"BiasAdapter": BiasAdapter, "HeadAdapter": HeadAdapter, "LoraAdapter": LoraAdapter,
                        "NormAdapter": NormAdapter, "Finetuner": finetuner}
    assert list(packages) == ["BiasAdapter", "HeadAdapter", "LoraAdapter", "NormAdapter", "Finetuner"]


def test_model_checks(unet_pipeline, flux_pipeline):
    llama = make_causal_lm(make_llama_tokenizer())
    image, text = TextToImageLoRARecoverer(), TextToTextLoRARecoverer()
    assert image.model_check_fn(unet_pipeline) and image.model_check_fn(flux_pipeline)
    assert not image.model_check_fn(llama) and not image.model_check_fn(unet_pipeline.unet)
    assert text.model_check_fn(llama) and not text.model_check_fn(unet_pipeline)
    assert PERPRecoverer("text_to_text", True, True, True).model_check_fn(llama)
    with pytest.raises(ValueError, match="Task speech is not supported for PERP recovery."):
        PERPRecoverer("speech", True, True, False).model_check_fn(llama)


# ---- the run, with recording adapters and fine-tuner ------------------------------------------------

class Config(dict):
    """A configuration's items with the attributes that views pass through."""

    def __init__(self, device="cpu", cache_dir=None, **items):
        super().__init__(items)
        self.device = device
        self.cache_dir = cache_dir


def recoverer_view(recoverer, device="cpu", cache_dir=None, seed=1234, **items):
    name = recoverer.algorithm_name
    values = {"seed": seed, "lora_r": 4, "lora_alpha_r_ratio": 1.0, "lora_target_modules": None,
              "lora_dropout": 0.0, "lora_variant": "lora", **items}
    config = Config(device, cache_dir, **{f"{name}_{key}": value for key, value in values.items()})
    return WhittleConfigPrefixWrapper(config, f"{name}_")


class RecordingFinetuner:
    """Stands in for the fine-tuner: records what it is handed and the model's state at that moment."""

    calls = []

    @classmethod
    def get_hyperparameters(cls, **override_defaults):
        return []

    @classmethod
    def finetune(cls, model, whittle_config, seed, recoverer):
        module = model.unet if hasattr(model, "unet") else model
        cls.calls.append(types.SimpleNamespace(
            model=model, config=whittle_config, seed=seed, recoverer=recoverer, module=module,
            training=module.training,
            trainable={name for name, p in module.named_parameters() if p.requires_grad}))
        return model


class Wrapper(torch.nn.Module):
    """Stands in for peft's wrapper: holds the module, reachable as `base_model.model`."""

    def __init__(self, module):
        super().__init__()
        self.inner = module
        self.base_model = types.SimpleNamespace(model=module)


def fake_adapter(prefix, activated=1, skipped=0, train=None):
    """An adapter class that records its calls and returns the counts given; `train` names parameters
    it makes trainable. A fake LoRA adapter returns a wrapper, as the real one does."""

    class Fake:
        adapter_prefix = prefix
        calls = []

        @classmethod
        def get_hyperparameters(cls, task_name):
            return []

        @classmethod
        def check_config(cls, model, whittle_config):
            cls.calls.append(("check", whittle_config._prefix))

        @classmethod
        def pre_whittle_hook(cls, model, whittle_config, seed=None):
            cls.calls.append(("hook", seed))

        @classmethod
        def activate(cls, model, whittle_config, seed=None):
            cls.calls.append(("activate", seed))
            for name, parameter in model.named_parameters():
                if train and name in train:
                    parameter.requires_grad_(True)
            return (Wrapper(model) if prefix == "lora" else model), activated, skipped

    return Fake


def recording(cls, adapters=None):
    """A subclass of `cls` that swaps the fine-tuner (and, given `adapters`, the adapters) for doubles by
    overriding import_algorithm_packages, which the run calls through the object."""

    class Recording(cls):
        def import_algorithm_packages(self):
            packages = super().import_algorithm_packages()
            packages.update(adapters or {})
            packages["Finetuner"] = RecordingFinetuner
            return packages

    RecordingFinetuner.calls = []
    return Recording()


def llama():
    return make_causal_lm(make_llama_tokenizer())


def expected_seeds(seed, count):
    generator = torch.Generator().manual_seed(seed)
    return [torch.randint(0, SEED_BOUND, (1,), generator=generator).item() for _ in range(count)]


@pytest.mark.parametrize("cls", [TextToTextPERPRecoverer, TextToImageInPlacePERPRecoverer, TextToTextLoRARecoverer])
@pytest.mark.parametrize("with_hook", [True, False], ids=["hook then apply", "apply alone"])
def test_seeds_come_from_the_configured_seed_in_a_fixed_order(cls, with_hook, unet_pipeline):
    probe = cls()
    fakes = {name: fake_adapter(name[:4].lower(), train={"lm_head.weight", "conv_out.weight"})
             for name in probe.adapters}
    recoverer = recording(cls, fakes)
    model = unet_pipeline if probe.task_name == "text_to_image" else llama()
    view = recoverer_view(recoverer, seed=77)

    if with_hook:
        recoverer._pre_whittle_hook(model, view)
    recoverer._apply(model, view)

    count = len(probe.adapters)
    seeds = expected_seeds(77, 2 * count + 1)
    hook_seeds, run_seeds = (seeds[:count], seeds[count:]) if with_hook else ([], seeds[:count + 1])
    assert RecordingFinetuner.calls[0].seed == run_seeds[0]
    for fake, hook_seed, activate_seed in zip(fakes.values(), hook_seeds or [None] * count, run_seeds[1:]):
        expected = ([("hook", hook_seed)] if with_hook else []) + [("check", fake.adapter_prefix + "_"),
                                                                   ("activate", activate_seed)]
        assert fake.calls == expected
    assert all(type(s) is int and 0 <= s < SEED_BOUND for s in seeds)


def test_two_objects_with_one_seed_hand_out_the_same_seeds_and_go_on_drawing():
    runs = []
    for _ in range(2):
        fakes = {"LoraAdapter": fake_adapter("lora", train={"lm_head.weight"})}
        recoverer = recording(TextToTextLoRARecoverer, fakes)
        view = recoverer_view(recoverer, seed=5)
        recoverer._pre_whittle_hook(llama(), view)
        recoverer._apply(llama(), view)
        first = (fakes["LoraAdapter"].calls, RecordingFinetuner.calls[0].seed)
        recoverer._apply(llama(), view)  # a second run on the same object continues the stream
        runs.append((first, RecordingFinetuner.calls[1].seed))
    assert runs[0] == runs[1] and runs[0][1] != runs[0][0][1]


@pytest.mark.parametrize(
    "device, warns",
    [("cpu", True), (torch.device("cpu"), True), ("cuda", False), ("cuda:0", False), (torch.device("cuda"), False)],
)
def test_the_cpu_warning(device, warns, caplog):
    moved = []

    class Model(torch.nn.Linear):
        def to(self, *args, **kwargs):
            moved.append((args, kwargs))
            return self

    fakes = {name: fake_adapter(name[:4].lower(), train={"weight"})
             for name in ["NormAdapter", "BiasAdapter", "HeadAdapter"]}
    recoverer = recording(TextToTextInPlacePERPRecoverer, fakes)
    with caplog.at_level(logging.WARNING, logger="plixa"):
        recoverer._apply(Model(2, 2), recoverer_view(recoverer, device=device))
    assert (ON_CPU in caplog.messages) == warns and moved == [((), {"device": device})]


@pytest.mark.parametrize(
    "counts, lines",
    [
        ([(5, 0), (6, 0), (7, 0)], [("INFO", "Recovering with PERP: norm + bias + head, totaling 1.60e+01 parameters.")]),
        ([(5, 0), (0, 0), (7, 0)], [("INFO", "No trainable bias parameters found: skipping adapter."),
                                    ("INFO", "Recovering with PERP: norm + head, totaling 1.60e+01 parameters.")]),
        ([(5, 12000), (0, 3), (7, 0)], [
            ("WARNING", "Skipped 1.20e+04 norm parameters that were not trainable due to quantization."),
            ("WARNING", "Skipped 3.00e+00 bias parameters that were not trainable due to quantization."),
            ("INFO", "Recovering with PERP: head, totaling 1.60e+01 parameters.")]),
        ([(1, 1), (1, 1), (1, 1)], [("WARNING", f"Skipped 1.00e+00 {p} parameters that were not trainable due to "
                                                "quantization.") for p in ("norm", "bias", "head")]
         + [("INFO", "Recovering with PERP: , totaling 1.60e+01 parameters.")]),
    ],
    ids=["all used", "one activates nothing", "skipped parameters", "every adapter skips"],
)
def test_log_lines_of_the_adapters_and_the_total_over_the_whole_model(counts, lines, caplog):
    # the total counts the model's trainable elements (the head's 16), not what the adapters report
    fakes = {name: fake_adapter(name[:4].lower(), *count, train={"weight"})
             for name, count in zip(["NormAdapter", "BiasAdapter", "HeadAdapter"], counts)}
    recoverer = recording(TextToTextInPlacePERPRecoverer, fakes)
    model = torch.nn.Linear(4, 4)
    with caplog.at_level(logging.INFO, logger="plixa"):
        recoverer._apply(model, recoverer_view(recoverer))
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.getMessage() != ON_CPU] == lines
    assert RecordingFinetuner.calls[0].trainable == {"weight"}


def test_nothing_trainable_skips_training_and_leaves_the_module_for_inference(caplog):
    fakes = {name: fake_adapter(name[:4].lower(), 0, 0) for name in ["NormAdapter", "BiasAdapter", "HeadAdapter"]}
    recoverer = recording(TextToTextInPlacePERPRecoverer, fakes)
    model = llama()
    with caplog.at_level(logging.INFO, logger="plixa"):
        assert recoverer._apply(model, recoverer_view(recoverer)) is model
    assert caplog.records[-1].levelname == "ERROR" and caplog.records[-1].getMessage() == NOTHING_TRAINS
    assert RecordingFinetuner.calls == [] and not model.training
    assert not any(p.requires_grad for p in model.parameters())


def test_a_pipeline_without_a_denoiser_is_left_alone(caplog):
    text_encoder = torch.nn.Linear(2, 2)
    pipeline = types.SimpleNamespace(components={"text_encoder": text_encoder}, text_encoder=text_encoder)
    recoverer = recording(TextToImagePERPRecoverer)
    view = recoverer_view(recoverer)
    with caplog.at_level(logging.INFO, logger="plixa"):
        assert recoverer._pre_whittle_hook(pipeline, view) is None
        assert recoverer._apply(pipeline, view) is pipeline
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("ERROR", NO_DENOISER)] * 2
    assert recoverer.seed_generator is None and RecordingFinetuner.calls == []
    assert all(p.requires_grad for p in text_encoder.parameters())


def test_text_to_image_with_lora_trains_the_wrapped_denoiser_and_puts_the_unwrapped_one_back(unet_pipeline):
    from peft import PeftModel

    unet = unet_pipeline.unet
    recoverer = recording(TextToImagePERPRecoverer)
    view = recoverer_view(recoverer)
    out = recoverer._apply(unet_pipeline, view)

    call = RecordingFinetuner.calls[0]
    assert call.model is unet_pipeline and isinstance(call.module, PeftModel) and call.module.base_model.model is unet
    assert call.config is view and call.recoverer == "text_to_image_perp" and call.training
    assert call.trainable and all("lora_" in n or "norm" in n or n.endswith("bias") for n in call.trainable)
    assert any("lora_" in n for n in call.trainable) and any("norm" in n for n in call.trainable)
    assert out is unet_pipeline and out.unet is unet and not unet.training
    assert any("lora_" in n for n, _ in unet.named_parameters())  # the layers stay, unmerged
    for component in unet_pipeline.components.values():
        if isinstance(component, torch.nn.Module):
            assert not any(p.requires_grad for p in component.parameters())


def test_text_to_text_with_lora_returns_the_model_inside_the_wrapper():
    from peft import PeftModel

    model = llama()
    recoverer = recording(TextToTextPERPRecoverer)
    out = recoverer._apply(model, recoverer_view(recoverer))
    call = RecordingFinetuner.calls[0]
    assert isinstance(call.model, PeftModel) and call.recoverer == "text_to_text_perp"
    assert {n for n in call.trainable if "lora_" not in n} == {
        "base_model.model." + n for n in in_place_names(model) | {"lm_head.weight"}}
    assert out is model and not out.training and not any(p.requires_grad for p in out.parameters())


def test_pissa_through_the_recoverer_trains_on_the_original_function(tmp_path):
    model = llama().eval()
    ids = torch.randint(3, 40, (2, 9), generator=torch.Generator().manual_seed(0))
    with torch.no_grad():
        reference = model(ids).logits
    recoverer = recording(TextToTextLoRARecoverer)
    view = recoverer_view(recoverer, cache_dir=tmp_path, lora_variant="pissa")

    recoverer._pre_whittle_hook(model, view)
    with torch.no_grad():
        assert not torch.allclose(model(ids).logits, reference, atol=1e-3)  # the residual alone
    out = recoverer._apply(model, view)

    assert out is model and not out.training and any("lora_" in n for n, _ in model.named_parameters())
    assert RecordingFinetuner.calls[0].trainable  # the reloaded principal parts train
    with torch.no_grad():
        assert_close_to_scale(out(ids).logits, reference)


def test_without_lora_the_result_is_what_the_finetuner_returned():
    class Replacing(RecordingFinetuner):
        @classmethod
        def finetune(cls, model, whittle_config, seed, recoverer):
            return replacement

    replacement = torch.nn.Linear(1, 1)

    class Recoverer(TextToTextInPlacePERPRecoverer):
        def import_algorithm_packages(self):
            return {**super().import_algorithm_packages(), "Finetuner": Replacing}

    recoverer = Recoverer()
    assert recoverer._apply(llama(), recoverer_view(recoverer)) is replacement


def in_place_names(module):
    """The names of the parameters the norm and bias adapters train: those of normalization layers and
    every bias."""
    from plixa_pro.algorithms.recovery.adapters.norm import NORM_CLASS_NAMES

    norms = {f"{prefix}.{name}" for prefix, layer in module.named_modules()
             if type(layer).__name__ in NORM_CLASS_NAMES for name, _ in layer.named_parameters()}
    return norms | {name for name, _ in module.named_parameters() if name.endswith(".bias")}


# ---- refused before anything changes ---------------------------------------------------------------

def model_state(model):
    return model.training, {name: p.requires_grad for name, p in model.named_parameters()}


@pytest.mark.parametrize(
    "items, error, message",
    [
        ({"seed": "1"}, TypeError, "`seed`"),
        ({"seed": 1.5}, TypeError, "`seed`"),
        ({"seed": True}, TypeError, "`seed`"),
        ({"seed": 2**64}, ValueError, "`seed`"),
        ({"lora_variant": "dora"}, ValueError, "Invalid LoRA variant: dora .*lora_variant"),
        ({"lora_variant": "pissa"}, ValueError, "No saved PiSSA adapter .*cache_dir"),
    ],
    ids=["seed text", "seed float", "seed bool", "seed too large", "unknown variant", "pissa never prepared"],
)
def test_a_configuration_the_run_cannot_use_leaves_the_model_as_it_was(items, error, message, tmp_path):
    model = llama()
    model.requires_grad_(False)
    model.lm_head.requires_grad_(True)
    before = model_state(model)
    recoverer = recording(TextToTextPERPRecoverer)
    with pytest.raises(error, match=message):
        recoverer._apply(model, recoverer_view(recoverer, cache_dir=tmp_path, **items))
    assert model_state(model) == before and recoverer.seed_generator is None
    assert not any("lora_" in n for n, _ in model.named_parameters()) and RecordingFinetuner.calls == []


def test_the_hook_refuses_a_bad_seed_and_pissa_without_cache_dir_before_weights_change():
    model = llama()
    before = {n: p.clone() for n, p in model.named_parameters()}
    recoverer = TextToTextLoRARecoverer()
    with pytest.raises(TypeError, match="`seed`"):
        recoverer._pre_whittle_hook(model, recoverer_view(recoverer, seed=None, lora_variant="pissa"))
    with pytest.raises(ValueError, match="cache_dir"):
        recoverer._pre_whittle_hook(model, recoverer_view(recoverer, lora_variant="pissa"))
    assert all(torch.equal(before[n], p) for n, p in model.named_parameters())


# ---- real recoveries ------------------------------------------------------------------------------

@pytest.fixture
def workspace(tmp_path, monkeypatch):
    monkeypatch.setenv("HF_DATASETS_CACHE", str(tmp_path / "hf_datasets"))
    monkeypatch.chdir(tmp_path)
    for name in ("PL_GLOBAL_SEED", "PL_SEED_WORKERS"):
        monkeypatch.delenv(name, raising=False)
    return tmp_path


def snapshot(module):
    return {name: p.detach().clone() for name, p in module.named_parameters()}


def assert_trained_exactly(module, before, trains):
    """Every parameter that existed before changed exactly when `trains(name)`; nothing trains any more."""
    for name, parameter in module.named_parameters():
        assert not parameter.requires_grad, name
        base = name.replace(".base_layer", "")
        if base in before:
            assert (not torch.equal(before[base], parameter.detach())) == trains(base), name


@pytest.mark.parametrize(
    "name, lora, dtype",
    [("text_to_text_perp", True, torch.float32), ("text_to_text_inplace_perp", False, torch.float32),
     # trainable float16 parameters train in float32 next to the frozen float16 ones, on the CPU too
     ("text_to_text_inplace_perp", False, torch.float16)],
)
def test_text_to_text_recovery_through_whittle(name, lora, dtype, workspace):
    from datasets import Dataset

    tokenizer = make_llama_tokenizer()
    tokenizer.pad_token = tokenizer.eos_token
    model = make_causal_lm(tokenizer, dtype=dtype)
    use_cache = model.config.use_cache
    before = snapshot(model)
    texts = ["a red cat sat", "the dog ran fast", "hello world", "one two three"] * 4
    config = WhittleConfig()
    config["recoverer"] = name
    config[f"{name}_optimizer"] = "AdamW"
    config[f"{name}_learning_rate"] = 0.01
    config.tokenizer = tokenizer
    config.data = PlixaDataModule(train_ds=Dataset.from_dict({"text": texts}))
    config.cache_dir = workspace / "cache"
    state = random_state()

    out = whittle(model, config).model

    assert_same_random_state(state, random_state())  # the trainer seeds torch, numpy and random
    assert out is model and not out.training
    assert {p.dtype for p in model.parameters()} == {dtype}
    assert all(torch.isfinite(p).all() for p in model.parameters())
    trained = in_place_names(model) | {"lm_head.weight"}
    assert_trained_exactly(model, before, lambda n: n in trained)
    # ready for inference as before training: no input-grad hook, checkpointing or cache setting left over
    assert model.config.use_cache == use_cache and not model.is_gradient_checkpointing
    ids = tokenizer("a red cat", return_tensors="pt").input_ids
    logits = model(ids).logits
    assert not logits.requires_grad
    assert torch.equal(pickle.loads(pickle.dumps(model))(ids).logits, logits)
    lora_parameters = {n: p for n, p in model.named_parameters() if "lora_" in n}
    assert bool(lora_parameters) == lora
    if lora:
        assert any(p.abs().sum() > 0 for n, p in lora_parameters.items() if "lora_B" in n)  # trained from zero


@pytest.mark.parametrize("family", ["unet", "flux"])
@pytest.mark.parametrize("cls", [TextToImageLoRARecoverer, TextToImageInPlacePERPRecoverer])
def test_text_to_image_recovery_of_the_tiny_pipelines(cls, family, workspace):
    from tests.pipelines import make_flux_pipeline, make_unet_pipeline

    pipe = make_unet_pipeline() if family == "unet" else make_flux_pipeline()
    attribute = "unet" if family == "unet" else "transformer"
    denoiser = getattr(pipe, attribute)
    before = snapshot(denoiser)
    generator = torch.Generator().manual_seed(0)
    items = [(f"a photo number {i}", torch.rand(3, 32, 32, generator=generator)) for i in range(6)]
    name = cls.algorithm_name
    config = WhittleConfig()
    config["recoverer"] = name
    config[f"{name}_num_epochs"] = 1
    config[f"{name}_learning_rate"] = 0.01
    config.data = PlixaDataModule(train_ds=items[:4], val_ds=items[4:])
    config.batch_size = 2
    config.cache_dir = workspace / "cache"
    view = WhittleConfigPrefixWrapper(config, f"{name}_")
    recoverer = cls()

    assert recoverer.model_check_fn(pipe)
    recoverer._pre_whittle_hook(pipe, view)
    out = recoverer._apply(pipe, view)

    assert out is pipe and getattr(pipe, attribute) is denoiser and not denoiser.training
    lora = recoverer.use_lora
    trained = set() if lora else in_place_names(denoiser)
    assert bool(trained) != lora
    assert_trained_exactly(denoiser, before, lambda n: n in trained)
    lora_b = [p for n, p in denoiser.named_parameters() if "lora_B" in n]
    assert bool(lora_b) == lora and all(p.abs().sum() > 0 for p in lora_b)
    assert os.listdir(workspace / "cache") == ["recovery"]


# ---- refused by _check_config, before whittle changes anything ------------------------------------

def untouched(model):
    """What a refused configuration must leave as it was: the class and mode of every torch module of the
    model (a peft wrapper or its layers would show), and every parameter's value and trainability."""
    components = model.components if hasattr(model, "components") else {"model": model}
    modules, parameters = {}, {}
    for component, value in components.items():
        if not isinstance(value, torch.nn.Module):
            continue
        modules[component] = value
        for name, module in value.named_modules():
            modules[(component, name)] = (type(module), module.training)
        for name, p in value.named_parameters():
            parameters[(component, name)] = (p.detach().clone(), p.requires_grad)
    return modules, parameters


def assert_untouched(model, before):
    modules, parameters = untouched(model)
    assert modules == before[0] and parameters.keys() == before[1].keys()
    assert all(torch.equal(value, parameters[key][0]) and trainable == parameters[key][1]
               for key, (value, trainable) in before[1].items())
    denoiser = getattr(model, "unet", model)
    assert not hasattr(denoiser, "peft_config")


def captioned(count):
    generator = torch.Generator().manual_seed(0)
    return [(f"a photo number {i}", torch.rand(3, 32, 32, generator=generator)) for i in range(count)]


def language_model_setup(config, texts_column="text", texts=("a red cat sat", "hello world") * 4,
                         dtype=torch.float32):
    from datasets import Dataset

    tokenizer = make_llama_tokenizer()
    tokenizer.pad_token = tokenizer.eos_token
    config.tokenizer = tokenizer
    config.data = PlixaDataModule(train_ds=Dataset.from_dict({texts_column: list(texts)}))
    return make_causal_lm(tokenizer, dtype=dtype)


def image_setup(config, data):
    from tests.pipelines import make_unet_pipeline

    config.data = data
    return make_unet_pipeline()


def bfloat16_setup(config, trajectories):
    from transformers.utils import is_torch_bf16_gpu_available

    if is_torch_bf16_gpu_available():
        pytest.skip("this machine trains bfloat16 on its accelerator")
    return language_model_setup(config, dtype=torch.bfloat16)


def without_validation_trajectories(trajectories):
    """The recorded trajectories as a recording whose caption data had no validation captions serves them."""
    import copy

    data = copy.copy(trajectories("unet"))
    data.val_ds = type(data.val_ds)(data.val_ds.path, [])
    return data


def in_a_file(config, *parts):
    """Points cache_dir at ``parts`` under a plain file of the workspace."""
    file = config.cache_dir.parent / "a_file"
    file.write_text("")
    config.cache_dir = file.joinpath(*parts)


# name: (recoverer, settings, set-up(config, trajectories) -> model, batch size, refusal)
REFUSED_EARLY = {
    "distillation with warmup and the default lr_decay": (
        "text_to_image_distillation_lora", {"warmup_steps": 10},
        lambda config, trajectories: image_setup(config, trajectories("unet")), 1,
        r"warmup_steps=10 and lr_decay=0\.5"),
    "a text column the fine-tuner cannot use": (
        "text_to_text_lora", {}, lambda config, trajectories: language_model_setup(config, "content"), 1,
        r"the text column that dataset_text_field names \('text'\)"),
    "no validation set": (
        "text_to_image_lora", {}, lambda config, trajectories: image_setup(config, PlixaDataModule(
            train_ds=captioned(4))), 1, r"`val_ds` is None"),
    "distillation with a batch of two": (
        "text_to_image_teacher_perp", {}, lambda config, trajectories: image_setup(config, trajectories("unet")), 2,
        r"batch_size must be 1, got 2"),
    "a logging backend that is not installed": (
        "text_to_text_perp", {"report_to": "wandb"}, lambda config, trajectories: language_model_setup(config), 1,
        r"report_to names 'wandb', a logging backend that is not installed"),
    "an empty validation set": (
        "text_to_image_lora", {}, lambda config, trajectories: image_setup(config, PlixaDataModule(
            train_ds=captioned(4), val_ds=[])), 1, r"validation set.*`val_ds` is empty"),
    "an empty training set": (
        "text_to_text_lora", {}, lambda config, trajectories: language_model_setup(config, texts=[]), 1,
        r"training set.*`train_ds` is empty"),
    "a recording without validation trajectories": (
        "text_to_image_distillation_lora", {},
        lambda config, trajectories: image_setup(config, without_validation_trajectories(trajectories)), 1,
        r"validation trajectories.*`val_ds` is empty"),
    "cache_dir naming a file": (
        "text_to_image_lora", {}, lambda config, trajectories: in_a_file(config) or image_setup(config, PlixaDataModule(
            train_ds=captioned(4), val_ds=captioned(2))), 1, r"recovery cannot be made: .*a_file is not a folder"),
    "cache_dir under a file, beside which the trainer writes": (
        "text_to_text_lora", {}, lambda config, trajectories: in_a_file(config, "cache") or language_model_setup(
            config), 1, r"beside cache_dir, .*a_file cannot be made: .*a_file is not a folder"),
    "a text column of numbers": (
        "text_to_text_lora", {}, lambda config, trajectories: language_model_setup(config, texts=range(8)), 1,
        r"The column 'text' that dataset_text_field names holds .*int64.* values, not text"),
    "a bfloat16 language model without an accelerator": (
        "text_to_text_perp", {}, bfloat16_setup, 1, r"in torch\.bfloat16, .* training would run on the CPU"),
}


@pytest.mark.skipif(importlib.util.find_spec("wandb") is not None, reason="needs an environment without wandb")
@pytest.mark.parametrize("case", list(REFUSED_EARLY))
def test_a_configuration_the_run_cannot_use_is_refused_before_anything_changes(case, teacher_trajectories, workspace,
                                                                              caplog):
    from plixa_pro.algorithms.registry import PLIXA_PRO_ALGORITHMS

    name, settings, setup, batch_size, refusal = REFUSED_EARLY[case]
    config = WhittleConfig()
    config["recoverer"] = name
    for key, value in settings.items():
        config[f"{name}_{key}"] = value
    config.batch_size = batch_size
    config.cache_dir = workspace / "cache"
    model = setup(config, teacher_trajectories)
    before = untouched(model)
    random_before = random_state()
    recoverer = PLIXA_PRO_ALGORITHMS["recoverer"][name]()

    with pytest.raises(ValueError, match=refusal):
        recoverer._check_config(model, WhittleConfigPrefixWrapper(config, f"{name}_"))
    assert_untouched(model, before)
    assert_same_random_state(random_before, random_state())
    assert recoverer.seed_generator is None and not (workspace / "cache").exists()

    if "cpu" in recoverer.runs_on:  # the text-to-image recoverers run on CUDA only
        with caplog.at_level(logging.INFO, logger="plixa"), pytest.raises(ValueError, match=refusal):
            whittle(model, config)
        assert not any(r.getMessage().startswith("Applying") for r in caplog.records)
        assert_untouched(model, before)
        assert not (workspace / "cache").exists()


# recoverer: set-up(config, trajectories) -> model, for a run whose files would go to a read-only file system
READ_ONLY = {
    "text_to_image_lora": lambda config, trajectories: image_setup(config, PlixaDataModule(
        train_ds=captioned(4), val_ds=captioned(2))),
    "text_to_text_lora": lambda config, trajectories: language_model_setup(config),
    "text_to_image_distillation_lora": lambda config, trajectories: image_setup(config, trajectories("unet")),
}


@pytest.mark.parametrize("name", list(READ_ONLY))
def test_a_cache_dir_on_a_read_only_file_system_is_refused_before_anything_changes(name, teacher_trajectories,
                                                                                  workspace, small_file_system):
    from plixa_pro.algorithms.registry import PLIXA_PRO_ALGORITHMS

    read_only = small_file_system(read_only=True)
    config = WhittleConfig()
    config["recoverer"] = name
    config.cache_dir = read_only / "cache"
    model = READ_ONLY[name](config, teacher_trajectories)
    before = untouched(model)
    recoverer = PLIXA_PRO_ALGORITHMS["recoverer"][name]()

    with pytest.raises(ValueError, match=rf"cannot be written: {re.escape(str(read_only))} does not take new files "
                                         r"\(Read-only file system\)"):
        recoverer._check_config(model, WhittleConfigPrefixWrapper(config, f"{name}_"))
    assert_untouched(model, before)


@pytest.mark.parametrize("over_the_limit", [0, 1])
def test_a_recoverer_name_too_long_for_its_checkpoint_file_is_refused_before_anything_changes(over_the_limit,
                                                                                             workspace):
    limit = os.pathconf(workspace, "PC_NAME_MAX")
    suffix = "-epoch=00-validation_loss=0.0000.ckpt"  # the first checkpoint's name after the recoverer's

    recoverer = TextToImageLoRARecoverer()
    # on the object: a subclass naming itself would join the registry of algorithms
    recoverer.algorithm_name = "r" * (limit - len(suffix) + over_the_limit)
    config = WhittleConfig()
    config["recoverer"] = "text_to_image_lora"
    config.cache_dir = workspace / "cache"
    model = image_setup(config, PlixaDataModule(train_ds=captioned(4), val_ds=captioned(2)))
    before = untouched(model)
    view = WhittleConfigPrefixWrapper(config, "text_to_image_lora_")
    if over_the_limit:
        with pytest.raises(ValueError, match=rf"'{recoverer.algorithm_name}{re.escape(suffix)}' is {limit + 1} bytes "
                                             rf"long, .* at most {limit} bytes"):
            recoverer._check_config(model, view)
    else:
        recoverer._check_config(model, view)
    assert_untouched(model, before)
    assert not (workspace / "cache").exists()


# ---- a failed run takes its own changes back -------------------------------------------------------

class RaisingFinetuner(RecordingFinetuner):
    """A fine-tuner whose run ends as one with a non-finite validation loss does."""

    @classmethod
    def finetune(cls, model, whittle_config, seed, recoverer):
        super().finetune(model, whittle_config, seed, recoverer)
        raise RuntimeError(f"Distillation by {recoverer} stopped: validation_loss is nan before distillation")


class InterruptedFinetuner(RecordingFinetuner):
    """A fine-tuner whose run the user stops with Ctrl+C."""

    @classmethod
    def finetune(cls, model, whittle_config, seed, recoverer):
        super().finetune(model, whittle_config, seed, recoverer)
        raise KeyboardInterrupt


def raising(cls, finetuner=RaisingFinetuner):
    class Raising(cls):
        def import_algorithm_packages(self):
            return {**super().import_algorithm_packages(), "Finetuner": finetuner}

    RecordingFinetuner.calls = []
    return Raising()


def unet():
    from tests.pipelines import make_unet_pipeline

    return make_unet_pipeline()


def nan_student():
    """The tiny UNet pipeline with one bias not a number: every prediction, and so the validation loss,
    is NaN."""
    pipe = unet()
    with torch.no_grad():
        pipe.unet.conv_out.bias.fill_(float("nan"))
    return pipe


# name: (recoverer, model, the fine-tuner double, or None for the real one)
FAILED_RUNS = {
    "distiller with a NaN validation loss": ("text_to_image_distillation_lora", nan_student, None),
    "image fine-tuner raising": ("text_to_image_perp", unet, RaisingFinetuner),
    "language fine-tuner raising": ("text_to_text_perp", llama, RaisingFinetuner),
    "distillation interrupted": ("text_to_image_distillation_lora", unet, InterruptedFinetuner),
}


@pytest.mark.parametrize("case", list(FAILED_RUNS))
def test_a_failed_run_unwraps_freezes_and_leaves_the_module_for_inference(case, teacher_trajectories, workspace):
    from plixa_pro.algorithms.registry import PLIXA_PRO_ALGORITHMS

    name, make, finetuner = FAILED_RUNS[case]
    real = finetuner is None
    model = make()
    denoiser = getattr(model, "unet", model)
    denoiser_class, names = type(denoiser), {n for n, _ in denoiser.named_parameters()}
    cls = PLIXA_PRO_ALGORITHMS["recoverer"][name]
    recoverer = cls() if real else raising(cls, finetuner)
    config = WhittleConfig()
    config["recoverer"] = name
    config[f"{name}_num_epochs"] = 1
    config.data = teacher_trajectories("unet") if real else None
    config.cache_dir = workspace / "cache"
    view = WhittleConfigPrefixWrapper(config, f"{name}_")

    expected = (KeyboardInterrupt, "") if finetuner is InterruptedFinetuner else (RuntimeError, "validation_loss is nan")
    with pytest.raises(expected[0], match=expected[1]):
        recoverer._apply(model, view)

    if not real:  # the fine-tuner saw the run it broke: wrapped, training, with trainable parameters
        (call,) = RecordingFinetuner.calls
        assert call.training and call.trainable and type(call.module) is not denoiser_class
    assert getattr(model, "unet", model) is denoiser and type(denoiser) is denoiser_class
    assert {n for n, _ in denoiser.named_parameters()} == names and not hasattr(denoiser, "peft_config")
    assert not any(module.training for module in denoiser.modules())
    components = model.components.values() if hasattr(model, "components") else [model]
    assert not any(p.requires_grad for c in components if isinstance(c, torch.nn.Module) for p in c.parameters())


# name: (recoverer, model, the failing fine-tuner): every family that takes the PiSSA variant
PISSA_FAILED_RUNS = {
    "image LoRA interrupted": ("text_to_image_lora", unet, InterruptedFinetuner),
    "image distillation raising": ("text_to_image_distillation_lora", unet, RaisingFinetuner),
    "language PERP raising": ("text_to_text_perp", llama, RaisingFinetuner),
}


@pytest.mark.parametrize("case", list(PISSA_FAILED_RUNS))
def test_a_failed_run_after_the_pissa_hook_puts_the_targeted_weights_back_exactly(case, workspace):
    """Without whittle (the text-to-image recoverers on a CPU), nothing else would give the principal
    parts back: the module would keep the residual weights only."""
    from plixa_pro.algorithms.registry import PLIXA_PRO_ALGORITHMS

    name, make, finetuner = PISSA_FAILED_RUNS[case]
    model = make()
    denoiser = getattr(model, "unet", model)
    before = snapshot(denoiser)
    recoverer = raising(PLIXA_PRO_ALGORITHMS["recoverer"][name], finetuner)
    config = WhittleConfig()
    config["recoverer"] = name
    config[f"{name}_lora_variant"] = "pissa"
    config.cache_dir = workspace / "cache"
    view = WhittleConfigPrefixWrapper(config, f"{name}_")

    recoverer._pre_whittle_hook(model, view)
    assert any(not torch.equal(before[n], p) for n, p in denoiser.named_parameters())  # the residuals
    with pytest.raises(KeyboardInterrupt if finetuner is InterruptedFinetuner else RuntimeError):
        recoverer._apply(model, view)

    assert RecordingFinetuner.calls  # it failed while training, with the principal parts loaded
    assert getattr(model, "unet", model) is denoiser and not hasattr(denoiser, "peft_config")
    after = snapshot(denoiser)
    assert after.keys() == before.keys()
    assert [n for n in before if not torch.equal(before[n], after[n])] == []  # bit for bit
