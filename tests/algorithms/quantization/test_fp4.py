"""The FP4 quantizer: its declaration, the FP4 configuration it builds from a configuration, the targeted
linear layers it swaps for fp_quant's FPQuantLinear in place, and the layer swap itself.

fp_quant's `pre_forward` quantizes with Triton kernels on a GPU; here it is replaced on the real class by a
recorder, so the real layer class, configuration and swap run on the CPU. `whittle` refuses the quantizer on
a CPU device, so `_apply` is called directly."""

import fnmatch

import pytest
import torch

fp_quant = pytest.importorskip("fp_quant")

from plixa import WhittleConfig, WhittleConfigPrefixWrapper  # noqa: E402
from plixa.engine.save import SAVE_FUNCTIONS  # noqa: E402
from plixa_pro import whittle  # noqa: E402
from plixa_pro.algorithms.quantization import fp4 as fp4_module  # noqa: E402
from plixa_pro.algorithms.quantization.fp4 import Fp4Quantizer, quantize_linear_layer_fp4  # noqa: E402

EXCLUDED = ["*embed*", "*norm*", "*.proj_out", "*lm_head"]


@pytest.fixture
def prepared(monkeypatch):
    """Replaces FPQuantLinear.pre_forward by a recorder of (layer, weight tensor, dtype) that keeps the
    weight as the pseudo-quantized weight; returns the records."""
    records = []

    def pre_forward(self):
        records.append((self, self.weight, self.weight.dtype))
        self.dqweight = torch.nn.Parameter(self.weight.data, requires_grad=False)

    monkeypatch.setattr(fp_quant.FPQuantLinear, "pre_forward", pre_forward)
    return records


def view(**values):
    config = WhittleConfig()
    config["quantizer"] = "fp4"
    for key, value in values.items():
        config[f"fp4_{key}"] = value
    return WhittleConfigPrefixWrapper(config, "fp4_")


def network(dtype=torch.float32):
    block = torch.nn.Module()
    block.to_q = torch.nn.Linear(64, 64)
    block.norm = torch.nn.LayerNorm(64)
    block.ff = torch.nn.Linear(64, 32, bias=False)
    model = torch.nn.Module()
    model.embed = torch.nn.Linear(32, 64)
    model.blocks = torch.nn.ModuleList([block])
    model.lm_head = torch.nn.Linear(32, 32)
    return model.to(dtype)


def fp4_layers(model):
    return {name: m for name, m in model.named_modules() if isinstance(m, fp_quant.FPQuantLinear)}


# ---- declaration ---------------------------------------------------------------------------------------


def test_declaration():
    assert Fp4Quantizer.algorithm_name == "fp4" and Fp4Quantizer.algorithm_group == "quantizer"
    assert list(Fp4Quantizer.references) == ["Github"]
    assert Fp4Quantizer.runs_on == ["cuda", "accelerate"] and Fp4Quantizer.save_fn is SAVE_FUNCTIONS.save_before_apply
    assert not (Fp4Quantizer.tokenizer_required or Fp4Quantizer.processor_required or Fp4Quantizer.dataset_required)
    assert Fp4Quantizer.compatible_algorithms == {
        "factorizer": ["qkv_diffusers"],
        "cacher": ["flux_block_cache", "periodic", "adaptive", "fora", "auto", "deepcache", "taylor", "taylor_auto"],
        "distributer": ["ring_attn"],
        "resampler": ["bottleneck", "prores"],
    }
    forward, hadamard, targets = Fp4Quantizer().get_hyperparameters()
    assert (forward.name, list(forward.choices), forward.default_value) == ("forward_dtype", ["mxfp4", "nvfp4"], "mxfp4")
    assert (hadamard.name, list(hadamard.sequence), hadamard.default_value) == ("hadamard_group_size", [32, 16], 32)
    assert (targets.name, targets.default_value) == ("target_modules", None)
    assert type(targets).documentation_name_with_link in targets.meta["desc"]


def test_whittle_refuses_the_cpu():
    config = WhittleConfig()
    config["quantizer"] = "fp4"
    with pytest.raises(ValueError, match=r"runs on \['cuda', 'accelerate'\]"):
        whittle(network(), config)


@pytest.mark.parametrize("value, legal", [
    ({"include": ["transformer.*"], "exclude": []}, True), ({}, True), ({"include": "transformer.*"}, False),
])
def test_target_modules_in_a_configuration(value, legal):
    if legal:
        assert view(target_modules=value)["target_modules"] == value
    else:
        with pytest.raises(ValueError, match="fp4_target_modules"):
            view(target_modules=value)


# ---- packages, checks and defaults ---------------------------------------------------------------------


