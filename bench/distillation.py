"""Recovery by distillation against recovery by plain LoRA fine-tuning, on a quantized tiny Flux.

Teacher: the tiny Flux pipeline of tests/pipelines.py with 2 double and 2 single transformer blocks. Its
trajectories for 8 training captions (and 2 validation captions) are recorded with the distillation
data module: STEPS steps at 32x32 pixels. Student: the same pipeline with every linear weight of the
transformer rounded to 3 bits (round to nearest, symmetric, one scale per output channel).

Ours: the "text_to_image_distillation_lora" recoverer (its default LoRA rank and targets), EPOCHS epochs
of the 8 trajectories, every step of a trajectory trained (STEPS denoiser passes with a backward pass
per optimizer step), one optimizer step per caption, AdamW at a constant LR.

Baseline: plain peft LoRA with the same rank, alpha and target modules, trained with the flow-matching
loss on the teacher's final latents of the same 8 captions: per optimizer step one caption, its latent
noised at the STEPS sigmas of the schedule (fresh noise each time), the transformer conditioned as the
pipeline conditions it, the loss against (noise - latent); the same AdamW, LR, weight decay, gradient
clipping, optimizer steps and denoiser passes.

Both are measured on 4 held-out captions: the decoded images against the teacher's (PSNR over all of
them) and the wall time of the training. Goal: our MSE to the teacher at most 0.5x the baseline's, and
at least 3 dB over the degraded student.

Run from the repository root: PYTHONPATH=. .venv/bin/python bench/distillation.py
"""

import math
import os
import tempfile
import time

os.environ.setdefault("HF_HUB_OFFLINE", "1")

import torch  # noqa: E402

from bench._shared import quiet  # noqa: E402

STEPS = 4
EPOCHS = 12
LEARNING_RATE = 3e-3
WEIGHT_DECAY = 0.01  # the distiller's constant
# short enough for the tiny tokenizers (16 tokens, one per character)
TRAIN = ["a cat", "a dog", "a red car", "a tree", "a boat", "a house", "a bird", "a hat"]
VAL = ["an apple", "a fish"]
HELD_OUT = ["a chair", "a horse", "a lamp", "a clock"]
RECOVERER = "text_to_image_distillation_lora"


def pipeline_kwargs():
    from tests.pipelines import DISTILLATION_KWARGS

    return dict(DISTILLATION_KWARGS["flux"], num_inference_steps=STEPS)


def make_teacher():
    from tests.pipelines import make_flux_pipeline

    return make_flux_pipeline(num_layers=2, num_single_layers=2)


def make_student():
    """The teacher with its transformer's linear weights rounded to 3 bits."""
    pipe = make_teacher()
    with torch.no_grad():
        for module in pipe.transformer.modules():
            if isinstance(module, torch.nn.Linear):
                weight = module.weight
                scale = weight.abs().amax(dim=1, keepdim=True).clamp_min(1e-12) / 3  # levels -4..3
                weight.copy_(torch.clamp(torch.round(weight / scale), -4, 3) * scale)
    return pipe


def images(pipe):
    """The decoded images of the held-out captions, one fixed seed each."""
    out = []
    with torch.no_grad():
        for i, caption in enumerate(HELD_OUT):
            kwargs = dict(pipeline_kwargs(), output_type="pt", generator=torch.Generator().manual_seed(1000 + i))
            out.append(pipe(caption, **kwargs).images)
    return torch.cat(out)


def psnr(mse):
    return 10 * math.log10(1.0 / mse)


def ours(data, cache_dir):
    from plixa import WhittleConfig, WhittleConfigPrefixWrapper
    from plixa_pro.algorithms.registry import PLIXA_PRO_ALGORITHMS

    pipe = make_student()
    config = WhittleConfig()
    config["recoverer"] = RECOVERER
    values = dict(num_epochs=EPOCHS, learning_rate=LEARNING_RATE, optimizer="AdamW", lr_decay=1.0,
                  training_batch_size=0, gradient_accumulation_steps=1, validate_every_n_epoch=float(EPOCHS))
    for key, value in values.items():
        config[f"{RECOVERER}_{key}"] = value
    config.data = data
    config.cache_dir = cache_dir
    view = WhittleConfigPrefixWrapper(config, f"{RECOVERER}_")
    recoverer = PLIXA_PRO_ALGORITHMS["recoverer"][RECOVERER]()
    start = time.perf_counter()
    with quiet():
        recoverer._pre_whittle_hook(pipe, view)
        recoverer._apply(pipe, view)
    seconds = time.perf_counter() - start
    lora = {name: module for name, module in pipe.transformer.named_modules() if hasattr(module, "lora_A")}
    first = next(iter(lora.values()))
    return pipe, seconds, sorted(lora), first.r["default"], first.lora_alpha["default"]


