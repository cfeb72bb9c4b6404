"""The noise-schedule bridge: prediction type -> training scheduler -> noisy latents and target."""

import logging
import types

import pytest
import torch
from diffusers import DDIMScheduler, DDPMScheduler, EulerDiscreteScheduler, FlowMatchEulerDiscreteScheduler

from plixa_pro.algorithms.recovery.finetuners.diffusers.noise_schedule_bridge import (
    add_noise,
    get_prediction_type,
    get_target,
    get_training_scheduler,
    sample_timesteps,
)


def _latents_and_noise(shape=(2, 4, 3, 3)):
    generator = torch.Generator().manual_seed(0)
    return torch.randn(shape, generator=generator), torch.randn(shape, generator=generator)


@pytest.mark.parametrize("pipeline_scheduler, prediction_type, training_class", [
    (DDIMScheduler(), "epsilon", DDPMScheduler),
    (EulerDiscreteScheduler(prediction_type="v_prediction"), "v_prediction", DDPMScheduler),
    (FlowMatchEulerDiscreteScheduler(shift=3.0), "flow_prediction", FlowMatchEulerDiscreteScheduler),
], ids=["ddpm-epsilon", "ddpm-v-prediction", "flow-match"])
def test_type_scheduler_target_table(pipeline_scheduler, prediction_type, training_class):
    # built in code: the configurations record no _class_name
    assert not hasattr(pipeline_scheduler.config, "_class_name")
    assert get_prediction_type(pipeline_scheduler) == prediction_type
    training = get_training_scheduler(pipeline_scheduler)
    assert type(training) is training_class and training is not pipeline_scheduler
    assert get_prediction_type(training) == prediction_type
    assert len(training.timesteps) == training.config.num_train_timesteps

    torch.manual_seed(0)
    timesteps = sample_timesteps(training, 2, "cpu")
    latents, noise = _latents_and_noise()
    noisy = add_noise(training, latents, noise, timesteps)
    target = get_target(training, latents, noise, timesteps)
    if prediction_type == "epsilon":
        assert target is noise
        alpha = training.alphas_cumprod[timesteps].view(-1, 1, 1, 1)
        torch.testing.assert_close(noisy, alpha.sqrt() * latents + (1 - alpha).sqrt() * noise)
    elif prediction_type == "v_prediction":
        alpha = training.alphas_cumprod[timesteps].view(-1, 1, 1, 1)
        torch.testing.assert_close(target, alpha.sqrt() * noise - (1 - alpha).sqrt() * latents)
        torch.testing.assert_close(noisy, alpha.sqrt() * latents + (1 - alpha).sqrt() * noise)
    else:
        torch.testing.assert_close(target, noise - latents)
        sigma = (timesteps / training.config.num_train_timesteps).view(-1, 1, 1, 1)
        torch.testing.assert_close(noisy, (1 - sigma) * latents + sigma * noise)


def _scheduler(class_name="Custom", recorded=None, **config):
    """A scheduler of class `class_name` whose configuration may record `_class_name`."""
    if recorded is not None:
        config["_class_name"] = recorded
    return type(class_name, (), {"config": types.SimpleNamespace(**config)})()


@pytest.mark.parametrize("scheduler, expected", [
    (_scheduler("MyFLOWMATCHScheduler"), "flow_prediction"),  # from the class name, any case
    (_scheduler(prediction_type="flow_prediction"), "flow_prediction"),
    (_scheduler("Other", recorded="FlowMatchHeunDiscreteScheduler"), "flow_prediction"),  # recorded name first
    (_scheduler("FlowMatchLike", recorded="DDIMScheduler"), "DDIMScheduler"),
    (_scheduler("FlowMatchLike", prediction_type="sample"), "sample"),  # a configured type wins
    (_scheduler(prediction_type="V_Prediction"), "V_Prediction"),  # letter case kept
], ids=["class-name", "configured-flow", "recorded-name", "recorded-not-flow", "configured", "case-kept"])
def test_get_prediction_type(scheduler, expected):
    assert get_prediction_type(scheduler) == expected


