"""The image-to-image denoise enhancer "img2img_denoise": what it declares, which pipelines it accepts
(in-memory ones included), the arguments of the refiner call (the call's own, one refinement step at
least), what is left alone, the caching hook paused around every refinement, refused input, and the
tiny Stable Diffusion and Flux pipelines whittled by name: each call's images are exactly what the
image-to-image pipeline makes of the plain call's images, with each prompt's own conditioning."""

import functools

import pytest
import torch
from ConfigSpace import UniformFloatHyperparameter
from PIL import Image
from diffusers import AutoPipelineForImage2Image, FluxPipeline, StableDiffusionPipeline

from plixa import get_algorithm, installed_helpers
from plixa_pro import WhittleConfig, whittle
from plixa_pro.algorithms.enhancers import PlixaEnhancer
from plixa_pro.algorithms.enhancers.denoise import DenoiseHelper
from tests.pipelines import TEST_SIZE, count_runs, make_flux_pipeline, make_unet_pipeline, single_threaded

COMPATIBLE = {
    "cacher": ["auto", "taylor_auto", "flux_block_cache", "periodic", "deepcache", "taylor", "fora", "adaptive"],
    "distiller": ["hyper"],
    "compiler": ["torch_compile", "stable_fast"],
    "quantizer": ["hqq_diffusers", "diffusers_int8", "torchao", "fp8"],
    "factorizer": ["qkv_diffusers"],
}
PROMPTS = ["a red cat", "a blue dog"]
IMAGE = Image.new("RGB", (2, 2))  # what the stand-in pipeline returns (the enhancers act on images only)


class Output:
    def __init__(self, images):
        self.images = images


class Model:
    """A pipeline stand-in returning `output` (the images it is given, by default)."""

    def __init__(self, output="images"):
        self.output = output
        self.calls = []

    def __call__(self, prompt=None, num_inference_steps=10, generator=None, latents=None, output_type="pil",
                 num_images_per_prompt=1, return_dict=True):
        self.calls.append(dict(prompt=prompt, num_inference_steps=num_inference_steps))
        if self.output != "images":
            return self.output
        return Output([IMAGE]) if return_dict else ([IMAGE], "other")


class Refiner:
    """An image-to-image stand-in: records each call's keywords and returns `result`."""

    def __init__(self, result="refined", fails=False):
        self.result, self.fails = result, fails
        self.calls = []
        self.progress = None

    def set_progress_bar_config(self, **kwargs):
        self.progress = kwargs

    def __call__(self, prompt=None, image=None, strength=0.3, num_inference_steps=50, generator=None,
                 output_type="pil", return_dict=True, num_images_per_prompt=1):
        self.calls.append(dict(prompt=prompt, image=image, strength=strength, num_inference_steps=num_inference_steps,
                               generator=generator, output_type=output_type, return_dict=return_dict,
                               num_images_per_prompt=num_images_per_prompt))
        if self.fails:
            raise RuntimeError("refiner failed")
        if self.result == "refined":
            return Output([("refined", image) for image in image])
        return self.result


class Hook:
    """A caching hook stand-in: records disable/enable and when the refiner ran."""

    def __init__(self, log, enabled=True):
        self.log, self.enabled = log, enabled

    def disable(self):
        self.log.append("disable")
        self.enabled = False

    def enable(self):
        self.log.append("enable")
        self.enabled = True


def helper_for(model=None, refiner=None, strength=0.02):
    model = Model() if model is None else model
    refiner = Refiner() if refiner is None else refiner
    helper = DenoiseHelper(model, refiner, strength=strength)
    helper.enable()
    return model, refiner, helper


def test_declaration():
    enhancer = get_algorithm("enhancer", "img2img_denoise")()
    assert isinstance(enhancer, PlixaEnhancer) and type(enhancer).__name__ == "Img2ImgDenoiseEnhancer"
    assert (enhancer.algorithm_group, enhancer.algorithm_name) == ("enhancer", "img2img_denoise")
    assert list(enhancer.references) == ["Diffusers"] and enhancer.references["Diffusers"].startswith("https://")
    assert enhancer.runs_on == ["cpu", "cuda"]
    assert (enhancer.tokenizer_required, enhancer.processor_required, enhancer.dataset_required) == (False,) * 3
    assert enhancer.compatible_algorithms == COMPATIBLE and list(enhancer.compatible_algorithms) == list(COMPATIBLE)
    (hp,) = enhancer.get_hyperparameters()
    assert type(hp) is UniformFloatHyperparameter and hp.name == "strength"
    assert (hp.lower, hp.upper, hp.default_value, hp.log) == (0.0, 1.0, 0.02, False)
    assert hp.meta == {"desc": "Strength of the denoising/refinement. Lower values mean less change/more refinement."}
    assert enhancer.import_algorithm_packages() == {}


def test_model_check_takes_in_memory_pipelines(flux_pipeline, unet_pipeline):
    enhancer = get_algorithm("enhancer", "img2img_denoise")()
    assert not hasattr(flux_pipeline, "_name_or_path")
    assert enhancer.model_check_fn(flux_pipeline) and enhancer.model_check_fn(unet_pipeline)
    assert not enhancer.model_check_fn(Model())


