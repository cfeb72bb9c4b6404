"""The host memory that the PiSSA variant of LoRA recovery costs above plain LoRA, through `whittle`.

PiSSA replaces every targeted weight by its residual before the algorithms apply and keeps the
original until the run ends: whittle's journal holds it to undo a failed whittle, the recoverer to
put it back when its training fails, and both hold the same tensor. So PiSSA should cost about one
copy of the targeted weights above plain LoRA, no more.

`text_to_text_lora` on `all-linear` of a random Llama (hidden size 1024, intermediate 2752, four
layers, 16 heads; about 200 MB of float32 weights, nearly all of them targeted), rank 8, torch's
AdamW, two short training texts (two steps), once with `lora_variant="pissa"` and once with plain
`"lora"`, each in a fresh process on one thread. Per variant: the growth of the resident set from
just before whittle to the start of training, and its peak during whittle (Linux's high-water
mark, reset just before whittle). Then PiSSA's extra growth and extra peak over plain LoRA, each
divided by the bytes of the targeted weights. Goal: a peak of about one copy (at most 1.1).

Run from the repository root: PYTHONPATH=. .venv/bin/python bench/pissa_memory.py
"""

import json
import os
import subprocess
import sys
import tempfile

os.environ.setdefault("HF_HUB_OFFLINE", "1")

import torch  # noqa: E402

from bench._shared import quiet  # noqa: E402

SEED = 0
HIDDEN, INTERMEDIATE, LAYERS, HEADS = 1024, 2752, 4, 16
RANK = 8
TEXTS = ["a red cat sat on the mat", "hello world one two three"]
GOAL = 1.1
MB = 1e6


def status(field):
    """A size from /proc/self/status, in bytes."""
    with open("/proc/self/status") as handle:
        for line in handle:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak():
    """Sets the high-water mark of the resident set back to its current size (Linux 4.0 and later)."""
    with open("/proc/self/clear_refs", "w") as handle:
        handle.write("5")


def make_model(tokenizer):
    from transformers import LlamaConfig, LlamaForCausalLM

    config = LlamaConfig(vocab_size=len(tokenizer), hidden_size=HIDDEN, intermediate_size=INTERMEDIATE,
                         num_hidden_layers=LAYERS, num_attention_heads=HEADS, num_key_value_heads=HEADS,
                         max_position_embeddings=64, bos_token_id=tokenizer.bos_token_id,
                         eos_token_id=tokenizer.eos_token_id)
    torch.manual_seed(SEED)
    return LlamaForCausalLM(config)


def targeted_bytes(model):
    """The float32 weights that `all-linear` targets: every linear layer but the output head."""
    return sum(module.weight.numel() * module.weight.element_size() for name, module in model.named_modules()
               if isinstance(module, torch.nn.Linear) and name != "lm_head")


def measure(variant):
    """Runs one whittle; returns its figures in bytes."""
    from datasets import Dataset

    from plixa import PlixaDataModule
    from plixa_pro import WhittleConfig, whittle
    from plixa_pro.algorithms.recovery.finetuners.causal_lm_finetuner import CausalLmFinetuner
    from tests.pipelines import make_llama_tokenizer

    torch.set_num_threads(1)
    tokenizer = make_llama_tokenizer()
    tokenizer.pad_token = tokenizer.eos_token
    model = make_model(tokenizer)
    name = "text_to_text_lora"
    with tempfile.TemporaryDirectory() as folder, quiet():
        config = WhittleConfig()
        config["recoverer"] = name
        for key, value in {"lora_variant": variant, "lora_target_modules": "all-linear", "lora_r": RANK,
                           "optimizer": "AdamW", "seed": SEED}.items():
            config[f"{name}_{key}"] = value
        config.tokenizer = tokenizer
        config.data = PlixaDataModule(train_ds=Dataset.from_dict({"text": TEXTS}))
        config.cache_dir = os.path.join(folder, "cache")

        at_training = []
        original = CausalLmFinetuner.finetune

        def measuring(*args, **kwargs):
            at_training.append(status("VmRSS"))
            return original(*args, **kwargs)

        CausalLmFinetuner.finetune = measuring
        try:
            reset_peak()
            before = status("VmRSS")
            whittle(model, config)
            peak = status("VmHWM")
        finally:
            CausalLmFinetuner.finetune = original
    return {"at_training": at_training[0] - before, "peak": peak - before, "targeted": targeted_bytes(model),
            "weights": sum(p.numel() * p.element_size() for p in model.parameters())}


def main():
    runs = {}
    for variant in ("lora", "pissa"):
        out = subprocess.run([sys.executable, __file__, variant], check=True, capture_output=True, text=True)
        runs[variant] = json.loads(out.stdout.strip().splitlines()[-1])
    targeted = runs["pissa"]["targeted"]
    print(f"random Llama: hidden {HIDDEN}, intermediate {INTERMEDIATE}, {LAYERS} layers, "
          f"{runs['pissa']['weights'] / MB:.0f} MB of weights, {targeted / MB:.0f} MB targeted (all-linear), "
          f"rank {RANK}, {len(TEXTS)} training steps, one thread")
    print(f"{'variant':<10}{'RSS growth at training start':>30}{'peak during whittle':>22}")
    for variant, figures in runs.items():
        print(f"{variant:<10}{figures['at_training'] / MB:>27.0f} MB{figures['peak'] / MB:>19.0f} MB")
    training = (runs["pissa"]["at_training"] - runs["lora"]["at_training"]) / targeted
    print(f"PiSSA's extra growth at training start over plain LoRA / targeted weights: {training:.2f} copies")
    ratio = (runs["pissa"]["peak"] - runs["lora"]["peak"]) / targeted
    verdict = "met" if ratio <= GOAL else "missed"
    print(f"PiSSA's extra peak over plain LoRA / targeted weights: {ratio:.2f} copies (goal <= {GOAL:g}: {verdict})")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        print(json.dumps(measure(sys.argv[1])))
    else:
        main()
