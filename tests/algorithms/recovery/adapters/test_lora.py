"""LoraAdapter: its hyperparameters and default targets, LoRA layers through peft (seeded, the process
random state untouched), and the PiSSA set-up: principal parts saved under the cache directory and
reloaded on top of the residual model, refused before any weight changes when it cannot work, and put
back when saving fails."""

import logging
import os
import random

import numpy as np
import pytest
import torch
from ConfigSpace import CategoricalHyperparameter, Constant, OrdinalHyperparameter
from peft import PeftModel
from peft.tuners.tuners_utils import BaseTunerLayer

from plixa import WhittleConfigPrefixWrapper
from plixa_pro.algorithms.recovery.adapters import lora
from plixa_pro.algorithms.recovery.adapters.lora import LoraAdapter, _get_peft_model_with_seed
from tests.algorithms.recovery.adapters.models import MODELS, frozen
from tests.algorithms.recovery.state import SEED_VARIABLES, assert_same_random_state, random_state
from tests.conftest import assert_close_to_scale

UNET_TARGETS = ["to_k", "to_q", "to_v", "to_out.0"]
SANA_TARGETS = ["to_k", "to_q", "to_v"]
FLUX_TARGETS = ["attn.to_k", "attn.to_q", "attn.to_v", "attn.to_out.0", "attn.add_k_proj", "attn.add_q_proj",
                "attn.add_v_proj", "attn.to_add_out", "ff.net.0.proj", "ff.net.2", "ff_context.net.0.proj",
                "ff_context.net.2"]
# what peft targets in a Llama when the configuration leaves the targets open
LLAMA_TARGETS = ["q_proj", "v_proj"]


class Config(dict):
    """A configuration's items with the attributes that views pass through."""

    def __init__(self, cache_dir=None, **items):
        super().__init__(items)
        self.cache_dir = cache_dir
        self.device = "cpu"


def lora_view(cache_dir=None, **values):
    """The view LoraAdapter gets: 'lora_' over a recoverer's view 'rec_', so 'r' reads 'rec_lora_r'."""
    items = {"r": 4, "alpha_r_ratio": 1.0, "target_modules": None, "dropout": 0.0, "variant": "lora", **values}
    base = Config(cache_dir, **{f"rec_lora_{key}": value for key, value in items.items()})
    return WhittleConfigPrefixWrapper(WhittleConfigPrefixWrapper(base, "rec_"), "lora_")


@pytest.fixture(autouse=True)
def no_seed_variables(monkeypatch):
    for name in SEED_VARIABLES:
        monkeypatch.delenv(name, raising=False)


def weights(module):
    return {name: value.detach().clone() for name, value in module.state_dict().items()}


def lora_layers(module):
    return [name for name, layer in module.named_modules() if isinstance(layer, BaseTunerLayer)]


def targeted(model, targets):
    """The linear layers whose qualified name ends with one of `targets`, as peft matches them."""
    return {name: layer for name, layer in model.named_modules()
            if isinstance(layer, torch.nn.Linear) and any(name == t or name.endswith("." + t) for t in targets)}


def lora_elements(model, targets, r):
    return sum(r * (layer.in_features + layer.out_features) for layer in targeted(model, targets).values())


# ---- hyperparameters ------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "task, r, ratio, target_kind, dropout",
    [("text_to_text", 8, 2.0, CategoricalHyperparameter, 0.05), ("text_to_image", 4, 1.0, Constant, 0.0)],
)
def test_hyperparameters_per_task(task, r, ratio, target_kind, dropout):
    hps = LoraAdapter.get_hyperparameters(task)
    assert [(type(h), h.name) for h in hps] == [
        (OrdinalHyperparameter, "r"), (OrdinalHyperparameter, "alpha_r_ratio"), (target_kind, "target_modules"),
        (Constant, "dropout"), (CategoricalHyperparameter, "variant")]
    assert list(hps[0].sequence) == [4, 8, 16, 32, 64, 128] and hps[0].default_value == r
    assert list(hps[1].sequence) == [0.5, 1.0, 2.0] and hps[1].default_value == ratio
    assert hps[2].default_value is None and hps[3].value == dropout
    assert list(hps[4].choices) == ["lora", "pissa"] and hps[4].default_value == "lora"
    assert hps[0].meta == {"desc": "Rank of the LoRA layers."}
    assert hps[4].meta == {"desc": "Variant of the LoRA adapter."}
    text = task == "text_to_text"
    assert bool(hps[2].meta) == text and bool(hps[3].meta) == text
    if text:
        assert list(hps[2].choices) == [None, "all-linear"]


