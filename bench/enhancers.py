"""Padding pruning, the two enhancers and ZipAR decoding against what they replace, in one table.

- pad_token_trim: the tiny Flux with a short prompt and 8 steps, whittled with the pruner, against the
  plain call at its default `max_sequence_length` (512). Goal: at least 2x faster.
- img2img_denoise: the whittled call (default strength) against the plain call plus the
  image-to-image refiner run directly on its images with the same arguments. Goal: at most 1.05x.
- realesrgan_upscale: the whittled call against the plain call plus the upsampler run directly on
  its images. The weights are random RRDBNet weights written to a temporary file (nothing is
  downloaded); their speed is that of the real ones. Goal: at most 1.05x.
- zipar: a tiny Janus with 24 x 24 image tokens, window 8, against the model's own
  `generate(generation_mode="image")`, greedy. Goal: at least 2x faster; the language-model calls
  are counted too.

Each figure is the median wall time of several runs after a warm-up, with torch on `--threads`
threads (1 by default: on a shared machine more threads mostly measure the neighbours).

Run from the repository root: PYTHONPATH=. .venv/bin/python bench/enhancers.py
"""

import argparse
import hashlib
import statistics
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np
import torch
from PIL import Image

from plixa.config.whittle_config import WhittleConfigPrefixWrapper
from plixa_pro import WhittleConfig, whittle
from tests.pipelines import janus_prompts, make_flux_pipeline, make_janus

PROMPT = "a red cat"
STEPS = 8
SIZE = 32


def median_time(fn, repeats):
    fn()  # warm-up
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def flux_call(pipe, output_type="pil"):
    return pipe(PROMPT, num_inference_steps=STEPS, height=SIZE, width=SIZE,
                generator=torch.Generator().manual_seed(0), output_type=output_type)


def against_direct(name, against, direct, helper, pipe, repeats):
    """The row of an enhancer: `direct` (the call plus the enhancement run by hand, helper disabled) against the
    call of `pipe` with the helper enabled. Goal: at most 1.05x the time."""
    reference = median_time(direct, repeats)
    helper.enable()
    enhanced = median_time(lambda: flux_call(pipe), repeats)
    return (name, against, reference, enhanced, enhanced / reference, "<= 1.05x the time", enhanced / reference <= 1.05)


def bench_pad_token_trim(repeats):
    pipe = make_flux_pipeline()
    plain = median_time(lambda: flux_call(pipe), repeats)
    config = WhittleConfig()
    config["pruner"] = "pad_token_trim"
    config.tokenizer = pipe.tokenizer_2
    model = whittle(pipe, config)
    trimmed = median_time(lambda: flux_call(model), repeats)
    return ("pad_token_trim (Flux, 8 steps)", "call at max_sequence_length 512", plain, trimmed,
            plain / trimmed, ">= 2x faster", plain / trimmed >= 2.0)


def bench_denoise(repeats):
    pipe = make_flux_pipeline()
    config = WhittleConfig()
    config["enhancer"] = "img2img_denoise"
    model = whittle(pipe, config)
    helper = pipe.denoise_helper
    refiner = helper.refiner
    helper.disable()

    def direct():
        generator = torch.Generator().manual_seed(0)
        out = pipe(PROMPT, num_inference_steps=STEPS, height=SIZE, width=SIZE, generator=generator)
        # what the wrapper asks for: 8 steps at strength 0.02 run no step, 50 run one
        return refiner(prompt=PROMPT, image=out.images, strength=0.02, num_inference_steps=50, height=SIZE,
                       width=SIZE, generator=generator)

    return against_direct("img2img_denoise (Flux, 8 steps)", "call + refiner run directly", direct, helper, model,
                          repeats)


def random_weights(folder):
    from basicsr.archs.rrdbnet_arch import RRDBNet

    torch.manual_seed(0)
    network = RRDBNet(num_in_ch=3, num_out_ch=3, num_feat=64, num_block=23, num_grow_ch=32, scale=4)
    path = Path(folder) / "RealESRGAN_x4plus.pth"
    torch.save({"params_ema": network.state_dict()}, path)
    return path.as_uri(), hashlib.sha256(path.read_bytes()).hexdigest()


def bench_upscale(repeats):
    import plixa_pro.algorithms.enhancers.upscale as upscale

    pipe = make_flux_pipeline()
    config = WhittleConfig()
    with tempfile.TemporaryDirectory() as folder:
        config.cache_dir = Path(folder) / "cache"
        upscale.RealESRGANEnhancer().import_algorithm_packages()
        url, digest = random_weights(folder)
        upscale._attach_upscaler(pipe, WhittleConfigPrefixWrapper(config, "realesrgan_upscale_"), weights_url=url,
                                 weights_sha256=digest)
    helper = pipe.upscale_helper
    upsampler = helper.upsampler
    helper.disable()

    def direct():
        images = flux_call(pipe).images
        return [Image.fromarray(upsampler.enhance(np.asarray(image)[..., ::-1].copy())[0][..., ::-1]) for image in images]

    return against_direct("realesrgan_upscale (Flux, 8 steps)", "call + upsampler run directly", direct, helper, pipe,
                          repeats)


def bench_zipar(repeats):
    model = make_janus(grid=24)
    ids, mask = janus_prompts("a red cat")
    calls = []
    model.model.language_model.register_forward_pre_hook(lambda module, args: calls.append(1))

    def generate():
        calls.clear()
        return model.generate(ids, attention_mask=mask, generation_mode="image", do_sample=False)

    own = median_time(generate, repeats)
    own_calls = len(calls)
    config = WhittleConfig()
    config["decoder"] = "zipar"
    config["zipar_window_size"] = 8
    whittled = whittle(model, config)
    zipar = median_time(lambda: (calls.clear(), whittled.generate(ids, attention_mask=mask, generation_mode="image",
                                                                   do_sample=False)), repeats)
    name = f"zipar window 8 (Janus 24x24, {len(calls)} of {own_calls} LM calls)"
    return (name, "model's own generate", own, zipar, own / zipar, ">= 2x faster", own / zipar >= 2.0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    warnings.filterwarnings("ignore")
    from diffusers.utils import logging as diffusers_logging

    diffusers_logging.disable_progress_bar()
    rows = [bench(args.repeats) for bench in (bench_pad_token_trim, bench_denoise, bench_upscale, bench_zipar)]
    header = f"{'algorithm':<52} {'against':<34} {'against s':>9} {'ours s':>9} {'ratio':>7}  goal"
    print(header)
    print("-" * len(header))
    for name, against, reference, ours, ratio, goal, met in rows:
        print(f"{name:<52} {against:<34} {reference:>9.4f} {ours:>9.4f} {ratio:>6.2f}x  {goal} "
              f"{'met' if met else 'NOT met'}")
    print(f"(median of {args.repeats} runs after a warm-up, torch on {args.threads} thread(s))")


if __name__ == "__main__":
    with torch.no_grad():
        main()
