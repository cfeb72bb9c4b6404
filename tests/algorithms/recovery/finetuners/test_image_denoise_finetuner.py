"""ImageDenoiseFinetuner and its LightningModule DenoiserTL: real Lightning runs on the tiny UNet and Flux
pipelines, and the run's set-up checked against a recording trainer."""

import importlib.util
import logging
import os
import re
import signal
import types

import pytest
import pytorch_lightning as pl
import torch
from ConfigSpace import (
    CategoricalHyperparameter,
    Constant,
    UniformFloatHyperparameter,
    UniformIntegerHyperparameter,
)
from lightning_utilities.core.overrides import is_overridden

from plixa import Boolean, PlixaAlgorithm, PlixaDataModule, WhittleConfig, WhittleConfigPrefixWrapper
from plixa import unregister_algorithm
from plixa_pro.algorithms.recovery.finetuners import PlixaFinetuner
from plixa_pro.algorithms.recovery.finetuners import image_denoise_finetuner as module
from plixa_pro.algorithms.recovery.finetuners.image_denoise_finetuner import DenoiserTL, ImageDenoiseFinetuner
from tests.algorithms.recovery.finetuners.trainers import CHECKPOINT_FAULTS, RecordingTrainer, spoil_checkpoint_folder
from tests.algorithms.recovery.state import SEED_VARIABLES, assert_same_random_state, random_state, snapshot
from tests.algorithms.recovery.state import assert_only_the_trainable_weights_changed

RECOVERER = "t2i_test"


@pytest.fixture(scope="module")
def recoverer():
    """A recoverer whose hyperparameters are the fine-tuner's, so that its view is a real configuration view."""

    class TestRecoverer(PlixaAlgorithm):
        algorithm_group = "recoverer"
        algorithm_name = RECOVERER

        def get_hyperparameters(self):
            return ImageDenoiseFinetuner.get_hyperparameters()

        def model_check_fn(self, model):
            return True

        def _apply(self, model, whittle_config):
            return model

    yield TestRecoverer
    unregister_algorithm(TestRecoverer)


@pytest.fixture(autouse=True)
def quiet_workspace(tmp_path, monkeypatch):
    # whatever a run writes outside its cache directory would land here
    monkeypatch.setenv("HF_DATASETS_CACHE", str(tmp_path / "hf_datasets"))
    monkeypatch.chdir(tmp_path)
    for name in SEED_VARIABLES:
        monkeypatch.delenv(name, raising=False)


def captioned_images(train=8, val=4, size=32, seed=0):
    generator = torch.Generator().manual_seed(seed)
    items = [(f"a photo number {i}", torch.rand(3, size, size, generator=generator)) for i in range(train + val)]
    return PlixaDataModule(train_ds=items[:train], val_ds=items[train:])


def make_view(recoverer, tmp_path, data=None, batch_size=2, **values):
    config = WhittleConfig()
    config["recoverer"] = RECOVERER
    for key, value in {"num_epochs": 2, **values}.items():
        config[f"{RECOVERER}_{key}"] = value
    config.data = captioned_images() if data is None else data
    config.batch_size = batch_size
    config.cache_dir = tmp_path / "cache" / "run"  # missing parents are created
    return WhittleConfigPrefixWrapper(config, f"{RECOVERER}_")


def make_pipeline(family):
    from tests.pipelines import make_flux_pipeline, make_unet_pipeline

    if family == "flux":
        pipe = make_flux_pipeline()
    else:
        pipe = make_unet_pipeline()
        if family == "unet-v":
            # as a keyword: a value in the config dict itself is dropped when the config lists it among
            # the defaults it used (`_use_default_values`), as the tiny pipeline's does
            pipe.scheduler = type(pipe.scheduler).from_config(pipe.scheduler.config, prediction_type="v_prediction")
    # what a recoverer does first: freeze everything, then make its few parameters trainable
    for component in pipe.components.values():
        if isinstance(component, torch.nn.Module):
            component.requires_grad_(False)
    denoiser = pipe.unet if family != "flux" else pipe.transformer
    trainable = denoiser.conv_out if family != "flux" else denoiser.proj_out
    trainable.requires_grad_(True)
    return pipe


# ---- hyperparameters ------------------------------------------------------------------------------

