"""The HQQ int4 serving method inside vLLM: registration, configuration, the checkpoint parameters and their
loaders, the conversion for torch's int4 kernel, and real vLLM linear layers of all four kinds loaded from
HQQ checkpoints (packed here or by the HQQ library) computing x @ ((q - z) s)^T at one and two ranks; the
CUDA branch runs on a fake CUDA device; a tiny HQQ-quantized Llama served by vLLM's engine on the CPU, at one
and two ranks, against the same model in transformers."""

import importlib.util
import json
import logging
import math
import os
import re
import socket
import subprocess
import sys
from types import SimpleNamespace

import pytest

pytest.importorskip("vllm", reason="vLLM lives in the serving environment (.venv-serving) only")

import torch  # noqa: E402
from torch._subclasses.fake_tensor import FakeTensorMode  # noqa: E402
from torch.utils._python_dispatch import TorchDispatchMode  # noqa: E402

from plixa_pro.algorithms.quantization.utils.vllm_name_patch import patch_quantization_name  # noqa: E402
from plixa_pro.algorithms.quantization.vllm import hqq_int4_serving as serving  # noqa: E402
from plixa_pro.algorithms.quantization.vllm.hqq_int4_serving import (  # noqa: E402
    HqqPlixaConfig,
    HqqPlixaMethod,
    HQQweightParameter,
    error_loader,
)
from tests.algorithms.quantization.vllm.hqq_layers import (  # noqa: E402
    GROUP,
    IN_FEATURES,
    KINDS,
    amx_tiles_granted,
    build_layer,
    load,
    pack_hqq,
    rank_reference,
    stored_layer,
)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))))
# tools/build.sh serving: the modules built against this environment's torch
SERVING_BUILD = os.path.join(ROOT, "build", "serving")
SERVING_SITE = os.path.join(SERVING_BUILD, "site")
METHOD = "hqq_plixa_torchaoint4"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def tp1():
    """vLLM's distributed state for one rank (a gloo group of one process), set up once."""
    from vllm.config import VllmConfig, set_current_vllm_config
    from vllm.distributed import init_distributed_environment, initialize_model_parallel
    from vllm.distributed.parallel_state import model_parallel_is_initialized

    config = VllmConfig()
    with set_current_vllm_config(config):
        if not model_parallel_is_initialized():
            init_distributed_environment(world_size=1, rank=0, local_rank=0, backend="gloo",
                                         distributed_init_method=f"tcp://127.0.0.1:{free_port()}")
            initialize_model_parallel(1)
        yield config


def bf16_close(actual, expected):
    """Within bfloat16 rounding of inputs, scales and zeros, relative to the output's magnitude."""
    tolerance = 2e-2 * expected.abs().max().item() + 1e-3
    assert (actual.float() - expected).abs().max().item() <= tolerance


# ---- loading the module, the configuration -----------------------------------------------------------


def test_every_loaded_native_module_comes_from_the_serving_build():
    """The main build beside the sources was compiled against the main environment's torch; here only the
    serving build (for this environment's torch) may load. `make test` puts it first on sys.path."""
    loaded = {name: module.__file__ for name, module in list(sys.modules.items())
              if name.partition(".")[0] in ("plixa", "plixa_pro") and str(getattr(module, "__file__", "")).endswith(".so")}
    assert serving.__name__ in loaded and len(loaded) > 1
    outside = {name: path for name, path in loaded.items()
               if not os.path.realpath(path).startswith(os.path.realpath(SERVING_SITE) + os.sep)}
    assert not outside, (f"loaded from outside {SERVING_SITE}: {outside}; run the serving tests as `make test` does "
                         "(-o pythonpath=build/serving/site --import-mode=append)")
    with open(os.path.join(SERVING_BUILD, "CMakeCache.txt")) as cache:
        python = re.search(r"^Python_EXECUTABLE:\w+=(.*)$", cache.read(), re.M).group(1)
    assert os.path.realpath(os.path.dirname(os.path.dirname(python))) == os.path.realpath(sys.prefix)



def test_public_callables_introspect_like_python():
    """What tests/test_introspection.py checks of every module, for this one, which loads only here."""
    import inspect

    for name, value in vars(serving).items():
        if name.startswith("_") or getattr(value, "__module__", None) != serving.__name__:
            continue
        members = [value]
        if inspect.isclass(value):
            members += [getattr(value, member) for member, raw in vars(value).items()
                        if (not member.startswith("_") or member == "__init__") and callable(raw)
                        or isinstance(raw, classmethod)]
        for member in members:
            inspect.signature(member)
            assert member.__doc__ and member.__doc__.strip(), member
    assert serving.__doc__


def test_loading_registers_the_method_and_its_weight_loaders():
    from vllm.model_executor.layers.linear import WEIGHT_LOADER_V2_SUPPORTED
    from vllm.model_executor.layers.quantization import get_quantization_config

    assert "HqqPlixaMethod" in WEIGHT_LOADER_V2_SUPPORTED and HqqPlixaMethod.__name__ == "HqqPlixaMethod"
    assert get_quantization_config(METHOD) is HqqPlixaConfig
    assert HqqPlixaConfig.get_name() == METHOD