def test_model_check_refuses_a_pipeline_whose_image_to_image_form_takes_no_strength():
    from tests.pipelines import make_flux_kontext_pipeline

    # diffusers maps Flux Kontext to itself: an edit with a reference image, no partial denoising
    assert not get_algorithm("enhancer", "img2img_denoise")().model_check_fn(make_flux_kontext_pipeline())


@pytest.mark.parametrize(
    "steps, strength, refiner_steps",
    [
        (28, 0.02, 50), (49, 0.02, 50), (50, 0.02, 50), (100, 0.02, 100),  # int(steps * strength) >= 1
        (2, 0.3, 4), (10, 0.3, 10), (3, 1.0, 3), (1, 0.5, 2), (7, 0.1, 10),
        (None, 0.02, 50),  # not passed: the refiner's own default (50) already runs one step
        (None, 0.01, 100),
    ],
)
def test_the_refiner_runs_at_least_one_step(steps, strength, refiner_steps):
    model, refiner, _ = helper_for(strength=strength)
    kwargs = {} if steps is None else {"num_inference_steps": steps}
    model(**kwargs)
    (call,) = refiner.calls
    assert call["num_inference_steps"] == refiner_steps and call["strength"] == strength
    assert int(refiner_steps * strength) >= 1


def test_the_refiner_gets_the_call_s_arguments_by_name():
    model, refiner, _ = helper_for()
    generator = torch.Generator()
    out = model(PROMPTS, 60, generator=generator, latents="start", num_images_per_prompt=2)
    (call,) = refiner.calls
    # the positional prompt and step count reach it by name; the latents are not its starting point
    assert call["prompt"] == PROMPTS and call["num_inference_steps"] == 60 and call["generator"] is generator
    assert call["image"] == [IMAGE] and call["num_images_per_prompt"] == 2 and call["return_dict"] is True
    assert out.images == [("refined", IMAGE)]
    assert refiner.progress == {"disable": True}


@pytest.mark.parametrize(
    "output, kwargs",
    [
        (None, {}),
        (("no", "images"), {}),
        (Output([]), {}),
        (Output(torch.zeros(0, 3, 4, 4)), {}),
        (Output(["latent"]), {"output_type": "latent"}),
    ],
    ids=["none", "tuple-without-images", "empty-list", "empty-tensor", "latents"],
)
def test_outputs_without_images_come_back_untouched(output, kwargs):
    log = []
    model, refiner, _ = helper_for(model=Model(output))
    model.cache_helper = Hook(log)
    assert model(**kwargs) is output
    assert refiner.calls == [] and log == []


def test_a_tuple_output_has_its_images_refined():
    model, refiner, _ = helper_for()
    assert model(return_dict=False) == ([("refined", IMAGE)], "other")
    assert refiner.calls[0]["return_dict"] is True


def test_strength_zero_leaves_the_images():
    model, refiner, _ = helper_for(strength=0)
    assert model().images == [IMAGE] and refiner.calls == []


@pytest.mark.parametrize("result", [None, ("no",)])
def test_a_refiner_without_images_leaves_the_output(result):
    model, _, _ = helper_for(refiner=Refiner(result))
    assert model().images == [IMAGE]


def test_the_hook_is_paused_around_the_refiner_also_when_it_raises():
    log = []
    model, refiner, _ = helper_for(refiner=Refiner(fails=True))
    model.cache_helper = Hook(log)
    with pytest.raises(RuntimeError, match="refiner failed"):
        model()
    assert log == ["disable", "enable"] and model.cache_helper.enabled


def test_a_hook_switched_off_stays_off():
    log = []
    model, refiner, _ = helper_for()
    model.cache_helper = Hook(log, enabled=False)
    model()
    assert log == [] and len(refiner.calls) == 1


@pytest.mark.parametrize("strength, error", [("abc", TypeError), (None, TypeError), (1.5, ValueError),
                                              (-0.1, ValueError), (float("nan"), ValueError), (1e-12, ValueError)])
def test_strength_is_checked_before_anything_changes(strength, error):
    model = Model()
    with pytest.raises(error, match="strength"):
        DenoiseHelper(model, Refiner(), strength=strength)
    assert "__call__" not in vars(model) and type(model) is Model


def test_a_model_without_a_callable_call_is_refused():
    class NotCallable:
        __call__ = None

    with pytest.raises(TypeError, match="Model must have a callable __call__ method to be wrapped."):
        DenoiseHelper(NotCallable(), Refiner(), strength=0.02)


def test_life_cycle_and_integer_strength():
    model, refiner, helper = helper_for(strength=1)
    assert helper.strength == 1.0 and type(helper.strength) is float
    helper.enable()
    model()
    assert len(refiner.calls) == 1  # refined once however often enabled
    helper.disable()
    helper.disable()
    assert model().images == [IMAGE] and type(model) is Model


# ---- real pipelines --------------------------------------------------------------------------------


