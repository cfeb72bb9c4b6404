"""The Real-ESRGAN upscaler "realesrgan_upscale": what it declares, which pipelines it accepts, the
torchvision alias its libraries need, the wrapper with an injected upsampler (every output type four
times as large, colours handed over in the order the upsampler reads them), and the real path on
the tiny Flux with random RRDBNet weights served from a local file: the weights are checked against
the expected SHA-256 before anything reads them, a wrong file is deleted and refused, and no file
is left in the cache directory. Nothing is downloaded."""

import functools
import hashlib
import sys
import types

import numpy as np
import pytest
import torch
from ConfigSpace import Constant
from PIL import Image

import plixa_pro.algorithms.enhancers.upscale as upscale
from plixa import get_algorithm, installed_helpers
from plixa.config.whittle_config import WhittleConfigPrefixWrapper
from plixa_pro import WhittleConfig, whittle
from plixa_pro.algorithms.enhancers import PlixaEnhancer
from plixa_pro.algorithms.enhancers.upscale import UpscaleHelper
from tests.pipelines import TEST_PROMPT, TEST_SIZE, make_wan_pipeline, single_threaded

COMPATIBLE = {
    "cacher": ["auto", "taylor_auto", "flux_block_cache", "periodic", "deepcache", "taylor", "fora", "adaptive"],
    "distiller": ["hyper"],
    "compiler": ["torch_compile", "stable_fast"],
    "quantizer": ["hqq_diffusers", "diffusers_int8", "torchao", "fp8"],
    "factorizer": ["qkv_diffusers"],
}
CONSTANTS = {"outscale": 4, "tile": 0, "tile_pad": 10, "pre_pad": 0, "face_enhance": False, "fp32": False,
             "netscale": 4}
ALIAS = "torchvision.transforms.functional_tensor"


def enhancer():
    return get_algorithm("enhancer", "realesrgan_upscale")()


class Output:
    def __init__(self, images):
        self.images = images


class Model:
    """A pipeline stand-in returning `images` and recording its calls."""

    def __init__(self, images):
        self.images = images
        self.calls = []

    def __call__(self, *args, return_dict=True, **kwargs):
        self.calls.append((args, kwargs))
        return Output(self.images) if return_dict else (self.images, "other")


class FakeUpsampler:
    """Repeats every pixel 4 x 4, as Real-ESRGAN's `enhance` returns: uint8 in the channel order it got."""

    def __init__(self):
        self.seen = []

    def enhance(self, img, outscale=None):
        self.seen.append(img.copy())
        out = img.repeat(4, axis=0).repeat(4, axis=1)
        return np.clip(np.round(out), 0, 255).astype(np.uint8), "RGB"


def test_declaration():
    algorithm = enhancer()
    assert isinstance(algorithm, PlixaEnhancer) and type(algorithm).__name__ == "RealESRGANEnhancer"
    assert (algorithm.algorithm_group, algorithm.algorithm_name) == ("enhancer", "realesrgan_upscale")
    assert list(algorithm.references) == ["Paper", "GitHub"]
    assert algorithm.runs_on == ["cpu", "cuda", "accelerate"]
    assert algorithm.compatible_algorithms == COMPATIBLE and list(algorithm.compatible_algorithms) == list(COMPATIBLE)
    hps = algorithm.get_hyperparameters()
    assert all(type(hp) is Constant for hp in hps)
    assert [(hp.name, hp.value) for hp in hps] == list(CONSTANTS.items())


def test_model_check(flux_pipeline):
    algorithm = enhancer()
    assert algorithm.model_check_fn(flux_pipeline)
    assert not algorithm.model_check_fn(make_wan_pipeline())  # a video pipeline
    assert not algorithm.model_check_fn(Model([]))


def test_the_packages_load_with_torchvision_s_function_under_its_old_module_name(monkeypatch):
    monkeypatch.delitem(sys.modules, ALIAS, raising=False)
    packages = enhancer().import_algorithm_packages()
    from basicsr.archs.rrdbnet_arch import RRDBNet
    from basicsr.utils.download_util import load_file_from_url
    from realesrgan import RealESRGANer
    from torchvision.transforms.functional import rgb_to_grayscale

    assert packages == {"RealESRGANer": RealESRGANer, "RRDBNet": RRDBNet, "load_file_from_url": load_file_from_url}
    assert list(packages) == ["RealESRGANer", "RRDBNet", "load_file_from_url"]
    assert sys.modules[ALIAS].rgb_to_grayscale is rgb_to_grayscale
    # a module that imports under that name is left as it is
    own = types.ModuleType(ALIAS)
    monkeypatch.setitem(sys.modules, ALIAS, own)
    enhancer().import_algorithm_packages()
    assert sys.modules[ALIAS] is own


# ---- the wrapper, with an injected upsampler ---------------------------------------------------------