@pytest.mark.parametrize(
    "task, overrides, defaults",
    [
        ("text_to_text", {"r": 16}, [16, 2.0, None, 0.05, "lora"]),
        ("text_to_image", {"r": 16, "learning_rate": 0.1}, [16, 1.0, None, 0.0, "lora"]),
        ("text_to_image", {"dropout": 0.1, "target_modules": "all-linear"}, [4, 1.0, "all-linear", 0.1, "lora"]),
        ("text_to_text", {"variant": "pissa", "alpha_r_ratio": 0.5}, [8, 0.5, None, 0.05, "pissa"]),
    ],
)
def test_overrides_replace_defaults(task, overrides, defaults):
    hps = LoraAdapter.get_hyperparameters(task, **overrides)
    assert [h.value if isinstance(h, Constant) else h.default_value for h in hps] == defaults


def test_an_override_outside_the_choices_is_the_library_s_error():
    with pytest.raises(ValueError, match="ordinal"):
        LoraAdapter.get_hyperparameters("text_to_image", r=5)


@pytest.mark.parametrize("task", ["text-to-image", "speech", None])
def test_other_tasks_are_refused(task):
    with pytest.raises(ValueError, match=f"Task '{task}' is not yet supported for LoRA recovery."):
        LoraAdapter.get_hyperparameters(task)


def test_every_call_builds_new_objects():
    first, second = LoraAdapter.get_hyperparameters("text_to_text"), LoraAdapter.get_hyperparameters("text_to_text")
    assert first == second and not any(a is b for a, b in zip(first, second))


# ---- default targets ------------------------------------------------------------------------------

def unet_subclass():
    from diffusers import UNet2DConditionModel

    class TunedUNet(UNet2DConditionModel):
        pass

    return TunedUNet(block_out_channels=(8, 16), norm_num_groups=4, cross_attention_dim=8, attention_head_dim=4,
                     layers_per_block=1, down_block_types=("CrossAttnDownBlock2D", "DownBlock2D"),
                     up_block_types=("UpBlock2D", "CrossAttnUpBlock2D"), sample_size=8)


def sana():
    from tests.pipelines import make_sana_transformer

    return make_sana_transformer()


def unet_pipeline():
    from tests.pipelines import make_unet_pipeline

    return make_unet_pipeline()


@pytest.mark.parametrize(
    "make, expected, warns",
    [
        (MODELS["llama"], None, False),
        (MODELS["unet"], UNET_TARGETS, False),
        (unet_subclass, UNET_TARGETS, False),
        (sana, SANA_TARGETS, False),
        (MODELS["flux"], FLUX_TARGETS, False),
        (unet_pipeline, None, True),
        (lambda: torch.nn.Linear(2, 2), None, True),
    ],
    ids=["causal lm", "unet", "unet subclass", "sana", "flux", "whole pipeline", "other module"],
)
def test_default_target_modules(make, expected, warns, caplog):
    with caplog.at_level(logging.WARNING, logger="plixa"):
        assert LoraAdapter.get_default_target_modules(make()) == expected
    assert [r.getMessage() for r in caplog.records] == (
        ["Could not infer the target modules in the pipeline, falling back to peft-defined defaults if peft "
         "recognizes the model architecture."] if warns else [])


# ---- plain LoRA -----------------------------------------------------------------------------------

@pytest.mark.parametrize("kind, targets", [("llama", LLAMA_TARGETS), ("unet", UNET_TARGETS), ("flux", FLUX_TARGETS)])
def test_activate_wraps_with_trainable_lora_layers_and_keeps_earlier_trainables(kind, targets, caplog):
    model = frozen(kind)
    earlier = [p for name, p in model.named_parameters() if "norm" in name][:3]
    for parameter in earlier:
        parameter.requires_grad_(True)
    expected = lora_elements(model, targets, 4)

    with caplog.at_level(logging.DEBUG, logger="plixa"):
        wrapper, activated, skipped = LoraAdapter.activate(model, lora_view(r=4), seed=7)

    assert isinstance(wrapper, PeftModel) and wrapper.base_model.model is model and skipped == 0
    assert activated == expected > 0 and len(earlier) == 3
    lora_parameters = {name for name, p in model.named_parameters() if "lora_" in name}
    trainable = {name for name, p in model.named_parameters() if p.requires_grad}
    assert trainable == lora_parameters | {name for name, p in model.named_parameters()
                                           if any(p is e for e in earlier)}
    assert all(parameter.requires_grad for parameter in earlier)
    assert not caplog.records  # activate writes no log line


