"""The adapter selection: which adapter serves a pipeline class, and which sampling modes it takes."""

import subprocess
import sys

import pytest
import torch

import plixa_pro.algorithms.resampling.pipe_adapter as package
from plixa_pro.algorithms.resampling.pipe_adapter import (
    SUPPORTED_PIPELINES,
    check_pipe_adapter,
    get_pipe_adapter,
    resolve_sampling_mode,
)

FLUX_CHOICES = "['default', 'bilinear', 'bicubic', 'area', 'nearest']"


class Scheduler:
    timesteps = torch.tensor([1000.0])


def named(class_name):
    """A pipeline stand-in whose class has `class_name`: the selection goes by the name alone."""
    return type(class_name, (), {"vae_scale_factor": 8, "scheduler": Scheduler()})()


def test_package_face():
    assert SUPPORTED_PIPELINES == ("FluxPipeline", "FluxKontextPipeline", "QwenImagePipeline", "HiDreamImagePipeline",
                                   "WanPipeline", "WanImageToVideoPipeline", "HunyuanVideoPipeline")
    assert sorted(package.__all__) == ["SUPPORTED_PIPELINES", "check_pipe_adapter", "get_pipe_adapter",
                                       "resolve_sampling_mode"]


@pytest.mark.parametrize(
    "mode, expected",
    [("default", "bilinear"), ("bilinear", "bilinear"), ("bicubic", "bicubic"), ("area", "area"),
     ("nearest", "nearest")],
)
def test_resolve_image_modes(mode, expected):
    assert resolve_sampling_mode(named("FluxPipeline"), mode) == expected
    adapter = get_pipe_adapter(named("FluxPipeline"), sampling_mode=mode)
    assert adapter.sampling_mode == expected


def test_default_mode_is_the_default():
    assert resolve_sampling_mode(named("FluxPipeline")) == "bilinear"
    assert get_pipe_adapter(named("FluxPipeline")).sampling_mode == "bilinear"


@pytest.mark.parametrize("mode", ["trilinear", "linear", "nearest-exact", "Bilinear", ""])
@pytest.mark.parametrize("select", [resolve_sampling_mode, check_pipe_adapter, get_pipe_adapter])
def test_modes_the_family_cannot_use(select, mode):
    with pytest.raises(ValueError) as info:
        select(named("FluxPipeline"), sampling_mode=mode)
    assert str(info.value) == f"sampling_mode {mode!r} cannot be used with FluxPipeline; choose one of {FLUX_CHOICES}."


class Str(str):
    pass


@pytest.mark.parametrize("mode", [None, 1, b"bilinear", Str("bilinear")], ids=repr)
@pytest.mark.parametrize("select", [resolve_sampling_mode, get_pipe_adapter])
def test_mode_must_be_a_str(select, mode):
    with pytest.raises(TypeError, match="`sampling_mode`"):
        select(named("FluxPipeline"), mode)


@pytest.mark.parametrize("select", [resolve_sampling_mode, check_pipe_adapter, get_pipe_adapter])
def test_unsupported_pipeline_class(select):
    with pytest.raises(ValueError) as info:
        select(named("StableDiffusionPipeline"), "default")
    message = str(info.value)
    assert "'StableDiffusionPipeline'" in message and str(SUPPORTED_PIPELINES) in message


def test_the_adapter_class_checks_the_pipeline(monkeypatch):
    from plixa_pro.algorithms.resampling.pipe_adapter.flux import FluxHelper

    seen = []

    def check_pipeline(pipe):
        seen.append(pipe)
        raise ValueError("does not fit")

    pipe = named("FluxPipeline")
    assert check_pipe_adapter(pipe, "area") == "area" and seen == []
    monkeypatch.setattr(FluxHelper, "check_pipeline", staticmethod(check_pipeline), raising=False)
    for select in (check_pipe_adapter, get_pipe_adapter):
        with pytest.raises(ValueError, match="does not fit"):
            select(pipe)
    assert seen == [pipe, pipe]


def test_the_class_name_decides(flux_pipeline):
    # a wrapped pipeline may get a class of its own with the same name
    wrapped = type("FluxPipeline", (type(flux_pipeline),), {})
    flux_pipeline.__class__ = wrapped
    adapter = get_pipe_adapter(flux_pipeline, "area")
    assert type(adapter).__name__ == "FluxHelper"
    assert adapter.pipe is flux_pipeline and adapter.spatial_scaling_factor == 8.0
    # a subclass under another name is not served
    flux_pipeline.__class__ = type("MyFlux", (wrapped,), {})
    with pytest.raises(ValueError, match="'MyFlux'"):
        get_pipe_adapter(flux_pipeline)


def test_each_adapter_gets_its_own_mode_list():
    first, second = get_pipe_adapter(named("FluxPipeline")), get_pipe_adapter(named("FluxPipeline"))
    assert first.valid_sampling_modes == ["bilinear", "bicubic", "area", "nearest"]
    first.valid_sampling_modes.append("trilinear")
    assert second.valid_sampling_modes == ["bilinear", "bicubic", "area", "nearest"]
    assert get_pipe_adapter(named("FluxPipeline")).valid_sampling_modes == second.valid_sampling_modes


def test_adapters_load_only_when_asked_for():
    code = (
        "import sys\n"
        "import plixa_pro.algorithms.resampling.pipe_adapter as p\n"
        "assert 'plixa_pro.algorithms.resampling.pipe_adapter.flux' not in sys.modules\n"
        "assert 'diffusers' not in sys.modules\n"
        "p.get_pipe_adapter(type('FluxPipeline', (), {'vae_scale_factor': 8, 'scheduler': None})())\n"
        "assert 'plixa_pro.algorithms.resampling.pipe_adapter.flux' in sys.modules\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, cwd=package.__file__.rsplit("/plixa_pro/", 1)[0])


@pytest.mark.parametrize(
    "pipeline, usable, refused",
    [
        ("WanPipeline", {"default": "trilinear", "trilinear": "trilinear", "area": "area", "nearest": "nearest"},
         ["bilinear", "bicubic"]),
        ("HunyuanVideoPipeline", {"default": "trilinear", "area": "area", "nearest": "nearest"}, ["bilinear"]),
        ("WanImageToVideoPipeline", {"default": "trilinear", "trilinear": "trilinear", "area": "area"},
         ["nearest", "bilinear", "bicubic"]),
        ("QwenImagePipeline", {"default": "bilinear", "bicubic": "bicubic"}, ["trilinear"]),
    ],
)
def test_video_latents_take_the_modes_of_five_dimensional_interpolation(pipeline, usable, refused):
    for mode, expected in usable.items():
        assert resolve_sampling_mode(named(pipeline), mode) == expected
    for mode in refused:
        with pytest.raises(ValueError, match=f"sampling_mode '{mode}' cannot be used with {pipeline}"):
            resolve_sampling_mode(named(pipeline), mode)
