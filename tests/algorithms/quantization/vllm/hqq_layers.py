"""HQQ 4-bit layers for the serving tests: stored tensors in HQQ's checkpoint layout (from a packer written
here or from the HQQ library), and real vLLM linear layers of the four kinds built under the HQQ int4
method and loaded from them through vLLM's own weight loaders.

Used by the tests in this directory and by ``tp_worker`` (one process per tensor-parallel rank); needs
vLLM, so only the serving environment imports it."""

import ctypes
import os
import platform
import sys

os.environ.setdefault("VLLM_TARGET_DEVICE", "cpu")

import torch  # noqa: E402

from plixa_pro.algorithms.quantization.vllm import hqq_int4_serving  # noqa: E402
from plixa_pro.algorithms.quantization.vllm.hqq_int4_serving import HqqPlixaConfig  # noqa: E402

GROUP = 64
IN_FEATURES = 256
HEAD_SIZE = 16
# kind -> the output features of its stored sub-layers (shard id, rows); every rank's share of a layer
# is a multiple of 16 rows, which the CPU int4 packing needs, at one and two ranks
KINDS = {
    "row": [(None, 64)],
    "column": [(None, 64)],
    "merged": [(0, 64), (1, 32)],
    "qkv": [("q", 4 * HEAD_SIZE), ("k", 2 * HEAD_SIZE), ("v", 2 * HEAD_SIZE)],
}


def pack_hqq(codes, scale, zero, rows):
    """The HQQ checkpoint form of (N, K) codes 0..15 with (N, K/G) scales and zeros: W_q holds two codes per
    byte, the first half of the codes (row-major) in the high nibbles and the second half in the low ones,
    split into `rows` rows (any split is the same checkpoint); scale and zero are (N*K/G, 1) columns."""
    flat = codes.to(torch.uint8).flatten()
    half = flat.numel() // 2
    w_q = ((flat[:half] << 4) | flat[half:]).reshape(rows, -1)
    return {"W_q": w_q, "scale": scale.reshape(-1, 1), "zero": zero.reshape(-1, 1)}