def test_configured_targets_and_the_truncated_alpha_reach_peft():
    model = frozen("llama")
    view = lora_view(r=4, alpha_r_ratio=0.3, dropout=0.05, target_modules=["o_proj"])
    expected = lora_elements(model, ["o_proj"], 4)
    wrapper, activated, _ = LoraAdapter.activate(model, view, seed=0)
    config = wrapper.peft_config["default"]
    assert (config.r, config.lora_alpha, config.lora_dropout, config.bias) == (4, 1, 0.05, "none")
    assert set(config.target_modules) == {"o_proj"} and activated == expected


@pytest.mark.parametrize("ratio, r, alpha", [(0.5, 8, 4), (2.0, 4, 8), (1.0, 16, 16)])
def test_alpha_is_the_truncated_product_of_ratio_and_rank(ratio, r, alpha):
    wrapper, _, _ = LoraAdapter.activate(frozen("llama"), lora_view(r=r, alpha_r_ratio=ratio), seed=0)
    assert wrapper.peft_config["default"].lora_alpha == alpha


def lora_a(wrapper):
    return [p.detach().clone() for name, p in wrapper.named_parameters() if "lora_A" in name]


def test_same_seed_same_adapter_and_the_random_state_is_untouched():
    torch.manual_seed(123)
    before = random_state()
    first = lora_a(LoraAdapter.activate(frozen("llama"), lora_view(), seed=11)[0])
    second = lora_a(LoraAdapter.activate(frozen("llama"), lora_view(), seed=11)[0])
    other = lora_a(LoraAdapter.activate(frozen("llama"), lora_view(), seed=12)[0])
    assert_same_random_state(before, random_state())
    assert all(torch.equal(a, b) for a, b in zip(first, second))
    assert not all(torch.equal(a, b) for a, b in zip(first, other))


def test_without_a_seed_the_process_random_state_draws_the_adapter():
    torch.manual_seed(5)
    first = lora_a(LoraAdapter.activate(frozen("llama"), lora_view(), seed=None)[0])
    after_first = torch.get_rng_state()
    torch.manual_seed(5)
    second = lora_a(LoraAdapter.activate(frozen("llama"), lora_view(), seed=None)[0])
    assert all(torch.equal(a, b) for a, b in zip(first, second))
    torch.manual_seed(5)
    assert not torch.equal(after_first, torch.get_rng_state())


def test_seeded_creation_puts_the_random_state_back_when_peft_fails(monkeypatch):
    def failing(*args, **kwargs):
        torch.rand(3)
        np.random.rand()
        random.random()
        raise RuntimeError("peft broke")

    monkeypatch.setattr(lora, "get_peft_model", failing)
    model = torch.nn.Linear(2, 2)
    torch.manual_seed(1)
    before = random_state()
    with pytest.raises(RuntimeError, match="peft broke"):
        _get_peft_model_with_seed(model, None, seed=3)
    assert_same_random_state(before, random_state())


def test_seeded_creation_hands_every_argument_to_peft(monkeypatch):
    calls = []
    monkeypatch.setattr(lora, "get_peft_model", lambda *args, **kwargs: calls.append((args, kwargs)) or "wrapped")
    assert _get_peft_model_with_seed("model", "config", seed=4, adapter_name="x") == "wrapped"
    assert _get_peft_model_with_seed("model", seed=None, mixed=True) == "wrapped"
    assert calls == [(("model", "config"), {"adapter_name": "x"}), (("model",), {"mixed": True})]


def test_the_lora_variant_prepares_nothing(tmp_path, caplog):
    model = frozen("llama")
    before = weights(model)
    with caplog.at_level(logging.DEBUG, logger="plixa"):
        assert LoraAdapter.pre_whittle_hook(model, lora_view(tmp_path), seed=1) is None
    after = weights(model)
    assert before.keys() == after.keys() and all(torch.equal(before[k], after[k]) for k in before)
    assert os.listdir(tmp_path) == [] and not caplog.records


# ---- PiSSA ----------------------------------------------------------------------------------------

