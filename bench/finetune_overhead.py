"""What the fine-tuners cost beyond the training they do: each against a reference doing the same work.

One row per fine-tuner, one run, one table, one thread; each side's time is the best of REPEATS
runs, the two sides taking turns so that a slower stretch of the machine hits both alike.

ImageDenoiseFinetuner: `finetune` on the tiny UNet pipeline (its norms and biases trainable, as a
PERP recoverer leaves them), one epoch of 64 batches of 4 captioned 32x32 images, validation on 4
batches before training and after the epoch, against a plain PyTorch loop doing the same work: the
same seeds and draws (loader order, timesteps, posterior samples, noise, per-batch validation seeds),
AdamW, gradient clipping at norm 1, validation with the random state isolated, the best state saved.
Both start from the same weights and must end with the same ones (the "same result" column).
Goal: at most 1.10x.

CausalLmFinetuner: `finetune` on a tiny random Llama (a text table of 64 rows, batch 4, one epoch,
"AdamW") against trl's `SFTTrainer` built and trained directly with the same `SFTConfig`, model and
data (a fresh output folder, removed afterwards, on both sides). Goal: at most 1.05x.

A row is a function returning (ours, reference, goal, same result); further fine-tuners add theirs
to ROWS.

Run from the repository root: PYTHONPATH=. .venv/bin/python bench/finetune_overhead.py
"""

import copy
import os
import shutil
import tempfile
import time

os.environ.setdefault("HF_HUB_OFFLINE", "1")

import torch  # noqa: E402

from bench._shared import quiet  # noqa: E402

REPEATS = 3
SEED = 0
BATCHES, BATCH_SIZE, VAL_BATCHES, SIZE = 64, 4, 4, 32
SEED_BOUND = 4294967295  # seeds are drawn in [0, 2^32 - 1)


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def best_of(makers):
    """Runs (ours, reference) REPEATS times in turn; the best time of each and the last results. A
    maker prepares one run (fresh copies of the model, ...) outside the timing and returns it."""
    best = [float("inf"), float("inf")]
    results = [None, None]
    for _ in range(REPEATS):
        for i, make in enumerate(makers):
            seconds, results[i] = timed(make())
            best[i] = min(best[i], seconds)
    return best, results


# ---- ImageDenoiseFinetuner against a plain loop ---------------------------------------------------

def _unet_pipeline():
    from tests.pipelines import make_unet_pipeline

    pipe = make_unet_pipeline()
    for component in pipe.components.values():
        if isinstance(component, torch.nn.Module):
            component.requires_grad_(False)
    for name, parameter in pipe.unet.named_parameters():
        parameter.requires_grad_("norm" in name or name.endswith("bias"))
    return pipe


def _image_data():
    from plixa import PlixaDataModule

    generator = torch.Generator().manual_seed(1)
    count = (BATCHES + VAL_BATCHES) * BATCH_SIZE
    # short captions: the tiny CLIP tokenizer reads characters and takes 16 tokens at most
    items = [(f"photo {i}", torch.rand(3, SIZE, SIZE, generator=generator)) for i in range(count)]
    return PlixaDataModule(train_ds=items[:BATCHES * BATCH_SIZE], val_ds=items[BATCHES * BATCH_SIZE:])


class _View:
    """A recoverer's view: the fine-tuner's hyperparameters by plain name, the rest from a configuration."""

    def __init__(self, config, values):
        self._config, self._values = config, values

    def __getitem__(self, key):
        return self._values[key]

    def __getattr__(self, name):
        return getattr(self._config, name)


def _finetuner_run(base, data, cache_dir):
    from plixa import WhittleConfig
    from plixa_pro.algorithms.recovery.finetuners.image_denoise_finetuner import ImageDenoiseFinetuner

    config = WhittleConfig()
    config.data, config.batch_size, config.cache_dir = data, BATCH_SIZE, cache_dir
    values = {hp.name: getattr(hp, "default_value", getattr(hp, "value", None))
              for hp in ImageDenoiseFinetuner.get_hyperparameters(optimizer="AdamW")}
    pipe = copy.deepcopy(base)

    def run():
        with quiet():
            return ImageDenoiseFinetuner.finetune(pipe, _View(config, values), SEED, "bench")

    return run


