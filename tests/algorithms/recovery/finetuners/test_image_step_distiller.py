"""ImageStepDistiller and its LightningModule DistillerTL: the teacher-forced replay on a fake pipeline that calls
its denoiser four times, the training step's accumulation and schedules under a real Lightning trainer, the
optimizer table, the run's set-up against a recording trainer, and real distillations of the tiny Flux and UNet
pipelines."""

import dataclasses
import gc
import inspect
import logging
import math
import os
import re
import signal
import types
import weakref
from typing import Optional, Tuple, Union

import pytest
import pytorch_lightning as pl
import torch
from ConfigSpace import (
    CategoricalHyperparameter,
    Constant,
    UniformFloatHyperparameter,
    UniformIntegerHyperparameter,
)
from diffusers.utils import BaseOutput
from lightning_utilities.core.overrides import is_overridden

from plixa import Boolean, PlixaAlgorithm, PlixaDataModule, WhittleConfig, WhittleConfigPrefixWrapper
from plixa import unregister_algorithm
from plixa_pro.algorithms.recovery.finetuners import PlixaFinetuner
from plixa_pro.algorithms.recovery.finetuners import image_step_distiller as module
from plixa_pro.algorithms.recovery.finetuners.image_step_distiller import DistillerTL, ImageStepDistiller
from plixa_pro.data.distill_sample_store import DiffusionDistillationDataModule, DiffusionDistillationDataset
from tests.algorithms.recovery.finetuners.trainers import CHECKPOINT_FAULTS, RecordingTrainer, spoil_checkpoint_folder
from tests.algorithms.recovery.state import SEED_VARIABLES, assert_same_random_state, random_state, snapshot
from tests.algorithms.recovery.state import assert_only_the_trainable_weights_changed

RECOVERER = "distill_test"
LORA_RECOVERER = "distill_lora_test"
SHAPE = (1, 2, 3)


# ---- a fake pipeline that calls its denoiser four times -------------------------------------------

@dataclasses.dataclass
class Output(BaseOutput):
    """A structured output whose first element is not its `sample` when both are set."""

    first: Optional[torch.Tensor] = None
    sample: Optional[torch.Tensor] = None