def pipeline_case(make):
    """(denoiser, run): a tiny pipeline's denoiser and a two-step generation of final latents."""
    from tests.pipelines import run

    pipe = make()
    attribute = "unet" if hasattr(pipe, "unet") else "transformer"

    def generate(denoiser):
        setattr(pipe, attribute, denoiser)
        with torch.no_grad():
            return run(pipe, 2, output_type="latent")

    return getattr(pipe, attribute), generate


def llama_case():
    model = MODELS["llama"]().eval()
    ids = torch.randint(3, 40, (2, 9), generator=torch.Generator().manual_seed(0))
    return model, lambda module: module(ids).logits.detach()


def sana_case():
    model = sana()
    g = torch.Generator().manual_seed(0)
    inputs = dict(hidden_states=torch.randn(1, 4, 8, 8, generator=g), encoder_hidden_states=torch.randn(1, 5, 16, generator=g),
                  timestep=torch.tensor([10.0]))
    return model, lambda module: module(**inputs).sample.detach()


def unet_case():
    from tests.pipelines import make_unet_pipeline

    return pipeline_case(lambda: make_unet_pipeline())


def flux_case():
    from tests.pipelines import make_flux_pipeline

    return pipeline_case(lambda: make_flux_pipeline())


PISSA_CASES = {"llama": (llama_case, LLAMA_TARGETS), "unet": (unet_case, UNET_TARGETS),
               "flux": (flux_case, FLUX_TARGETS), "sana": (sana_case, SANA_TARGETS)}


@pytest.mark.parametrize("kind", list(PISSA_CASES))
def test_pissa_round_trip_gives_the_original_outputs(kind, tmp_path, caplog):
    make, targets = PISSA_CASES[kind]
    model, outputs = make()
    reference = outputs(model)
    before = weights(model)
    view = lora_view(tmp_path / "cache", variant="pissa", r=4)

    with caplog.at_level(logging.INFO, logger="plixa"):
        LoraAdapter.pre_whittle_hook(model, view, seed=3)

    saved = tmp_path / "cache" / "pissa_weights"
    assert [r.getMessage() for r in caplog.records] == [
        "Performing pre-whittle setup for PiSSA adapter.", f"Saving PiSSA weights to {saved}"]
    assert {"adapter_config.json", "adapter_model.safetensors"} <= set(os.listdir(saved))
    assert os.listdir(tmp_path / "cache") == ["pissa_weights"]
    assert '"init_lora_weights": true' in (saved / "adapter_config.json").read_text()
    after = weights(model)
    assert after.keys() == before.keys() and lora_layers(model) == []
    changed = {k for k in before if not torch.equal(before[k], after[k])}
    assert changed == {f"{name}.weight" for name in targeted(model, targets)}

    model.requires_grad_(False)
    expected = lora_elements(model, targets, 4)
    wrapper, activated, skipped = LoraAdapter.activate(model, view, seed=99)
    wrapper.eval()
    assert activated == expected and skipped == 0
    # the residual and the reloaded principal part add up to the original weights only up to round-off
    assert_close_to_scale(outputs(wrapper), reference)


def test_pissa_with_the_same_seed_saves_the_same_adapter(tmp_path):
    from safetensors.torch import load_file

    saved = []
    for name in ("a", "b"):
        LoraAdapter.pre_whittle_hook(frozen("llama"), lora_view(tmp_path / name, variant="pissa"), seed=8)
        saved.append(load_file(tmp_path / name / "pissa_weights" / "adapter_model.safetensors"))
    assert saved[0].keys() == saved[1].keys() and all(torch.equal(saved[0][k], saved[1][k]) for k in saved[0])


@pytest.mark.parametrize("kind, r", [("llama", 32), ("unet", 16)])
def test_pissa_rank_above_a_layer_dimension_is_refused_before_any_weight_changes(kind, r, tmp_path):
    model = frozen(kind)
    before = weights(model)
    with pytest.raises(ValueError, match=f"lora_r {r} is above the smaller dimension"):
        LoraAdapter.pre_whittle_hook(model, lora_view(tmp_path, variant="pissa", r=r), seed=0)
    after = weights(model)
    assert all(torch.equal(before[k], after[k]) for k in before) and lora_layers(model) == []
    assert os.listdir(tmp_path) == []