def baseline(data, targets, rank, alpha):
    import peft

    # per training caption (its recorded seed): the teacher's final latent and the keyword arguments of
    # each of its transformer calls, which condition the student as the pipeline does
    teacher, pipe = make_teacher(), make_student()
    calls = []
    hook = teacher.transformer.register_forward_pre_hook(
        lambda module, args, kwargs: calls[-1].append(dict(kwargs)), with_kwargs=True)
    examples = []
    with torch.no_grad():
        for caption, _, _, seed in (data.train_ds[i] for i in range(len(data.train_ds))):
            calls.append([])
            latent = teacher(caption, generator=torch.Generator().manual_seed(seed), **pipeline_kwargs()).images
            examples.append((latent, calls[-1]))
    hook.remove()

    for parameter in pipe.transformer.parameters():
        parameter.requires_grad_(False)
    model = peft.get_peft_model(pipe.transformer, peft.LoraConfig(r=rank, lora_alpha=alpha, target_modules=targets,
                                                                   lora_dropout=0.0))
    trainable = [p for p in model.parameters() if p.requires_grad]
    optimizer = torch.optim.AdamW(trainable, lr=LEARNING_RATE, weight_decay=WEIGHT_DECAY)
    generator = torch.Generator().manual_seed(0)
    model.train()
    start = time.perf_counter()
    for _ in range(EPOCHS):
        for index in torch.randperm(len(examples), generator=generator).tolist():
            latent, kwargs_per_step = examples[index]
            for kwargs in kwargs_per_step:
                sigma = kwargs["timestep"].reshape(-1, 1, 1)  # Flux passes the sigma (timestep / 1000)
                noise = torch.randn(latent.shape, generator=generator)
                noisy = (1 - sigma) * latent + sigma * noise
                prediction = model(**dict(kwargs, hidden_states=noisy, return_dict=False))[0]
                loss = torch.nn.functional.mse_loss(prediction, noise - latent) / len(kwargs_per_step)
                loss.backward()
            torch.nn.utils.clip_grad_norm_(trainable, 1.0)
            optimizer.step()
            optimizer.zero_grad()
    seconds = time.perf_counter() - start
    model.eval()
    pipe.transformer = model.base_model.model
    return pipe, seconds


def main():
    from plixa import PlixaDataModule
    from plixa_pro.data.distill_sample_store import DiffusionDistillationDataModule
    from tests.pipelines import single_threaded

    torch.manual_seed(0)
    with single_threaded(), tempfile.TemporaryDirectory() as folder:
        teacher = make_teacher()
        captions = PlixaDataModule(train_ds=list(TRAIN), val_ds=list(VAL), test_ds=[])
        with quiet():
            data = DiffusionDistillationDataModule(teacher, captions, os.path.join(folder, "data"), seed=0,
                                                   pipeline_kwargs=pipeline_kwargs())
        reference = images(teacher)

        def mse(pipe):
            return torch.mean((images(pipe) - reference) ** 2).item()

        degraded = mse(make_student())
        distilled, our_seconds, targets, rank, alpha = ours(data, os.path.join(folder, "cache"))
        our_mse = mse(distilled)
        plain, base_seconds = baseline(data, targets, rank, alpha)
        base_mse = mse(plain)

    steps, passes = EPOCHS * len(TRAIN), EPOCHS * len(TRAIN) * STEPS
    print(f"tiny Flux (2+2 blocks), 3-bit RTN transformer, {len(TRAIN)} captions x {STEPS} steps, {EPOCHS} epochs: "
          f"{steps} optimizer steps, {passes} trained denoiser passes; LoRA r={rank} alpha={alpha:g} on "
          f"{len(targets)} modules; AdamW lr {LEARNING_RATE:g}; PSNR to the teacher on {len(HELD_OUT)} held-out "
          "captions")
    print(f"{'':<44}{'PSNR dB':>10}{'MSE':>12}{'train s':>10}")
    print(f"{'degraded student':<44}{psnr(degraded):>10.2f}{degraded:>12.3e}{'':>10}")
    print(f"{'ours (' + RECOVERER + ')':<44}{psnr(our_mse):>10.2f}{our_mse:>12.3e}{our_seconds:>10.2f}")
    print(f"{'plain LoRA, flow matching':<44}{psnr(base_mse):>10.2f}{base_mse:>12.3e}{base_seconds:>10.2f}")
    ratio, gain = our_mse / base_mse, psnr(our_mse) - psnr(degraded)
    print(f"our MSE / baseline MSE: {ratio:.3f} (goal <= 0.5: {'met' if ratio <= 0.5 else 'missed'}); "
          f"gain over the degraded student: {gain:+.2f} dB (goal >= 3 dB: {'met' if gain >= 3 else 'missed'})")


if __name__ == "__main__":
    main()
