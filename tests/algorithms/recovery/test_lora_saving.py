"""A model recovered with LoRA keeps its LoRA layers unmerged in memory and saves what it computes:
save_pretrained and its state_dict hold each LoRA layer as a plain weight of the model's class, so the
plain class reloads the same function; saving changes nothing in memory, and copies save alike."""

import copy
import io
import pickle

import pytest
import torch

from plixa import PlixaDataModule
from plixa_pro import WhittleConfig, whittle
from plixa_pro.algorithms.recovery.adapters.lora import _save_lora_as_plain
from plixa_pro.algorithms.recovery.perp import TextToImageLoRARecoverer, TextToTextLoRARecoverer, TextToTextPERPRecoverer
from plixa_pro.algorithms.recovery.teacher_perp import TextToImageLoraDistillationRecoverer
from tests.algorithms.recovery.test_perp import recoverer_view
from tests.conftest import assert_close_to_scale
from tests.pipelines import make_causal_lm, make_flux_pipeline, make_llama_tokenizer, make_unet_pipeline, run


class NoisyFinetuner:
    """Stands in for training: moves every trainable parameter by seeded noise (so the LoRA layers
    change the function, as trained ones do) and hands the model back."""

    @classmethod
    def get_hyperparameters(cls, **override_defaults):
        return []

    @classmethod
    def finetune(cls, model, whittle_config, seed, recoverer):
        generator = torch.Generator().manual_seed(seed)
        modules = [model] if isinstance(model, torch.nn.Module) else [
            c for c in model.components.values() if isinstance(c, torch.nn.Module)]
        with torch.no_grad():
            for module in modules:
                for parameter in module.parameters():
                    if parameter.requires_grad:
                        parameter.add_(0.1 * torch.randn(parameter.shape, generator=generator))
        return model


def noisy(cls):
    class Noisy(cls):
        def import_algorithm_packages(self):
            packages = super().import_algorithm_packages()
            packages["Finetuner"] = NoisyFinetuner
            return packages

    return Noisy()


IDS = torch.randint(3, 40, (2, 9), generator=torch.Generator().manual_seed(0))


class Llama:
    """A tiny causal LM; its output is the logits of fixed ids."""

    def __init__(self, seed=0):
        self.model = self.module = make_causal_lm(make_llama_tokenizer(), seed=seed).eval()

    def output(self, module=None):
        with torch.no_grad():
            return (module or self.module)(IDS).logits


class Denoiser:
    """A tiny pipeline; its output is the latents of a two-step generation with the given denoiser."""

    def __init__(self, family, seed=0):
        self.attribute = "unet" if family == "unet" else "transformer"
        self.model = make_unet_pipeline(seed=seed) if family == "unet" else make_flux_pipeline(seed=seed)
        self.module = getattr(self.model, self.attribute)

    def output(self, module=None):
        own = self.module
        setattr(self.model, self.attribute, module or own)
        try:
            with torch.no_grad():
                return run(self.model, 2, output_type="latent")
        finally:
            setattr(self.model, self.attribute, own)


CASES = {
    "llama lora": (Llama, TextToTextLoRARecoverer, {}),
    "llama perp": (Llama, TextToTextPERPRecoverer, {}),
    "llama pissa": (Llama, TextToTextLoRARecoverer, {"lora_variant": "pissa"}),
    "unet lora": (lambda seed=0: Denoiser("unet", seed), TextToImageLoRARecoverer, {}),
    "flux distillation lora": (lambda seed=0: Denoiser("flux", seed), TextToImageLoraDistillationRecoverer, {}),
}


def recover(case, tmp_path):
    """The case's model, recovered: its recovered module carries trained, unmerged LoRA layers."""
    make, cls, items = CASES[case]
    subject = make()
    recoverer = noisy(cls)
    view = recoverer_view(recoverer, cache_dir=tmp_path / "cache", **items)
    recoverer._pre_whittle_hook(subject.model, view)
    recoverer._apply(subject.model, view)
    assert lora_names(subject.module)
    return subject


