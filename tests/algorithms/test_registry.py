"""The package's algorithm table: every row is declared when plixa_pro is imported, and no algorithm
module is imported before its algorithm is chosen, one of its keys is used or its class is looked up.
Checked in fresh interpreters, since the test session has long imported everything."""

import json
import os
import subprocess
import sys

import pytest

from plixa import declared_algorithms
from plixa_pro import PLIXA_PRO_ALGORITHMS
from plixa_pro.algorithms.registry import ALGORITHM_MODULES, CACHER_MODULES

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PREFIX = "plixa_pro.algorithms."
CACHERS = {
    "periodic": "caching.interval_cacher",
    "adaptive": "caching.drift_cacher",
    "auto": "caching.target_speed_cacher",
    "taylor": "caching.taylor_step_cacher",
    "taylor_auto": "caching.taylor_target_cacher",
    "flux_block_cache": "caching.flux_block_cache",
}
RESAMPLERS = {"prores": "resampling.prores", "bottleneck": "resampling.bottleneck"}
DISTRIBUTERS = {"ring_attn": "distributing.ring"}
QUANTIZERS = {"fp4": "quantization.fp4"}
RECOVERERS = {name: "recovery.perp" for name in [
    "text_to_image_perp", "text_to_image_inplace_perp", "text_to_image_lora",
    "text_to_text_perp", "text_to_text_inplace_perp", "text_to_text_lora"]}
RECOVERERS.update({name: "recovery.teacher_perp" for name in [
    "text_to_image_teacher_perp", "text_to_image_distillation_inplace_perp", "text_to_image_distillation_lora"]})
# prompt padding, image enhancers and parallel decoding: (group, name) -> module
OUTPUT_SIDE = {
    ("pruner", "pad_token_trim"): "pruning.pad_token_trim",
    ("enhancer", "img2img_denoise"): "enhancers.denoise",
    ("enhancer", "realesrgan_upscale"): "enhancers.upscale",
    ("decoder", "zipar"): "decoding.zipar",
}
ALGORITHMS = {**CACHERS, **RESAMPLERS, **DISTRIBUTERS, **QUANTIZERS, **RECOVERERS,
              **{name: module for (_, name), module in OUTPUT_SIDE.items()}}
# what no configuration that only chooses an algorithm may load (a quantizer's library loads when it
# is applied, the upscaler's when it is prepared)
HEAVY = ["diffusers", "transformers", "pytorch_lightning", "peft", "trl", "vllm", "optuna", "fp_quant", "realesrgan",
         "basicsr"]
# what the recoverers' hyperparameters load: their adapters and fine-tuners
RECOVERY_LIBRARIES = ["diffusers", "transformers", "pytorch_lightning", "peft", "trl"]
# the hyperparameter library (it imports scipy.stats): only reading keys or building the space loads it
SPACE = "ConfigSpace"


def fresh_interpreter(statements):
    """Starts a fresh interpreter that runs `import plixa_pro`, then `statements`, and prints the
    algorithm modules and heavy libraries loaded by then."""
    source = "\n".join(["import sys, json", "import plixa_pro", *statements,
                        f"print(json.dumps([m for m in sys.modules if m in {HEAVY + [SPACE]!r} or "
                        f"(m.startswith({PREFIX!r}) and m[{len(PREFIX)}:] in {sorted(ALGORITHMS.values())!r})]))"])
    env = dict(os.environ, PYTHONPATH=ROOT)
    return subprocess.Popen([sys.executable, "-c", source], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env, cwd=ROOT)


def loaded(process):
    """The modules a fresh interpreter reported, algorithm modules without the package prefix."""
    out, err = process.communicate()
    assert process.returncode == 0, err
    return sorted(m[len(PREFIX):] if m.startswith(PREFIX) else m for m in json.loads(out))