@pytest.mark.parametrize("capability, pseudoquant", [(None, True), ((12, 0), False), ((9, 0), True), ((8, 9), True)])
def test_pseudoquantization_follows_the_current_cuda_device(monkeypatch, capability, pseudoquant):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: capability is not None)
    monkeypatch.setattr(torch.cuda, "current_device", lambda: 3)
    monkeypatch.setattr(torch.cuda, "get_device_capability", lambda device: capability if device == 3 else (0, 0))
    record = Fp4Quantizer().import_algorithm_packages()
    assert list(record) == ["FPQuantLinear", "FPQuantConfig", "FPQuantDtype", "pseudoquant",
                            "replace_with_fp_quant_linear"]
    assert record["FPQuantLinear"] is fp_quant.FPQuantLinear and record["pseudoquant"] is pseudoquant


@pytest.mark.parametrize("unet, transformer, include", [
    (True, False, "unet.*"), (False, True, "transformer.*"), (True, True, "unet.*"), (False, False, "*"),
])
def test_default_targets_by_model(monkeypatch, unet, transformer, include):
    monkeypatch.setattr(fp4_module, "is_unet_pipeline", lambda model: unet)
    monkeypatch.setattr(fp4_module, "is_transformer_pipeline", lambda model: transformer)
    defaults = Fp4Quantizer().get_model_dependent_hyperparameter_defaults(object(), None)
    assert defaults == {"include": [include], "exclude": EXCLUDED}


@pytest.mark.parametrize("model, unet, transformer, expected", [
    (torch.nn.Linear(2, 2), None, None, True),  # any module; no pipeline check runs
    (object(), "unet", 0, "unet"),
    (object(), 0, "transformer", "transformer"),
    (object(), 0, "", ""),                       # the falsy result of the last check
])
def test_model_check(monkeypatch, model, unet, transformer, expected):
    def check(result):
        def fn(model):
            assert result is not None, "no pipeline check for a torch module"
            return result
        return fn

    monkeypatch.setattr(fp4_module, "is_unet_pipeline", check(unet))
    monkeypatch.setattr(fp4_module, "is_transformer_pipeline", check(transformer))
    assert Fp4Quantizer().model_check_fn(model) == expected


# ---- applying ------------------------------------------------------------------------------------------


@pytest.mark.parametrize("forward_dtype, group, expected_dtype", [
    ("mxfp4", 32, "MXFP4"),
    ("nvfp4", 32, "NVFP4"),
    ("nvfp4", 16, "NVFP4"),
])
def test_apply_swaps_the_targeted_layers_with_one_configuration(prepared, monkeypatch, forward_dtype, group,
                                                                 expected_dtype):
    cleanups = []
    monkeypatch.setattr(fp4_module, "safe_memory_cleanup", lambda: cleanups.append(len(prepared)))
    model = network(torch.bfloat16)
    to_q_weight = model.blocks[0].to_q.weight
    assert Fp4Quantizer()._apply(model, view(forward_dtype=forward_dtype, hadamard_group_size=group)) is model

    layers = fp4_layers(model)
    assert sorted(layers) == ["blocks.0.ff", "blocks.0.to_q"]  # embed and lm_head excluded by default
    assert type(model.embed) is type(model.lm_head) is torch.nn.Linear
    config = layers["blocks.0.to_q"].config
    assert all(layer.config is config for layer in layers.values())
    assert (config.pseudoquantization, config.forward_dtype, config.forward_method, config.hadamard_group_size,
            config.backward_dtype) == (True, fp_quant.FPQuantDtype[expected_dtype], "abs_max", group,
                                       fp_quant.FPQuantDtype.BF16)
    # each layer prepared itself once from the old weight (same storage, dtype kept), then dropped it
    assert [record[0] for record in prepared] == [layers["blocks.0.to_q"], layers["blocks.0.ff"]]
    assert prepared[0][1].data_ptr() == to_q_weight.data_ptr() and prepared[0][2] == torch.bfloat16
    assert all(layer.weight is None for layer in layers.values())
    assert cleanups == [2]  # once, after every swap

    other = network()
    Fp4Quantizer()._apply(other, view(forward_dtype=forward_dtype, hadamard_group_size=group))
    assert fp4_layers(other)["blocks.0.ff"].config is not config


@pytest.mark.parametrize("forward_dtype, group, message", [
    ("MXFP4", 32, "Unsupported forward_dtype: MXFP4"),
    ("fp4", 32, "Unsupported forward_dtype: fp4"),
    (None, 32, "Unsupported forward_dtype: None"),
    ("mxfp4", 16, r"MXFP4 can only be used with hadamard_group_size in \[32, 64, 128\]"),
])
def test_refused_configurations_leave_the_model_unchanged(prepared, forward_dtype, group, message):
    model = network()
    config = {"forward_dtype": forward_dtype, "hadamard_group_size": group, "target_modules": None}
    with pytest.raises(ValueError, match=message):
        Fp4Quantizer()._apply(model, config)
    assert fp4_layers(model) == {} and prepared == []


