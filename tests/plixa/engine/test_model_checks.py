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


# ---- model families -------------------------------------------------------------------------------

from plixa import (  # noqa: E402
    is_causal_lm,
    is_diffusers_model,
    is_janus_llamagen_ar,
    is_sana_pipeline,
    is_sd_pipeline,
    is_sdxl_pipeline,
)

FAMILY_CHECKS = {
    "sd": is_sd_pipeline,
    "sdxl": is_sdxl_pipeline,
    "sana": is_sana_pipeline,
    "flux": is_flux_pipeline,
    "diffusers_model": is_diffusers_model,
    "image_pipeline": lambda model: is_diffusers_pipeline(model, include_video=False),
    "any_pipeline": is_diffusers_pipeline,
    "causal_lm": is_causal_lm,
    "janus": is_janus_llamagen_ar,
}


def _sdxl_from(unet_pipe):
    # The SDXL pipeline class around the tiny SD components: the second text encoder slot is what
    # tells the two apart, whatever it holds.
    from diffusers import StableDiffusionXLPipeline

    return StableDiffusionXLPipeline(vae=unet_pipe.vae, text_encoder=unet_pipe.text_encoder, text_encoder_2=None,
                                     tokenizer=unet_pipe.tokenizer, tokenizer_2=None, unet=unet_pipe.unet,
                                     scheduler=unet_pipe.scheduler)


def _sana():
    from diffusers import FlowMatchEulerDiscreteScheduler, SanaPipeline, SanaTransformer2DModel

    transformer = SanaTransformer2DModel(in_channels=4, out_channels=4, num_attention_heads=2, attention_head_dim=4,
                                         num_layers=1, num_cross_attention_heads=2, cross_attention_head_dim=4,
                                         cross_attention_dim=8, caption_channels=8, sample_size=8)
    return SanaPipeline(tokenizer=None, text_encoder=None, vae=None, transformer=transformer,
                        scheduler=FlowMatchEulerDiscreteScheduler())


def _janus():
    from transformers import JanusConfig, JanusForConditionalGeneration

    config = JanusConfig(
        text_config={"hidden_size": 16, "intermediate_size": 32, "num_hidden_layers": 1, "num_attention_heads": 2,
                     "num_key_value_heads": 2, "vocab_size": 64},
        vision_config={"hidden_size": 16, "intermediate_size": 32, "num_hidden_layers": 1,
                       "num_attention_heads": 2, "image_size": 32, "patch_size": 16},
        vq_config={"embed_dim": 8, "num_embeddings": 16, "base_channels": 32, "channel_multiplier": [1, 1],
                   "num_res_blocks": 1, "latent_channels": 8, "projection_dim": 16, "num_hidden_layers": 1,
                   "image_token_embed_dim": 16, "num_patches": 4})
    return JanusForConditionalGeneration(config)


def _model(request, kind):
    from tests.pipelines import make_causal_lm, make_llama_tokenizer, make_wan_pipeline

    if kind in ("flux", "unet"):
        return request.getfixturevalue(f"{kind}_pipeline")
    if kind == "sdxl":
        return _sdxl_from(request.getfixturevalue("unet_pipeline"))
    if kind == "wan":
        return make_wan_pipeline()
    if kind == "sana":
        return _sana()
    if kind in ("causal_lm", "llama_base"):
        lm = make_causal_lm(make_llama_tokenizer())
        return lm if kind == "causal_lm" else lm.model
    if kind == "janus":
        return _janus()
    return torch.nn.Linear(2, 2)


@pytest.mark.parametrize("kind, true_checks", [
    ("unet", {"sd", "diffusers_model", "image_pipeline", "any_pipeline"}),
    ("sdxl", {"sdxl", "diffusers_model", "image_pipeline", "any_pipeline"}),
    ("flux", {"flux", "diffusers_model", "image_pipeline", "any_pipeline"}),
    ("sana", {"sana", "diffusers_model", "image_pipeline", "any_pipeline"}),
    ("wan", {"diffusers_model", "any_pipeline"}),
    ("causal_lm", {"causal_lm"}),
    ("llama_base", set()),
    ("janus", {"janus"}),
    ("linear", set()),
])
def test_family_checks(request, kind, true_checks):
    model = _model(request, kind)
    assert {name for name, check in FAMILY_CHECKS.items() if check(model)} == true_checks