RED = (255, 0, 0)


def red_image(kind, size=2):
    if kind == "pil":
        return [Image.new("RGB", (size, size), RED)]
    pixels = np.zeros((1, size, size, 3), dtype=np.float32)
    pixels[..., 0] = 1.0
    return pixels if kind == "np" else torch.from_numpy(pixels).permute(0, 3, 1, 2).to(torch.float64)


def as_rgb_array(images, kind):
    """The first image as an HxWx3 float array in [0, 1]."""
    if kind == "pil":
        return np.asarray(images[0], dtype=np.float32) / 255
    if kind == "np":
        return images[0]
    return images[0].permute(1, 2, 0).numpy()


@pytest.mark.parametrize("kind", ["pil", "np", "pt"])
def test_every_output_type_comes_back_four_times_as_large(kind):
    model, upsampler = Model(red_image(kind)), FakeUpsampler()
    UpscaleHelper(model, upsampler).enable()
    images = model(TEST_PROMPT).images
    (seen,) = upsampler.seen
    assert seen.shape == (2, 2, 3) and seen[..., 2].min() == 255 and seen[..., :2].max() == 0  # red, as BGR
    if kind == "pil":
        assert type(images) is list and images[0].size == (8, 8) and images[0].mode == "RGB"
    elif kind == "np":
        assert type(images) is np.ndarray and images.shape == (1, 8, 8, 3) and images.dtype == np.float32
    else:
        assert torch.is_tensor(images) and images.shape == (1, 3, 8, 8) and images.dtype == torch.float64
    rgb = as_rgb_array(images, kind)
    assert np.array_equal(rgb, np.broadcast_to(np.array(RED, dtype=rgb.dtype) / 255, (8, 8, 3)))


@pytest.mark.parametrize("mode, channels", [("RGBA", (10, 20, 30, 40)), ("L", 77)])
def test_alpha_stays_last_and_grey_stays_grey(mode, channels):
    model, upsampler = Model([Image.new(mode, (3, 3), channels)]), FakeUpsampler()
    UpscaleHelper(model, upsampler).enable()
    (image,) = model().images
    assert image.mode == mode and image.size == (12, 12)
    if mode == "RGBA":
        assert upsampler.seen[0][0, 0].tolist() == [30, 20, 10, 40]
    assert image.getpixel((5, 5)) == channels


def test_arguments_reach_the_call_and_tuples_keep_their_order():
    images = [Image.new("RGB", (2, 2), RED), Image.new("RGB", (3, 3), (0, 0, 9))]
    model = Model(images)
    UpscaleHelper(model, FakeUpsampler()).enable()
    upscaled, other = model(TEST_PROMPT, 7, guidance_scale=2.0, return_dict=False)
    assert model.calls == [((TEST_PROMPT, 7), {"guidance_scale": 2.0})] and other == "other"
    assert [image.size for image in upscaled] == [(8, 8), (12, 12)]
    model.images = ()
    assert model().images == ()  # nothing to upscale: the output as it came


def test_life_cycle():
    model, upsampler = Model([Image.new("RGB", (2, 2))]), FakeUpsampler()
    helper = UpscaleHelper(model, upsampler)
    helper.disable()
    assert model().images[0].size == (2, 2) and type(model) is Model
    helper.enable()
    helper.enable()
    assert model().images[0].size == (8, 8) and len(upsampler.seen) == 1  # upscaled once
    helper.disable()
    assert model().images[0].size == (2, 2) and "__call__" not in vars(model)


# ---- the real upsampler, random weights from a local file --------------------------------------------


@pytest.fixture(scope="module")
def weights(tmp_path_factory):
    """A RealESRGAN_x4plus-shaped file of random RRDBNet weights: (file URL, SHA-256)."""
    enhancer().import_algorithm_packages()  # basicsr imports only after it (torchvision's old module name)
    from basicsr.archs.rrdbnet_arch import RRDBNet

    path = tmp_path_factory.mktemp("weights") / "RealESRGAN_x4plus.pth"
    torch.manual_seed(0)
    network = RRDBNet(num_in_ch=3, num_out_ch=3, num_feat=64, num_block=23, num_grow_ch=32, scale=4)
    torch.save({"params_ema": network.state_dict()}, path)
    return path.as_uri(), hashlib.sha256(path.read_bytes()).hexdigest()


def view_of(config):
    return WhittleConfigPrefixWrapper(config, "realesrgan_upscale_")


def generate(pipe):
    with single_threaded():
        return pipe(TEST_PROMPT, num_inference_steps=2, height=TEST_SIZE, width=TEST_SIZE,
                    generator=torch.Generator().manual_seed(0)).images