def test_given_targets_are_used_as_they_are(prepared, monkeypatch):
    def no_defaults(*args):
        raise AssertionError("the model-dependent default is not computed for given targets")

    monkeypatch.setattr(Fp4Quantizer, "get_model_dependent_hyperparameter_defaults", no_defaults)
    model = network()
    Fp4Quantizer()._apply(model, view(target_modules={}))  # empty: every module
    assert sorted(fp4_layers(model)) == ["blocks.0.ff", "blocks.0.to_q", "embed", "lm_head"]
    model = network()
    Fp4Quantizer()._apply(model, view(target_modules={"include": ["lm_head"]}))
    assert sorted(fp4_layers(model)) == ["lm_head"]


def test_a_transformer_pipeline_is_quantized_in_its_transformer_only(prepared, flux_pipeline):
    Fp4Quantizer()._apply(flux_pipeline, view())
    swapped = fp4_layers(flux_pipeline.transformer)
    kept = [name for name, m in flux_pipeline.transformer.named_modules() if type(m) is torch.nn.Linear]
    excluded = lambda name: any(fnmatch.fnmatchcase(f"transformer.{name}", p) for p in EXCLUDED)  # noqa: E731
    assert swapped and not any(excluded(name) for name in swapped)
    assert kept and all(excluded(name) for name in kept)
    for name in ("vae", "text_encoder", "text_encoder_2"):
        assert fp4_layers(getattr(flux_pipeline, name)) == {}


def test_the_walks_callback_checks_its_arguments(prepared, monkeypatch):
    captured = {}
    monkeypatch.setattr(fp4_module, "map_targeted_nn_roots",
                        lambda fn, model, targets: captured.setdefault("fn", fn) and model)
    Fp4Quantizer()._apply(network(), view())
    quantize_nn_module, model = captured["fn"], network()
    assert quantize_nn_module(None, model, []) is model and fp4_layers(model) == {}
    assert quantize_nn_module("transformer", model, ["embed"]) is model and list(fp4_layers(model)) == ["embed"]
    with pytest.raises(TypeError, match="attr_name"):
        quantize_nn_module(1, model, [])
    with pytest.raises(TypeError, match="subpaths"):
        quantize_nn_module(None, model, ("embed",))
    with pytest.raises(ValueError, match="Unexpected empty path"):
        quantize_nn_module(None, model, [""])


# ---- one layer -----------------------------------------------------------------------------------------


class Double(torch.nn.Module):
    """A stand-in FP4 layer class recording how it is materialised. Its parameters stay real under
    init_empty_weights (entered into the parameter table directly, past the registration that Accelerate
    redirects to the meta device); `meta_buffer` puts one buffer on the meta device."""

    meta_buffer = False
    moves = []

    def __init__(self, in_features, out_features, config=None, bias=True):
        super().__init__()
        self.args = (in_features, out_features, config, bias)
        self._parameters["weight"] = torch.nn.Parameter(torch.empty(out_features, in_features))
        self._parameters["bias"] = torch.nn.Parameter(torch.empty(out_features)) if bias else None
        self.register_buffer("scales", torch.empty(2, device="meta" if self.meta_buffer else "cpu"))

    def to_empty(self, *, device, recurse=True):
        Double.moves.append(("to_empty", device))
        return super().to_empty(device=device)

    def to(self, *args, **kwargs):
        Double.moves.append(("to", args[0]))
        return super().to(*args, **kwargs)

    def pre_forward(self):
        self.seen = (self.weight.data_ptr(), None if self.bias is None else self.bias.data_ptr())


class MetaBufferDouble(Double):
    meta_buffer = True


@pytest.mark.parametrize("layer_class, move", [(Double, "to"), (MetaBufferDouble, "to_empty")])
@pytest.mark.parametrize("bias", [True, False])
def test_one_layer_swap(monkeypatch, layer_class, move, bias):
    monkeypatch.setattr(Double, "moves", [])
    parent = torch.nn.Module()
    parent.proj = old = torch.nn.Linear(8, 4, bias=bias)
    config = object()
    assert quantize_linear_layer_fp4(parent, "proj", fp_quant_linear_class=layer_class,
                                     fp_quant_linear_config=config) is None
    new = parent.proj
    assert type(new) is layer_class and new.args == (8, 4, config, bias)
    assert Double.moves == [(move, torch.device("cpu"))]
    assert new.seen[0] == old.weight.data_ptr() and new.weight is None  # no copy; dropped after pre_forward
    if bias:
        assert new.seen[1] == old.bias.data_ptr() and new.bias.requires_grad
    else:
        assert new.bias is None and new.seen[1] is None


def test_a_real_fp4_layer_is_materialised_from_the_empty_one(prepared):
    parent = torch.nn.Module()
    parent.proj = torch.nn.Linear(64, 32)
    config = fp_quant.FPQuantConfig(pseudoquantization=True, forward_method="abs_max",
                                    backward_dtype=fp_quant.FPQuantDtype.BF16)
    quantize_linear_layer_fp4(parent, "proj", fp_quant.FPQuantLinear, config)
    layer = parent.proj
    assert all(t.device.type == "cpu" for t in [*layer.parameters(), *layer.buffers()])
    assert not layer.dqweight.requires_grad and layer.weight is None