class TinyDenoiser(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.scale = torch.nn.Parameter(torch.tensor(0.5))
        self.shift = torch.nn.Parameter(torch.tensor(0.25))
        self.calls = []  # (timestep, input, grad enabled) of every run of the student

    def forward(self, sample, timestep, return_dict=True) -> Union[Output, Tuple[torch.Tensor]]:
        self.calls.append((timestep, sample.detach().clone(), torch.is_grad_enabled()))
        out = sample * self.scale + self.shift
        return Output(first=out + 100, sample=out) if return_dict else (out,)


def student(denoiser, latent):
    return latent * denoiser.scale + denoiser.shift


class FakePipeline:
    """Draws a latent from the generator and calls its denoiser `calls` times, the latent by keyword or by
    position; keeps what each run drew, received and saw of the denoiser's forward."""

    def __init__(self, calls=4, by_keyword=True, return_dict=False):
        self.unet = TinyDenoiser()
        self.vae = torch.nn.Linear(3, 3)
        self.vae.requires_grad_(False)
        self.components = {"unet": self.unet, "vae": self.vae}
        self.calls, self.by_keyword, self.return_dict = calls, by_keyword, return_dict
        self.runs, self.moved_to, self.progress = [], [], None

    def set_progress_bar_config(self, **kwargs):
        self.progress = kwargs

    def to(self, device):
        self.moved_to.append(device)
        return self

    @torch.no_grad()
    def __call__(self, prompt, generator=None, **kwargs):
        latent = torch.randn(SHAPE, generator=generator)
        run = dict(prompt=prompt, kwargs=kwargs, noise=latent.clone(), received=[],
                   signature=str(inspect.signature(self.unet.forward)), name=self.unet.forward.__name__)
        self.runs.append(run)
        extra = {} if self.return_dict is None else {"return_dict": self.return_dict}
        for t in range(self.calls):
            out = self.unet(sample=latent, timestep=t, **extra) if self.by_keyword else self.unet(latent, t, **extra)
            run["received"].append(out)
            latent = latent - 0.1 * (out.sample if isinstance(out, Output) else out[0])
        return latent


def trajectory(seed, steps=4):
    generator = torch.Generator().manual_seed(seed)
    return (f"caption {seed}", torch.randn(steps, *SHAPE, generator=generator),
            torch.randn(steps, *SHAPE, generator=generator), seed)


class SpyDistiller(DistillerTL):
    """Runs each backward pass itself (no trainer) and keeps the loss it was given."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.backward_losses = []

    def manual_backward(self, loss):
        self.backward_losses.append(loss.detach().clone())
        loss.backward()


def make_tl(pipe, cls=SpyDistiller, *, batch_size=0, accumulation=3, optimizer="AdamW", learning_rate=1e-3,
            lr_decay=1.0, warmup_steps=0, weight_decay=0.0, **kwargs):
    return cls(pipe, batch_size, accumulation, optimizer, learning_rate, lr_decay, warmup_steps, weight_decay, 0,
               RECOVERER, **kwargs)


def own_forward(denoiser):
    return "forward" not in denoiser.__dict__


@pytest.fixture(autouse=True)
def quiet_workspace(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # whatever a run writes outside its cache directory would land here
    for name in SEED_VARIABLES:
        monkeypatch.delenv(name, raising=False)


# ---- hyperparameters ------------------------------------------------------------------------------

def test_hyperparameters_in_order_with_kinds_defaults_and_ranges(monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    hps = ImageStepDistiller.get_hyperparameters()
    table = [(hp.name, type(hp), hp.value if isinstance(hp, Constant) else hp.default_value,
              getattr(hp, "lower", None), getattr(hp, "upper", None)) for hp in hps]
    assert table == [
        ("training_batch_size", UniformIntegerHyperparameter, 0, 0, 4096),
        ("gradient_accumulation_steps", UniformIntegerHyperparameter, 1, 1, 1024),
        ("num_epochs", UniformIntegerHyperparameter, 1, 0, 4096),
        ("validate_every_n_epoch", UniformFloatHyperparameter, 1.0, 0.0, 4096.0),
        ("learning_rate", UniformFloatHyperparameter, 1e-4, 0.0, 1.0),
        ("weight_decay", Constant, 0.01, None, None),
        ("report_to", Constant, "none", None, None),
        ("use_cpu_offloading", Boolean, False, None, None),
        ("optimizer", CategoricalHyperparameter, "AdamW", None, None),
        ("lr_decay", UniformFloatHyperparameter, 0.5, 0.0, 1.0),
        ("warmup_steps", UniformIntegerHyperparameter, 0, 0, 16384),
    ]
    assert tuple(hps[8].choices) == ("AdamW8bit", "AdamW", "Adam")
    assert [hp.meta for hp in hps[:2]] == [
        {"desc": "Number of steps from each diffusion process to use for distillation."},
        {"desc": "Number of captions processed to estimate each gradient step."}]
    assert hps[7].meta == {"desc": "Whether to use CPU offloading for distillation."}
    assert hps[10].meta == {"desc": "Number of warmup steps for the learning rate scheduler."}
    assert hps[5].meta is None and hps[6].meta is None


@pytest.mark.parametrize("cuda, overrides, changed", [
    (True, {}, {"optimizer": "AdamW8bit"}),  # with CUDA, whether or not bitsandbytes is there
    (False, {"learning_rate": 0.001}, {"learning_rate": 0.001}),
    (False, {"use_cpu_offloading": True, "unknown": 3}, {}),
    (False, {"lr_decay": 1.0, "warmup_steps": 100, "report_to": "wandb"},
     {"lr_decay": 1.0, "warmup_steps": 100, "report_to": "wandb"}),
])
def test_hyperparameter_overrides_change_only_their_defaults(cuda, overrides, changed, monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    plain = {hp.name: hp.value if isinstance(hp, Constant) else hp.default_value
             for hp in ImageStepDistiller.get_hyperparameters()}
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
    hps = ImageStepDistiller.get_hyperparameters(**overrides)
    got = {hp.name: hp.value if isinstance(hp, Constant) else hp.default_value for hp in hps}
    assert got == dict(plain, **changed)


def test_the_distiller_is_a_finetuner_with_real_signatures():
    assert issubclass(ImageStepDistiller, PlixaFinetuner)
    assert ImageStepDistiller.__doc__ == "Distiller for text-to-image models."
    assert DistillerTL.__doc__ == "Pipeline in LightningModule format for distilling the denoiser."
    assert str(inspect.signature(ImageStepDistiller.finetune)) == "(pipeline, whittle_config, seed, recoverer)"
    assert str(inspect.signature(DistillerTL)) == (
        "(pipeline, batch_size, gradient_accumulation_steps, optimizer_name, learning_rate, lr_decay, warmup_steps, "
        "weight_decay, lora_r, recoverer, use_cpu_offloading=False, pipeline_kwargs={})")


# ---- construction ---------------------------------------------------------------------------------

@pytest.mark.parametrize("trainable, count", [(True, 2), (False, 0)])
def test_construction(trainable, count, monkeypatch):
    logged = []
    monkeypatch.setattr(DistillerTL, "log", lambda self, key, value: logged.append((key, value)))
    pipe = FakePipeline()
    pipe.unet.requires_grad_(trainable)
    model = make_tl(pipe, DistillerTL, learning_rate=1, lr_decay=0.5, weight_decay=0, pipeline_kwargs={"steps": 4})
    assert logged == [("num_trainable_params", count)]
    assert model.pipeline is pipe and model.denoiser is pipe.unet
    assert dict(model.named_children()) == {"denoiser": pipe.unet}
    assert dict(model.hparams) == {
        "batch_size": 0, "gradient_accumulation_steps": 3, "optimizer_name": "AdamW", "learning_rate": 1.0,
        "lr_decay": 0.5, "warmup_steps": 0, "weight_decay": 0.0, "lora_r": 0, "recoverer": RECOVERER,
        "use_cpu_offloading": False, "pipeline_kwargs": {"steps": 4}}
    assert [type(getattr(model, k)) for k in ("learning_rate", "lr_decay", "weight_decay")] == [float] * 3
    assert (model.num_previous_steps, model.train_losses, model.val_losses) == (0, [], [])
    assert model.automatic_optimization is False and not hasattr(model, "_denoiser_output_class")
    for hook in ("forward", "training_step", "validation_step", "on_train_epoch_end", "on_validation_epoch_end",
                 "on_after_backward", "configure_optimizers"):
        assert is_overridden(hook, model, pl.LightningModule), hook


def test_a_dropped_pipeline_is_not_kept_alive_by_its_training_module():
    pipe = FakePipeline()
    model = DistillerTL(pipe, 0, 1, "AdamW", 1e-4, 1.0, 0, 0.0, 0, RECOVERER)  # called from this frame
    assert model.hparams["recoverer"] == RECOVERER and "pipeline" not in model.hparams
    dropped = weakref.ref(pipe)
    del pipe, model
    gc.collect()
    assert dropped() is None


def test_one_distillation_after_another_keeps_no_earlier_pipeline_alive(tmp_path):
    dropped = []
    for seed in range(2):
        pipe = FakePipeline()
        ImageStepDistiller.finetune(pipe, make_view(tmp_path, fake_data(), num_epochs=1), seed, RECOVERER)
        dropped.append(weakref.ref(pipe))
    del pipe
    gc.collect()
    assert [ref() for ref in dropped] == [None, None]


@pytest.mark.parametrize("changes, error, match", [
    ({"batch_size": "1"}, TypeError, "batch_size"),
    ({"gradient_accumulation_steps": 1.0}, TypeError, "gradient_accumulation_steps"),
    ({"optimizer_name": 3}, TypeError, "optimizer_name"),
    ({"learning_rate": "fast"}, TypeError, "learning_rate"),
    ({"warmup_steps": True}, TypeError, "warmup_steps"),
    ({"lora_r": None}, TypeError, "lora_r"),
    ({"recoverer": b"r"}, TypeError, "recoverer"),
    ({"pipeline_kwargs": [("steps", 4)]}, TypeError, "pipeline_kwargs"),
    ({"gradient_accumulation_steps": 0}, ValueError, "gradient_accumulation_steps must be at least 1"),
    ({"pipeline_kwargs": {"generator": None}}, ValueError, "pipeline_kwargs must not hold 'generator'"),
    ({"warmup_steps": 10, "lr_decay": 0.5}, ValueError, r"^Warmup steps and lr_decay cannot both be set for now\."),
    ({"pipeline": types.SimpleNamespace(vae=torch.nn.Linear(1, 1))}, ValueError,
     "^No denoiser attribute found in pipeline$"),
])
def test_bad_construction_is_refused(changes, error, match):
    args = dict(pipeline=FakePipeline(), batch_size=0, gradient_accumulation_steps=1, optimizer_name="AdamW",
                learning_rate=1e-4, lr_decay=0.5, warmup_steps=0, weight_decay=0.0, lora_r=0, recoverer=RECOVERER)
    args.update(changes)
    with pytest.raises(error, match=match):
        DistillerTL(**args)


# ---- the teacher-forced replay --------------------------------------------------------------------

@pytest.mark.parametrize("by_keyword", [True, False], ids=["keyword", "position"])
@pytest.mark.parametrize("active, scored", [
    (None, [0, 1, 2, 3]),  # evaluation: every call, no gradients, no backward
    ([3, 1], [1, 3]),  # training: the listed calls, in call order
    ([0, 7], [0]),  # a listed step that is never reached still counts in the divisor
], ids=["eval", "train-3-1", "train-0-7"])
def test_replay_feeds_recorded_inputs_and_hands_back_recorded_outputs(active, scored, by_keyword):
    pipe = FakePipeline(by_keyword=by_keyword)
    model = make_tl(pipe, accumulation=3, pipeline_kwargs={"num_inference_steps": 4})
    caption, inputs, targets, seed = trajectory(1)
    outputs, losses = model(caption, inputs, targets, seed, active_steps=active)

    training = active is not None
    denoiser = pipe.unet
    assert [t for t, _, _ in denoiser.calls] == scored
    assert all(torch.equal(x, inputs[t]) and grad is training for t, x, grad in denoiser.calls)
    (run,) = pipe.runs
    assert run["prompt"] == caption and run["kwargs"] == {"num_inference_steps": 4}
    assert torch.equal(run["noise"], torch.randn(SHAPE, generator=torch.Generator().manual_seed(seed)))
    assert [type(out) for out in run["received"]] == [tuple] * 4
    assert all(torch.equal(out[0], targets[t]) for t, out in enumerate(run["received"]))
    assert model.num_previous_steps == 4 and own_forward(denoiser)
    assert run["signature"] == str(inspect.signature(denoiser.forward)) and run["name"] == "forward"
    assert run["signature"].startswith("(sample, timestep, return_dict=True)")

    with torch.no_grad():
        expected = torch.stack([student(denoiser, inputs[t]) for t in scored])
    expected_losses = torch.stack([torch.nn.functional.mse_loss(expected[i], targets[t]) for i, t in enumerate(scored)])
    torch.testing.assert_close(outputs, expected)
    torch.testing.assert_close(losses, expected_losses)
    assert outputs.grad_fn is None and losses.grad_fn is None

    if not training:
        assert model.backward_losses == [] and denoiser.scale.grad is None
        return
    divisor = len(active) * 3
    torch.testing.assert_close(torch.stack(model.backward_losses), expected_losses / divisor)
    s, b = denoiser.scale.detach().requires_grad_(), denoiser.shift.detach().requires_grad_()
    total = sum(torch.nn.functional.mse_loss(inputs[t] * s + b, targets[t]) for t in scored) / divisor
    torch.testing.assert_close((denoiser.scale.grad, denoiser.shift.grad), torch.autograd.grad(total, (s, b)))


@pytest.mark.parametrize("return_dict, received, prediction_shift", [
    (True, Output, 0),  # the student's "sample"; the pipeline gets the output class
    (False, tuple, 0),
    (None, tuple, 100),  # not asked for: the first element of whatever the student returned
])
def test_replay_follows_the_return_dict_convention(return_dict, received, prediction_shift, monkeypatch):
    lookups = []
    utils = module.utils
    spy = types.SimpleNamespace(**{name: getattr(utils, name) for name in dir(utils) if not name.startswith("__")})
    spy.get_denoiser_output_class = lambda denoiser: lookups.append(denoiser) or utils.get_denoiser_output_class(
        denoiser)
    monkeypatch.setattr(module, "utils", spy)
    pipe = FakePipeline(return_dict=return_dict)
    model = make_tl(pipe)
    caption, inputs, targets, seed = trajectory(2)
    for _ in range(2):
        outputs, _ = model(caption, inputs, targets, seed)
    assert all(type(out) is received for run in pipe.runs for out in run["received"])
    assert all(torch.equal(out[0] if received is tuple else out.sample, targets[t])
               for run in pipe.runs for t, out in enumerate(run["received"]))
    with torch.no_grad():
        torch.testing.assert_close(outputs, student(pipe.unet, inputs) + prediction_shift)
    assert lookups == ([pipe.unet] if return_dict else [])  # looked up once per module


@pytest.mark.parametrize("calls, active, error", [
    (5, None, IndexError),  # a fifth call of a four-step trajectory
    (4, [7], RuntimeError),  # no listed step reached: nothing to stack
    (4, [1.5], TypeError),
])
def test_a_failed_replay_puts_forward_back(calls, active, error):
    pipe = FakePipeline(calls=calls)
    model = make_tl(pipe)
    with pytest.raises(error):
        model(*trajectory(3), active_steps=active)
    assert own_forward(pipe.unet)
    assert isinstance(pipe.unet(torch.ones(SHAPE), 0), Output)  # the denoiser answers for itself again


@pytest.mark.parametrize("active, moves", [([3, 1], ["cpu"] * 4), (None, [])])
def test_offloading_moves_the_other_components_at_every_call_of_a_training_replay(active, moves, monkeypatch):
    seen = []
    utils = module.utils
    spy = types.SimpleNamespace(**{name: getattr(utils, name) for name in dir(utils) if not name.startswith("__")})
    spy.move_secondary_components = lambda pipe, device: seen.append(device)
    monkeypatch.setattr(module, "utils", spy)
    model = make_tl(FakePipeline(), use_cpu_offloading=True)
    model(*trajectory(4), active_steps=active)
    assert seen == moves


# ---- training and validation steps under a real trainer --------------------------------------------

def fit(model, items, epochs=1, val_items=None):
    def loader(data):
        return torch.utils.data.DataLoader(data, batch_size=1, collate_fn=DiffusionDistillationDataset.collate_fn)

    trainer = pl.Trainer(max_epochs=epochs, logger=False, enable_checkpointing=False, enable_progress_bar=False,
                         enable_model_summary=False, accelerator="cpu", devices=1, num_sanity_val_steps=0)
    trainer.fit(model, train_dataloaders=loader(items), val_dataloaders=loader(val_items) if val_items else None)
    return trainer


class Windows(DistillerTL):
    """Keeps, at each clipping, the batch index, the gradients and the learning rate."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.clipped = []

    def training_step(self, batch, batch_idx):
        self.batch_idx = batch_idx
        return super().training_step(batch, batch_idx)

    def clip_gradients(self, optimizer, gradient_clip_val=None, gradient_clip_algorithm=None):
        assert (gradient_clip_val, gradient_clip_algorithm) == (1.0, "norm")
        self.clipped.append((self.batch_idx, self.denoiser.scale.grad.clone(), self.denoiser.shift.grad.clone(),
                             optimizer.param_groups[0]["lr"]))
        super().clip_gradients(optimizer, gradient_clip_val, gradient_clip_algorithm)


def batch_gradient(denoiser, item, accumulation):
    _, inputs, targets, _ = item
    s, b = denoiser.scale.detach().requires_grad_(), denoiser.shift.detach().requires_grad_()
    loss = sum(torch.nn.functional.mse_loss(inputs[t] * s + b, targets[t]) for t in range(4)) / (4 * accumulation)
    return torch.autograd.grad(loss, (s, b))


@pytest.mark.parametrize("accumulation, batches, windows", [
    (3, 7, [[0, 1, 2], [3, 4, 5], [6]]),  # the epoch's last batch closes a shorter window
    (1, 3, [[0], [1], [2]]),
])
def test_gradients_accumulate_over_windows_that_restart_each_epoch(accumulation, batches, windows):
    items = [trajectory(seed) for seed in range(batches)]
    # learning rate 0: the weights stay, so every window's gradient is the sum of its batches' own
    model = make_tl(FakePipeline(), Windows, accumulation=accumulation, learning_rate=0.0)
    fit(model, items, epochs=2)
    assert [idx for idx, *_ in model.clipped] == [w[-1] for w in windows] * 2
    expected = [[sum(g) for g in zip(*(batch_gradient(model.denoiser, items[i], accumulation) for i in w))]
                for w in windows] * 2
    for (_, scale, shift, _), want in zip(model.clipped, expected):
        torch.testing.assert_close((scale, shift), tuple(want))
    assert model.denoiser.scale.grad is None or model.denoiser.scale.grad.abs().sum() == 0  # cleared at the end


@pytest.mark.parametrize("warmup_steps, lr_decay, factors", [
    (4, 1.0, [0.0, 0.25, 0.5, 0.75, 1.0, 1.0]),  # warmup advances with each optimizer step
    (0, 0.5, [1.0, 1.0, 1.0, 0.5, 0.5, 0.5]),  # decay advances once per epoch
    (0, 1.0, [1.0] * 6),  # no schedule
])
def test_schedules_advance_by_their_interval(warmup_steps, lr_decay, factors):
    model = make_tl(FakePipeline(), Windows, accumulation=1, learning_rate=0.1, warmup_steps=warmup_steps,
                    lr_decay=lr_decay)
    fit(model, [trajectory(seed) for seed in range(3)], epochs=2)
    assert [lr for *_, lr in model.clipped] == pytest.approx([0.1 * f for f in factors])


class ActiveSteps(DistillerTL):
    """Records the active steps of each training step instead of replaying."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.active = []

    def forward(self, caption, latent_inputs, latent_targets, seed, active_steps=None):
        self.active.append(active_steps)
        return torch.zeros(1), torch.full((2,), 0.5)


@pytest.mark.parametrize("batch_size, check", [
    (0, lambda steps: steps == list(range(28))),
    (-3, lambda steps: steps == list(range(28))),
    (4, lambda steps: len(set(steps)) == 4 and all(0 <= s < 28 for s in steps)),
    (40, lambda steps: sorted(steps) == list(range(28))),
])
def test_active_steps_come_from_the_seeded_process_generator(batch_size, check):
    chosen = []
    for _ in range(2):
        pl.seed_everything(5, verbose=False)
        model = make_tl(FakePipeline(), ActiveSteps, batch_size=batch_size)
        fit(model, [trajectory(1, steps=28)])
        chosen.append(model.active)
    assert check(chosen[0][0]) and chosen[0] == chosen[1]
    assert model.pipeline.progress == {"disable": True}


ONE = (["a"], torch.zeros(1, 4, *SHAPE), torch.zeros(1, 4, *SHAPE), [1])
TWO = (["a", "b"], torch.zeros(2, 4, *SHAPE), torch.zeros(2, 4, *SHAPE), [1, 2])


@pytest.mark.parametrize("step, batch, error", [
    ("training_step", list(ONE), TypeError),  # a training batch is a tuple
    ("training_step", TWO, AssertionError),
    ("validation_step", TWO, AssertionError),
    ("validation_step", ONE[:3], ValueError),  # not four members
])
def test_steps_take_batches_of_one_trajectory(step, batch, error):
    pipe = FakePipeline()
    model = make_tl(pipe)
    model.trainer = types.SimpleNamespace(strategy=types.SimpleNamespace(_lightning_optimizers=[]))
    with pytest.raises(error):
        getattr(model, step)(batch, 0)
    assert pipe.runs == []


@pytest.mark.parametrize("hook, trainer, line", [
    ("on_validation_epoch_end", dict(global_step=0, current_epoch=0), "before distillation - validation loss"),
    ("on_validation_epoch_end", dict(global_step=3, current_epoch=0), "epoch 0 - validation loss"),
    ("on_train_epoch_end", dict(global_step=3, current_epoch=1), "epoch 1 - train loss"),
    ("on_validation_epoch_end", dict(global_step=3, current_epoch=1, sanity_checking=True), None),
])
def test_epoch_end_lines(hook, trainer, line, caplog):
    model = make_tl(FakePipeline())
    model.trainer = types.SimpleNamespace(**dict(dict(sanity_checking=False), **trainer))
    losses = model.train_losses if "train" in hook else model.val_losses
    losses.extend([torch.tensor(0.01), torch.tensor(0.0146912)])  # mean 0.0123456
    with caplog.at_level(logging.INFO, logger="plixa"):
        getattr(model, hook)()
    assert [r.getMessage() for r in caplog.records] == ([f"{RECOVERER} - {line}: 1.235e-02"] if line else [])
    assert len(losses) == (0 if line else 2)


# ---- optimizer and schedule -----------------------------------------------------------------------

class EightBit(torch.optim.AdamW):
    pass


class OnCuda(DistillerTL):
    @property
    def device(self):
        return torch.device("cuda", 0)


CPU_WARNING = "AdamW8bit is not supported on CPU, continuing with AdamW from torch."
LIBRARY_WARNING = "Recovery with AdamW8bit requires bitsandbytes to be installed, continuing with AdamW from torch."


@pytest.mark.parametrize("name, precision, cls, eight_bit, expected, eps, warnings", [
    ("AdamW8bit", "32-true", DistillerTL, None, torch.optim.AdamW, 1e-8, [CPU_WARNING]),
    ("AdamW8bit", "32-true", DistillerTL, EightBit, torch.optim.AdamW, 1e-8, [CPU_WARNING]),
    ("AdamW8bit", "16-true", OnCuda, None, torch.optim.AdamW, 1e-7, [LIBRARY_WARNING]),
    ("AdamW8bit", "32-true", OnCuda, EightBit, EightBit, 1e-8, []),
    ("Adam", "16", DistillerTL, None, torch.optim.Adam, 1e-7, []),
    ("AdamW", 16, DistillerTL, None, torch.optim.AdamW, 1e-7, []),
    ("AdamW", "bf16-true", DistillerTL, None, torch.optim.AdamW, 1e-8, []),
    ("SGD", "16-true", DistillerTL, None, torch.optim.SGD, None, ["Unused optimizer arguments: ['eps']"]),
])
def test_configure_optimizers_picks_the_class_and_its_keywords(name, precision, cls, eight_bit, expected, eps,
                                                               warnings, monkeypatch, caplog):
    monkeypatch.setattr(module, "AdamW8bit", eight_bit)
    pipe = FakePipeline()
    pipe.unet.shift.requires_grad_(False)
    model = make_tl(pipe, cls, optimizer=name, learning_rate=0.5, weight_decay=0.25)
    model.trainer = types.SimpleNamespace(precision=precision)
    with caplog.at_level(logging.WARNING, logger="plixa"):
        optimizers, schedules = model.configure_optimizers()
    (optimizer,) = optimizers
    assert type(optimizer) is expected and schedules == []
    (group,) = optimizer.param_groups
    assert group["params"] == [pipe.unet.scale] and (group["lr"], group["weight_decay"]) == (0.5, 0.25)
    assert group.get("eps") == eps
    assert [r.getMessage() for r in caplog.records] == warnings


@pytest.mark.parametrize("name, error", [
    ("Nope", AttributeError),
    ("lr_scheduler", TypeError),  # a module of torch.optim, not a class
    ("Optimizer", ValueError),  # the base class trains nothing
])
def test_the_optimizer_name_resolves_only_to_torch_optimizers(name, error):
    model = make_tl(FakePipeline(), optimizer=name)
    model.trainer = types.SimpleNamespace(precision="32-true")
    with pytest.raises(error, match="Invalid optimizer: Optimizer" if error is ValueError else None):
        model.configure_optimizers()


@pytest.mark.parametrize("warmup_steps, lr_decay, kind, interval, lr", [
    (0, 0.5, torch.optim.lr_scheduler.ExponentialLR, "epoch", 0.1),
    (0, 0.0, torch.optim.lr_scheduler.ExponentialLR, "epoch", 0.1),
    (100, 1.0, torch.optim.lr_scheduler.LambdaLR, "step", 0.0),  # a warmup starts at 0
    (0, 1.0, None, None, 0.1),
])
def test_configure_optimizers_schedule(warmup_steps, lr_decay, kind, interval, lr):
    model = make_tl(FakePipeline(), learning_rate=0.1, warmup_steps=warmup_steps, lr_decay=lr_decay)
    model.trainer = types.SimpleNamespace(precision="32-true")
    (optimizer,), schedules = model.configure_optimizers()
    assert optimizer.param_groups[0]["lr"] == lr
    if kind is None:
        assert schedules == []
        return
    (schedule,) = schedules
    assert list(schedule) == ["scheduler", "interval"] and schedule["interval"] == interval
    assert type(schedule["scheduler"]) is kind and schedule["scheduler"].optimizer is optimizer
    if kind is torch.optim.lr_scheduler.ExponentialLR:
        assert schedule["scheduler"].gamma == lr_decay


def test_warmup_with_decay_set_after_construction_is_refused_when_training_starts():
    model = make_tl(FakePipeline())
    model.trainer = types.SimpleNamespace(precision="32-true")
    model.warmup_steps, model.lr_decay = 100, 0.5
    with pytest.raises(ValueError, match=r"^Warmup steps and lr_decay cannot both be set for now\.$"):
        model.configure_optimizers()


# ---- the run driver -------------------------------------------------------------------------------

def _recoverer(name, extra):
    class TestRecoverer(PlixaAlgorithm):
        algorithm_group = "recoverer"
        algorithm_name = name

        def get_hyperparameters(self):
            return extra + ImageStepDistiller.get_hyperparameters()

        def model_check_fn(self, model):
            return True

        def _apply(self, model, whittle_config):
            return model

    return TestRecoverer


@pytest.fixture(scope="module", autouse=True)
def recoverers():
    made = [_recoverer(RECOVERER, []),
            _recoverer(LORA_RECOVERER, [UniformIntegerHyperparameter("lora_r", lower=1, upper=64, default_value=16)])]
    yield made
    for cls in made:
        unregister_algorithm(cls)


class MemoryTrajectories(DiffusionDistillationDataModule):
    """Trajectories held in memory, served as the recording data module serves them."""

    def __init__(self, train, val, pipeline_kwargs=None):
        PlixaDataModule.__init__(self, train_ds=train, val_ds=val, collate_fn=DiffusionDistillationDataset.collate_fn)
        self.pipeline_kwargs = {} if pipeline_kwargs is None else pipeline_kwargs


def fake_data(pipeline_kwargs=None):
    return MemoryTrajectories([trajectory(s) for s in range(3)], [trajectory(s) for s in (10, 11)], pipeline_kwargs)


def make_view(tmp_path, data, recoverer=RECOVERER, **values):
    config = WhittleConfig()
    config["recoverer"] = recoverer
    for key, value in values.items():
        config[f"{recoverer}_{key}"] = value
    config.data = data
    config.cache_dir = tmp_path / "cache" / "run"  # missing parents are created
    return WhittleConfigPrefixWrapper(config, f"{recoverer}_")


@pytest.fixture
def recording(monkeypatch):
    """finetune with a recording trainer; the training module is the real one unless `built` is asked for."""
    seeds = []
    RecordingTrainer.made = []
    monkeypatch.setattr(module, "pl", types.SimpleNamespace(
        Trainer=RecordingTrainer, LightningModule=pl.LightningModule,
        seed_everything=lambda seed, **kw: seeds.append((seed, kw)) or pl.seed_everything(seed, **kw)))
    built = []

    def record_module():
        monkeypatch.setattr(module, "DistillerTL", lambda *args, **kwargs: built.append((args, kwargs)) or "module")

    def run(pipe, view, seed=0):
        result = ImageStepDistiller.finetune(pipe, view, seed, RECOVERER)
        return types.SimpleNamespace(result=result, trainer=RecordingTrainer.made[-1], seeds=seeds, built=built)

    run.record_module = record_module
    return run


def test_the_run_sets_up_trainer_callbacks_module_and_loaders(recording, tmp_path):
    recording.record_module()
    pipe = FakePipeline()
    data = fake_data({"num_inference_steps": 4})
    view = make_view(tmp_path, data, num_epochs=0, gradient_accumulation_steps=3, learning_rate=0.25,
                     use_cpu_offloading=True, optimizer="Adam")
    loaders = []
    data.train_dataloader = lambda **kw: loaders.append(("train", kw["generator"].get_state().clone())) or "train"
    data.val_dataloader = lambda **kw: loaders.append(("val", kw)) or "val"
    run = recording(pipe, view)

    kwargs = dict(run.trainer.kwargs)
    early, checkpoint = kwargs.pop("callbacks")
    (checkpoint_io,) = kwargs.pop("plugins")
    assert type(checkpoint_io) is module.WholeFileCheckpointIO
    assert kwargs == {"max_epochs": 0, "inference_mode": False, "precision": "32", "log_every_n_steps": 3,
                      "check_val_every_n_epoch": 1, "val_check_interval": None, "logger": False,
                      "num_sanity_val_steps": 0, "accelerator": "cpu", "devices": 1}
    assert (early.monitor, early.patience, early.mode, early.check_finite) == ("validation_loss", 3, "min", True)
    assert (checkpoint.monitor, checkpoint.save_top_k, checkpoint.mode, checkpoint.filename) == (
        "validation_loss", 1, "min", "model-{epoch:02d}-{validation_loss:.4f}")
    assert checkpoint.dirpath == str(tmp_path / "cache" / "run" / "recovery")
    assert run.built == [((pipe, 0, 3, "Adam", 0.25, 0.5, 0, 0.01, 0, RECOVERER, True),
                          {"pipeline_kwargs": {"num_inference_steps": 4}})]
    assert run.built[0][1]["pipeline_kwargs"] is data.pipeline_kwargs

    # validation of the untrained state, then fit, both under the fit seed drawn from the run's seed
    assert [(name, model) for name, model, _, _ in run.trainer.calls] == [("validate", "module"), ("fit", "module")]
    assert run.trainer.calls[0][2] == {"dataloaders": "val", "verbose": False}
    assert run.trainer.calls[1][2] == {"train_dataloaders": "train", "val_dataloaders": "val"}
    generator = torch.Generator().manual_seed(0)
    fit_seed = torch.randint(0, 4294967295, (1,), generator=generator).item()
    assert [seed for seed, _ in run.seeds] == [fit_seed]
    torch.manual_seed(fit_seed)
    assert torch.equal(run.trainer.calls[0][3], torch.rand(1))
    assert [name for name, _ in loaders] == ["train", "val"] and "generator" not in loaders[1][1]
    assert torch.equal(loaders[0][1], generator.get_state())  # the loader's generator after the one draw
    assert pipe.moved_to == ["cpu"] and run.result is pipe


@pytest.mark.parametrize("setting, expected", [
    (dict(dtype=torch.float16), dict(precision="16-true")),
    (dict(dtype=torch.bfloat16), dict(precision="bf16-true")),
    (dict(validate_every_n_epoch=2.9), dict(check_val_every_n_epoch=2, val_check_interval=None)),
    (dict(validate_every_n_epoch=0.25), dict(check_val_every_n_epoch=1, val_check_interval=0.25)),
    (dict(device_type="accelerator"), dict(accelerator="auto")),
    (dict(device_type="cuda"), dict(accelerator="cuda")),
])
def test_trainer_settings_follow_the_pipeline_and_the_configuration(setting, expected, recording, tmp_path,
                                                                    monkeypatch):
    recording.record_module()
    pipe = FakePipeline()
    pipe.unet.to(setting.pop("dtype", torch.float32))
    if "device_type" in setting:
        kind = setting.pop("device_type")
        monkeypatch.setattr(module, "get_device_type", lambda pipeline: kind)
    run = recording(pipe, make_view(tmp_path, fake_data(), **setting))
    assert {key: run.trainer.kwargs[key] for key in expected} == expected


@pytest.mark.parametrize("recoverer, lora_r", [(RECOVERER, 0), (LORA_RECOVERER, 16)])
def test_lora_rank_is_read_when_the_recoverer_has_one(recoverer, lora_r, recording, tmp_path):
    recording.record_module()
    run = recording(FakePipeline(), make_view(tmp_path, fake_data(), recoverer=recoverer))
    assert run.built[0][0][8] == lora_r


def test_two_runs_with_one_seed_set_up_alike(recording, tmp_path):
    recording.record_module()
    first = recording(FakePipeline(), make_view(tmp_path, fake_data()), seed=5)
    second = recording(FakePipeline(), make_view(tmp_path, fake_data()), seed=5)
    assert len(second.seeds) == 2 and second.seeds[0] == second.seeds[1]
    assert torch.equal(first.trainer.calls[0][3], second.trainer.calls[0][3])


class NoCacheConfig(WhittleConfig):
    cache_dir = property(lambda self: None, lambda self, value: None)


@pytest.mark.parametrize("change, error, match", [
    (dict(seed="1"), TypeError, "seed"),
    (dict(seed=True), TypeError, "seed"),
    (dict(recoverer=3), TypeError, "recoverer"),
    (dict(data=None), ValueError, r"^DiffusionDistillation data module is required for distillation, but got None\.$"),
    (dict(data=PlixaDataModule(train_ds=["a"])), ValueError, "^DiffusionDistillation data module is required"),
    (dict(batch_size=2), ValueError, "batch_size must be 1, got 2"),
    (dict(config=NoCacheConfig), ValueError, "cache_dir"),
    (dict(values=dict(warmup_steps=10)), ValueError, "Warmup steps and lr_decay"),  # lr_decay stays 0.5
    (dict(data=fake_data({"generator": 1})), ValueError, "pipeline_kwargs must not hold 'generator'"),
])
def test_bad_input_is_refused_before_anything_is_moved_or_trained(change, error, match, recording, tmp_path):
    pipe = FakePipeline()
    config = change.get("config", WhittleConfig)()
    config["recoverer"] = RECOVERER
    for key, value in change.get("values", {}).items():
        config[f"{RECOVERER}_{key}"] = value
    config.data = change.get("data", fake_data())
    config.batch_size = change.get("batch_size", 1)
    config.cache_dir = tmp_path / "cache"
    view = WhittleConfigPrefixWrapper(config, f"{RECOVERER}_")
    before = {k: v.clone() for k, v in pipe.unet.state_dict().items()}
    with pytest.raises(error, match=match):
        ImageStepDistiller.finetune(pipe, view, change.get("seed", 0), change.get("recoverer", RECOVERER))
    assert RecordingTrainer.made == [] and pipe.moved_to == [] and pipe.runs == []
    assert not (tmp_path / "cache").exists()
    assert all(torch.equal(before[k], v) for k, v in pipe.unet.state_dict().items())


class LooseView(dict):
    """A view over values no configuration space vets, with the configuration attributes the check reads."""

    def __init__(self, data, cache_dir, batch_size=1, **values):
        super().__init__({"warmup_steps": 0, "lr_decay": 0.5, "gradient_accumulation_steps": 1, "optimizer": "AdamW",
                          "num_epochs": 1, "validate_every_n_epoch": 1.0, **values})
        self.data, self.cache_dir, self.batch_size = data, cache_dir, batch_size


@pytest.mark.parametrize("data, batch_size, values, match", [
    (None, 1, {}, None),
    (None, 1, dict(warmup_steps=10, lr_decay=1.0), None),
    (None, 1, dict(optimizer="SGD"), None),
    (None, None, {}, None),  # the data module's default, one
    (None, 3, {}, "batch_size must be 1, got 3"),
    ("batch of two", None, {}, "batch_size must be 1, got 2"),
    (None, 1, dict(warmup_steps=10), r"^Warmup steps and lr_decay cannot both be set.*warmup_steps=10 and lr_decay=0\.5"),
    (fake_data({"generator": 1}), 1, {}, "pipeline_kwargs must not hold 'generator'"),
    (None, 1, dict(gradient_accumulation_steps=0), "gradient_accumulation_steps must be at least 1, got 0"),
    (None, 1, dict(optimizer="Optimizer"), "Invalid optimizer: Optimizer"),
    (None, 1, dict(optimizer="lr_scheduler"), "Invalid optimizer: lr_scheduler"),
    (None, 1, dict(num_epochs=1.5), "num_epochs must be a whole number"),
])
def test_check_config_refuses_what_distillation_cannot_run_with(data, batch_size, values, match, tmp_path):
    if data is None:
        data = fake_data()
    elif data == "batch of two":
        data = fake_data()
        data.dataloader_args = {"batch_size": 2}
    pipe = FakePipeline()
    view = LooseView(data, tmp_path / "cache", batch_size, **values)
    if match is None:
        ImageStepDistiller.check_config(pipe, view)
    else:
        with pytest.raises(ValueError, match=match):
            ImageStepDistiller.check_config(pipe, view)
    assert pipe.moved_to == [] and pipe.runs == [] and not (tmp_path / "cache").exists()


def test_an_existing_recovery_folder_is_reused_and_its_files_left_alone(recording, tmp_path):
    recording.record_module()
    old = tmp_path / "cache" / "run" / "recovery" / "old.ckpt"
    old.parent.mkdir(parents=True)
    old.write_text("earlier run")
    recording(FakePipeline(), make_view(tmp_path, fake_data()))
    assert old.read_text() == "earlier run"


# ---- real runs on the fake pipeline ---------------------------------------------------------------

def test_offloading_brings_the_components_back_after_each_replay_and_before_validation(tmp_path, monkeypatch):
    moves = []
    utils = module.utils
    spy = types.SimpleNamespace(**{name: getattr(utils, name) for name in dir(utils) if not name.startswith("__")})
    spy.move_secondary_components = lambda pipe, device: moves.append(device if isinstance(device, str) else "device")
    monkeypatch.setattr(module, "utils", spy)
    monkeypatch.setattr(module, "random", types.SimpleNamespace(sample=lambda population, k: [0]))
    data = MemoryTrajectories([trajectory(1)], [trajectory(2)])
    ImageStepDistiller.finetune(FakePipeline(), make_view(tmp_path, data, training_batch_size=1,
                                                          use_cpu_offloading=True), 0, RECOVERER)
    # validation before training; the training step: encode on the device, the CPU at every call, back after
    # the backward of the one active call and after the replay; the epoch's validation
    assert moves == ["device"] + ["device", "cpu", "device", "cpu", "cpu", "cpu", "device"] + ["device"]


class BrokenAfterOneStep(DistillerTL):
    def training_step(self, batch, batch_idx):
        out = super().training_step(batch, batch_idx)
        if self.global_step == 1:
            raise RuntimeError("training broke")
        return out


class InterruptedAfterOneStep(DistillerTL):
    def training_step(self, batch, batch_idx):
        out = super().training_step(batch, batch_idx)
        if self.global_step == 1:
            raise KeyboardInterrupt
        return out


class PoisonedAfterOneStep(DistillerTL):
    def training_step(self, batch, batch_idx):
        out = super().training_step(batch, batch_idx)
        with torch.no_grad():
            self.denoiser.scale.fill_(math.nan)
        return out


@pytest.mark.parametrize("case, error, match", [
    ("broken", RuntimeError, "training broke"),
    ("nan-before", RuntimeError, "validation_loss is nan before distillation"),
    ("nan-during", RuntimeError, "validation_loss is nan during distillation"),
    # Lightning answers Ctrl+C with sys.exit(1), which would end a notebook kernel or the calling script
    ("interrupted", KeyboardInterrupt, None),
])
def test_failed_runs_raise_with_the_random_state_and_forward_put_back(case, error, match, tmp_path, monkeypatch):
    monkeypatch.setattr(module, "DistillerTL", {"broken": BrokenAfterOneStep, "nan-during": PoisonedAfterOneStep,
                                                "nan-before": DistillerTL, "interrupted": InterruptedAfterOneStep}[case])
    pipe = FakePipeline()
    if case == "nan-before":
        with torch.no_grad():
            pipe.unet.scale.fill_(math.nan)
    shift = pipe.unet.shift.detach().clone()
    state, handler = random_state(), signal.getsignal(signal.SIGINT)
    with pytest.raises(error, match=match):
        ImageStepDistiller.finetune(pipe, make_view(tmp_path, fake_data(), learning_rate=0.1, num_epochs=3),
                                    0, RECOVERER)
    assert_same_random_state(state, random_state())
    assert signal.getsignal(signal.SIGINT) is handler
    assert own_forward(pipe.unet) and (tmp_path / "cache" / "run" / "recovery").is_dir()
    # a failed first validation trains nothing
    assert torch.equal(shift, pipe.unet.shift.detach()) is (case == "nan-before")


@pytest.mark.parametrize("fault", CHECKPOINT_FAULTS)
def test_a_checkpoint_goes_whole_into_the_own_recovery_folder_or_nowhere(fault, tmp_path, monkeypatch):
    pipe = FakePipeline()
    view = make_view(tmp_path, fake_data(), num_epochs=1, learning_rate=0.1)
    error, match, empty = spoil_checkpoint_folder(fault, tmp_path / "cache" / "run", monkeypatch)
    with pytest.raises(error, match=match):
        ImageStepDistiller.finetune(pipe, view, 0, RECOVERER)
    assert os.listdir(empty) == [] and own_forward(pipe.unet)
    # a link is refused before anything runs
    assert (pipe.runs == [] and pipe.unet.scale.item() == 0.5) is (fault == "link")


# ---- real distillations of the tiny pipelines -----------------------------------------------------

def student_pipeline(family):
    """The tiny pipeline with its output projection halved (the degradation) and made trainable (the adapters'
    part), everything else frozen."""
    from tests.pipelines import make_flux_pipeline, make_unet_pipeline

    pipe = make_flux_pipeline() if family == "flux" else make_unet_pipeline()
    for component in pipe.components.values():
        if isinstance(component, torch.nn.Module):
            component.requires_grad_(False)
    layer = pipe.transformer.proj_out if family == "flux" else pipe.unet.conv_out
    with torch.no_grad():
        layer.weight.mul_(0.5)
    layer.requires_grad_(True)
    return pipe


@pytest.mark.parametrize("family", ["unet", "flux"])
def test_distillation_moves_the_student_towards_the_teacher(family, teacher_trajectories, tmp_path, caplog):
    data = teacher_trajectories(family)
    pipe = student_pipeline(family)
    denoiser = pipe.transformer if family == "flux" else pipe.unet
    before = snapshot(pipe)
    state = random_state()
    with caplog.at_level(logging.INFO, logger="plixa"):
        result = ImageStepDistiller.finetune(pipe, make_view(tmp_path, data, num_epochs=2, learning_rate=1e-2),
                                             3, RECOVERER)
    assert result is pipe and own_forward(denoiser)
    assert_same_random_state(state, random_state())

    assert_only_the_trainable_weights_changed(pipe, before)

    lines = [r.getMessage() for r in caplog.records if r.name == "plixa" and r.getMessage().startswith(RECOVERER)]
    assert [re.sub(r"loss: .*", "", line) for line in lines] == [
        f"{RECOVERER} - before distillation - validation ",
        f"{RECOVERER} - epoch 0 - validation ", f"{RECOVERER} - epoch 0 - train ",
        f"{RECOVERER} - epoch 1 - validation ", f"{RECOVERER} - epoch 1 - train "]
    validation = [float(line.rsplit(" ", 1)[1]) for line in lines if "validation" in line]
    assert validation[-1] < 0.8 * validation[0]  # closer to the teacher than the degraded student

    folder = tmp_path / "cache" / "run" / "recovery"
    (checkpoint,) = os.listdir(folder)
    assert re.fullmatch(r"model-epoch=0[01]-validation_loss=\d+\.\d{4}\.ckpt", checkpoint)
    assert sorted(os.listdir(tmp_path)) == ["cache"]  # nothing written beside the cache directory

    # a second run with the same cache directory works and deletes nothing
    ImageStepDistiller.finetune(pipe, make_view(tmp_path, data, num_epochs=1), 4, RECOVERER)
    assert checkpoint in os.listdir(folder) and len(os.listdir(folder)) == 2