def test_pissa_refuses_a_quantized_target_before_any_weight_changes(tmp_path):
    model = frozen("llama")
    layer = model.model.layers[1].self_attn.v_proj
    layer.weight = torch.nn.Parameter(torch.zeros_like(layer.weight, dtype=torch.int8), requires_grad=False)
    before = weights(model)
    with pytest.raises(ValueError, match="model.layers.1.self_attn.v_proj"):
        LoraAdapter.pre_whittle_hook(model, lora_view(tmp_path, variant="pissa"), seed=0)
    assert all(torch.equal(before[k], v) for k, v in weights(model).items())


def test_pissa_without_a_cache_dir_is_refused_before_any_weight_changes():
    model = frozen("llama")
    before = weights(model)
    with pytest.raises(ValueError, match="cache_dir"):
        LoraAdapter.pre_whittle_hook(model, lora_view(None, variant="pissa"), seed=0)
    assert all(torch.equal(before[k], v) for k, v in weights(model).items())


def test_a_failed_save_puts_the_weights_back_exactly_and_leaves_the_cache_as_it_was(tmp_path, monkeypatch):
    cache = tmp_path / "cache"
    (cache / "pissa_weights").mkdir(parents=True)
    (cache / "pissa_weights" / "adapter_config.json").write_text("earlier")
    (cache / "other.txt").write_text("keep")

    def broken_save(self, path, **kwargs):
        with open(os.path.join(path, "adapter_config.json"), "w") as handle:
            handle.write("half")
        raise OSError("disk full")

    monkeypatch.setattr(PeftModel, "save_pretrained", broken_save)
    model, outputs = llama_case()
    reference, before = outputs(model), weights(model)

    with pytest.raises(OSError, match="disk full"):
        LoraAdapter.pre_whittle_hook(model, lora_view(cache, variant="pissa"), seed=0)

    assert lora_layers(model) == [] and weights(model).keys() == before.keys()
    # the weights themselves, bit for bit (residual + B @ A would be off by round-off)
    assert all(torch.equal(value, before[key]) for key, value in weights(model).items())
    assert torch.equal(outputs(model), reference)
    assert sorted(os.listdir(cache)) == ["other.txt", "pissa_weights"]
    assert os.listdir(cache / "pissa_weights") == ["adapter_config.json"]
    assert (cache / "pissa_weights" / "adapter_config.json").read_text() == "earlier"


@pytest.mark.parametrize("device", [
    "cpu", pytest.param("cuda", marks=pytest.mark.skipif(not torch.cuda.is_available(), reason="needs a CUDA device"))])
def test_the_hook_hands_back_the_replaced_weights_themselves_kept_in_cpu_memory(device, tmp_path):
    """On the CPU the replaced tensors themselves, no copy; on an accelerator a copy in CPU memory, so that
    the accelerator holds the residuals only."""
    model = frozen("llama").to(device)
    layers = targeted(model, LLAMA_TARGETS)
    tensors = {name: layer.weight.data for name, layer in layers.items()}
    values = {name: tensor.cpu().clone() for name, tensor in tensors.items()}
    kept = LoraAdapter.pre_whittle_hook(model, lora_view(tmp_path, variant="pissa"), seed=0)
    assert sorted(kept) == sorted(layers)
    for name, tensor in kept.items():
        assert not torch.equal(layers[name].weight.cpu(), values[name])  # the residual is in the model
        assert tensor.device.type == "cpu" and torch.equal(tensor, values[name])
        assert (tensor.data_ptr() == tensors[name].data_ptr()) == (device == "cpu")


def test_pissa_activation_leaves_the_random_state_untouched(tmp_path):
    # loading the saved adapter first builds freshly initialised LoRA layers, which draw from torch
    model = frozen("llama")
    view = lora_view(tmp_path, variant="pissa")
    LoraAdapter.pre_whittle_hook(model, view, seed=0)
    torch.manual_seed(9)
    before = random_state()
    wrapper, elements, _ = LoraAdapter.activate(model, view, seed=0)
    assert_same_random_state(before, random_state())
    assert elements > 0 and lora_layers(wrapper)


def test_a_new_set_up_replaces_the_saved_adapter_and_nothing_else(tmp_path):
    cache = tmp_path / "cache"
    LoraAdapter.pre_whittle_hook(frozen("llama"), lora_view(cache, variant="pissa"), seed=0)
    (cache / "pissa_weights" / "stale.bin").write_text("old")
    (cache / "recovery").mkdir()
    LoraAdapter.pre_whittle_hook(frozen("llama"), lora_view(cache, variant="pissa"), seed=0)
    assert sorted(os.listdir(cache)) == ["pissa_weights", "recovery"]
    assert "stale.bin" not in os.listdir(cache / "pissa_weights")


