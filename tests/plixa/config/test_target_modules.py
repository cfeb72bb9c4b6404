"""Target-module selection: include/exclude globs over dotted module paths pick the submodules of a model, or of
a pipeline's components, that an algorithm works on; the TargetModules hyperparameter holds such a
selection in a configuration."""

import os
import subprocess
import sys

import pytest
import torch

from plixa.config.target_modules import check_target_modules, map_targeted_nn_roots, targeted_nn_roots

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def denoiser():
    block = torch.nn.Module()
    block.attn = torch.nn.Linear(4, 4)
    block.norm = torch.nn.LayerNorm(4)
    model = torch.nn.Module()
    model.x_embedder = torch.nn.Linear(4, 4)
    model.blocks = torch.nn.ModuleList([block])
    model.proj_out = torch.nn.Linear(4, 4)
    return model


class Pipeline:
    """A pipeline as diffusers builds one: `components` maps names to modules and other objects."""

    def __init__(self):
        self.transformer, self.vae, self.scheduler = denoiser(), torch.nn.Linear(4, 4), object()
        self._private = torch.nn.Linear(4, 4)

    @property
    def components(self):
        return {"transformer": self.transformer, "vae": self.vae, "scheduler": self.scheduler}


class Bare:
    """An object without `components`: its public torch-module attributes are the roots."""

    def __init__(self):
        self.unet, self.label, self._hidden = denoiser(), "x", torch.nn.Linear(2, 2)


ALL = ["x_embedder", "blocks", "blocks.0", "blocks.0.attn", "blocks.0.norm", "proj_out"]


@pytest.mark.parametrize("make, targets, expected", [
    (denoiser, None, [(None, ALL)]),
    (denoiser, {}, [(None, ALL)]),
    (denoiser, {"include": ["blocks.*"], "exclude": ["*norm*"]}, [(None, ["blocks.0", "blocks.0.attn"])]),
    (denoiser, {"exclude": ["*embed*", "*.proj_out", "proj_out"]}, [(None, ALL[1:5])]),
    (denoiser, {"include": ["Blocks.*"]}, []),  # case-sensitive
    (Pipeline, {"include": ["transformer.*"], "exclude": ["*norm*"]},
     [("transformer", ["x_embedder", "blocks", "blocks.0", "blocks.0.attn", "proj_out"])]),
    (Pipeline, {"include": ["*"]}, [("transformer", ALL)]),  # the vae root has no submodules to select
    (Bare, {"include": ["unet.blocks.0.*"]}, [("unet", ["blocks.0.attn", "blocks.0.norm"])]),
])
def test_selected_paths_per_root(make, targets, expected):
    model = make()
    roots = targeted_nn_roots(model, targets)
    assert [(name, paths) for name, _, paths in roots] == expected
    for name, module, _ in roots:
        assert module is (model if name is None else getattr(model, name))


def test_each_root_is_replaced_by_what_fn_returns():
    pipe = Pipeline()
    calls = []

    def fn(attr_name, module, subpaths):
        calls.append((attr_name, module, subpaths))
        return torch.nn.Identity()

    assert map_targeted_nn_roots(fn, pipe, {"include": ["transformer.blocks.*", "vae*"]}) is pipe
    assert [(name, paths) for name, _, paths in calls] == [("transformer", ["blocks.0", "blocks.0.attn", "blocks.0.norm"])]
    assert isinstance(pipe.transformer, torch.nn.Identity) and isinstance(pipe.vae, torch.nn.Linear)

    replacement = torch.nn.Identity()
    assert map_targeted_nn_roots(lambda name, module, paths: replacement, denoiser(), None) is replacement
    with pytest.raises(TypeError, match="fn"):
        map_targeted_nn_roots(None, denoiser(), None)


@pytest.mark.parametrize("targets, error, fragment", [
    ({"include": "blocks.*"}, TypeError, r"target_modules\['include'\]"),
    ({"exclude": [3]}, TypeError, r"target_modules\['exclude'\]\[0\]"),
    ({"include": ("a",)}, TypeError, "include"),
    ({"includes": ["a"]}, ValueError, "'includes'"),
    ({1: ["a"]}, TypeError, "key"),
    (["blocks.*"], TypeError, "target_modules"),
])
def test_illegal_selections(targets, error, fragment):
    with pytest.raises(error, match=fragment):
        check_target_modules(targets)
    with pytest.raises(error, match=fragment):
        targeted_nn_roots(denoiser(), targets)


def test_the_hyperparameter_admits_exactly_the_legal_selections():
    from ConfigSpace import ConfigurationSpace

    from plixa.config.target_modules import TargetModules

    hp = TargetModules("target_modules", default_value={"include": ["*"]}, meta={"desc": "help"})
    assert hp.default_value == {"include": ["*"]} and hp.meta == {"desc": "help"}
    assert hp.legal_value(None) and hp.legal_value({"include": ["unet.*"], "exclude": []})
    assert not hp.legal_value({"include": "unet.*"}) and not hp.legal_value("unet.*")
    assert "documentation_name_with_link" in vars(TargetModules)
    space = ConfigurationSpace()
    space.add(TargetModules("target_modules"))
    assert dict(space.get_default_configuration()) == {"target_modules": None}
    with pytest.raises(ValueError, match="'incl'"):
        TargetModules("target_modules", default_value={"incl": []})


def test_walking_targets_does_not_load_the_hyperparameter_library():
    source = ("import sys, torch, plixa.config.target_modules as t; t.targeted_nn_roots(torch.nn.Linear(2, 2), None); "
              "print('ConfigSpace' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, cwd=ROOT,
                         env=dict(os.environ, PYTHONPATH=ROOT))
    assert out.stdout.strip() == "False", out.stderr
