"""The model checks: which models count as diffusers, UNet, transformer and Flux pipelines, and the first
checks made from several threads at once (diffusers is imported at the first check)."""

import os
import subprocess
import sys

import pytest
import torch

from plixa import is_diffusers_pipeline, is_flux_pipeline, is_transformer_pipeline, is_unet_pipeline

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
CHECKS = [is_diffusers_pipeline, is_unet_pipeline, is_transformer_pipeline, is_flux_pipeline]


@pytest.mark.parametrize("kind, expected", [
    ("flux", [True, False, True, True]),
    ("unet", [True, True, False, False]),
    ("transformer alone", [False] * 4),
    ("linear", [False] * 4),
    ("none", [False] * 4),
])
def test_checks(request, kind, expected):
    if kind in ("flux", "unet"):
        model = request.getfixturevalue(f"{kind}_pipeline")
    elif kind == "transformer alone":
        model = request.getfixturevalue("flux_pipeline").transformer
    else:
        model = torch.nn.Linear(2, 2) if kind == "linear" else None
    assert [check(model) for check in CHECKS] == expected


def test_first_checks_from_several_threads_at_once_finish(tmp_path):
    # In a fresh interpreter the threads race into the first import of diffusers; a stand-in diffusers
    # whose import sleeps (and so lets the other threads run) keeps the race window wide and the test
    # quick. Importing under a C++ static-initialisation guard would deadlock here.
    (tmp_path / "diffusers").mkdir()
    (tmp_path / "diffusers" / "__init__.py").write_text(
        "import time\ntime.sleep(0.5)\nclass DiffusionPipeline: pass\nclass FluxTransformer2DModel: pass\n")
    source = """
import threading
from plixa.engine.model_checks import is_diffusers_pipeline, is_flux_pipeline
results = []
start = threading.Barrier(4)
def check(fn):
    start.wait()
    results.append(fn(object()))
threads = [threading.Thread(target=check, args=(fn,)) for fn in [is_diffusers_pipeline, is_flux_pipeline] * 2]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(results)
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), ROOT]))
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, env=env, cwd=ROOT,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str([False] * 4)