def test_get_prediction_type_refuses_a_type_that_is_no_string():
    with pytest.raises(TypeError, match="prediction_type"):
        get_prediction_type(_scheduler(prediction_type=1))


def test_an_unknown_type_keeps_the_pipeline_scheduler_with_a_warning_and_has_no_target(caplog):
    scheduler = _scheduler("OddScheduler", prediction_type="sample")
    with caplog.at_level(logging.WARNING, logger="plixa"):
        assert get_training_scheduler(scheduler) is scheduler
    assert [r.getMessage() for r in caplog.records] == [
        "Could not infer a scheduler for finetuning OddScheduler, defaulting to the native scheduler, which may "
        "cause numerical issues."]
    latents, noise = _latents_and_noise()
    with pytest.raises(ValueError, match="^Unknown prediction type or scheduler sample$"):
        get_target(scheduler, latents, noise, torch.zeros(2))


def test_sample_timesteps_draws_once_from_the_process_generator_and_looks_the_indices_up():
    table = torch.arange(100, 200, dtype=torch.float64)
    scheduler = types.SimpleNamespace(config=types.SimpleNamespace(num_train_timesteps=100), timesteps=table)
    torch.manual_seed(3)
    got = sample_timesteps(scheduler, 5, torch.device("cpu"))
    torch.manual_seed(3)
    indices = torch.randint(0, 100, (5,))
    follower = torch.rand(1)
    assert torch.equal(got, table[indices]) and got.dtype == torch.float64
    torch.manual_seed(3)
    sample_timesteps(scheduler, 5, "cpu")
    assert torch.equal(torch.rand(1), follower)  # exactly one draw of five


@pytest.mark.parametrize("table", ["absent", None], ids=["no-attribute", "none"])
def test_sample_timesteps_without_a_table_counts_down_from_the_last_step(table):
    config = types.SimpleNamespace(num_train_timesteps=10)
    scheduler = types.SimpleNamespace(config=config) if table == "absent" else types.SimpleNamespace(config=config,
                                                                                                     timesteps=None)
    torch.manual_seed(0)
    got = sample_timesteps(scheduler, 6, "cpu")
    torch.manual_seed(0)
    assert torch.equal(got, 9 - torch.randint(0, 10, (6,))) and got.dtype == torch.int64
    config.num_train_timesteps = 1
    assert torch.equal(sample_timesteps(scheduler, 4, "cpu"), torch.zeros(4, dtype=torch.int64))
    empty = sample_timesteps(scheduler, 0, torch.device("cpu"))
    assert empty.shape == (0,) and empty.device.type == "cpu"


@pytest.mark.parametrize("batch_size", [2.0, True, None, torch.tensor(2)])
def test_sample_timesteps_refuses_a_batch_size_that_is_no_int_before_drawing(batch_size):
    torch.manual_seed(0)
    before = torch.random.get_rng_state()
    with pytest.raises(TypeError, match="batch_size"):
        sample_timesteps(types.SimpleNamespace(config=types.SimpleNamespace(num_train_timesteps=10)), batch_size, "cpu")
    assert torch.equal(torch.random.get_rng_state(), before)


def test_add_noise_prefers_add_noise_then_scale_noise_with_their_argument_orders():
    calls = []
    both = types.SimpleNamespace(add_noise=lambda *a: calls.append(("add", a)) or "added",
                                 scale_noise=lambda *a: calls.append(("scale", a)) or "scaled")
    scale = types.SimpleNamespace(scale_noise=both.scale_noise)
    assert add_noise(both, "x", "n", "t") == "added" and add_noise(scale, "x", "n", "t") == "scaled"
    assert calls == [("add", ("x", "n", "t")), ("scale", ("x", "t", "n"))]
    with pytest.raises(ValueError, match="Unknown method for adding noise to latents"):
        add_noise(types.SimpleNamespace(), "x", "n", "t")


def test_flow_target_is_noise_minus_latents():
    scheduler = FlowMatchEulerDiscreteScheduler()
    latents, noise = _latents_and_noise()
    assert torch.equal(get_target(scheduler, torch.zeros_like(noise), noise, None), noise)
    assert torch.equal(get_target(scheduler, noise, noise, None), torch.zeros_like(noise))