def test_default_configuration(caplog):
    caplog.set_level(logging.DEBUG, logger="plixa")
    first, second = HqqPlixaConfig(), HqqPlixaConfig()
    assert (first.weight_bits, first.group_size, first.axis, first.pack_factor, first.skip_modules) == (4, 64, 1, 8, [])
    assert first.skip_modules is not second.skip_modules
    assert "HqqPlixaConfig initialized: bits=4, group_size=64, axis=1, pack_factor=8" in caplog.text
    assert HqqPlixaConfig.get_supported_act_dtypes() == [torch.bfloat16, torch.float16]
    assert HqqPlixaConfig.get_config_filenames() == ["quantize_config.json", "config.json"]
    HqqPlixaConfig.get_config_filenames().append("x")
    assert HqqPlixaConfig.get_config_filenames() == ["quantize_config.json", "config.json"]


@pytest.mark.parametrize("kwargs, error, fragment", [
    (dict(weight_bits=8), ValueError, "Only 4-bit weight quantization is supported for HQQPlixaConfig."),
    (dict(weight_bits=4.0), TypeError, "weight_bits"),
    (dict(weight_bits=True), TypeError, "weight_bits"),
    (dict(group_size=0), ValueError, "group_size"),   # divided by in every layer
    (dict(group_size=48), ValueError, "group_size"),  # no int4 kernel for it
    (dict(axis=0), ValueError, "axis"),                # its stored groups would load as wrong weights
    (dict(skip_modules=("lm_head",)), TypeError, "skip_modules"),
])
def test_configuration_refuses(kwargs, error, fragment):
    with pytest.raises(error, match=fragment.replace(".", r"\.")):
        HqqPlixaConfig(**kwargs)


@pytest.mark.parametrize("group_size", [32, 128, 256])
def test_kernel_group_sizes_are_accepted(group_size):
    assert HqqPlixaConfig(group_size=group_size).group_size == group_size


def quantization_config(skip_modules=("lm_head",), **params):
    params = {"nbits": 4, "group_size": 128, "axis": 1, **params}
    config = {"quant_method": METHOD, "quant_config": {"weight_quant_params": params}}
    if skip_modules is not None:
        config["skip_modules"] = None if skip_modules == "null" else list(skip_modules)
    return config


def test_from_config_reads_the_checkpoint_configuration():
    config = HqqPlixaConfig.from_config(quantization_config())
    assert (config.group_size, config.axis, config.skip_modules) == (128, 1, ["lm_head"])
    assert HqqPlixaConfig.from_config(quantization_config(skip_modules="null")).skip_modules == []


@pytest.mark.parametrize("config, error", [
    (quantization_config(skip_modules=None), KeyError),   # skip_modules sits at the top level
    (quantization_config(nbits=8), ValueError),
    ({"quant_config": {"weight_quant_params": {"group_size": 64, "axis": 1}}, "skip_modules": []}, ValueError),
    ([("quant_config", {})], TypeError),
])
def test_from_config_refuses(config, error):
    with pytest.raises(error):
        HqqPlixaConfig.from_config(config)


@pytest.mark.parametrize("skip_modules, prefix, skipped", [
    (["mlp"], "model.layers.0.mlp.down_proj", True),
    (["mlp"], "model.layers.0.self_attn.qkv_proj", False),
    (["proj"], "model.layers.0.self_attn.qkv_proj", True),
    ([""], "anything", True),
    ([], "model.layers.0.mlp.down_proj", False),
])
def test_is_layer_skipped(skip_modules, prefix, skipped):
    assert HqqPlixaConfig(skip_modules=skip_modules).is_layer_skipped(prefix) is skipped


def test_get_quant_method_by_layer(tp1, caplog):
    from vllm.model_executor.layers.linear import UnquantizedLinearMethod

    caplog.set_level(logging.DEBUG, logger="plixa")
    config = HqqPlixaConfig(skip_modules=["lm_head"])
    layer = build_layer("row", HqqPlixaConfig())
    method, again = config.get_quant_method(layer, "model.down_proj"), config.get_quant_method(layer, "x")
    assert type(method) is HqqPlixaMethod and method.quant_config is config and again is not method
    assert type(config.get_quant_method(layer, "model.lm_head")) is UnquantizedLinearMethod
    assert "Skipping HQQ quantization for layer: model.lm_head" in caplog.text
    assert config.get_quant_method(torch.nn.LayerNorm(4), "model.lm_head") is None
    with pytest.raises(TypeError, match="prefix"):
        config.get_quant_method(layer, None)


# ---- parameters and loaders ----------------------------------------------------------------------------


def weight_parameter(bits=4):
    return HQQweightParameter(data=torch.empty(1, 2, dtype=torch.int32), input_dim=0, output_dim=1, packed_dim=0,
                              packed_factor=8, weight_bits=bits, weight_loader=error_loader)


