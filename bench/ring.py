"""Ring distribution of a Flux and a Wan transformer over 1, 2 and 4 processes on loopback.

Every configuration runs in fresh processes joined in a gloo group on 127.0.0.1, one torch thread
each, with the configuration's device "cpu" (the same ring the GPUs run, over gloo). Models, built
from configs with seeded weights:
- Flux: FluxTransformer2DModel with 1 double and 1 single block, 4 heads x 32 dims, 4096 image
  tokens (a 64 x 64 packed grid) and 512 text tokens;
- Wan: WanTransformer3DModel with 2 blocks, 4 heads x 32 dims, 4096 tokens (a latent of 4 frames x
  64 x 64 cells, patches 1 x 2 x 2) and 512 text tokens.
Each is wrapped as RingDistributer wraps it (wrap_flux2d_transformer_forward /
wrap_wan3d_transformer_forward, context-parallel options as _apply sets them by default) and run
once to warm up, then once measured. Reported per configuration: the largest absolute difference of
the output to the single-process forward (the unwrapped transformer in one process), whether every
rank returned bit-identical outputs, the peak memory of one forward per rank (the RSS high-water mark
over the RSS before the call, the mark reset through /proc/self/clear_refs; glibc's
MALLOC_MMAP_THRESHOLD_=65536 makes freed tensors leave the RSS, so the mark is the forward's own
peak), that peak over the single process's, and the wall time of the forward (slowest rank).

Goals: max abs difference <= 1e-5 everywhere; the Flux per-rank peak <= 0.65x the single process at
2 ranks and <= 0.4x at 4.

Run from the repository root: PYTHONPATH=. .venv/bin/python bench/ring.py
"""

import os

# read by glibc when a process starts: set before any rank is spawned
os.environ["MALLOC_MMAP_THRESHOLD_"] = "65536"

import datetime
import gc
import multiprocessing
import queue
import time

import torch

RANKS = [1, 2, 4]
TEXT_TOKENS = 512
TIMEOUT = 900.0
GOALS = {"diff": 1e-5, ("flux", 2): 0.65, ("flux", 4): 0.4}


def build(family, side=64):
    """The seeded transformer of `family` and the keyword arguments of one forward, on a `side` x `side`
    grid of image tokens (Flux) or latent cells (Wan)."""
    g = torch.Generator().manual_seed(0)
    torch.manual_seed(0)
    if family == "flux":
        from diffusers import FluxTransformer2DModel

        model = FluxTransformer2DModel(patch_size=1, in_channels=64, num_layers=1, num_single_layers=1,
                                       attention_head_dim=32, num_attention_heads=4, joint_attention_dim=128,
                                       pooled_projection_dim=128, axes_dims_rope=(8, 12, 12)).eval()
        cells = torch.arange(float(side))
        grid = torch.stack(torch.meshgrid(cells, cells, indexing="ij"), -1).reshape(-1, 2)
        inputs = dict(hidden_states=torch.randn(1, side * side, 64, generator=g),
                      encoder_hidden_states=torch.randn(1, TEXT_TOKENS, 128, generator=g),
                      pooled_projections=torch.randn(1, 128, generator=g), timestep=torch.tensor([0.5]),
                      img_ids=torch.cat([torch.zeros(side * side, 1), grid], 1), txt_ids=torch.zeros(TEXT_TOKENS, 3),
                      return_dict=False)
    else:
        from diffusers import WanTransformer3DModel

        model = WanTransformer3DModel(patch_size=(1, 2, 2), num_attention_heads=4, attention_head_dim=32,
                                      in_channels=16, out_channels=16, text_dim=128, freq_dim=64, ffn_dim=512,
                                      num_layers=2, rope_max_seq_len=64).eval()
        inputs = dict(hidden_states=torch.randn(1, 16, 4, side, side, generator=g), timestep=torch.tensor([500.0]),
                      encoder_hidden_states=torch.randn(1, TEXT_TOKENS, 128, generator=g), return_dict=False)
    return model, inputs


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def measured(fn):
    """fn()'s result, the peak RSS growth during it (MB) and its wall time (s)."""
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the high-water mark starts again from the current RSS
    before = status_kb("VmRSS")
    start = time.perf_counter()
    out = fn()
    wall = time.perf_counter() - start
    return out, (status_kb("VmHWM") - before) / 1024, wall


