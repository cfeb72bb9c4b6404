"""How much of the quality that 3-bit quantization costs a causal language model PERP recovery regains,
next to plain LoRA trained the same way.

A tiny Llama teacher (hidden size 64, two layers) is trained here on a synthetic Markov language: the
two letters before decide which of a few letters follows, with fixed probabilities, so the best
achievable loss is the chain's entropy rate and the model has to look back through attention. Round-to-nearest 3-bit quantization of every linear weight (per output channel,
symmetric, the weights kept as their dequantized floats) degrades it. Two copies of the degraded model
are then recovered on the same training text:

- ours: `text_to_text_perp` through `whittle` (norm, head and LoRA adapters; rank 8, alpha 16, default
  targets of the architecture);
- baseline: plain peft LoRA with the same rank and peft's default targets and settings, trained by the
  same fine-tuner with the same configuration view, seed, batches and steps.

Two training budgets, each the same for both: the recoverer's defaults (one epoch over the training
text, batch 1, learning rate 2e-4 after the fine-tuner's warm-up; 512 steps) and a short run (batches
of 8, learning rate 1e-3; 64 steps); torch's AdamW in place of the default 8-bit one.

One run prints the held-out loss of the teacher, the degraded model and, per budget, both recoveries,
the share of the teacher-to-degraded gap each recovers and the fraction of the parameters each trains.
Goal: ours recovers at least twice the baseline's share.

Run from the repository root: PYTHONPATH=. .venv/bin/python bench/recovery.py
"""

import copy
import math
import os
import tempfile

os.environ.setdefault("HF_HUB_OFFLINE", "1")

import torch  # noqa: E402

from bench._shared import quiet  # noqa: E402

SEED = 0
LETTERS = "abcdefghijklmnop"
SUCCESSORS = 3  # letters that may follow a letter
LENGTH = 48  # letters per training text
TRAIN_TEXTS, HELD_OUT_TEXTS = 512, 128
TEACHER_STEPS, TEACHER_BATCH, TEACHER_LR = 800, 32, 3e-3
BITS = 3
# Torch's AdamW throughout: the default 8-bit AdamW needs bitsandbytes and a GPU.
BUDGETS = [
    # the recoverer's own defaults: one epoch, batch 1, learning rate 2e-4 (512 steps)
    ("the recoverer's defaults", {"optimizer": "AdamW"}),
    # one epoch in batches of 8 (64 steps), at a learning rate to match
    ("a short run", {"optimizer": "AdamW", "training_batch_size": 8, "learning_rate": 1e-3}),
]
GOAL = 2.0


# ---- the language ---------------------------------------------------------------------------------

def markov_chain(generator):
    """(successors, probabilities) per context of the two letters before: a few successors each, with
    random fixed weights. A second-order chain, so that the model has to look back through attention."""
    contexts = len(LETTERS) ** 2
    successors = torch.stack([torch.randperm(len(LETTERS), generator=generator)[:SUCCESSORS]
                              for _ in range(contexts)])
    probabilities = torch.softmax(2.0 * torch.randn(contexts, SUCCESSORS, generator=generator), dim=-1)
    return successors, probabilities


def entropy_rate(chain):
    """Nats per letter of the chain in its stationary distribution over contexts."""
    successors, probabilities = chain
    n = len(LETTERS)
    contexts = n * n
    transition = torch.zeros(contexts, contexts, dtype=torch.float64)
    for context in range(contexts):
        for successor, probability in zip(successors[context].tolist(), probabilities[context].tolist()):
            transition[context, (context % n) * n + successor] += probability
    stationary = torch.full((contexts,), 1.0 / contexts, dtype=torch.float64)
    for _ in range(2000):
        stationary = stationary @ transition
    per_context = -(probabilities.double() * probabilities.double().log()).sum(-1)
    return float(stationary @ per_context)


