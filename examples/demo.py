"""A tour of the package on tiny offline models: one row per algorithm, each measured against the
same work done without it.

- Cachers and resamplers: a random-weight Flux pipeline with a heavier backbone (2 double + 4 single
  blocks, 4 heads), 256x256 pixels, 10 steps. Backbone runs (counted under every wrapper), the FLOP
  ratio of a whole call (plain over whittled), the wall-time speedup (median of alternating pairs)
  and, for the cachers, the fidelity to the plain output from the same start noise (PSNR). The
  resamplers start from noise of another resolution, so no PSNR is printed for them.
- pad_token_trim: text-encoder tokens and speedup on the tiny Flux with a short prompt.
- img2img_denoise and realesrgan_upscale: output size and the time they add to a call (the upscaler
  with random RRDBNet weights written to a temporary local file: nothing is downloaded).
- zipar: language-model calls and speedup against the tiny Janus's own image generation.
- ring_attn: bench/ring.py's Flux transformer (1 double + 1 single block) on a 32x32 token grid with 512
  text tokens, one forward split over 2 gloo processes on loopback, against the plain forward in one
  process: the largest output difference and the peak memory of the forward per rank.
- quick_search: the tuning agent's pick for the tiny Flux under a latency task and a disk-memory task,
  without running a trial; when no entry of its priority tables fits this installation, the row says
  which algorithms the entries it tried would need.
- text_to_text_perp: bench/recovery.py's small Llama, trained briefly on its synthetic language and
  rounded to 3 bits, then recovered in a short run (16 steps): held-out loss before and after, and
  the fraction of the parameters that trains.

Algorithms not measured here get a line saying what exercises them. A progress line goes to stderr as
each row starts; the table comes at the end. Torch runs on one thread.

Run from the repository root: ``make demo``, or ``PYTHONPATH=. .venv/bin/python examples/demo.py``.
"""

import contextlib
import io
import statistics
import sys
import tempfile
import time
import warnings
from pathlib import Path

import torch
from torch.utils.flop_counter import FlopCounterMode, sdpa_flop_count

from examples.caching_tools import ComputeCounter, alternating_calls, flux_pipeline, generate, hide_progress, psnr
from plixa import ALGORITHM_GROUPS, declared_algorithms
from plixa_pro import WhittleConfig, whittle
from tests.pipelines import janus_prompts, make_flux_pipeline, make_janus, write_random_upscaler_weights

STEPS = 10
SIZE = 256
PAIRS = 3  # alternating (plain, whittled) pairs per timed row, after one warm-up call of each
CACHERS = ["periodic", "adaptive", "auto", "taylor", "taylor_auto", "flux_block_cache"]
RESAMPLERS = ["prores", "bottleneck"]
SMALL_STEPS, SMALL_SIZE = 8, 32  # the pruner and enhancer rows: the tiny Flux, prompt encoded in the call
PROMPT = "a red cat"
JANUS_GRID = 16  # image tokens per side of the Janus row
RING_SIDE = 32  # image tokens per side of the ring row's forward
RECOVERY_TEXTS, TEACHER_STEPS = 128, 200  # the recoverer row: bench/recovery.py's language, shorter runs
NOT_HERE = [
    ("the other recoverers (text to image, distillation, inplace, LoRA)", "bench/distillation.py, "
     "bench/finetune_overhead.py, tests/algorithms/recovery"),
    ("ring_attn on 4 processes, on Wan, in whole pipelines", "bench/ring.py, tests/algorithms/distributing"),
    ("tuning agent's stochastic search", "needs CUDA for the agent; its search runs in bench/tuning_agent.py, "
     "tests/tuning_agent"),
    ("fp4", "needs a CUDA device: tests/algorithms/quantization/test_fp4.py"),
    ("vLLM int4 method", "needs the serving environment (.venv-serving) and its build: make test-serving "
     "(tests/algorithms/quantization/vllm), bench/hqq_int4.py"),
]


def progress(message: str) -> None:
    print(f"... {message}", file=sys.stderr, flush=True)


def _cpu_attention_flops(query_shape, key_shape, value_shape, *args, out_shape=None, **kwargs):
    # the FLOP counter knows the CUDA attention kernels only; the CPU one does the same two products
    return sdpa_flop_count(query_shape, key_shape, value_shape)


