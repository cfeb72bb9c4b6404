"""A LightningModule subclass written in C++ trains under a real Lightning Trainer."""

import inspect
import warnings

import pytest
import torch


@pytest.fixture(scope="module")
def lightning_probe():
    # Lightning takes seconds to import: only this module's tests pay for it
    from tests.bridge import lightning_probe

    return lightning_probe


def test_lightning_finds_the_overridden_hooks(lightning_probe):
    from lightning_utilities.core.overrides import is_overridden
    from pytorch_lightning import LightningModule

    model = lightning_probe.TinyRegressor()
    for hook in ("training_step", "configure_optimizers", "forward"):
        assert is_overridden(hook, model, LightningModule), hook
    assert not is_overridden("validation_step", model, LightningModule)
    assert str(inspect.signature(model.training_step)) == "(batch, batch_idx)"
    assert str(inspect.signature(lightning_probe.TinyRegressor)) == "(in_features=4, lr=0.1)"


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, {"in_features": 4, "lr": 0.1}),
    ((3,), {"lr": 0.5}, {"in_features": 3, "lr": 0.5}),
], ids=["defaults", "given"])
def test_save_hyperparameters_reads_the_constructor_arguments(lightning_probe, args, kwargs, expected):
    model = lightning_probe.TinyRegressor(*args, **kwargs)
    assert dict(model.hparams) == expected
    assert model.layer.in_features == expected["in_features"]


def test_trainer_fits_one_epoch_on_cpu(lightning_probe):
    from pytorch_lightning import Trainer

    torch.manual_seed(0)
    x = torch.randn(32, 3)
    y = x @ torch.tensor([[1.0], [-2.0], [0.5]])
    loader = torch.utils.data.DataLoader(torch.utils.data.TensorDataset(x, y), batch_size=8)
    model = lightning_probe.TinyRegressor(in_features=3, lr=0.05)
    before = model.layer.weight.detach().clone()
    loss_before = torch.nn.functional.mse_loss(model(x), y).item()

    trainer = Trainer(max_epochs=1, accelerator="cpu", logger=False, enable_checkpointing=False,
                      enable_progress_bar=False, enable_model_summary=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # Lightning's advice on dataloader workers
        trainer.fit(model, loader)

    assert model.steps == 4 and trainer.global_step == 4
    assert not torch.equal(model.layer.weight, before)
    assert torch.nn.functional.mse_loss(model(x), y).item() < loss_before
    assert dict(model.hparams) == {"in_features": 3, "lr": 0.05}