def texts(chain, count, generator):
    """`count` texts of the chain, each from two uniformly drawn first letters."""
    successors, probabilities = chain
    n = len(LETTERS)
    before, last = torch.randint(n, (count,), generator=generator), torch.randint(n, (count,), generator=generator)
    columns = [before, last]
    for _ in range(LENGTH - 2):
        context = before * n + last
        choice = torch.multinomial(probabilities[context], 1, generator=generator).squeeze(1)
        before, last = last, successors[context, choice]
        columns.append(last)
    letters = torch.stack(columns, dim=1).tolist()
    return ["".join(LETTERS[i] for i in row) for row in letters]


# ---- the models -----------------------------------------------------------------------------------

def make_teacher(tokenizer):
    from transformers import LlamaConfig, LlamaForCausalLM

    config = LlamaConfig(vocab_size=len(tokenizer), hidden_size=64, intermediate_size=128, num_hidden_layers=2,
                         num_attention_heads=4, num_key_value_heads=4, max_position_embeddings=128,
                         bos_token_id=tokenizer.bos_token_id, eos_token_id=tokenizer.eos_token_id)
    torch.manual_seed(SEED)
    return LlamaForCausalLM(config)


def encode(tokenizer, batch):
    ids = [tokenizer(text)["input_ids"] + [tokenizer.eos_token_id] for text in batch]
    return torch.tensor(ids)  # every text has the same length


def train_teacher(model, tokenizer, chain, steps=TEACHER_STEPS):
    """Fresh texts of the chain at every step, so that the teacher learns the language, not a sample."""
    optimizer = torch.optim.AdamW(model.parameters(), lr=TEACHER_LR)
    schedule = torch.optim.lr_scheduler.CosineAnnealingLR(optimizer, steps)
    generator = torch.Generator().manual_seed(SEED + 1)
    model.train()
    for _ in range(steps):
        ids = encode(tokenizer, texts(chain, TEACHER_BATCH, generator))
        loss = model(input_ids=ids, labels=ids).loss
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        schedule.step()
    model.eval()


@torch.no_grad()
def held_out_loss(model, tokenizer, held_out):
    """Mean next-token loss per letter that the chain decides (the third on) over the held-out texts."""
    model.eval()
    ids = encode(tokenizer, held_out)  # <s>, LENGTH letters, </s>
    logits = model(input_ids=ids).logits[:, 2:-2]  # predictions of letters 3 .. LENGTH
    targets = ids[:, 3:-1]
    return float(torch.nn.functional.cross_entropy(logits.reshape(-1, logits.size(-1)), targets.reshape(-1)))


@torch.no_grad()
def quantize_linear_weights(model, bits):
    """Round-to-nearest, symmetric, per output channel; the weight keeps the dequantized values."""
    levels = 2 ** (bits - 1) - 1
    for module in model.modules():
        if isinstance(module, torch.nn.Linear):
            weight = module.weight
            scale = weight.abs().amax(dim=1, keepdim=True).clamp_min(1e-8) / levels
            weight.copy_((weight / scale).round().clamp(-levels - 1, levels) * scale)


def trainable_fraction(model):
    total = sum(p.numel() for p in model.parameters())
    return sum(p.numel() for p in model.parameters() if p.requires_grad) / total


# ---- the two recoveries ---------------------------------------------------------------------------

def configuration(tokenizer, train, cache_dir, settings):
    from datasets import Dataset

    from plixa import PlixaDataModule
    from plixa_pro import WhittleConfig

    config = WhittleConfig()
    config["recoverer"] = "text_to_text_perp"
    for key, value in settings.items():
        config[f"text_to_text_perp_{key}"] = value
    config.tokenizer = tokenizer
    config.data = PlixaDataModule(train_ds=Dataset.from_dict({"text": train}))
    config.cache_dir = cache_dir
    return config


