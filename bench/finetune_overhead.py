"""What the fine-tuners add to the training they drive, one row per fine-tuner.

Each row times a fine-tuner's ``finetune`` against the same work done without it, on the same model
(rebuilt from the same seed for every run) and the same data, single-threaded, best of 3, the two
taking turns so that a slower stretch of the machine hits both alike. Prints one table: the seconds
of both and the ratio ours / theirs against the row's goal.

- causal LM: ``CausalLmFinetuner.finetune`` on a tiny random Llama (a text table of 64 rows, batch
  4, one epoch, "AdamW") against trl's ``SFTTrainer`` built and trained directly with the same
  ``SFTConfig``, model and data (a fresh output folder, removed afterwards, on both sides).
  Goal: <= 1.05.

Run: ``PYTHONPATH=. .venv/bin/python bench/finetune_overhead.py``
"""

import contextlib
import io
import os
import shutil
import tempfile
import time

os.environ.setdefault("HF_HUB_OFFLINE", "1")

import torch


REPEATS = 3


def best_of(runs):
    """Best seconds of each of `runs` (callables that return the seconds they measured), taking turns."""
    best = [float("inf")] * len(runs)
    for _ in range(REPEATS):
        for i, run in enumerate(runs):
            best[i] = min(best[i], run())
    return best


@contextlib.contextmanager
def quiet():
    """Progress bars and logs of the libraries go nowhere (both sides print the same ones)."""
    sink = io.StringIO()
    with contextlib.redirect_stderr(sink), contextlib.redirect_stdout(sink):
        yield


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
        ours_s, theirs_s = best_of([ours, theirs])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return "CausalLmFinetuner.finetune vs SFTTrainer", ours_s, theirs_s, 1.05


# ---- table ----------------------------------------------------------------------------------------

# One function per fine-tuner, each returning (label, ours in s, theirs in s, goal ratio). The image
# denoise fine-tuner's row (finetune on the tiny UNet pipeline against a plain PyTorch loop doing the
# same work, goal <= 1.10) comes first when it is added.
ROWS = [causal_lm_row]


def main() -> None:
    torch.set_num_threads(1)
    results = [row() for row in ROWS]
    width = max(len(label) for label, *_ in results)
    print(f"{'':{width}}  {'ours s':>8}  {'theirs s':>8}  {'ratio':>6}  goal")
    for label, ours, theirs, goal in results:
        ratio = ours / theirs
        verdict = "ok" if ratio <= goal else "MISSED"
        print(f"{label:{width}}  {ours:8.3f}  {theirs:8.3f}  {ratio:6.3f}  <= {goal:.2f} {verdict}")


if __name__ == "__main__":
    main()