def test_unpacking_puts_high_nibbles_first(tp1):
    stored = torch.tensor([[163, 95]], dtype=torch.uint8)
    unpacked = weight_parameter().unpack_4bit_u8(stored)
    assert unpacked.dtype == torch.uint8 and unpacked.tolist() == [[10, 5], [3, 15]]
    assert stored.tolist() == [[163, 95]]


def test_a_bit_width_other_than_4_is_refused_by_value_error(tp1):
    # a ValueError, not an assert that `python -O` would drop
    with pytest.raises(ValueError, match=r"Unsupported quant bitsize \(must be 4\)"):
        weight_parameter(bits=8).unpack_4bit_u8(torch.zeros(1, 2, dtype=torch.uint8))


@pytest.mark.parametrize("bad", [True, 4.0, None])
def test_weight_parameter_needs_int_bits(tp1, bad):
    with pytest.raises(TypeError, match="weight_bits"):
        weight_parameter(bits=bad)


def test_a_layer_created_without_loader_refuses_to_load(tp1):
    layer, method = torch.nn.Module(), HqqPlixaMethod(HqqPlixaConfig())
    method.create_weights(layer, 256, [384], 256, 384, torch.bfloat16)
    assert {param.weight_loader for param in layer.parameters()} == {error_loader}
    with pytest.raises(ValueError, match="No loader provided for HQQ parameter!"):
        layer.W_q.weight_loader(layer.W_q, torch.zeros(1))


@pytest.mark.parametrize("inputs, partitions, w_q, grouped", [
    (256, [384], (32, 384), (384, 4)),
    (256, [256, 64, 64], (32, 384), (384, 4)),
    (100, [16], (12, 16), (16, 1)),  # both divisions drop the remainder
])
def test_create_weights_registers_the_checkpoint_entries(tp1, inputs, partitions, w_q, grouped):
    layer, method, loader = torch.nn.Module(), HqqPlixaMethod(HqqPlixaConfig()), object()
    method.create_weights(layer, inputs, partitions, inputs, sum(partitions), torch.float16, weight_loader=loader,
                          unused=1)
    names = [name for name, _ in layer.named_parameters()]
    assert names == ["W_q", "zero", "scale", *serving.ignore_parameters] and len(names) == 19
    assert (layer.W_q.shape, layer.W_q.dtype, layer.W_q.packed_factor, layer.W_q.weight_bits) == (
        w_q, torch.int32, 8, 4)
    assert layer.zero.shape == layer.scale.shape == grouped and layer.scale.dtype == torch.float16
    assert all(getattr(layer, name).numel() == 0 for name in serving.ignore_parameters)
    assert {param.weight_loader for param in layer.parameters()} == {loader}
    assert (method.input_size_per_partition, method.output_size_per_partition) == (inputs, sum(partitions))


@pytest.mark.parametrize("argument, value", [
    ("input_size_per_partition", True), ("input_size_per_partition", 256.0),
    ("output_partition_sizes", (384,)), ("output_size", None),
])
def test_create_weights_refuses_argument_types(tp1, argument, value):
    arguments = dict(input_size_per_partition=256, output_partition_sizes=[384], input_size=256, output_size=384)
    arguments[argument] = value
    with pytest.raises(TypeError, match=argument):
        HqqPlixaMethod(HqqPlixaConfig()).create_weights(torch.nn.Module(), params_dtype=torch.bfloat16, **arguments)


def linear_layer(kind, outputs, prefix):
    """A real vLLM layer of `kind` ("column", or "merged" with a list of sub-layer outputs) under the method."""
    from vllm.model_executor.layers.linear import ColumnParallelLinear, MergedColumnParallelLinear

    make = ColumnParallelLinear if kind == "column" else MergedColumnParallelLinear
    return make(IN_FEATURES, outputs, bias=False, params_dtype=torch.bfloat16, quant_config=HqqPlixaConfig(),
                prefix=prefix)


@pytest.mark.parametrize("kind, outputs, refused", [
    ("column", 40, 40),
    ("merged", [32, 8], 40),  # the kernel sees the sub-layers together
    ("merged", [8, 8], None),  # so parts that are not whole tiles fit when their sum is
    ("column", 16, None),
])
def test_layers_whose_outputs_the_cpu_kernel_cannot_pack_are_refused_by_name(tp1, kind, outputs, refused):
    prefix = "model.layers.3.mlp.gate_up_proj"
    if refused is None:
        layer = linear_layer(kind, outputs, prefix)
        assert layer.quant_method.output_size_per_partition == 16
        return
    with pytest.raises(ValueError, match=rf"'{re.escape(prefix)}' has {refused} output features on this "
                                         rf"tensor-parallel rank .*multiple of 16"):
        linear_layer(kind, outputs, prefix)