def lora_names(module):
    return {n for n, _ in module.named_parameters() if "lora_" in n or "base_layer" in n}


def assert_unchanged(module, names, parameters, reference, output):
    """The module still holds its LoRA layers, with the same values, and computes exactly as before."""
    assert lora_names(module) == names
    assert all(torch.equal(p, parameters[n]) for n, p in module.named_parameters())
    assert torch.equal(output, reference)


@pytest.mark.parametrize(
    "case, safe",
    # transformers writes safetensors only; diffusers also pickles on request
    [(case, True) for case in CASES] + [(case, False) for case in CASES if not case.startswith("llama")],
)
def test_save_pretrained_writes_what_the_model_computes(case, safe, tmp_path):
    subject = recover(case, tmp_path)
    module = subject.module
    names, parameters = lora_names(module), {n: p.detach().clone() for n, p in module.named_parameters()}
    reference = subject.output()

    if isinstance(subject, Llama):
        module.save_pretrained(tmp_path / "saved")
    else:
        module.save_pretrained(tmp_path / "saved", safe_serialization=safe)
    reloaded = type(module).from_pretrained(tmp_path / "saved").eval()

    assert not lora_names(reloaded)
    assert_close_to_scale(subject.output(reloaded), reference)
    assert_unchanged(module, names, parameters, reference, subject.output())


@pytest.mark.parametrize("case", ["llama perp", "unet lora"])
def test_the_state_dict_loads_into_a_plain_model_and_back(case, tmp_path):
    subject = recover(case, tmp_path)
    module = subject.module
    recovered = subject.output()
    plain_keys = set(CASES[case][0]().module.state_dict())
    buffer = io.BytesIO()
    torch.save(module.state_dict(), buffer)
    buffer.seek(0)
    state = torch.load(buffer, weights_only=True)
    assert set(state) == plain_keys

    other = CASES[case][0](seed=1)  # a plain model of the class with other weights
    other.module.load_state_dict(state)
    assert_close_to_scale(subject.output(other.module.eval()), recovered)

    # into the recovered model: it keeps its LoRA layers and computes the weights it loaded
    names = lora_names(module)
    other = CASES[case][0](seed=1)
    module.load_state_dict(other.module.state_dict())
    assert lora_names(module) == names
    assert_close_to_scale(subject.output(), subject.output(other.module.eval()))
    module.load_state_dict(state)
    assert_close_to_scale(subject.output(), recovered)

    # inside a larger module its state stays the LoRA layers' own (what peft saves adapters from)
    assert {"m." + n for n in names} <= set(torch.nn.ModuleDict({"m": module}).state_dict())


@pytest.mark.parametrize("copy_of", [copy.deepcopy, lambda m: pickle.loads(pickle.dumps(m))], ids=["deepcopy", "pickle"])
def test_copies_compute_and_save_alike(copy_of, tmp_path):
    subject = recover("unet lora", tmp_path)
    reference, state = subject.output(), subject.module.state_dict()
    copied = copy_of(subject.module)
    assert lora_names(copied) == lora_names(subject.module)
    assert torch.equal(subject.output(copied), reference)
    copied_state = copied.state_dict()  # the plain form, as the original's
    assert not any("lora_" in k or "base_layer" in k for k in copied_state)
    assert list(copied_state) == list(state) and all(torch.equal(copied_state[k], v) for k, v in state.items())