def packed_sublayer(rows, seed, dtype=torch.bfloat16, zero_range=15.0):
    """(stored entries, dequantised weight (q - z) * s in float32) of a random sub-layer with `rows` outputs,
    packed here."""
    g = torch.Generator().manual_seed(seed)
    codes = torch.randint(0, 16, (rows, IN_FEATURES), generator=g)
    scale = (torch.rand(rows, IN_FEATURES // GROUP, generator=g) * 0.05 + 0.005).to(dtype)
    zero = (torch.rand(rows, IN_FEATURES // GROUP, generator=g) * zero_range).to(dtype)
    weight = (codes.float() - zero.float().repeat_interleave(GROUP, 1)) * scale.float().repeat_interleave(GROUP, 1)
    return pack_hqq(codes, scale, zero, rows=8), weight


def library_sublayer(rows, seed):
    """(the HQQ library's state dict of a quantized random nn.Linear with `rows` outputs and a bias: W_q,
    scale, zero, bias and its 16 metadata entries; its dequantised weight in float32)."""
    from hqq.core.quantize import BaseQuantizeConfig, HQQLinear

    torch.manual_seed(seed)
    linear = torch.nn.Linear(IN_FEATURES, rows, bias=True)
    quantized = HQQLinear(linear, BaseQuantizeConfig(nbits=4, group_size=GROUP, axis=1),
                          compute_dtype=torch.bfloat16, device="cpu", del_orig=False)
    return dict(quantized.state_dict()), quantized.dequantize().float()


def stored_layer(kind, source, seed=0):
    """[(shard id, stored entries, dequantised weight)] of the sub-layers of a layer of `kind`."""
    make = packed_sublayer if source == "packer" else library_sublayer
    return [(shard, *make(rows, seed + i)) for i, (shard, rows) in enumerate(KINDS[kind])]


def build_layer(kind, config=None, bias=False, dtype=torch.bfloat16):
    """A real vLLM linear layer of `kind` with IN_FEATURES inputs under `config` (an HqqPlixaConfig by default);
    needs vLLM's distributed state (and the current vLLM config) to be set up."""
    from vllm.model_executor.layers.linear import (
        ColumnParallelLinear,
        MergedColumnParallelLinear,
        QKVParallelLinear,
        RowParallelLinear,
    )

    config = HqqPlixaConfig() if config is None else config
    common = dict(bias=bias, params_dtype=dtype, quant_config=config, prefix=f"model.layers.0.{kind}")
    if kind == "row":
        return RowParallelLinear(IN_FEATURES, KINDS[kind][0][1], **common)
    if kind == "column":
        return ColumnParallelLinear(IN_FEATURES, KINDS[kind][0][1], **common)
    if kind == "merged":
        return MergedColumnParallelLinear(IN_FEATURES, [rows for _, rows in KINDS[kind]], **common)
    heads = {shard: rows // HEAD_SIZE for shard, rows in KINDS[kind]}
    return QKVParallelLinear(IN_FEATURES, HEAD_SIZE, heads["q"], heads["k"], **common)


def load(layer, stored):
    """Loads every stored entry of every sub-layer into `layer` through the parameter's weight loader, as
    vLLM's model loader does, then converts the layer for the kernel."""
    for shard, entries, _ in stored:
        for name, tensor in entries.items():
            param = getattr(layer, name)
            if shard is None:
                param.weight_loader(param, tensor)
            else:
                param.weight_loader(param, tensor, shard)
    layer.quant_method.process_weights_after_loading(layer)
    return layer


def rank_reference(kind, stored, rank, world):
    """(dequantised weight, bias or None) of rank `rank`'s share of a layer of `kind` across `world` ranks:
    the input columns of a row-parallel layer, else each sub-layer's rows."""
    weights = [w for _, _, w in stored]
    biases = [entries.get("bias") for _, entries, _ in stored]
    if kind == "row":
        k = IN_FEATURES // world
        bias = biases[0].float() if biases[0] is not None and rank == 0 else None
        return weights[0][:, rank * k:(rank + 1) * k], bias
    shares = [w.chunk(world, dim=0)[rank] for w in weights]
    bias = None
    if biases[0] is not None:
        bias = torch.cat([b.float().chunk(world)[rank] for b in biases])
    return torch.cat(shares), bias


def amx_tiles_granted():
    """Whether Linux lets this process use AMX tiles (the XTILEDATA bit of arch_prctl(ARCH_GET_XCOMP_PERM));
    None where that cannot be asked (not x86-64 Linux)."""
    if sys.platform != "linux" or platform.machine() != "x86_64":
        return None
    sys_arch_prctl, arch_get_xcomp_perm, xfeature_xtiledata = 158, 0x1022, 18
    mask = ctypes.c_uint64(0)
    if ctypes.CDLL(None, use_errno=True).syscall(sys_arch_prctl, arch_get_xcomp_perm, ctypes.byref(mask)) != 0:
        return None
    return bool(mask.value >> xfeature_xtiledata & 1)


class EngineProbe:
    """Mixed into the workers of a vLLM engine (``LLM(worker_extension_cls=...)``) so that the test can ask
    each rank, by name through ``collective_rpc``, what serves its model."""

    def serving_methods(self):
        """{"methods": {layer name: class name of its quantization method} for every layer of this rank's model
        that has one, "module_file": the file this rank loaded the serving method from}."""
        methods = {name: type(module.quant_method).__name__ for name, module in self.get_model().named_modules()
                   if getattr(module, "quant_method", None) is not None}
        return {"methods": methods, "module_file": hqq_int4_serving.__file__}

    def compile_first_kernels(self):
        """Runs once, in this rank's process, the functions vLLM compiles with torch's inductor while it serves
        these prompts: the sampler's rank count of a log-probability and, with the vocabulary split over
        ranks, the embedding's masking of token ids (int32, as vLLM's runner holds them). A process's first
        compile sets inductor up and takes a minute or more on a busy machine; done here, outside the steps,
        the steps keep a timeout in seconds."""
        from vllm.model_executor.layers.vocab_parallel_embedding import get_masked_input_and_mask
        from vllm.v1.sample.ops.logprobs import batched_count_greater_than

        batched_count_greater_than(torch.zeros(2, 8), torch.zeros(2, 1))
        embedding = self.get_model().model.embed_tokens
        if embedding.tp_size > 1:
            shard = embedding.shard_indices
            get_masked_input_and_mask(torch.arange(3, dtype=torch.int32), shard.org_vocab_start_index,
                                      shard.org_vocab_end_index, shard.num_org_vocab_padding,
                                      shard.added_vocab_start_index, shard.added_vocab_end_index)