def recover_with_perp(model, config):
    """Returns the recovered model and the fraction of its parameters that trained."""
    from plixa_pro import whittle
    from plixa_pro.algorithms.recovery.finetuners.causal_lm_finetuner import CausalLmFinetuner

    fractions = []
    original = CausalLmFinetuner.finetune

    def measuring(model, *args, **kwargs):  # the share that trains, seen when training starts
        fractions.append(trainable_fraction(model))
        return original(model, *args, **kwargs)

    CausalLmFinetuner.finetune = measuring
    try:
        recovered = whittle(model, config).model
    finally:
        CausalLmFinetuner.finetune = original
    return recovered, fractions[0]


def recover_with_plain_lora(model, config, seed):
    """The same fine-tuner with the recoverer's configuration view and seed, on plain peft LoRA."""
    from peft import LoraConfig, get_peft_model

    from plixa import WhittleConfigPrefixWrapper
    from plixa_pro.algorithms.recovery.finetuners.causal_lm_finetuner import CausalLmFinetuner

    view = WhittleConfigPrefixWrapper(config, "text_to_text_perp_")
    torch.manual_seed(SEED)
    wrapper = get_peft_model(model, LoraConfig(r=config["text_to_text_perp_lora_r"]))
    fraction = trainable_fraction(wrapper)
    return CausalLmFinetuner.finetune(wrapper, view, seed, "plain_lora"), fraction


def main():
    torch.set_num_threads(1)
    from tests.pipelines import make_llama_tokenizer

    tokenizer = make_llama_tokenizer()
    tokenizer.pad_token = tokenizer.eos_token
    generator = torch.Generator().manual_seed(SEED)
    chain = markov_chain(generator)
    train, held_out = texts(chain, TRAIN_TEXTS, generator), texts(chain, HELD_OUT_TEXTS, generator)

    teacher = make_teacher(tokenizer)
    train_teacher(teacher, tokenizer, chain)
    degraded = copy.deepcopy(teacher)
    quantize_linear_weights(degraded, BITS)
    teacher_loss, degraded_loss = held_out_loss(teacher, tokenizer, held_out), held_out_loss(degraded, tokenizer, held_out)
    gap = degraded_loss - teacher_loss

    print(f"Markov language of {len(LETTERS)} letters (second order), entropy rate {entropy_rate(chain):.4f} nats "
          f"per letter; {TRAIN_TEXTS} training and {HELD_OUT_TEXTS} held-out texts of {LENGTH} letters")
    print(f"{'model':<20}{'held-out loss':>15}{'gap recovered':>16}{'trains':>10}")
    print(f"{'teacher':<20}{teacher_loss:>15.4f}")
    print(f"{f'{BITS}-bit RTN':<20}{degraded_loss:>15.4f}")
    for title, settings in BUDGETS:
        with tempfile.TemporaryDirectory() as folder, quiet():
            torch.manual_seed(SEED)  # the seed default of the recoverer's configuration comes from here
            config = configuration(tokenizer, train, os.path.join(folder, "cache"), settings)
            used = {key: config[f"text_to_text_perp_{key}"]
                    for key in ("num_epochs", "training_batch_size", "learning_rate", "optimizer", "seed")}
            runs = {"text_to_text_perp": recover_with_perp(copy.deepcopy(degraded), config),
                    "plain LoRA": recover_with_plain_lora(copy.deepcopy(degraded), config, used["seed"])}
        print(f"-- {title}: {used['num_epochs']:g} epoch(s), batch {used['training_batch_size']}, learning rate "
              f"{used['learning_rate']:g}, {used['optimizer']}, seed {used['seed']}; same batches and steps for both")
        share = {}
        for name, (model, fraction) in runs.items():
            loss = held_out_loss(model, tokenizer, held_out)
            share[name] = (degraded_loss - loss) / gap
            print(f"{name:<20}{loss:>15.4f}{share[name]:>16.1%}{fraction:>10.2%}")
        ratio = share["text_to_text_perp"] / share["plain LoRA"] if share["plain LoRA"] > 0 else math.inf
        verdict = "met" if ratio >= GOAL else "missed"
        print(f"ours / baseline share of the gap: {ratio:.2f}x (goal >= {GOAL:g}x: {verdict})")


if __name__ == "__main__":
    main()