ATTENTION = {torch.ops.aten._scaled_dot_product_flash_attention_for_cpu: _cpu_attention_flops}


def counted_call(pipe, counter):
    """One generation under the FLOP counter: (output, FLOPs, backbone runs)."""
    before = counter.count
    with FlopCounterMode(display=False, custom_mapping=ATTENTION) as flops:
        out = generate(pipe, STEPS, SIZE)
    return out, flops.get_total_flops(), counter.count - before


def whittled(pipe, **choices):
    config = WhittleConfig()
    for key, value in choices.items():
        config[key] = value
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # the deprecated cachers say so
        return whittle(pipe, config)


def median_time(fn, repeats=3):
    fn()  # warm-up
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def flux_rows():
    progress(f"plain Flux, {SIZE}x{SIZE} px, {STEPS} steps: reference output, FLOPs and backbone runs")
    plain = flux_pipeline()
    plain_counter = ComputeCounter(plain)
    reference, plain_flops, plain_runs = counted_call(plain, plain_counter)
    call = lambda target: generate(target, STEPS, SIZE)  # noqa: E731
    rows = []
    for group, names in (("cacher", CACHERS), ("resampler", RESAMPLERS)):
        for name in names:
            progress(f"{name}: whittling, counting FLOPs, timing {PAIRS} alternating pairs")
            pipe = flux_pipeline()
            counter = ComputeCounter(pipe)
            model = whittled(pipe, **{group: name})
            hide_progress(pipe)
            out, flops, runs = counted_call(model, counter)
            plain_times, times = alternating_calls(plain, model, call, PAIRS)
            fidelity = f"PSNR {psnr(out, reference):.1f} dB" if group == "cacher" else "different start noise"
            rows.append((name, "plain call", f"backbone runs {plain_runs} -> {runs}", f"{plain_flops / flops:.2f}x",
                         f"{statistics.median(plain_times) / statistics.median(times):.2f}x faster", fidelity))
            model.destroy()
    return rows


def flux_call(pipe, output_type="pil"):
    return pipe(PROMPT, num_inference_steps=SMALL_STEPS, height=SMALL_SIZE, width=SMALL_SIZE,
                generator=torch.Generator().manual_seed(0), output_type=output_type)


def pad_token_trim_row():
    progress("pad_token_trim: timing the plain and the trimmed call")
    pipe = make_flux_pipeline()
    lengths = []
    pipe.text_encoder_2.register_forward_pre_hook(lambda module, args, kwargs: lengths.append(
        (kwargs.get("input_ids") if "input_ids" in kwargs else args[0]).shape[-1]), with_kwargs=True)
    plain = median_time(lambda: flux_call(pipe))
    before = lengths[-1]
    config = WhittleConfig()
    config["pruner"] = "pad_token_trim"
    config.tokenizer = pipe.tokenizer_2
    model = whittle(pipe, config)
    trimmed = median_time(lambda: flux_call(model))
    return ("pad_token_trim", "call at max_sequence_length 512", f"T5 tokens {before} -> {lengths[-1]}", "-",
            f"{plain / trimmed:.2f}x faster", "-")


def size_of(images):
    width, height = images[0].size
    return f"{width}x{height}"


def added_time_row(name, against, pipe, helper, model):
    """An enhancer's row: output size and the time the enhancement adds to the plain call."""
    helper.disable()
    plain_size = size_of(flux_call(pipe).images)
    plain = median_time(lambda: flux_call(pipe))
    helper.enable()
    enhanced_size = size_of(flux_call(model).images)
    enhanced = median_time(lambda: flux_call(model))
    return (name, against, f"output {plain_size} -> {enhanced_size}", "-",
            f"+{(enhanced - plain) * 1e3:.0f} ms ({enhanced / plain:.2f}x)", "-")


def denoise_row():
    progress("img2img_denoise: timing the call with and without the refiner")
    pipe = make_flux_pipeline()
    model = whittled(pipe, enhancer="img2img_denoise")
    return added_time_row("img2img_denoise", "plain call", pipe, pipe.denoise_helper, model)