def _plain_run(base, data, cache_dir):
    from diffusers import DDPMScheduler

    pipe = copy.deepcopy(base)

    def run():
        with quiet():
            return loop()

    def loop():
        unet, vae = pipe.unet, pipe.vae
        device = torch.device("cpu")
        generator = torch.Generator().manual_seed(SEED)
        fit_seed = int(torch.randint(0, SEED_BOUND, (1,), generator=generator).item())
        train = data.train_dataloader(batch_size=BATCH_SIZE, output_format="normalized", generator=generator)
        val = data.val_dataloader(batch_size=BATCH_SIZE, output_format="normalized")
        scheduler = DDPMScheduler.from_config(pipe.scheduler.config)
        steps = scheduler.config.num_train_timesteps
        parameters = [p for c in pipe.components.values() if isinstance(c, torch.nn.Module)
                      for p in c.parameters() if p.requires_grad]
        optimizer = torch.optim.AdamW(parameters, lr=1e-4, weight_decay=0.01)
        validation_generator = torch.Generator().manual_seed(42)
        validation_seeds = []

        def batch_loss(captions, images):
            timesteps = scheduler.timesteps[torch.randint(0, steps, (images.shape[0],)).long()]
            latents = vae.encode(images.to(vae.dtype)).latent_dist.sample() * vae.config.scaling_factor
            noise = torch.randn(latents.shape, dtype=latents.dtype, device=latents.device)
            noisy = scheduler.add_noise(latents, noise, timesteps)
            embeds = pipe.encode_prompt(captions, device, 1, do_classifier_free_guidance=False)[0]
            prediction = unet(noisy, timesteps, encoder_hidden_states=embeds, return_dict=False)[0]
            return torch.nn.functional.mse_loss(prediction, noise)

        def validate():
            losses = []
            with torch.no_grad():
                for index, (captions, images) in enumerate(val):
                    if len(validation_seeds) <= index:
                        validation_seeds.append(
                            int(torch.randint(0, SEED_BOUND, (1,), generator=validation_generator).item()))
                    with torch.random.fork_rng(devices=[]):
                        torch.manual_seed(validation_seeds[index])
                        losses.append(batch_loss(captions, images))
            return torch.stack(losses).mean().item()

        with torch.random.fork_rng(devices=[]):
            torch.manual_seed(fit_seed)
            best = None
            validate()  # the untrained state
            for captions, images in train:
                loss = batch_loss(captions, images)
                optimizer.zero_grad(set_to_none=True)
                loss.backward()
                torch.nn.utils.clip_grad_norm_(parameters, 1.0)
                optimizer.step()
            loss = validate()
            if best is None or loss < best:
                best = loss
                os.makedirs(os.path.join(cache_dir, "plain"), exist_ok=True)
                torch.save({"state_dict": unet.state_dict(), "optimizer_states": [optimizer.state_dict()]},
                           os.path.join(cache_dir, "plain", f"bench-epoch=00-validation_loss={loss:.4f}.ckpt"))
        return pipe

    return run


def image_denoise_row():
    base, data = _unet_pipeline(), _image_data()
    with tempfile.TemporaryDirectory() as cache_dir:
        # each run starts from the same weights: fresh copies, made outside the timing
        (ours_s, plain_s), (ours_pipe, plain_pipe) = best_of([lambda: _finetuner_run(base, data, cache_dir),
                                                              lambda: _plain_run(base, data, cache_dir)])
    trained = [name for name, p in base.unet.named_parameters() if p.requires_grad]
    a, b = dict(ours_pipe.unet.named_parameters()), dict(plain_pipe.unet.named_parameters())
    difference = max((a[n] - b[n]).abs().max().item() for n in trained)
    changed = all(not torch.equal(a[n], dict(base.unet.named_parameters())[n]) for n in trained)
    return ours_s, plain_s, 1.10, f"max |diff| {difference:.1e}" + ("" if changed else " (weights unchanged!)")


