"""ComfyHook: caching on a ComfyUI model, the step count read from the sampling sigmas, and the start
of a new generation recognised from its sigmas."""

import pytest
import torch

from plixa_pro.algorithms.caching.helper.comfy_hook import ComfyHook
from plixa_pro.algorithms.caching.mode.last_output_store import LastOutputStore
from tests.plans import FixedPlan
from tests.pipelines import FakeComfyModel, SamplingInterrupted, comfy_sigmas, run_comfy_sampler

OPTIONS_MSG = "Expected 'transformer_options' in kwargs"
PATTERN = [1, 1, 0, 1, 0, 0, 1, 0]
STEPS = len(PATTERN)




def make_hook(model, pattern=PATTERN):
    hook = ComfyHook(FixedPlan(pattern), LastOutputStore(), model)
    hook.enable()
    return hook


def received_outputs(model):
    received = []
    model.register_forward_hook(lambda mod, args, out: received.append(out))
    return received


def test_constructor_wraps_forward_only_when_enabled(fake_comfy_model):
    model = fake_comfy_model
    hook = ComfyHook(schedule=FixedPlan(PATTERN), cache=LastOutputStore(), model=model)
    assert hook.model is model and hook.backbone_call == model.forward and not hook.enabled
    assert "forward" not in vars(model)
    hook.enable()
    assert model.forward.__wrapped__ == hook.backbone_call
    hook.disable()
    assert "forward" not in vars(model)


@pytest.mark.parametrize("entries, steps", [(21, 20), (2, 1), (1, 0)])
def test_step_count_is_one_less_than_the_sample_sigmas(fake_comfy_model, entries, steps):
    hook = ComfyHook(FixedPlan(PATTERN), LastOutputStore(), fake_comfy_model)
    options = {"sample_sigmas": torch.linspace(1, 0, entries)}
    assert hook._get_num_steps(torch.zeros(1), transformer_options=options) == steps
    assert hook._get_num_steps(transformer_options={"sample_sigmas": list(range(entries))}) == steps


def test_a_generation_sets_the_schedule_from_the_sample_sigmas(fake_comfy_model):
    hook = make_hook(fake_comfy_model, [1] * 20)
    run_comfy_sampler(fake_comfy_model, comfy_sigmas(20))
    assert hook.schedule.num_steps == 20 and hook.step == 20


@pytest.mark.parametrize(
    "call",
    [
        lambda m, x, t: m(x, t),
        lambda m, x, t: m(x, t, transformer_options=None),
        lambda m, x, t: m(x, t, {"sample_sigmas": comfy_sigmas(4)}),
    ],
    ids=["missing", "none", "positional"],
)
def test_transformer_options_must_be_a_keyword(fake_comfy_model, call):
    hook = make_hook(fake_comfy_model)
    with pytest.raises(ValueError, match=f"^{OPTIONS_MSG}$"):
        call(fake_comfy_model, torch.zeros(1, 4, 2, 2), torch.ones(1))
    assert fake_comfy_model.calls == [] and hook.step == 0


def test_missing_sample_sigmas_is_a_key_error(fake_comfy_model):
    make_hook(fake_comfy_model)
    with pytest.raises(KeyError, match="sample_sigmas"):
        fake_comfy_model(torch.zeros(1, 4, 2, 2), torch.ones(1), transformer_options={"sigmas": torch.ones(1)})
    assert fake_comfy_model.calls == []


def test_generation_computes_the_scheduled_steps_and_matches_uncached_until_the_first_reuse():
    sigmas = comfy_sigmas(STEPS)
    plain = FakeComfyModel()
    plain_received = received_outputs(plain)
    reference = run_comfy_sampler(plain, sigmas)

    model = FakeComfyModel()
    received = received_outputs(model)
    hook = make_hook(model)
    cached = run_comfy_sampler(model, sigmas)

    # no restart is seen inside one generation: exactly the scheduled steps ran, at their sigmas
    assert model.calls == [s for s, c in zip(sigmas[:-1].tolist(), PATTERN) if c]
    assert hook.schedule.rescaled == [STEPS] and hook.step == STEPS
    assert torch.equal(received[0], plain_received[0]) and torch.equal(received[1], plain_received[1])
    assert received[2] is received[1] and not torch.equal(received[2], plain_received[2])
    assert not torch.equal(cached, reference)


def test_a_finished_generation_is_followed_by_one_from_step_zero(fake_comfy_model):
    sigmas = comfy_sigmas(STEPS)
    hook = make_hook(fake_comfy_model)
    first = run_comfy_sampler(fake_comfy_model, sigmas)
    second = run_comfy_sampler(fake_comfy_model, sigmas)
    assert torch.equal(first, second)
    assert len(fake_comfy_model.calls) == 2 * sum(PATTERN)
    assert hook.schedule.rescaled == [STEPS, STEPS]


@pytest.mark.parametrize("same_sigmas_object", [False, True], ids=["new-sample-sigmas", "same-sample-sigmas"])
def test_after_an_interrupted_generation_the_next_starts_at_step_zero(same_sigmas_object):
    sigmas = comfy_sigmas(STEPS)
    expected = run_comfy_sampler(make_hook(FakeComfyModel()).model, sigmas)

    model = FakeComfyModel()
    hook = make_hook(model)
    with pytest.raises(SamplingInterrupted):
        run_comfy_sampler(model, sigmas, stop_after=4, seed=7)
    assert hook.step == 4

    model.calls.clear()
    again = run_comfy_sampler(model, sigmas if same_sigmas_object else comfy_sigmas(STEPS))
    assert torch.equal(again, expected)
    assert model.calls == [s for s, c in zip(sigmas[:-1].tolist(), PATTERN) if c]
    assert hook.step == STEPS


def test_a_restart_right_after_step_zero_is_recognised(fake_comfy_model):
    sigmas = comfy_sigmas(STEPS)
    hook = make_hook(fake_comfy_model, [1, 0, 0, 0, 0, 0, 0, 1])
    with pytest.raises(SamplingInterrupted):
        run_comfy_sampler(fake_comfy_model, sigmas, stop_after=1)
    fake_comfy_model.calls.clear()
    run_comfy_sampler(fake_comfy_model, sigmas, seed=3)
    assert fake_comfy_model.calls == [1.0, sigmas[-2].item()]
    assert hook.step == STEPS


def test_two_calls_per_step_are_not_taken_for_a_restart():
    class TwoCalls(ComfyHook):
        def __init__(self, *args):
            self.num_backbone_calls = 2
            super().__init__(*args)

    model = FakeComfyModel()
    hook = TwoCalls(FixedPlan(PATTERN), LastOutputStore(), model)
    hook.enable()
    sigmas = comfy_sigmas(STEPS)
    x = torch.ones(1, 4, 2, 2)
    for i in range(STEPS):
        sigma = sigmas[i : i + 1]
        for _ in range(2):
            model(x, sigma, transformer_options={"sample_sigmas": sigmas, "sigmas": sigma})
    assert len(model.calls) == 2 * sum(PATTERN)
    assert (hook.step, hook.cache_index) == (STEPS, 0)