def upscale_row():
    progress("realesrgan_upscale: random RRDBNet weights to a temporary file, timing with and without")
    import plixa_pro.algorithms.enhancers.upscale as upscale
    from plixa.config.whittle_config import WhittleConfigPrefixWrapper

    pipe = make_flux_pipeline()
    config = WhittleConfig()
    with tempfile.TemporaryDirectory() as folder:
        config.cache_dir = Path(folder) / "cache"
        url, digest = write_random_upscaler_weights(folder)
        # the copy of the local file reports itself as a download, and its progress
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            upscale._attach_upscaler(pipe, WhittleConfigPrefixWrapper(config, "realesrgan_upscale_"),
                                     weights_url=url, weights_sha256=digest)
    return added_time_row("realesrgan_upscale", "plain call", pipe, pipe.upscale_helper, pipe)


def zipar_row():
    progress(f"zipar: Janus with {JANUS_GRID}x{JANUS_GRID} image tokens, its own generate against ZipAR")
    model = make_janus(grid=JANUS_GRID)
    ids, mask = janus_prompts(PROMPT)
    calls = []
    model.model.language_model.register_forward_pre_hook(lambda module, args: calls.append(1))

    def generate_with(target):
        calls.clear()
        return target.generate(ids, attention_mask=mask, generation_mode="image", do_sample=False)

    own = median_time(lambda: generate_with(model))
    own_calls = len(calls)
    config = WhittleConfig()
    config["decoder"] = "zipar"
    config["zipar_window_size"] = 8
    decoder = whittle(model, config)
    fast = median_time(lambda: generate_with(decoder))
    return ("zipar (window 8)", "model's own generate", f"LM calls {own_calls} -> {len(calls)}", "-",
            f"{own / fast:.2f}x faster", "-")


def ring_row():
    progress(f"ring_attn: a Flux forward over {RING_SIDE * RING_SIDE} image tokens, plain and on 2 gloo processes")
    from bench import ring  # sets the allocator threshold its processes measure memory with

    by_rank = {rank if ranks == 2 else "single": (out, peak)
               for _, ranks, rank, out, peak, _ in ring.run_group(2, ("flux",), RING_SIDE, single_on_rank0=True)}
    reference, single_peak = by_rank.pop("single")
    difference = max(float(abs(out - reference).max()) for out, _ in by_rank.values())
    scale = float(abs(reference).max())
    peak = max(p for _, p in by_rank.values())
    return ("ring_attn (2 ranks)", "forward in one process",
            f"peak memory {single_peak:.1f} -> {peak:.1f} MB per rank ({peak / single_peak:.2f}x)", "-", "-",
            f"max |diff| {difference:.1e} (outputs up to {scale:.1f})")


def quick_search_row():
    progress("quick_search: the tuning agent's pick for the tiny Flux, latency and disk-memory tasks")
    from plixa.evaluation.metrics.metric_elapsed_time import LatencyMetric
    from plixa.evaluation.metrics.metric_memory import DiskMemoryMetric
    from plixa.evaluation.task import Task
    from plixa_pro.tuning_agent import TuningAgent
    from plixa_pro.tuning_agent import quick_search as search

    check = search.check_configuration_compatibility
    tried = []  # the candidates the search checks (it looks the check up at every call)
    search.check_configuration_compatibility = lambda model, config, candidate: (
        tried.append(candidate), check(model, config, candidate))[1]
    pipe = make_flux_pipeline()
    offered = {name for names in declared_algorithms().values() for name in names}
    picks, needed = [], []
    try:
        for task_name, metric in (("latency", LatencyMetric()), ("disk memory", DiskMemoryMetric())):
            tried.clear()
            config = TuningAgent(pipe, Task([metric]), lambda model, device: None).quick_search(return_config=True)
            chosen = {group: config[group] for group in ALGORITHM_GROUPS if config[group] is not None}
            picks.append(f"{task_name}: {chosen or 'nothing'}")
            if not chosen:
                # the algorithm names of the entries tried that no group here offers
                needed += [value for candidate in tried for key, value in candidate.items()
                           if key in ALGORITHM_GROUPS and value not in offered]
    finally:
        search.check_configuration_compatibility = check
    needed = list(dict.fromkeys(needed))
    shown = ", ".join(needed[:3]) + (f" and {len(needed) - 3} more" if len(needed) > 3 else "")
    note = f"its entries need {shown}, not installed here" if needed else "-"
    return ("quick_search", "no search (priority tables)", "; ".join(picks), "-", "-", note)