def rank_main(rank, world_size, port, results, families=("flux", "wan"), side=64, single_on_rank0=False):
    """One rank: for each family, the ring forward (after a warm-up) measured and put on `results`; the
    plain forward too when this is the only process, or on rank 0 with `single_on_rank0`."""
    import torch.distributed as dist
    from torch.distributed.device_mesh import init_device_mesh

    from plixa import WhittleConfig
    from plixa_pro.algorithms.distributing import ring

    torch.set_num_threads(1)
    store = dist.TCPStore("127.0.0.1", port, world_size, is_master=False, timeout=datetime.timedelta(seconds=TIMEOUT))
    dist.init_process_group("gloo", store=store, rank=rank, world_size=world_size,
                            timeout=datetime.timedelta(seconds=TIMEOUT))
    options = ring.ring_attention._cp_options
    options.convert_to_f32, options.enable_load_balance = True, False
    options.rotate_method = ring.ring_attention._RotateMethod.ALL_TO_ALL
    config = WhittleConfig()
    config.device = "cpu"
    mesh = init_device_mesh("cpu", (world_size,), mesh_dim_names=("ring_dim",))
    for family in families:
        model, inputs = build(family, side)
        with torch.no_grad():
            if world_size == 1 or (single_on_rank0 and rank == 0):  # the plain forward
                model(**inputs)
                out, peak, wall = measured(lambda: model(**inputs)[0])
                results.put((family, "single", rank, out.numpy(), peak, wall))
            wrap = ring.wrap_flux2d_transformer_forward if family == "flux" else ring.wrap_wan3d_transformer_forward
            wrap(model, world_size, config, rank, mesh)
            model(**inputs)
            out, peak, wall = measured(lambda: model(**inputs)[0])
        results.put((family, world_size, rank, out.numpy(), peak, wall))
        del model, inputs, out
    dist.destroy_process_group()


def run_group(world_size, families=("flux", "wan"), side=64, single_on_rank0=False):
    """Rows (family, ranks or "single", rank, output, peak MB, wall s) of one group of `world_size` ranks."""
    import torch.distributed as dist

    context = multiprocessing.get_context("spawn")
    store = dist.TCPStore("127.0.0.1", 0, world_size + 1, is_master=True, wait_for_workers=False,
                          timeout=datetime.timedelta(seconds=TIMEOUT))
    results = context.Queue()
    processes = [context.Process(target=rank_main, args=(rank, world_size, store.port, results, families, side, single_on_rank0))
                 for rank in range(world_size)]
    for p in processes:
        p.start()
    expected = len(families) * (world_size + (1 if world_size == 1 or single_on_rank0 else 0))
    rows, deadline = [], time.monotonic() + TIMEOUT
    while len(rows) < expected:
        try:
            rows.append(results.get(timeout=1.0))
        except queue.Empty:
            if time.monotonic() > deadline or not any(p.is_alive() for p in processes):
                for p in processes:
                    p.kill()
                raise RuntimeError(f"the group of {world_size} ranks did not finish")
    for p in processes:
        p.join()
    return rows


def main():
    by_key = {}
    for world_size in RANKS:
        for family, ranks, rank, out, peak, wall in run_group(world_size):
            by_key.setdefault((family, ranks), []).append((rank, out, peak, wall))
    print(f"{'model':6} {'ranks':>6} {'max|diff|':>10} {'identical':>9} {'peak MB/rank':>12} {'vs single':>9} "
          f"{'wall s':>7}")
    misses = []
    for family in ("flux", "wan"):
        [(_, reference, single_peak, single_wall)] = by_key[(family, "single")]
        print(f"{family:6} {'single':>6} {'-':>10} {'-':>9} {single_peak:12.1f} {1.0:9.2f} {single_wall:7.2f}")
        for world_size in RANKS:
            per_rank = sorted(by_key[(family, world_size)], key=lambda r: r[0])
            diff = max(float(abs(out - reference).max()) for _, out, _, _ in per_rank)
            identical = all((out == per_rank[0][1]).all() for _, out, _, _ in per_rank)
            peak = max(p for _, _, p, _ in per_rank)
            wall = max(w for _, _, _, w in per_rank)
            ratio = peak / single_peak
            print(f"{family:6} {world_size:6d} {diff:10.2e} {str(identical):>9} {peak:12.1f} {ratio:9.2f} {wall:7.2f}")
            if diff > GOALS["diff"] or not identical:
                misses.append(f"{family} x{world_size}: difference {diff:.2e} (identical: {identical})")
            goal = GOALS.get((family, world_size))
            if goal is not None and ratio > goal:
                misses.append(f"{family} x{world_size}: peak {ratio:.2f}x the single process, goal {goal}x")
    print("goals: max|diff| <= 1e-5, identical on every rank; Flux peak <= 0.65x at 2 ranks, <= 0.4x at 4")
    print("all goals met" if not misses else "missed: " + "; ".join(misses))


if __name__ == "__main__":
    main()
