"""Throughput of recording distillation data against bare pipeline calls.

For the tiny UNet pipeline (classifier-free guidance on) and the tiny Flux pipeline, 32 captions are
recorded by DiffusionDistillationDataModule into a fresh folder (pipeline runs, recording and sample
files included) and, separately, run as bare pipeline calls with the same captions, seeds and
keyword arguments. Single-threaded, best of 3. Prints samples per second of both and the ratio
recording / bare (goal: >= 0.90).
"""

import shutil
import tempfile
import time

import torch

import plixa_pro.data.distill_sample_store as store
from plixa.data import PlixaDataModule
from tests.pipelines import make_flux_pipeline, make_unet_pipeline, single_threaded

CAPTIONS = [f"a photo of object number {i}" for i in range(32)]
REPEATS = 3
SIZE = {"height": 32, "width": 32, "num_inference_steps": 4, "output_type": "latent"}
PIPELINES = {
    "unet (cfg)": (make_unet_pipeline, dict(SIZE)),
    "flux": (make_flux_pipeline, dict(SIZE, max_sequence_length=16)),
}


def captions():
    return PlixaDataModule(train_ds=list(CAPTIONS), val_ds=[], test_ds=[])


def record(pipe, kwargs):
    folder = tempfile.mkdtemp()
    try:
        start = time.perf_counter()
        dm = store.DiffusionDistillationDataModule(pipe, captions(), folder, 0, kwargs)
        elapsed = time.perf_counter() - start
        order = [dm.train_ds[i][0] for i in range(len(dm.train_ds))]
        seeds = [dm.train_ds[i][3] for i in range(len(dm.train_ds))]
        return elapsed, order, seeds
    finally:
        shutil.rmtree(folder)


def bare(pipe, kwargs, order, seeds):
    start = time.perf_counter()
    with torch.no_grad():
        for caption, seed in zip(order, seeds):
            pipe(caption, generator=torch.Generator().manual_seed(seed), **kwargs)
    return time.perf_counter() - start


def main():
    for label, (make, kwargs) in PIPELINES.items():
        pipe = make()
        with single_threaded():
            recorded, order, seeds = min(record(pipe, kwargs) for _ in range(REPEATS))
            plain = min(bare(pipe, kwargs, order, seeds) for _ in range(REPEATS))
        n = len(CAPTIONS)
        print(f"{label:12s} recording {n / recorded:7.1f} samples/s   bare {n / plain:7.1f} samples/s   "
              f"ratio {plain / recorded:.3f}")


if __name__ == "__main__":
    main()