def test_the_table_holds_one_row_per_algorithm_declared_to_the_framework():
    rows = [(group, name, module) for group, name, module in PLIXA_PRO_ALGORITHMS.rows]
    assert rows == [("cacher", name, PREFIX + module) for name, module in CACHERS.items()] + [
        ("resampler", name, PREFIX + module) for name, module in RESAMPLERS.items()] + [
        ("distributer", name, PREFIX + module) for name, module in DISTRIBUTERS.items()] + [
        ("quantizer", name, PREFIX + module) for name, module in QUANTIZERS.items()] + [
        ("recoverer", name, PREFIX + module) for name, module in RECOVERERS.items()] + [
        (group, name, PREFIX + module) for (group, name), module in OUTPUT_SIDE.items()]
    assert {name: module for name, module in declared_algorithms()["recoverer"].items()} == {
        name: PREFIX + module for name, module in RECOVERERS.items()}
    for (group, name), module in OUTPUT_SIDE.items():
        assert declared_algorithms()[group][name] == PREFIX + module
    assert {name: module for name, module in declared_algorithms()["resampler"].items()} == {
        name: PREFIX + module for name, module in RESAMPLERS.items()}
    assert ALGORITHM_MODULES["resampler"] == [PREFIX + module for module in RESAMPLERS.values()]
    assert {name: module for name, module in declared_algorithms()["cacher"].items() if name in CACHERS} == {
        name: PREFIX + module for name, module in CACHERS.items()}
    assert CACHER_MODULES == ALGORITHM_MODULES["cacher"] == [PREFIX + module for module in CACHERS.values()]


# statements after `import plixa_pro`, and the algorithm modules they may load
SCENARIOS = [
    (["config = plixa_pro.WhittleConfig()", "config['cacher']", "config['quantizer'] = None", "'cacher' in config",
      "'auto' in plixa_pro.PLIXA_PRO_ALGORITHMS['cacher']", "list(plixa_pro.PLIXA_PRO_ALGORITHMS['cacher'])"], []),
    (["plixa_pro.WhittleConfig()['cacher'] = 'periodic'"], [CACHERS["periodic"]]),
    (["plixa_pro.WhittleConfig()['taylor_auto_max_order']"], [CACHERS["taylor_auto"], SPACE]),
    (["plixa_pro.PLIXA_PRO_ALGORITHMS['cacher']['auto']"], [CACHERS["auto"]]),
    (["plixa_pro.WhittleConfig()['resampler'] = 'prores'"], [RESAMPLERS["prores"]]),
    (["plixa_pro.WhittleConfig()['distributer'] = 'ring_attn'"], [DISTRIBUTERS["ring_attn"]]),
    (["plixa_pro.WhittleConfig()['quantizer'] = 'fp4'"], [QUANTIZERS["fp4"]]),
    (["plixa_pro.WhittleConfig()['recoverer'] = 'text_to_text_lora'"], [RECOVERERS["text_to_text_lora"]]),
    (["config = plixa_pro.WhittleConfig()", "config['pruner'] = 'pad_token_trim'", "config['enhancer'] = 'img2img_denoise'",
      "config['decoder'] = 'zipar'"], [OUTPUT_SIDE[("pruner", "pad_token_trim")],
                                       OUTPUT_SIDE[("enhancer", "img2img_denoise")], OUTPUT_SIDE[("decoder", "zipar")]]),
    (["plixa_pro.WhittleConfig()['enhancer'] = 'realesrgan_upscale'"], [OUTPUT_SIDE[("enhancer", "realesrgan_upscale")]]),
    # the full space needs every one
    (["plixa_pro.WhittleConfig().keys()"], [*set(ALGORITHMS.values()), SPACE, *RECOVERY_LIBRARIES]),
]


@pytest.fixture(scope="module")
def started():
    """The scenarios' interpreters, started together (each pays the package import)."""
    processes = [fresh_interpreter(statements) for statements, _ in SCENARIOS]
    yield processes
    for process in processes:
        if process.poll() is None:
            process.kill()
            process.communicate()


@pytest.mark.parametrize("index", range(len(SCENARIOS)),
                         ids=["; ".join(statements) or "import" for statements, _ in SCENARIOS])
def test_only_what_is_chosen_or_used_is_imported(started, index):
    assert loaded(started[index]) == sorted(SCENARIOS[index][1])
