"""HQQ int4 serving on torch's int4 kernel against eager PyTorch, one process, one thread, on the CPU.

One 4096 x 4096 layer quantized to 4 bits in groups of 64 (random codes, scales and zero points):
- forward: HqqPlixaMethod.apply (one int4 matrix multiply, bfloat16) against the HQQ library's eager forward
  on the same tensors (unpack the stored bytes, dequantise (W_q - zero) * scale in bfloat16, matmul), at
  M = 1, 16 and 256 input rows; both outputs are checked against each other (bfloat16 tolerance);
- conversion: process_weights_after_loading against an eager transcription of the conversion it replaces
  (unpack the GPTQ words, dequantise, re-quantise, pack, convert for the kernel, scales and zeros).

Runs in the serving environment (the method's module loads vLLM):
    PYTHONPATH=build/serving/site .venv-serving/bin/python bench/hqq_int4.py
(after `make test` or `tools/build.sh serving`, which build the modules for that environment's torch there)
"""

import os
import statistics
import sys
import time

os.environ.setdefault("VLLM_TARGET_DEVICE", "cpu")

import torch  # noqa: E402

from plixa_pro.algorithms.quantization.vllm.hqq_int4_serving import HqqPlixaConfig, HqqPlixaMethod  # noqa: E402

N = K = 4096
GROUP = 64
ROWS = (1, 16, 256)


def timed(fn, repeat):
    fn()  # warm-up
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def make_layer():
    """(layer with the loaded checkpoint tensors, HQQ-stored W_q/scale/zero, codes (N, K)) of a random layer."""
    g = torch.Generator().manual_seed(0)
    codes = torch.randint(0, 16, (N, K), generator=g, dtype=torch.int32)
    scale = (torch.rand(N, K // GROUP, generator=g) * 0.02 + 0.001).bfloat16()
    zero = (torch.rand(N, K // GROUP, generator=g) * 15).bfloat16()
    # as the loaders leave it: GPTQ int32 words along the input features, (K/8, N)
    codes_kn = codes.t()
    words = torch.zeros(K // 8, N, dtype=torch.int32)
    for i in range(8):
        words |= codes_kn[i::8] << (4 * i)
    layer = torch.nn.Module()
    layer.W_q, layer.scale, layer.zero = words, scale, zero
    # as HQQ stores it: (N*K/G, G) values, the first half in the high nibbles
    flat = codes.to(torch.uint8).reshape(-1, GROUP)
    half = flat.shape[0] // 2
    stored = {"W_q": (flat[:half] << 4) | flat[half:], "scale": scale.reshape(-1, 1), "zero": zero.reshape(-1, 1)}
    return layer, stored


def hqq_forward(stored, x):
    """The HQQ library's eager forward (PyTorch backend): dequantise the whole weight, then matmul."""
    w_q = stored["W_q"]
    unpacked = torch.cat([(w_q & 0xF0) >> 4, w_q & 0x0F]).to(torch.bfloat16)
    weight = ((unpacked - stored["zero"]) * stored["scale"]).reshape(N, K)
    return torch.matmul(x, weight.t())


def eager_conversion(layer):
    """The conversion for the kernel written out in eager PyTorch, step by step."""
    dtype, pack_factor, bits = torch.bfloat16, 8, 4
    w_kt = torch.zeros(K, N, dtype=torch.int32)
    for i in range(pack_factor):
        w_kt[i::pack_factor, :] = (layer.W_q >> (i * bits)) & 15
    s, z = layer.scale.to(dtype), layer.zero.to(dtype)
    w = w_kt.t().to(dtype)
    s_x = s.unsqueeze(-1).repeat(1, 1, GROUP).reshape(N, K)
    z_x = z.unsqueeze(-1).repeat(1, 1, GROUP).reshape(N, K)
    dequantised = (w - z_x) * s_x
    kernel_zero = s * 2 ** (bits - 1) - z * s
    requantised = torch.round((dequantised - (-z_x * s_x)) / s_x).clamp_(0, 15).to(torch.int32)
    packed = ((requantised[:, 0::2] << 4) | requantised[:, 1::2]).to(torch.uint8).contiguous()
    # the CPU kernel's packing takes the codes themselves, (N, K) int32
    codes = torch.stack([packed >> 4, packed & 15], dim=-1).reshape(N, K).to(torch.int32)
    layer.kernel_weight_for_apply = torch.ops.aten._convert_weight_to_int4pack_for_cpu(codes, 8).contiguous()
    s_z = torch.cat([s.reshape(N, -1, 1), kernel_zero.reshape(N, -1, 1)], dim=-1)
    layer.scales_and_zeros_for_kernel = s_z.transpose(0, 1).contiguous().to(dtype)


def main():
    torch.set_num_threads(1)
    torch.manual_seed(0)
    layer, stored = make_layer()
    method = HqqPlixaMethod(HqqPlixaConfig(group_size=GROUP))
    method.input_size_per_partition, method.output_size_per_partition = K, N

    with torch.inference_mode():
        eager_s = timed(lambda: eager_conversion(layer), 3)
        ours_s = timed(lambda: method.process_weights_after_loading(layer), 3)
        print(f"HQQ int4 layer {N} x {K}, group {GROUP}, 1 thread, CPU (torch {torch.__version__}; method from "
              f"{os.path.relpath(sys.modules[HqqPlixaMethod.__module__].__file__)})")
        print(f"conversion: eager {eager_s * 1e3:8.1f} ms   process_weights_after_loading {ours_s * 1e3:8.1f} ms"
              f"   ({eager_s / ours_s:.1f}x)")
        print(f"{'M':>5} {'eager HQQ forward ms':>22} {'apply ms':>10} {'speed-up':>9} {'max |diff| / max |y|':>22}")
        for m in ROWS:
            x = torch.randn(m, K).bfloat16()
            expected = hqq_forward(stored, x)
            got = method.apply(layer, x)
            error = ((got.float() - expected.float()).abs().max() / expected.float().abs().max()).item()
            assert error < 2e-2, f"apply differs from the eager forward at M={m}: {error}"
            repeat = 10 if m <= 16 else 3
            eager = timed(lambda: hqq_forward(stored, x), repeat)
            ours = timed(lambda: method.apply(layer, x), repeat)
            print(f"{m:>5} {eager * 1e3:>22.2f} {ours * 1e3:>10.2f} {eager / ours:>8.1f}x {error:>22.4f}")


if __name__ == "__main__":
    main()