def generate(pipe, prompt, steps, **kwargs):
    """pipe(prompt, ...) at the test size with a generator of seed 0; returns (output, generator)."""
    generator = torch.Generator().manual_seed(0)
    with single_threaded():
        out = pipe(prompt=prompt, num_inference_steps=steps, height=TEST_SIZE, width=TEST_SIZE, generator=generator,
                   output_type="pt", **kwargs)
    return out, generator


def backbone(pipe):
    return pipe.unet if hasattr(pipe, "unet") else pipe.transformer


@pytest.mark.parametrize("factory", [make_unet_pipeline, make_flux_pipeline], ids=["sd", "flux"])
def test_each_prompt_s_image_is_refined_with_its_own_prompt(factory):
    # the reference: the plain call, then the image-to-image pipeline on its images, the generator going on
    plain = factory()
    out, generator = generate(plain, PROMPTS, 10, num_images_per_prompt=2)
    refiner = AutoPipelineForImage2Image.from_pipe(plain)
    refiner.set_progress_bar_config(disable=True)
    with single_threaded():
        expected = refiner(prompt=PROMPTS, image=out.images, strength=0.02, num_inference_steps=50,
                           generator=generator, output_type="pt", num_images_per_prompt=2,
                           height=TEST_SIZE, width=TEST_SIZE).images

    pipe = factory()
    runs, _ = count_runs(backbone(pipe))
    config = WhittleConfig()
    config["enhancer"] = "img2img_denoise"
    model = whittle(pipe, config)
    refined, _ = generate(model, PROMPTS, 10, num_images_per_prompt=2)
    assert refined.images.shape == (4, 3, TEST_SIZE, TEST_SIZE)
    assert torch.equal(refined.images, expected) and not torch.equal(refined.images, out.images)
    assert len(runs) == 10 + 1  # the generation, then one refinement step (the SD refiner truncates to steps)


@pytest.mark.parametrize("factory", [make_unet_pipeline, make_flux_pipeline], ids=["sd", "flux"])
def test_a_cached_pipeline_is_refined_at_every_call(factory):
    pipe = factory()
    runs, _ = count_runs(backbone(pipe))
    config = WhittleConfig()
    config["cacher"] = "periodic"
    config["enhancer"] = "img2img_denoise"
    model = whittle(pipe, config)
    assert [attribute for attribute, _ in installed_helpers(pipe)] == ["cache_helper", "denoise_helper"]

    helper = pipe.denoise_helper
    refine = helper.refiner
    seen = []

    @functools.wraps(refine)  # the helper passes what the refiner's signature takes
    def spy(**kwargs):
        seen.append((pipe.cache_helper.enabled, len(runs)))
        return refine(**kwargs)

    helper.refiner = spy
    counts = []
    for _ in range(3):
        before = len(runs)
        out, _ = generate(model, PROMPTS, 10)
        assert out.images.shape[0] == len(PROMPTS) and pipe.cache_helper.enabled
        counts.append(len(runs) - before)
    # every call is refined, with the hook off; the generation stays cached, the refinement step is not
    assert len(seen) == 3 and not any(enabled for enabled, _ in seen)
    assert counts[0] == counts[1] == counts[2] < 10 + 1

    model.destroy()
    assert installed_helpers(pipe) == [] and not hasattr(pipe, "cache_helper")
    assert type(pipe) in (StableDiffusionPipeline, FluxPipeline)  # the pipeline's own class again
    before = len(runs)
    generate(pipe, PROMPTS, 10)
    assert len(runs) - before == 10 and len(seen) == 3


def test_bad_strength_from_the_configuration_is_refused(unet_pipeline):
    config = WhittleConfig()
    config["enhancer"] = "img2img_denoise"
    with pytest.raises(ValueError, match="img2img_denoise_strength"):
        config["img2img_denoise_strength"] = "strong"
    with pytest.raises(ValueError, match="img2img_denoise_strength"):
        config["img2img_denoise_strength"] = 2.0


def test_a_deep_copy_refines_with_its_own_components():
    import copy

    pipe = make_flux_pipeline()
    config = WhittleConfig()
    config["cacher"] = "periodic"
    config["enhancer"] = "img2img_denoise"
    whittle(pipe, config)
    twin = copy.deepcopy(pipe)
    helper = twin.denoise_helper
    assert helper.model is twin and helper.refiner.transformer is twin.transformer is not pipe.transformer
    assert twin.cache_helper.pipe is twin
    assert torch.equal(generate(twin, PROMPTS, 6)[0].images, generate(pipe, PROMPTS, 6)[0].images)


def test_latents_asked_for_by_position_are_left_alone_and_said_so_once(caplog):
    import logging

    caplog.set_level(logging.INFO, logger="plixa")
    model, refiner, _ = helper_for()
    out = model(None, 10, None, None, "latent")  # output_type is the call's fifth parameter
    assert out.images == [IMAGE] and refiner.calls == []
    model(None, 10, None, None, "latent")
    notes = [r.getMessage() for r in caplog.records if "img2img_denoise returned" in r.getMessage()]
    assert len(notes) == 1 and "output_type='latent'" in notes[0]
    assert model().images == [("refined", IMAGE)]  # images as before