def test_the_output_tile_check_counts_this_ranks_share(tp1):
    # at two ranks vLLM hands create_weights each rank's share: 48 outputs become 24 per rank
    layer, method = torch.nn.Module(), HqqPlixaMethod(HqqPlixaConfig())
    layer.prefix = "model.layers.0.self_attn.o_proj"
    with pytest.raises(ValueError, match=r"'model\.layers\.0\.self_attn\.o_proj' has 24 output features on this "
                                         r"tensor-parallel rank \(output_size 48 in all\)"):
        method.create_weights(layer, IN_FEATURES, [24], IN_FEATURES, 48, torch.bfloat16)
    assert list(layer.parameters()) == [] and not hasattr(method, "output_size_per_partition")


@pytest.mark.parametrize("outputs, refused", [(24, False), (20, True)])
def test_the_output_tile_check_on_cuda_takes_the_cuda_kernels_tile(outputs, refused):
    # the CUDA kernel packs 8 outputs a tile; a fake CUDA device stands in for one
    method = HqqPlixaMethod(HqqPlixaConfig())
    with FakeTensorMode(), torch.device("cuda"):
        if refused:
            with pytest.raises(ValueError, match=rf"{outputs} output features .* on cuda.* multiple of 8\."):
                method.create_weights(torch.nn.Module(), IN_FEATURES, [outputs], IN_FEATURES, outputs, torch.bfloat16)
        else:
            layer = torch.nn.Module()
            method.create_weights(layer, IN_FEATURES, [outputs], IN_FEATURES, outputs, torch.bfloat16)
            assert layer.W_q.shape == (IN_FEATURES // 8, outputs) and layer.W_q.device.type == "cuda"


# ---- the conversion for the int4 kernel --------------------------------------------------------------------


def transform(codes, scale, zero, dtype=torch.bfloat16):
    method = HqqPlixaMethod(HqqPlixaConfig())
    return method._transform_hqq_to_torch_kernel_params(codes, scale, zero, dtype, torch.device("cpu"))


def test_codes_carry_over_and_the_kernel_form_equals_hqqs():
    g = torch.Generator().manual_seed(0)
    codes = torch.randint(0, 16, (32, 128), generator=g)
    scale = (torch.rand(32, 2, generator=g) * 0.1 + 0.001).bfloat16()
    # zero points far outside the code range: a bfloat16 dequantise/re-quantise round trip loses codes there
    zero = (torch.rand(32, 2, generator=g) * 200 - 100).bfloat16()
    packed, kernel_scale, kernel_zero = transform(codes, scale, zero)
    unpacked = torch.stack([packed >> 4, packed & 15], dim=-1).reshape(32, 128)
    assert packed.dtype == torch.uint8 and packed.shape == (32, 64) and packed.is_contiguous()
    assert torch.equal(unpacked.long(), codes)  # exact re-quantisation
    assert torch.equal(kernel_scale, scale)
    s, z = scale.float().repeat_interleave(GROUP, 1), zero.float().repeat_interleave(GROUP, 1)
    kernel = (codes - 8) * s + kernel_zero.float().repeat_interleave(GROUP, 1)
    assert (kernel - (codes - z) * s).abs().max() <= 1e-2 * ((codes - z) * s).abs().max()


@pytest.mark.parametrize("scale, zero, kernel_zero", [(0.5, 8.0, 0.0), (0.5, 0.0, 4.0), (1.0, 0.0, 8.0)])
def test_kernel_zero(scale, zero, kernel_zero):
    _, kernel_scale, kz = transform(torch.zeros(1, 64, dtype=torch.long), torch.full((1, 1), scale),
                                    torch.full((1, 1), zero))
    assert (kernel_scale.item(), kz.item()) == (scale, kernel_zero)


def test_packing_puts_the_even_input_in_the_high_nibble():
    codes = torch.tensor([[1, 2, 3, 4] * 16])
    packed, _, _ = transform(codes, torch.ones(1, 1), torch.zeros(1, 1))
    assert packed[0, :2].tolist() == [18, 52]
    # only a configuration with odd groups (none that HqqPlixaConfig accepts) gets this far
    odd_groups = HqqPlixaMethod(SimpleNamespace(group_size=1, weight_bits=4, pack_factor=8))
    with pytest.raises(ValueError, match="Input dimension k_in must be even for uint8 packing."):
        odd_groups._transform_hqq_to_torch_kernel_params(torch.zeros(1, 3), torch.ones(1, 3), torch.zeros(1, 3),
                                                         torch.bfloat16, torch.device("cpu"))


def test_layer_keeps_the_checkpoint_form_and_gets_bfloat16_kernel_tensors(tp1):
    layer = load(build_layer("column", dtype=torch.float16), stored_layer("column", "packer"))
    before = layer.W_q.data.clone()
    layer.quant_method.process_weights_after_loading(layer)  # a second conversion gives the same
    groups, outputs = IN_FEATURES // GROUP, KINDS["column"][0][1]
    assert layer.scales_and_zeros_for_kernel.shape == (groups, outputs, 2)
    assert layer.scales_and_zeros_for_kernel.dtype == torch.bfloat16
    assert torch.equal(layer.W_q.data, before) and layer.zero.dtype == torch.float16
    assert len(list(layer.parameters())) == 19


# ---- real vLLM layers --------------------------------------------------------------------------------------


@pytest.mark.parametrize("source", ["packer", "library"])
@pytest.mark.parametrize("kind", list(KINDS))
def test_layers_compute_the_dequantised_product(tp1, kind, source):
    stored = stored_layer(kind, source)
    layer = load(build_layer(kind, bias=source == "library"), stored)
    weight, bias = rank_reference(kind, stored, rank=0, world=1)
    x = torch.randn(2, 3, IN_FEATURES, generator=torch.Generator().manual_seed(1))
    expected = x @ weight.t() + (0 if bias is None else bias)
    y = layer(x.bfloat16())[0]  # the layer's own forward, which hands vLLM's bias to apply
    assert y.shape == (2, 3, weight.shape[0]) and y.dtype == torch.bfloat16
    bf16_close(y, expected)


@pytest.mark.parametrize("shape, dtype", [
    ((4, IN_FEATURES), torch.float16),
    ((2, 3, IN_FEATURES), torch.float32),
    ((IN_FEATURES,), torch.float32),  # the kernel takes 2-D inputs only
])
def test_apply_returns_the_input_dtype_and_shape(tp1, shape, dtype):
    stored = stored_layer("column", "packer")
    layer = load(build_layer("column"), stored)
    weight, _ = rank_reference("column", stored, rank=0, world=1)
    x = torch.randn(*shape, generator=torch.Generator().manual_seed(2)).to(dtype)
    bias = torch.randn(weight.shape[0], generator=torch.Generator().manual_seed(3))
    y = layer.quant_method.apply(layer, x, bias)
    assert y.shape == (*shape[:-1], weight.shape[0]) and y.dtype == dtype
    bf16_close(y, x.float() @ weight.t() + bias)


@pytest.mark.parametrize("view", [
    # in the kernel's dtype, which the cast leaves as it is: a column slice (rows apart in memory) and a
    # transposed view; in another dtype the cast keeps a transposed view's strides
    lambda x: torch.cat([x, x], dim=-1).bfloat16()[..., :IN_FEATURES],
    lambda x: x.bfloat16().t().contiguous().t(),
    lambda x: x.t().contiguous().t(),
])
def test_apply_takes_inputs_that_are_views(tp1, view):
    stored = stored_layer("column", "packer")
    layer = load(build_layer("column"), stored)
    weight, _ = rank_reference("column", stored, rank=0, world=1)
    x = torch.randn(3, IN_FEATURES, generator=torch.Generator().manual_seed(4))
    viewed = view(x)
    assert not viewed.is_contiguous()
    y = layer.quant_method.apply(layer, viewed)
    assert y.shape == (*viewed.shape[:-1], weight.shape[0])
    bf16_close(y, viewed.float() @ weight.t())


@pytest.mark.parametrize("features", [IN_FEATURES // 2, IN_FEATURES + GROUP, 2 * IN_FEATURES])
def test_apply_refuses_an_input_of_another_size_naming_both(tp1, features):
    layer = load(build_layer("column"), stored_layer("column", "packer"))
    with pytest.raises(ValueError, match=f"x has {features} input features .* the layer takes {IN_FEATURES}"):
        layer.quant_method.apply(layer, torch.randn(3, features))


@pytest.fixture(scope="module")
def two_ranks(tmp_path_factory):
    """What each of two tp_worker processes (one gloo group) saved: its layers' outputs, the serving module's
    file and whether it held AMX tiles before and after loading its first layer."""
    port, world, out_dir = free_port(), 2, tmp_path_factory.mktemp("ranks")
    # the workers import the packages from where this process did (the serving build), then the tests from
    # ROOT; they run elsewhere because `python -m` puts the working directory first on sys.path
    site = os.path.dirname(os.path.dirname(os.path.abspath(sys.modules["plixa_pro"].__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([site, ROOT]), VLLM_TARGET_DEVICE="cpu")
    outs = [out_dir / f"rank{rank}.pt" for rank in range(world)]
    workers = [subprocess.Popen([sys.executable, "-m", "tests.algorithms.quantization.vllm.tp_worker", str(rank),
                                 str(world), str(port), str(outs[rank])], cwd=out_dir, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) for rank in range(world)]
    for worker in workers:
        _, err = worker.communicate(timeout=600)
        assert worker.returncode == 0, err[-3000:]
    return [torch.load(out, weights_only=True) for out in outs]


def test_two_ranks_load_their_shares_and_compute_them(two_ranks):
    results, world = two_ranks, 2
    assert [result["module_file"] for result in results] == [serving.__file__] * world
    x = torch.randn(5, IN_FEATURES, generator=torch.Generator().manual_seed(123))
    for kind in KINDS:
        stored = stored_layer(kind, "packer")
        if kind == "row":  # each rank: its input features; the outputs add up
            bf16_close(results[0][kind] + results[1][kind], x @ rank_reference(kind, stored, 0, 1)[0].t())
        for rank in range(world):
            share = x.chunk(world, dim=1)[rank] if kind == "row" else x
            bf16_close(results[rank][kind], share @ rank_reference(kind, stored, rank, world)[0].t())


def test_loading_a_cpu_layer_gets_the_process_its_amx_tiles(two_ranks):
    # vLLM's CPU attention uses AMX tiles without asking Linux for them (see process_weights_after_loading)
    if amx_tiles_granted() is None:
        pytest.skip("AMX tiles are asked for through arch_prctl, on x86-64 Linux only")
    if not torch.cpu.get_capabilities().get("amx_tile", False):
        pytest.skip("this CPU has no AMX tiles")
    for result in two_ranks:
        assert result["amx_before"] is False, "something else asked for the tiles first; this check tells nothing"
        assert result["amx_after"] is True


# ---- the CUDA branch ---------------------------------------------------------------------------------------


class Recorder(TorchDispatchMode):
    """Records the int4 operators' calls: (name, [(dtype, shape) or value per argument])."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        name = func.overloadpacket.__name__
        if "int4pack" in name:
            self.calls.append((name, [(a.dtype, tuple(a.shape)) if isinstance(a, torch.Tensor) else a for a in args]))
        return func(*args, **(kwargs or {}))


@pytest.mark.parametrize("shape", [(3, 5, 128), (128,)])
def test_cuda_branch_feeds_the_kernel_bfloat16_two_dimensional_inputs(shape):
    outputs, inputs = 64, 128
    method = HqqPlixaMethod(HqqPlixaConfig())
    method.input_size_per_partition, method.output_size_per_partition = inputs, outputs
    with FakeTensorMode(), Recorder() as recorder:
        layer = torch.nn.Module()
        layer.W_q = torch.empty(inputs // 8, outputs, dtype=torch.int32, device="cuda")
        layer.scale = torch.empty(outputs, inputs // GROUP, dtype=torch.float16, device="cuda")
        layer.zero = torch.empty(outputs, inputs // GROUP, dtype=torch.float16, device="cuda")
        method.process_weights_after_loading(layer)
        y = method.apply(layer, torch.empty(*shape, dtype=torch.float16, device="cuda"))
    assert layer.scales_and_zeros_for_kernel.shape == (inputs // GROUP, outputs, 2)
    assert layer.scales_and_zeros_for_kernel.dtype == torch.bfloat16
    (convert, (weight, tiles)), (mm, (x, kernel_weight, group, scales_and_zeros)) = recorder.calls
    assert (convert, weight, tiles) == ("_convert_weight_to_int4pack", (torch.uint8, (outputs, inputs // 2)), 8)
    rows = 1 if len(shape) == 1 else 15
    assert (mm, x, kernel_weight[0], group) == ("_weight_int4pack_mm", (torch.bfloat16, (rows, inputs)), torch.int32,
                                               GROUP)
    assert scales_and_zeros == (torch.bfloat16, (inputs // GROUP, outputs, 2))
    assert y.device.type == "cuda" and y.dtype == torch.float16 and tuple(y.shape) == (*shape[:-1], outputs)


# ---- a patched checkpoint in vLLM ----------------------------------------------------------------------------

LAYERS = 2
LINEAR_PARTS = {"self_attn.qkv_proj": ["self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj"],
                "self_attn.o_proj": ["self_attn.o_proj"],
                "mlp.gate_up_proj": ["mlp.gate_proj", "mlp.up_proj"],
                "mlp.down_proj": ["mlp.down_proj"]}


@pytest.fixture(scope="module")
def hqq_checkpoint(tmp_path_factory):
    """A tiny Llama whose linear layers the HQQ library quantized (4 bits, groups of 64, axis 1), as
    SimpleNamespace(directory: its checkpoint, saved with quant_method "hqq" and patched to the serving method;
    quantized: the HQQ layers by name; reference: the same model in transformers, in bfloat16, with HQQ's
    dequantised weights in its linear layers)."""
    from hqq.core.quantize import BaseQuantizeConfig, HQQLinear
    from safetensors.torch import save_file
    from transformers import LlamaConfig, LlamaForCausalLM

    directory = tmp_path_factory.mktemp("hqq_llama")
    config = LlamaConfig(hidden_size=128, intermediate_size=256, num_attention_heads=4, num_key_value_heads=2,
                         num_hidden_layers=LAYERS, vocab_size=256, max_position_embeddings=64, initializer_range=0.1)
    torch.manual_seed(0)
    model = LlamaForCausalLM(config).bfloat16()
    quant_config = BaseQuantizeConfig(nbits=4, group_size=GROUP, axis=1)
    linears = {name: module for name, module in model.named_modules()
               if isinstance(module, torch.nn.Linear) and name != "lm_head"}
    quantized = {name: HQQLinear(module, quant_config, compute_dtype=torch.bfloat16, device="cpu", del_orig=False)
                 for name, module in linears.items()}
    tensors = {key: value for key, value in model.state_dict().items() if key.rsplit(".", 1)[0] not in linears}
    for name, layer in quantized.items():
        tensors.update({f"{name}.{key}": value.contiguous() for key, value in layer.state_dict().items()})
    save_file(tensors, str(directory / "model.safetensors"))
    saved = config.to_dict()
    saved["torch_dtype"] = "bfloat16"
    saved["quantization_config"] = {"quant_method": "hqq", "quant_config": dict(quant_config), "skip_modules": ["lm_head"]}
    (directory / "config.json").write_text(json.dumps(saved))
    patch_quantization_name(str(directory), METHOD)
    with torch.no_grad():
        for name, module in linears.items():
            module.weight.copy_(quantized[name].dequantize())
    return SimpleNamespace(directory=directory, quantized=quantized, reference=model.eval())


def model_config(directory):
    from vllm.config import ModelConfig

    return ModelConfig(model=str(directory), skip_tokenizer_init=True, dtype="bfloat16", enforce_eager=True)


def test_vllm_selects_the_method_of_a_patched_checkpoint(hqq_checkpoint):
    from vllm.config import LoadConfig
    from vllm.model_executor.model_loader.weight_utils import get_quant_config

    config = model_config(hqq_checkpoint.directory)
    assert config.quantization == METHOD
    quant_config = get_quant_config(config, LoadConfig())
    assert type(quant_config) is HqqPlixaConfig and quant_config.skip_modules == ["lm_head"]


def test_vllms_model_loader_loads_the_checkpoint(tp1, hqq_checkpoint):
    from vllm.config import LoadConfig, VllmConfig, set_current_vllm_config
    from vllm.model_executor.model_loader import get_model

    config = VllmConfig(model_config=model_config(hqq_checkpoint.directory), load_config=LoadConfig())
    with set_current_vllm_config(config):
        model = get_model(vllm_config=config)
    assert len(model.model.layers) == LAYERS
    x = torch.randn(3, 128, generator=torch.Generator().manual_seed(4)).bfloat16()
    for index, block in enumerate(model.model.layers):
        for merged, parts in LINEAR_PARTS.items():
            layer = block.get_submodule(merged)
            assert type(layer.quant_method) is HqqPlixaMethod
            width = layer.input_size
            inputs = x if width == 128 else torch.randn(3, width, generator=torch.Generator().manual_seed(5)).bfloat16()
            expected = torch.cat([hqq_checkpoint.quantized[f"model.layers.{index}.{part}"](inputs) for part in parts],
                                 dim=-1)
            bf16_close(layer.quant_method.apply(layer, inputs), expected.float())


# ---- the engine ------------------------------------------------------------------------------------------------

NEW_TOKENS = 6
ENGINE_PROMPTS = 4
TOP_LOGPROBS = 5
# Tolerances in bfloat16 steps of the top logit. Measured on this model, the engine's log-probabilities differ
# from the reference's by up to 4 (the kernels round differently and the model amplifies it; 5 for differences
# between two tokens), and by over 10 when the reference keeps any one layer's original weights instead of
# HQQ's. Greedy choices are compared only where they lead the runner-up by twice those 5.
LOGPROB_STEPS = 8
MARGIN_STEPS = 10
EXECUTE_MODEL_TIMEOUT = 30


def bf16_step(value):
    """The spacing of bfloat16 numbers (8 significant bits) around `value`."""
    return 2.0 ** (math.floor(math.log2(abs(value))) - 7)


@pytest.fixture(scope="module")
def greedy_reference(hqq_checkpoint):
    """[SimpleNamespace(prompt, tokens, logprobs, steps)]: the greedy continuation of the transformers model with
    HQQ's dequantised weights, each step's log-probabilities (a vocabulary-long row) and the bfloat16 step of each
    step's top logit, for the first ENGINE_PROMPTS of up to 128 random prompts whose every choice leads the
    runner-up by MARGIN_STEPS or more (a closer choice would be decided by rounding, not by the weights)."""
    generator, chosen = torch.Generator().manual_seed(1), []
    threads = torch.get_num_threads()
    torch.set_num_threads(1)  # the tiny model runs fastest on one thread
    try:
        for _ in range(128):
            prompt = torch.randint(0, 256, (int(torch.randint(2, 7, (1,), generator=generator)),),
                                   generator=generator).tolist()
            ids, rows, steps, clear = list(prompt), [], [], True
            with torch.no_grad():
                for _ in range(NEW_TOKENS):
                    logits = hqq_checkpoint.reference(torch.tensor([ids])).logits[0, -1].float()
                    top = logits.topk(2)
                    steps.append(bf16_step(top.values[0].item()))
                    clear = clear and (top.values[0] - top.values[1]).item() >= MARGIN_STEPS * steps[-1]
                    rows.append(torch.log_softmax(logits, -1))
                    ids.append(top.indices[0].item())
            if clear:
                chosen.append(SimpleNamespace(prompt=prompt, tokens=ids[len(prompt):], logprobs=torch.stack(rows),
                                              steps=steps))
            if len(chosen) == ENGINE_PROMPTS:
                return chosen
    finally:
        torch.set_num_threads(threads)
    pytest.fail(f"only {len(chosen)} of 128 prompts have clear greedy choices; the comparison needs {ENGINE_PROMPTS}")


@pytest.fixture(scope="module", params=[1, 2], ids=["tp1", "tp2"])
def engine(request, hqq_checkpoint, greedy_reference, tmp_path_factory):
    """The patched checkpoint served by vllm.LLM at tensor-parallel size 1 or 2 (the engine stopped again):
    SimpleNamespace(tp, outputs: [(token ids, [{token: log-probability} of the chosen and the TOP_LOGPROBS most
    likely tokens, per step])] for greedy_reference's prompts,
    ranks: each rank's EngineProbe.serving_methods())."""
    if importlib.util.find_spec("vllm._C") is None:
        pytest.skip("vLLM's engine needs vLLM's compiled ops (vllm._C), which this vLLM lacks")
    tp = request.param
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < tp:
        pytest.skip(f"tensor-parallel size {tp} binds each rank to a CPU of its own; this process may use {len(cpus)}")
    from vllm import LLM, SamplingParams

    with pytest.MonkeyPatch.context() as patch:
        # vLLM binds each rank's OpenMP threads to a NUMA node of its own unless told which CPUs to use;
        # (one CPU a rank is plenty for the tiny model)
        patch.setenv("VLLM_CPU_OMP_THREADS_BIND", "|".join(str(cpu) for cpu in cpus[:tp]))
        # vLLM compiles a few kernels with torch's inductor (the vocabulary masking of two ranks among them),
        # whose on-disk cache key leaves out the CPU vector ISA the code was generated for: a kernel that an
        # earlier run left there for AVX-512 is reused under ATEN_CPU_CAPABILITY=avx2 and serves wrong token
        # ids. A cache of the engine's own compiles them for this run.
        patch.setenv("TORCHINDUCTOR_CACHE_DIR", str(tmp_path_factory.mktemp(f"inductor_tp{tp}")))
        # a rank that fails leaves the others waiting in a collective; the engine gives up on a step after
        # this many seconds (vLLM's default is 300): the tiny model's steps take well under one once their
        # kernels are compiled (below)
        patch.setenv("VLLM_EXECUTE_MODEL_TIMEOUT_SECONDS", str(EXECUTE_MODEL_TIMEOUT))
        # the engine and its ranks run in processes of their own, started here: the method registers in each
        # when vLLM's configuration, which holds the HqqPlixaConfig, is unpickled there (importing the module)
        llm = LLM(model=str(hqq_checkpoint.directory), skip_tokenizer_init=True, dtype="bfloat16", enforce_eager=True,
                  max_model_len=64, tensor_parallel_size=tp,
                  # a KV cache of this size, not a share of the machine's memory (the default, 0.92 of it)
                  kv_cache_memory_bytes=32 << 20,
                  worker_extension_cls="tests.algorithms.quantization.vllm.hqq_layers.EngineProbe")
    try:
        llm.collective_rpc("compile_first_kernels")  # no step timeout here
        params = SamplingParams(max_tokens=NEW_TOKENS, temperature=0.0, ignore_eos=True, detokenize=False,
                                logprobs=TOP_LOGPROBS)
        generated = llm.generate([{"prompt_token_ids": case.prompt} for case in greedy_reference], params)
        ranks = llm.collective_rpc("serving_methods")
    finally:
        llm.llm_engine.engine_core.shutdown()
    outputs = []
    for request_output in generated:
        completion = request_output.outputs[0]
        tokens = list(completion.token_ids)
        outputs.append((tokens, [{token: logprob.logprob for token, logprob in step.items()}
                                 for step in completion.logprobs]))
    return SimpleNamespace(tp=tp, outputs=outputs, ranks=ranks)


def test_the_engine_serves_the_greedy_tokens_of_the_dequantised_model(engine, greedy_reference):
    for case, (tokens, logprobs) in zip(greedy_reference, engine.outputs, strict=True):
        assert tokens == case.tokens, case.prompt
        for served, expected, step in zip(logprobs, case.logprobs, case.steps, strict=True):
            assert len(served) >= TOP_LOGPROBS  # the chosen token's and the most likely ones'
            off = {token: round(abs(logprob - expected[token].item()) / step, 1) for token, logprob in served.items()}
            assert max(off.values()) <= LOGPROB_STEPS, (case.prompt, off)


def test_the_engine_serves_every_linear_layer_with_the_method(engine):
    expected = {f"model.layers.{index}.{name}": "HqqPlixaMethod" for index in range(LAYERS) for name in LINEAR_PARTS}
    # the checkpoint's skip_modules keeps lm_head unquantized, as is the embedding
    expected.update({"model.embed_tokens": "UnquantizedEmbeddingMethod", "lm_head": "UnquantizedEmbeddingMethod"})
    assert len(engine.ranks) == engine.tp
    for rank in engine.ranks:
        assert rank["methods"] == expected
        assert rank["module_file"] == serving.__file__