# ---- the causal language-model fine-tuner -------------------------------------------------------


def causal_lm_row():
    import datasets
    from datasets import Dataset
    from trl import SFTConfig, SFTTrainer

    from plixa_pro.algorithms.recovery.finetuners.causal_lm_finetuner import CausalLmFinetuner
    from tests.pipelines import make_causal_lm, make_llama_tokenizer

    datasets.disable_progress_bars()
    work = tempfile.mkdtemp(prefix="finetune_overhead_")
    words = ["a red cat sat", "the dog ran fast", "hello world", "one two three", "blue sky, green hill"]
    table = Dataset.from_dict({"text": [words[i % len(words)] + f" {i}" for i in range(64)]})
    items = dict(dataset_text_field="text", optimizer="AdamW", training_batch_size=4, gradient_accumulation_steps=1,
                 num_epochs=1.0, learning_rate=1e-3, report_to="none", cache_dir=os.path.join(work, "cache"))

    class View(dict):
        """The recoverer's configuration view as the fine-tuner reads it."""

        tokenizer = make_llama_tokenizer()

        def train_dataloader(self):
            return torch.utils.data.DataLoader(table)

    def model():
        lm = make_causal_lm(make_llama_tokenizer(), num_layers=2)
        for name, parameter in lm.named_parameters():
            parameter.requires_grad_(".layers.1." in name)
        return lm

    def ours():
        lm, view = model(), View(items)
        with quiet():
            start = time.perf_counter()
            CausalLmFinetuner.finetune(lm, view, 0, "bench")
            return time.perf_counter() - start

    def theirs():
        lm, tokenizer = model(), make_llama_tokenizer()
        with quiet():
            start = time.perf_counter()
            folder = tempfile.mkdtemp(prefix=items["cache_dir"])
            try:
                args = SFTConfig(
                    dataset_text_field="text", optim_target_modules=["lora"], per_device_train_batch_size=4,
                    gradient_accumulation_steps=1, warmup_steps=100, num_train_epochs=1.0, learning_rate=1e-3,
                    lr_scheduler_type="cosine", weight_decay=0.01, fp16=False, bf16=False, optim="adamw_torch",
                    logging_strategy="steps", logging_steps=len(table) // 8, disable_tqdm=False, report_to="none",
                    run_name="Recovery-bench", output_dir=folder, seed=0)
                trainer = SFTTrainer(model=lm, train_dataset=table, processing_class=tokenizer, args=args)
                trainer.train()
            finally:
                shutil.rmtree(folder)
            trainer.accelerator.unwrap_model(trainer.model).eval().to(dtype=torch.float32)
            return time.perf_counter() - start

    try:
        best = [float("inf"), float("inf")]
        for _ in range(REPEATS):  # the two sides take turns
            for i, run in enumerate((ours, theirs)):
                best[i] = min(best[i], run())
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return best[0], best[1], 1.05, "same SFTConfig, model and data"


ROWS = [
    ("ImageDenoiseFinetuner / plain PyTorch loop", image_denoise_row),
    ("CausalLmFinetuner / SFTTrainer", causal_lm_row),
]


def main() -> None:
    torch.set_num_threads(1)
    print(f"best of {REPEATS}, one thread")
    print(f"{'fine-tuner / reference':46} {'ours s':>8} {'ref s':>8} {'ratio':>7} {'goal':>6}  same result")
    for name, row in ROWS:
        ours, reference, goal, same = row()
        ratio = ours / reference
        verdict = "ok" if ratio <= goal else "MISSED"
        print(f"{name:46} {ours:8.3f} {reference:8.3f} {ratio:6.3f}x {goal:5.2f}x  {same}  {verdict}")


if __name__ == "__main__":
    main()