def test_something_else_under_the_adapter_name_is_refused(tmp_path):
    (tmp_path / "pissa_weights").write_text("not a folder")
    model = frozen("llama")
    before = weights(model)
    with pytest.raises(ValueError, match="pissa_weights is not a folder"):
        LoraAdapter.pre_whittle_hook(model, lora_view(tmp_path, variant="pissa"), seed=0)
    assert all(torch.equal(before[k], v) for k, v in weights(model).items())


def remove(name):
    def act(folder):
        os.remove(folder / name)
    return act


@pytest.mark.parametrize(
    "damage",
    [lambda folder: None, remove("adapter_config.json"), remove("adapter_model.safetensors")],
    ids=["never saved", "no configuration", "no weights"],
)
def test_pissa_loads_only_a_complete_saved_folder_and_never_downloads(damage, tmp_path, monkeypatch):
    cache = tmp_path / "cache"
    if damage.__name__ != "<lambda>":
        LoraAdapter.pre_whittle_hook(frozen("llama"), lora_view(cache, variant="pissa"), seed=0)
        damage(cache / "pissa_weights")
    loads = []
    monkeypatch.setattr(PeftModel, "from_pretrained", lambda *args, **kwargs: loads.append(args))
    model = frozen("llama")
    view = lora_view(cache, variant="pissa")
    for call in (lambda: LoraAdapter.activate(model, view, seed=0), lambda: LoraAdapter.check_config(model, view)):
        with pytest.raises(ValueError, match="No saved PiSSA adapter in .*cache_dir"):
            call()
    assert loads == [] and lora_layers(model) == []


def test_pissa_loads_the_saved_folder_by_its_absolute_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    LoraAdapter.pre_whittle_hook(frozen("llama"), lora_view("relative", variant="pissa"), seed=0)
    loads = []
    real = PeftModel.from_pretrained

    def recording(model, path, **kwargs):
        loads.append((path, kwargs))
        return real(model, path, **kwargs)

    monkeypatch.setattr(PeftModel, "from_pretrained", recording)
    LoraAdapter.activate(frozen("llama"), lora_view("relative", variant="pissa"), seed=0)
    assert loads == [(str(tmp_path / "relative" / "pissa_weights"), {"is_trainable": True, "torch_device": "cpu"})]


# ---- refused input --------------------------------------------------------------------------------

@pytest.mark.parametrize("seed, error", [("1", TypeError), (1.0, TypeError), (True, TypeError), (-1, ValueError),
                                         (2**32, ValueError)])
def test_a_seed_that_is_no_integer_or_out_of_range_is_refused_before_any_work(seed, error, tmp_path):
    model = frozen("llama")
    before = weights(model)
    for call in (lambda: LoraAdapter.activate(model, lora_view(), seed=seed),
                 lambda: LoraAdapter.pre_whittle_hook(model, lora_view(tmp_path, variant="pissa"), seed=seed),
                 lambda: _get_peft_model_with_seed(model, None, seed=seed)):
        with pytest.raises(error, match="seed"):
            call()
    assert lora_layers(model) == [] and os.listdir(tmp_path) == []
    assert all(torch.equal(before[k], v) for k, v in weights(model).items())


def test_an_unknown_variant_is_refused_by_activate_and_ignored_by_the_hook(tmp_path, caplog):
    model = frozen("llama")
    view = lora_view(tmp_path, variant="dora")
    for call in (lambda: LoraAdapter.activate(model, view, seed=0), lambda: LoraAdapter.check_config(model, view)):
        with pytest.raises(ValueError, match="Invalid LoRA variant: dora .*lora_variant"):
            call()
    with caplog.at_level(logging.DEBUG, logger="plixa"):
        assert LoraAdapter.pre_whittle_hook(model, view, seed=0) is None
    assert lora_layers(model) == [] and not caplog.records and os.listdir(tmp_path) == []


def test_check_config_accepts_what_activate_can_use(tmp_path):
    model = frozen("llama")
    assert LoraAdapter.check_config(model, lora_view()) is None
    LoraAdapter.pre_whittle_hook(model, lora_view(tmp_path, variant="pissa"), seed=0)
    assert LoraAdapter.check_config(model, lora_view(tmp_path, variant="pissa")) is None