def test_the_checked_weights_upscale_a_pipeline_four_times(flux_pipeline, weights, tmp_path):
    url, digest = weights
    config = WhittleConfig()
    config.cache_dir = tmp_path / "cache"  # made when missing
    plain = generate(flux_pipeline)
    upscale._attach_upscaler(flux_pipeline, view_of(config), weights_url=url, weights_sha256=digest)
    assert list((tmp_path / "cache").iterdir()) == []  # the temporary weights folder is gone
    helper = flux_pipeline.upscale_helper
    assert installed_helpers(flux_pipeline) == [("upscale_helper", helper)]
    upsampler = helper.upsampler
    assert upsampler.half is torch.cuda.is_available() and upsampler.scale == 4
    (image,) = generate(flux_pipeline)
    assert image.size == (4 * TEST_SIZE, 4 * TEST_SIZE)
    # the network's own result on the plain image, colours in the order it reads them
    with single_threaded():
        expected = upsampler.enhance(np.asarray(plain[0])[..., ::-1].copy())[0][..., ::-1]
    assert np.array_equal(np.asarray(image), expected)


def test_weights_with_another_hash_are_deleted_and_refused(flux_pipeline, weights, tmp_path, monkeypatch):
    url, digest = weights
    config = WhittleConfig()
    config.cache_dir = tmp_path
    loaded = []
    monkeypatch.setattr(torch, "load", lambda *args, **kwargs: loaded.append(args))
    with pytest.raises(ValueError, match=f"SHA-256 {digest}, not the published {'0' * 64}"):
        upscale._attach_upscaler(flux_pipeline, view_of(config), weights_url=url, weights_sha256="0" * 64)
    assert loaded == [] and list(tmp_path.iterdir()) == []
    assert not hasattr(flux_pipeline, "upscale_helper") and "__call__" not in vars(flux_pipeline)


def test_applied_by_name_into_a_folder_inside_the_cache_directory(flux_pipeline, weights, tmp_path, monkeypatch):
    import basicsr.utils.download_util as download_util

    url, digest = weights
    folders = []
    fetch = download_util.load_file_from_url

    def spy(link, model_dir=None, progress=True, file_name=None):
        folders.append(model_dir)
        return fetch(link, model_dir=model_dir, progress=progress, file_name=file_name)

    monkeypatch.setattr(download_util, "load_file_from_url", spy)
    monkeypatch.setattr(upscale, "_attach_upscaler",
                        functools.partial(upscale._attach_upscaler, weights_url=url, weights_sha256=digest))
    config = WhittleConfig()
    config.cache_dir = tmp_path
    config["enhancer"] = "realesrgan_upscale"
    model = whittle(flux_pipeline, config)
    (folder,) = folders
    assert str(folder).startswith(str(tmp_path) + "/") and list(tmp_path.iterdir()) == []
    (image,) = generate(model)
    assert image.size == (4 * TEST_SIZE, 4 * TEST_SIZE)
    model.destroy()
    assert generate(flux_pipeline)[0].size == (TEST_SIZE, TEST_SIZE)


def latents_of(pipe, return_dict=True):
    with single_threaded():
        out = pipe(TEST_PROMPT, num_inference_steps=2, height=TEST_SIZE, width=TEST_SIZE,
                   generator=torch.Generator().manual_seed(0), output_type="latent", return_dict=return_dict)
    return out.images if return_dict else out[0]


@pytest.mark.parametrize("family", ["flux", "sd"])
def test_latents_pass_through_unchanged_and_the_first_such_call_says_why(family, weights, tmp_path, caplog):
    """Flux latents used to raise after the whole generation; Stable Diffusion latents (4 channels) went
    through the RGB network and came back four times as large."""
    import logging

    from tests.pipelines import make_flux_pipeline, make_unet_pipeline

    pipe = make_flux_pipeline() if family == "flux" else make_unet_pipeline()
    plain = latents_of(pipe)
    url, digest = weights
    config = WhittleConfig()
    config.cache_dir = tmp_path
    upscale._attach_upscaler(pipe, view_of(config), weights_url=url, weights_sha256=digest)
    caplog.set_level(logging.INFO, logger="plixa")
    for _ in range(2):
        assert torch.equal(latents_of(pipe), plain)
    notes = [r.getMessage() for r in caplog.records if "realesrgan_upscale returned" in r.getMessage()]
    assert notes == ["realesrgan_upscale returned a call's output unchanged: the call asked for "
                     "output_type='latent', and it enhances images only. (Said once.)"]
    assert torch.equal(latents_of(pipe, return_dict=False), plain)  # a tuple of latents too


@pytest.mark.parametrize("images", [["not an image"], torch.zeros(1, 16, 8), np.zeros((1, 5, 5, 7))],
                         ids=["strings", "packed-latents", "seven-channels"])
def test_outputs_that_hold_no_images_pass_through(images):
    model, upsampler = Model(images), FakeUpsampler()
    UpscaleHelper(model, upsampler).enable()
    assert model().images is images and upsampler.seen == []