def test_hyperparameters_in_order_with_kinds_and_defaults(monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    hps = ImageDenoiseFinetuner.get_hyperparameters()
    assert [(hp.name, type(hp)) for hp in hps] == [
        ("training_batch_size", UniformIntegerHyperparameter),
        ("gradient_accumulation_steps", UniformIntegerHyperparameter),
        ("num_epochs", UniformIntegerHyperparameter),
        ("validate_every_n_epoch", UniformFloatHyperparameter),
        ("learning_rate", UniformFloatHyperparameter),
        ("weight_decay", Constant),
        ("report_to", Constant),
        ("use_cpu_offloading", Boolean),
        ("optimizer", CategoricalHyperparameter),
    ]
    defaults = {hp.name: hp.value if isinstance(hp, Constant) else hp.default_value for hp in hps}
    assert defaults == {"training_batch_size": 0, "gradient_accumulation_steps": 1, "num_epochs": 1,
                        "validate_every_n_epoch": 1.0, "learning_rate": 1e-4, "weight_decay": 0.01,
                        "report_to": "none", "use_cpu_offloading": False, "optimizer": "AdamW"}
    assert (hps[0].lower, hps[0].upper, hps[2].lower, hps[2].upper, hps[4].upper) == (0, 4096, 0, 4096, 1.0)
    assert tuple(hps[8].choices) == ("AdamW8bit", "AdamW", "Adam")
    assert hps[3].meta["desc"].startswith("Number of epochs between each round of validation")
    assert hps[7].meta == {"desc": "Whether to use CPU offloading for finetuning."}
    assert not issubclass(type(hps[5]), UniformFloatHyperparameter) and hps[5].meta is None


@pytest.mark.parametrize("cuda, overrides, expected", [
    (True, {}, {"optimizer": "AdamW8bit"}),
    (True, {"optimizer": "Adam"}, {"optimizer": "Adam"}),
    (False, {"optimizer": "Adam"}, {"optimizer": "Adam"}),
    (False, {"use_cpu_offloading": True, "unknown": 3}, {"use_cpu_offloading": False}),
    (False, {"weight_decay": 0.0, "report_to": "wandb"}, {"weight_decay": 0.0, "report_to": "wandb"}),
    (False, {"num_epochs": 3, "learning_rate": 0.5}, {"num_epochs": 3, "learning_rate": 0.5}),
])
def test_hyperparameter_overrides(cuda, overrides, expected, monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
    hps = ImageDenoiseFinetuner.get_hyperparameters(**overrides)
    assert len(hps) == 9
    defaults = {hp.name: hp.value if isinstance(hp, Constant) else hp.default_value for hp in hps}
    assert {key: defaults[key] for key in expected} == expected


def test_a_default_outside_its_range_is_refused_by_the_hyperparameter():
    with pytest.raises(ValueError):
        ImageDenoiseFinetuner.get_hyperparameters(learning_rate=2.0)


def test_the_finetuner_is_a_plixa_finetuner_with_real_signatures():
    import inspect

    assert issubclass(ImageDenoiseFinetuner, PlixaFinetuner)
    assert ImageDenoiseFinetuner.__doc__ == "Finetuner for text-to-image models."
    assert str(inspect.signature(ImageDenoiseFinetuner.finetune)) == "(pipeline, whittle_config, seed, recoverer)"
    assert str(inspect.signature(DenoiserTL)) == (
        "(pipeline, optimizer_name, learning_rate, weight_decay, recoverer, use_cpu_offloading=False, "
        "validation_seed=42)")


@pytest.mark.skipif(importlib.util.find_spec("bitsandbytes") is not None, reason="bitsandbytes is installed here")
def test_the_module_loads_without_bitsandbytes():
    assert module.AdamW8bit is None


# ---- real runs ------------------------------------------------------------------------------------

# per family: the objective the training scheduler states (its prediction type, or flow matching by its
# class), and that objective's target for latents x and noise n at timesteps t
OBJECTIVES = {
    "unet": ("epsilon", lambda scheduler, x, n, t: n),
    "unet-v": ("v_prediction", lambda scheduler, x, n, t: scheduler.get_velocity(x, n, t)),
    "flux": ("flow matching", lambda scheduler, x, n, t: n - x),
}


def stated_objective(scheduler):
    if "FlowMatch" in type(scheduler).__name__:
        return "flow matching"
    return scheduler.config.get("prediction_type")


@pytest.mark.parametrize("family", ["unet", "unet-v", "flux"])
def test_finetune_trains_two_epochs_in_place(family, recoverer, tmp_path, caplog, monkeypatch):
    pipe = make_pipeline(family)
    before = snapshot(pipe)
    view = make_view(recoverer, tmp_path, learning_rate=1e-2)
    objective, expected_target = OBJECTIVES[family]
    objectives = []
    get_target = module.noise_schedule_bridge.get_target

    def recording_target(scheduler, latents, noise, timesteps):
        target = get_target(scheduler, latents, noise, timesteps)
        objectives.append((stated_objective(scheduler),
                           torch.equal(target, expected_target(scheduler, latents, noise, timesteps))))
        return target

    monkeypatch.setattr(module.noise_schedule_bridge, "get_target", recording_target)
    state = random_state()
    with caplog.at_level(logging.INFO, logger="plixa"):
        assert ImageDenoiseFinetuner.finetune(pipe, view, 3, RECOVERER) is pipe
    assert_same_random_state(state, random_state())
    # every batch, trained or validated, regressed onto the target of the pipeline's own objective
    assert objectives and set(objectives) == {(objective, True)}

    assert_only_the_trainable_weights_changed(pipe, before)

    (checkpoint,) = os.listdir(tmp_path / "cache" / "run" / "recovery")
    assert re.fullmatch(rf"{RECOVERER}-epoch=0[01]-validation_loss=\d+\.\d{{4}}\.ckpt", checkpoint)
    assert sorted(os.listdir(tmp_path)) == ["cache"]  # nothing written beside the cache directory

    lines = [r.getMessage() for r in caplog.records if r.name == "plixa" and " - epoch " in r.getMessage()]
    assert [re.sub(r"loss: .*", "", line) for line in lines] == [
        f"{RECOVERER} - epoch 0 - validation ",  # the pass before training
        f"{RECOVERER} - epoch 0 - validation ", f"{RECOVERER} - epoch 0 - train ",
        f"{RECOVERER} - epoch 1 - validation ", f"{RECOVERER} - epoch 1 - train "]
    assert all(re.search(r"loss: \d\.\d{3}e[+-]\d\d$", line) for line in lines)


class RecordingDenoiser(DenoiserTL):
    """Records each validation batch's loss and how many losses each validation epoch averages."""

    def __init__(self, *args):
        super().__init__(*args)
        self.passes = []
        self.averaged = []

    def validation_step(self, batch, batch_idx):
        out = super().validation_step(batch, batch_idx)
        if batch_idx == 0:
            self.passes.append([])
        self.passes[-1].append(out["loss"].item())
        return out

    def on_validation_epoch_end(self):
        if not self.trainer.sanity_checking:
            self.averaged.append(len(self.val_losses))
        super().on_validation_epoch_end()


@pytest.mark.parametrize("family", ["unet", "flux"])
def test_validation_repeats_batch_by_batch_and_the_sanity_check_is_not_averaged(family, recoverer, tmp_path,
                                                                                monkeypatch):
    made = []
    monkeypatch.setattr(module, "DenoiserTL", lambda *args: made.append(RecordingDenoiser(*args)) or made[-1])
    pipe = make_pipeline(family)
    before = snapshot(pipe)
    # learning rate 0: the weights stay, so any difference between passes would be the noise's
    ImageDenoiseFinetuner.finetune(pipe, make_view(recoverer, tmp_path, learning_rate=0.0), 0, RECOVERER)
    assert all(torch.equal(before[k], v) for k, v in snapshot(pipe).items())
    (denoiser,) = made
    # before training, the sanity check, after epoch 0, after epoch 1: two batches each
    assert len(denoiser.passes) == 4 and all(p == denoiser.passes[0] for p in denoiser.passes)
    assert denoiser.passes[0][0] != denoiser.passes[0][1]
    assert denoiser.averaged == [2, 2, 2]
    assert len(denoiser.validation_seeds) == 2
    expected = torch.Generator().manual_seed(42)
    assert denoiser.validation_seeds == [torch.randint(0, 4294967295, (1,), generator=expected).item()
                                         for _ in range(2)]


def test_cpu_offloading_moves_the_secondary_components_around_each_step(recoverer, tmp_path, monkeypatch):
    moves = []
    utils = module.utils
    spy = types.SimpleNamespace(**{name: getattr(utils, name) for name in dir(utils) if not name.startswith("__")})
    # the module's device is a torch.device; the way back is the text "cpu"
    spy.move_secondary_components = lambda pipe, device: moves.append(
        device if isinstance(device, str) else "device") or utils.move_secondary_components(pipe, device)
    monkeypatch.setattr(module, "utils", spy)
    pipe = make_pipeline("unet")
    view = make_view(recoverer, tmp_path, num_epochs=1, use_cpu_offloading=True)
    ImageDenoiseFinetuner.finetune(pipe, view, 0, RECOVERER)
    # validation: 2 batches before training, 2 of the sanity check, then training's 4 steps (device, then
    # the CPU again) and the epoch's 2 validation batches
    assert moves == ["device"] * 4 + ["device", "cpu"] * 4 + ["device"] * 2


class FailingDenoiser(DenoiserTL):
    def training_step(self, batch, batch_idx):
        out = super().training_step(batch, batch_idx)
        if self.global_step == 1:
            raise RuntimeError("training broke")
        return out


def test_a_failing_run_restores_the_random_state_and_keeps_what_it_wrote(recoverer, tmp_path, monkeypatch):
    monkeypatch.setattr(module, "DenoiserTL", FailingDenoiser)
    pipe = make_pipeline("unet")
    before = snapshot(pipe)
    state = random_state()
    with pytest.raises(RuntimeError, match="training broke"):
        ImageDenoiseFinetuner.finetune(pipe, make_view(recoverer, tmp_path, learning_rate=1e-2), 0, RECOVERER)
    assert_same_random_state(state, random_state())
    assert (tmp_path / "cache" / "run" / "recovery").is_dir()
    assert not torch.equal(before[("unet", "conv_out.weight")], pipe.unet.conv_out.weight)  # one step ran


class InterruptedDenoiser(DenoiserTL):
    """Ctrl+C in the second training step."""

    def training_step(self, batch, batch_idx):
        out = super().training_step(batch, batch_idx)
        if self.global_step == 1:
            raise KeyboardInterrupt
        return out


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_ctrl_c_reaches_the_caller_with_the_pipeline_and_the_process_as_they_were(dtype, recoverer, tmp_path,
                                                                                 monkeypatch):
    monkeypatch.setattr(module, "DenoiserTL", InterruptedDenoiser)
    pipe = make_pipeline("unet").to(dtype=dtype)
    before = snapshot(pipe)
    state, handler = random_state(), signal.getsignal(signal.SIGINT)
    # Lightning answers Ctrl+C with sys.exit(1), which would end a notebook kernel or the calling script
    with pytest.raises(KeyboardInterrupt):
        ImageDenoiseFinetuner.finetune(pipe, make_view(recoverer, tmp_path, learning_rate=1e-2), 0, RECOVERER)
    assert_same_random_state(state, random_state())
    assert signal.getsignal(signal.SIGINT) is handler
    assert {p.dtype for p in pipe.unet.parameters()} == {dtype} and "forward" not in vars(pipe.unet)
    assert not torch.equal(before[("unet", "conv_out.weight")], pipe.unet.conv_out.weight)  # one step ran


class DegradedForTheLastValidation(DenoiserTL):
    """Keeps the trainable weights of every validation after an epoch, with that pass's mean loss, and ruins
    them before the last one, so that the last epoch is not the best."""

    def __init__(self, *args):
        super().__init__(*args)
        self.validated = []

    def trainable(self):
        return {name: p for name, p in self.named_parameters() if p.requires_grad}

    def on_validation_epoch_start(self):
        if not self.trainer.sanity_checking and self.current_epoch == self.trainer.max_epochs - 1:
            with torch.no_grad():
                for p in self.trainable().values():
                    p.mul_(10.0)

    def on_validation_epoch_end(self):
        if not self.trainer.sanity_checking and self.trainer.state.fn == "fit":
            loss = torch.stack(self.val_losses).mean().item()
            self.validated.append((loss, {k: p.detach().clone() for k, p in self.trainable().items()}))
        super().on_validation_epoch_end()


def test_the_checkpoint_holds_the_trained_parameters_of_the_best_epoch_and_the_pipeline_ends_with_the_last(
        recoverer, tmp_path, monkeypatch):
    made = []
    monkeypatch.setattr(module, "DenoiserTL",
                        lambda *args: made.append(DegradedForTheLastValidation(*args)) or made[-1])
    pipe = make_pipeline("unet")
    ImageDenoiseFinetuner.finetune(pipe, make_view(recoverer, tmp_path, num_epochs=3, learning_rate=1e-3), 0,
                                   RECOVERER)
    (denoiser,) = made
    losses = [loss for loss, _ in denoiser.validated]
    best = min(range(len(losses)), key=losses.__getitem__)
    assert len(losses) == 3 and best < 2  # the ruined last epoch is not the best

    folder = tmp_path / "cache" / "run" / "recovery"
    (name,) = os.listdir(folder)
    assert name.startswith(f"{RECOVERER}-epoch=0{best}-")
    checkpoint = torch.load(folder / name, weights_only=True)
    trained = denoiser.validated[best][1]
    assert sorted(checkpoint) == ["epoch", "global_step", "pytorch-lightning_version", "state_dict"]
    assert checkpoint["state_dict"].keys() == trained.keys() == {"denoiser.conv_out.weight", "denoiser.conv_out.bias"}
    assert all(torch.equal(checkpoint["state_dict"][k], v) for k, v in trained.items())
    # the file is about the trained bytes (the whole module with its optimizer state was 420 times more)
    trained_bytes = sum(v.numel() * v.element_size() for v in trained.values())
    assert trained_bytes < os.path.getsize(folder / name) < trained_bytes + 4096
    # the pipeline ends with the weights of the end of training (the ruined last epoch's), bit for bit: the
    # best checkpoint is not loaded back
    last = denoiser.validated[-1][1]
    assert torch.equal(pipe.unet.conv_out.weight, last["denoiser.conv_out.weight"])
    assert torch.equal(pipe.unet.conv_out.bias, last["denoiser.conv_out.bias"])
    assert not torch.equal(pipe.unet.conv_out.weight, trained["denoiser.conv_out.weight"])


@pytest.mark.parametrize("fault", CHECKPOINT_FAULTS)
def test_a_checkpoint_goes_whole_into_the_own_recovery_folder_or_nowhere(fault, recoverer, tmp_path, monkeypatch):
    pipe = make_pipeline("unet")
    before = snapshot(pipe)
    view = make_view(recoverer, tmp_path, num_epochs=1, learning_rate=1e-2)
    error, match, empty = spoil_checkpoint_folder(fault, tmp_path / "cache" / "run", monkeypatch)
    with pytest.raises(error, match=match):
        ImageDenoiseFinetuner.finetune(pipe, view, 0, RECOVERER)
    assert os.listdir(empty) == []
    # a link is refused before anything trains
    assert all(torch.equal(before[k], v) for k, v in snapshot(pipe).items()) is (fault == "link")


@pytest.mark.skipif(not torch.cuda.is_available(), reason="training on a CUDA device needs CUDA")
def test_finetune_on_cuda_returns_the_pipeline_there(recoverer, tmp_path):
    pipe = make_pipeline("unet")
    view = make_view(recoverer, tmp_path, num_epochs=1, optimizer="AdamW")
    view._base_config.device = "cuda"
    assert ImageDenoiseFinetuner.finetune(pipe, view, 0, RECOVERER).unet.device.type == "cuda"


# ---- the run's set-up, against a recording trainer -------------------------------------------------

class FakePipeline:
    """Just enough of a pipeline for the set-up: a denoiser whose dtype is the pipeline's."""

    def __init__(self, dtype=torch.float32):
        self.unet = torch.nn.Linear(1, 1).to(dtype)
        self.components = {"unet": self.unet}
        self.moved_to = []

    def to(self, device):
        self.moved_to.append(device)
        return self


class SpyData:
    def __init__(self):
        self.calls = []

    def train_dataloader(self, **kwargs):
        self.calls.append(("train", dict(kwargs, generator_state=kwargs["generator"].get_state().clone())))
        return torch.utils.data.DataLoader([])

    def val_dataloader(self, **kwargs):
        self.calls.append(("val", kwargs))
        return torch.utils.data.DataLoader([])


@pytest.fixture
def recorded(monkeypatch):
    """finetune with a recording trainer and training module; returns run(pipeline, view, seed)."""
    seeds = []
    RecordingTrainer.made = []
    fake_pl = types.SimpleNamespace(Trainer=RecordingTrainer, LightningModule=pl.LightningModule,
                                    seed_everything=lambda seed, **kw: seeds.append((seed, kw)) or pl.seed_everything(
                                        seed, **kw))
    monkeypatch.setattr(module, "pl", fake_pl)
    built = []
    monkeypatch.setattr(module, "DenoiserTL", lambda *args: built.append(args) or "training module")

    def run(pipe, view, seed=0):
        result = ImageDenoiseFinetuner.finetune(pipe, view, seed, RECOVERER)
        return types.SimpleNamespace(result=result, trainer=RecordingTrainer.made[-1], seeds=seeds, built=built)

    return run


@pytest.mark.parametrize("dtype, precision", [(torch.float32, "32"), (torch.float16, "16-true"),
                                              (torch.bfloat16, "bf16-true")])
def test_precision_follows_the_pipeline_dtype(recorded, recoverer, tmp_path, dtype, precision):
    run = recorded(FakePipeline(dtype), make_view(recoverer, tmp_path, data=SpyData()))
    assert run.trainer.kwargs["precision"] == precision


@pytest.mark.parametrize("every, expected", [(1.0, (1, None)), (2.9, (2, None)), (0.125, (1, 0.125)), (0.0, (1, 0.0))])
def test_validation_interval(recorded, recoverer, tmp_path, every, expected):
    run = recorded(FakePipeline(), make_view(recoverer, tmp_path, data=SpyData(), validate_every_n_epoch=every))
    assert (run.trainer.kwargs["check_val_every_n_epoch"], run.trainer.kwargs["val_check_interval"]) == expected


def test_trainer_callbacks_and_calls(recorded, recoverer, tmp_path):
    pipe = FakePipeline()
    data = SpyData()
    run = recorded(pipe, make_view(recoverer, tmp_path, data=data, num_epochs=0, gradient_accumulation_steps=3,
                                   learning_rate=0.25, use_cpu_offloading=True))
    kwargs = run.trainer.kwargs
    early, checkpoint = kwargs.pop("callbacks")
    (checkpoint_io,) = kwargs.pop("plugins")
    assert type(checkpoint_io) is module.WholeFileCheckpointIO
    assert kwargs == {"accelerator": "cpu", "devices": 1, "max_epochs": 0, "gradient_clip_val": 1.0,
                      "precision": "32", "accumulate_grad_batches": 3, "check_val_every_n_epoch": 1,
                      "val_check_interval": None, "logger": False}
    assert type(kwargs["max_epochs"]) is int
    assert (early.monitor, early.patience, early.mode, early.check_finite) == ("validation_loss", 3, "min", True)
    assert (checkpoint.monitor, checkpoint.save_top_k, checkpoint.mode, checkpoint.filename) == (
        "validation_loss", 1, "min", f"{RECOVERER}-{{epoch:02d}}-{{validation_loss:.4f}}")
    assert checkpoint.dirpath == str(tmp_path / "cache" / "run" / "recovery")
    assert run.built == [(pipe, "AdamW", 0.25, 0.01, RECOVERER, True)]
    # validation of the untrained state, then fit, both under the fit seed
    assert [(name, model) for name, model, _, _ in run.trainer.calls] == [("validate", "training module"),
                                                                       ("fit", "training module")]
    assert run.trainer.calls[0][2] == {"dataloaders": run.trainer.calls[1][2]["val_dataloaders"], "verbose": False}
    generator = torch.Generator().manual_seed(0)
    fit_seed = torch.randint(0, 4294967295, (1,), generator=generator).item()
    assert run.seeds == [(fit_seed, {"workers": True, "verbose": False})]
    torch.manual_seed(fit_seed)
    assert torch.equal(run.trainer.calls[0][3], torch.rand(1))
    assert pipe.moved_to == ["cpu"] and run.result is pipe
    (train, train_kwargs), (val, val_kwargs) = data.calls
    assert (train, val) == ("train", "val")
    assert torch.equal(train_kwargs.pop("generator_state"), generator.get_state())  # one draw before the loader
    assert train_kwargs["output_format"] == val_kwargs["output_format"] == "normalized"
    assert "generator" not in val_kwargs


def test_two_runs_with_one_seed_set_up_alike(recorded, recoverer, tmp_path):
    data = SpyData()
    first = recorded(FakePipeline(), make_view(recoverer, tmp_path, data=data), seed=5)
    second = recorded(FakePipeline(), make_view(recoverer, tmp_path, data=data), seed=5)
    assert first.seeds[0] == second.seeds[1]
    assert torch.equal(data.calls[0][1]["generator_state"], data.calls[2][1]["generator_state"])


@pytest.mark.parametrize("training_batch_size, locked, expected, warned", [
    (0, True, 3, False),
    (16, False, 16, False),
    (16, True, 3, True),
])
def test_batch_size_choice(recorded, recoverer, tmp_path, caplog, training_batch_size, locked, expected, warned):
    data = SpyData()
    view = make_view(recoverer, tmp_path, data=data, batch_size=3, training_batch_size=training_batch_size)
    if locked:
        view._base_config.lock_batch_size()
    with caplog.at_level(logging.WARNING, logger="plixa"):
        recorded(FakePipeline(), view)
    assert [kwargs["batch_size"] for _, kwargs in data.calls] == [expected, expected]
    assert any("Batch size is locked" in r.getMessage() for r in caplog.records) is warned


@pytest.mark.parametrize("optimizer, device, expected, warned", [
    ("AdamW8bit", "cpu", "AdamW", True),
    ("AdamW8bit", torch.device("cuda"), "AdamW8bit", False),
    ("Adam", "cpu", "Adam", False),
])
def test_the_8bit_optimizer_needs_cuda(recorded, recoverer, tmp_path, caplog, optimizer, device, expected, warned):
    view = make_view(recoverer, tmp_path, data=SpyData(), optimizer=optimizer)
    view._base_config.device = device
    with caplog.at_level(logging.WARNING, logger="plixa"):
        run = recorded(FakePipeline(), view)
    assert run.built[0][1] == expected
    assert any("requires CUDA" in r.getMessage() for r in caplog.records) is warned
    assert run.trainer.kwargs["accelerator"] == ("cpu" if device == "cpu" else "cuda")


def test_an_existing_recovery_folder_is_reused_and_its_files_left_alone(recorded, recoverer, tmp_path):
    old = tmp_path / "cache" / "run" / "recovery" / "old.ckpt"
    old.parent.mkdir(parents=True)
    old.write_text("earlier run")
    recorded(FakePipeline(), make_view(recoverer, tmp_path, data=SpyData()))
    assert old.read_text() == "earlier run"


@pytest.mark.parametrize("seed, recoverer_name, values, batch_size, error, match", [
    ("1", RECOVERER, {}, 2, TypeError, "seed"),
    (True, RECOVERER, {}, 2, TypeError, "seed"),
    (1, 3, {}, 2, TypeError, "recoverer"),
    (1, RECOVERER, {}, "2", TypeError, "batch_size"),
    (1, RECOVERER, {}, 2.0, TypeError, "batch_size"),
    # the name starts the checkpoint's file name: it must not lead out of <cache_dir>/recovery
    (1, "../escaped", {}, 2, ValueError, "recoverer"),
    (1, "a/b", {}, 2, ValueError, "recoverer"),
    (1, "a\\b", {}, 2, ValueError, "recoverer"),
    (1, "..", {}, 2, ValueError, "recoverer"),
    (1, "", {}, 2, ValueError, "recoverer"),
    (1, "a\0b", {}, 2, ValueError, "recoverer"),
    (1, "{epoch}", {}, 2, ValueError, "recoverer"),
])
def test_bad_input_is_refused_before_any_work(recorded, recoverer, tmp_path, seed, recoverer_name, values,
                                              batch_size, error, match):
    data = SpyData()
    view = make_view(recoverer, tmp_path, data=data, batch_size=batch_size, **values)
    with pytest.raises(error, match=match):
        ImageDenoiseFinetuner.finetune(FakePipeline(), view, seed, recoverer_name)
    assert data.calls == [] and RecordingTrainer.made == []
    assert not (tmp_path / "cache").exists()


def test_a_configuration_without_data_is_refused(recorded, recoverer, tmp_path):
    view = make_view(recoverer, tmp_path, data=SpyData())
    view._base_config.data = None
    with pytest.raises(ValueError, match="no data"):
        ImageDenoiseFinetuner.finetune(FakePipeline(), view, 0, RECOVERER)
    assert RecordingTrainer.made == []


class LooseView(dict):
    """A view over values no configuration space vets, with the configuration attributes the check reads."""

    def __init__(self, data, batch_size=2, **values):
        super().__init__({"training_batch_size": 0, "optimizer": "AdamW", "num_epochs": 1,
                          "validate_every_n_epoch": 1.0, **values})
        self.data, self.batch_size = data, batch_size

    def is_batch_size_locked(self):
        return False


def images(count, height=32, width=32):
    generator = torch.Generator().manual_seed(0)
    return [(f"a photo number {i}", torch.rand(3, height, width, generator=generator)) for i in range(count)]


@pytest.mark.parametrize("data, values, match", [
    (PlixaDataModule(train_ds=images(2), val_ds=images(1)), {}, None),
    (PlixaDataModule(train_ds=images(2, 16, 48), val_ds=images(1)), {}, None),  # off-size: fine-tuning warns
    (PlixaDataModule(train_ds=images(2), val_ds=images(1)), dict(optimizer="SGD", validate_every_n_epoch=0.5), None),
    (None, {}, "no data"),
    (PlixaDataModule(train_ds=images(2)), {}, "validation set.*`val_ds` is None"),
    (PlixaDataModule(val_ds=images(1)), {}, "training set.*`train_ds` is None"),
    (PlixaDataModule(train_ds=images(2, 31, 32), val_ds=images(1)), {}, "multiples of 2"),
    (PlixaDataModule(train_ds=images(2), val_ds=images(1)), dict(optimizer="Optimizer"), "Invalid optimizer"),
    (PlixaDataModule(train_ds=images(2), val_ds=images(1)), dict(optimizer="AdamW9bit"), "Invalid optimizer"),
    (PlixaDataModule(train_ds=images(2), val_ds=images(1)), dict(num_epochs=2.5), "num_epochs"),
    (PlixaDataModule(train_ds=images(2), val_ds=images(1)), dict(batch_size=0), "batch_size must be positive, got 0"),
])
def test_check_config_refuses_what_fine_tuning_cannot_run_with(data, values, match, unet_pipeline, caplog):
    state = random_state()
    view = LooseView(data, **values)
    with caplog.at_level(logging.WARNING, logger="plixa"):
        if match is None:
            ImageDenoiseFinetuner.check_config(unet_pipeline, view)
        else:
            with pytest.raises(ValueError, match=match):
                ImageDenoiseFinetuner.check_config(unet_pipeline, view)
    assert caplog.records == []  # the run itself says what it passes over
    assert_same_random_state(state, random_state())


# ---- DenoiserTL -----------------------------------------------------------------------------------

def test_lightning_sees_the_hooks_of_denoiser_tl(unet_pipeline):
    model = DenoiserTL(unet_pipeline, "AdamW", 1e-4, 0.01, RECOVERER)
    for hook in ("forward", "training_step", "validation_step", "on_train_epoch_end", "on_validation_epoch_end",
                 "configure_optimizers"):
        assert is_overridden(hook, model, pl.LightningModule), hook
    assert not is_overridden("test_step", model, pl.LightningModule)
    assert model.denoiser is unet_pipeline.unet and dict(model.named_children()) == {"denoiser": unet_pipeline.unet}
    assert (model.learning_rate, model.weight_decay, model.use_cpu_offloading) == (1e-4, 0.01, False)
    assert model.val_losses == [] and model.train_losses == [] and model.validation_seeds == []


@pytest.mark.parametrize("name, precision, cls, eps", [
    ("AdamW8bit", "32-true", torch.optim.AdamW, 1e-8),
    ("AdamW", "16-true", torch.optim.AdamW, 1e-7),
    ("AdamW", "16", torch.optim.AdamW, 1e-7),
    ("AdamW", 16, torch.optim.AdamW, 1e-7),
    ("Adam", "bf16-true", torch.optim.Adam, 1e-8),
])
def test_configure_optimizers(unet_pipeline, monkeypatch, caplog, name, precision, cls, eps):
    monkeypatch.setattr(module, "AdamW8bit", None)
    for component in (unet_pipeline.unet, unet_pipeline.vae, unet_pipeline.text_encoder):
        component.requires_grad_(False)
    unet_pipeline.unet.conv_out.requires_grad_(True)
    model = DenoiserTL(unet_pipeline, name, 0.5, 0.25, RECOVERER)
    model.trainer = types.SimpleNamespace(precision=precision)
    with caplog.at_level(logging.WARNING, logger="plixa"):
        optimizer = model.configure_optimizers()
    assert type(optimizer) is cls
    (group,) = optimizer.param_groups
    assert [id(p) for p in group["params"]] == [id(unet_pipeline.unet.conv_out.weight),
                                                id(unet_pipeline.unet.conv_out.bias)]
    assert (group["lr"], group["weight_decay"], group["eps"]) == (0.5, 0.25, eps)
    warnings = [r.getMessage() for r in caplog.records]
    assert warnings == (["Recovery with AdamW8bit requires bitsandbytes to be installed, continuing with AdamW "
                         "from torch."] if name == "AdamW8bit" else [])


def test_configure_optimizers_takes_bitsandbytes_where_it_is(unet_pipeline, monkeypatch):
    class AdamW8bit(torch.optim.AdamW):
        pass

    monkeypatch.setattr(module, "AdamW8bit", AdamW8bit)
    model = DenoiserTL(unet_pipeline, "AdamW8bit", 0.5, 0.25, RECOVERER)
    model.trainer = types.SimpleNamespace(precision="32-true")
    assert type(model.configure_optimizers()) is AdamW8bit


@pytest.mark.parametrize("args, error, match", [
    ((types.SimpleNamespace(unet="not a module"), "AdamW", 1e-4, 0.0, "r"), ValueError,
     "^Could not find the denoiser in the pipeline.$"),
    ((None, 3, 1e-4, 0.0, "r"), TypeError, "optimizer_name"),
    ((None, "AdamW", 1e-4, 0.0, b"r"), TypeError, "recoverer"),
    ((None, "AdamW", "fast", 0.0, "r"), TypeError, "learning_rate"),
    ((None, "AdamW", 1e-4, 0.0, "r", False, 4.2), TypeError, "validation_seed"),
])
def test_denoiser_tl_refuses_bad_construction(args, error, match):
    with pytest.raises(error, match=match):
        DenoiserTL(*args)


def test_validation_step_works_without_a_trainer(unet_pipeline):
    model = DenoiserTL(unet_pipeline, "AdamW", 1e-4, 0.01, RECOVERER)
    generator = torch.Generator().manual_seed(0)
    batch = (["a cat", "a dog"], torch.rand(2, 3, 32, 32, generator=generator))
    out = model.validation_step(batch, 0)
    assert torch.isfinite(out["loss"]) and model.val_losses == [out["loss"]]
    assert model.validation_step(batch, 0)["loss"] == out["loss"]  # the same seed for the same index


def test_encode_prompt_passes_captions_once_or_twice_and_refuses_clashing_arguments(flux_pipeline):
    model = DenoiserTL(flux_pipeline, "AdamW", 1e-4, 0.0, RECOVERER)
    seen = []
    flux_pipeline.encode_prompt = lambda *args, **kwargs: seen.append((args, kwargs)) or "encoded"
    captions = ["a", "b"]
    assert model.encode_prompt(captions) == "encoded"
    model.uses_prompt_2 = False
    model.encode_arguments = {"max_sequence_length": 8}
    model.encode_prompt(captions)
    assert seen[0][0][0] is captions and seen[0][0][1] is captions and len(seen[0][0]) == 2
    assert seen[1] == ((captions,), {"device": torch.device("cpu"), "num_images_per_prompt": 1,
                                     "max_sequence_length": 8})
    with pytest.raises(TypeError, match="captions"):
        model.encode_prompt(("a", "b"))
    model.encode_arguments = {"device": "cpu"}
    with pytest.raises(TypeError, match="multiple values for keyword argument 'device'"):
        model.encode_prompt(captions)
    assert len(seen) == 2


class _Encoded:
    def __init__(self, latent):
        self.latent = latent


def test_prepare_latents_targets_shifts_scales_and_draws_noise_from_the_generator(flux_pipeline):
    model = DenoiserTL(flux_pipeline, "AdamW", 1e-4, 0.0, RECOVERER)
    latent = torch.randn(2, 4, 4, 4)
    flux_pipeline.vae.encode = lambda images: _Encoded(latent)  # no posterior: the latent itself
    timesteps = torch.tensor([500.0, 250.0])
    first = model.prepare_latents_targets(torch.zeros(2, 3, 16, 16), timesteps, torch.Generator().manual_seed(1))
    second = model.prepare_latents_targets(torch.zeros(2, 3, 16, 16), timesteps, torch.Generator().manual_seed(1))
    config = flux_pipeline.vae.config
    latents = (latent - config.shift_factor) * config.scaling_factor
    noise = torch.randn(latents.shape, generator=torch.Generator().manual_seed(1))
    torch.testing.assert_close(first[1], noise - latents)  # flow matching's target
    torch.testing.assert_close(first[0], second[0])