def test_a_language_model_recovered_through_whittle_saves_through_its_wrapper(tmp_path, monkeypatch):
    from datasets import Dataset
    from transformers import LlamaForCausalLM

    monkeypatch.setenv("HF_DATASETS_CACHE", str(tmp_path / "hf_datasets"))
    monkeypatch.chdir(tmp_path)
    tokenizer = make_llama_tokenizer()
    tokenizer.pad_token = tokenizer.eos_token
    model = make_causal_lm(tokenizer)
    config = WhittleConfig()
    config["recoverer"] = "text_to_text_lora"
    config["text_to_text_lora_optimizer"] = "AdamW"
    config["text_to_text_lora_learning_rate"] = 0.01
    config.tokenizer = tokenizer
    config.data = PlixaDataModule(train_ds=Dataset.from_dict({"text": ["a red cat sat", "the dog ran fast"] * 4}))
    config.cache_dir = tmp_path / "cache"
    whittled = whittle(model, config)
    with torch.no_grad():
        reference = model(IDS).logits

    whittled.save_pretrained(tmp_path / "saved")

    with torch.no_grad():
        assert_close_to_scale(LlamaForCausalLM.from_pretrained(tmp_path / "saved")(IDS).logits, reference)
        assert torch.equal(model(IDS).logits, reference) and lora_names(model)
    # destroy() takes off helpers only: the LoRA layers stay, and so does their plain saved form
    state = model.state_dict()
    whittled.destroy()
    assert lora_names(model) and list(model.state_dict()) == list(state)
    assert not any("lora_" in k or "base_layer" in k for k in state)


# ---- the layer states, on a small module --------------------------------------------------------

def small(lora_kwargs=None):
    """A plain module with an embedding and two linear layers, and the same module with unmerged LoRA
    layers on all three (their change drawn at random, so that it shows in the output)."""
    from peft import LoraConfig, get_peft_model

    with torch.random.fork_rng():
        torch.manual_seed(0)
        plain = torch.nn.Sequential(torch.nn.Embedding(10, 4), torch.nn.Linear(4, 6), torch.nn.Tanh(),
                                    torch.nn.Linear(6, 3))
        module = copy.deepcopy(plain)
        config = LoraConfig(r=2, lora_alpha=4, target_modules=["0", "1", "3"], **(lora_kwargs or {}))
        module = get_peft_model(module, config).base_model.model
        with torch.no_grad():
            for name, parameter in module.named_parameters():
                if "lora_" in name:
                    parameter.copy_(torch.randn(parameter.shape))
    _save_lora_as_plain(module)
    return plain, module


def lora_layers_of(module):
    from peft.tuners.lora import LoraLayer

    return [m for m in module.modules() if isinstance(m, LoraLayer)]


TOKENS = torch.tensor([[1, 5, 9, 2]])


@pytest.mark.parametrize(
    "state",
    [lambda m: None,
     lambda m: [layer.enable_adapters(False) for layer in lora_layers_of(m)],
     lambda m: [layer.merge() for layer in lora_layers_of(m)]],
    ids=["active", "disabled", "merged"],
)
def test_each_layer_state_saves_what_it_computes(state):
    plain, module = small()
    state(module)
    with torch.no_grad():
        reference = module(TOKENS)
    plain.load_state_dict(module.state_dict())  # strict: exactly the plain module's entries
    with torch.no_grad():
        assert_close_to_scale(plain(TOKENS), reference)


def test_layers_that_cannot_be_written_plain_keep_their_own_state():
    # DoRA scales the changed weight by a learned magnitude, which a plain weight plus change misses
    _, module = small({"use_dora": True})
    own = set(torch.nn.ModuleDict({"m": module}).state_dict())
    assert {"m." + k for k in module.state_dict()} == own
    module.load_state_dict(module.state_dict())


def test_registration_is_once_and_only_where_lora_layers_are():
    _, module = small()
    hooks = (dict(module._state_dict_hooks), dict(module._load_state_dict_pre_hooks))
    _save_lora_as_plain(module)
    assert (dict(module._state_dict_hooks), dict(module._load_state_dict_pre_hooks)) == hooks
    plain = torch.nn.Linear(2, 2)
    _save_lora_as_plain(plain)
    assert not plain._state_dict_hooks and not plain._load_state_dict_pre_hooks
    with pytest.raises(TypeError, match="module"):
        _save_lora_as_plain("a model")