def recoverer_row():
    progress("text_to_text_perp: training a small teacher, rounding its weights to 3 bits, a short recovery")
    import copy
    import os

    from bench import recovery
    from bench._shared import quiet
    from tests.pipelines import make_llama_tokenizer

    tokenizer = make_llama_tokenizer()
    tokenizer.pad_token = tokenizer.eos_token
    generator = torch.Generator().manual_seed(recovery.SEED)
    chain = recovery.markov_chain(generator)
    train = recovery.texts(chain, RECOVERY_TEXTS, generator)
    held_out = recovery.texts(chain, recovery.HELD_OUT_TEXTS, generator)
    teacher = recovery.make_teacher(tokenizer)
    recovery.train_teacher(teacher, tokenizer, chain, steps=TEACHER_STEPS)  # a shorter teacher than the benchmark's
    degraded = copy.deepcopy(teacher)
    recovery.quantize_linear_weights(degraded, recovery.BITS)
    teacher_loss = recovery.held_out_loss(teacher, tokenizer, held_out)
    degraded_loss = recovery.held_out_loss(degraded, tokenizer, held_out)
    with tempfile.TemporaryDirectory() as folder, quiet():
        torch.manual_seed(recovery.SEED)
        config = recovery.configuration(tokenizer, train, os.path.join(folder, "cache"),
                                        {"optimizer": "AdamW", "training_batch_size": 8, "learning_rate": 1e-3})
        recovered, fraction = recovery.recover_with_perp(degraded, config)
    loss = recovery.held_out_loss(recovered, tokenizer, held_out)
    share = (degraded_loss - loss) / (degraded_loss - teacher_loss)
    return ("text_to_text_perp", f"{recovery.BITS}-bit rounded LM",
            f"trains {fraction:.1%} of the parameters", "-", "-",
            f"held-out loss {degraded_loss:.3f} -> {loss:.3f} (teacher {teacher_loss:.3f}, {share:.0%} of the gap)")


def main() -> None:
    torch.set_num_threads(1)
    start = time.perf_counter()
    from diffusers.utils import logging as diffusers_logging

    diffusers_logging.disable_progress_bar()
    warnings.filterwarnings("ignore", category=FutureWarning)
    rows = flux_rows()
    with torch.no_grad():
        for row in (pad_token_trim_row, denoise_row, upscale_row, zipar_row, ring_row, quick_search_row):
            rows.append(row())
    rows.append(recoverer_row())  # trains: outside no_grad
    header = ("algorithm", "measured against", "work", "FLOP ratio", "time", "fidelity / quality")
    widths = [max(len(str(row[i])) for row in rows + [header]) for i in range(len(header))]
    line = lambda cells: "  ".join(f"{cell:<{w}}" for cell, w in zip(cells, widths)).rstrip()  # noqa: E731
    print(f"\nCachers and resamplers: tiny Flux (2 double + 4 single blocks, 4 heads), {SIZE}x{SIZE} px, "
          f"{STEPS} steps, median of {PAIRS} alternating pairs.")
    print(f"pad_token_trim and enhancers: tiny Flux, {SMALL_SIZE}x{SMALL_SIZE} px, {SMALL_STEPS} steps, "
          f"prompt {PROMPT!r}; zipar: tiny Janus, {JANUS_GRID}x{JANUS_GRID} image tokens, greedy; "
          f"ring_attn: Flux transformer, {RING_SIDE * RING_SIDE} image + 512 text tokens; "
          f"text_to_text_perp: small Llama, 3-bit rounding, 16 recovery steps. One thread per process.\n")
    print(line(header))
    print("-" * len(line(header)))
    for row in rows:
        print(line(row))
    print("\nNot measured here:")
    for name, where in NOT_HERE:
        print(f"  {name}: {where}")
    print(f"\ntour took {time.perf_counter() - start:.0f} s")


if __name__ == "__main__":
    main()
