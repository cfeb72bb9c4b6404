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
# what no configuration that only chooses a cacher may load
HEAVY = ["diffusers", "transformers", "pytorch_lightning", "peft", "trl", "vllm", "optuna"]


def loaded_after(statements):
    """The algorithm modules (without the prefix) and heavy libraries loaded after `statements` run in a
    fresh interpreter, following `import plixa_pro`."""
    source = "\n".join(["import sys, json", "import plixa_pro", *statements,
                        f"print(json.dumps([m for m in sys.modules if m in {HEAVY!r} or "
                        f"(m.startswith({PREFIX!r}) and m[{len(PREFIX)}:] in {sorted(CACHERS.values())!r})]))"])
    env = dict(os.environ, PYTHONPATH=ROOT)
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, env=env, cwd=ROOT)
    assert done.returncode == 0, done.stderr
    return sorted(m[len(PREFIX):] if m.startswith(PREFIX) else m for m in json.loads(done.stdout))


def test_the_table_holds_one_row_per_algorithm_declared_to_the_framework():
    rows = [(group, name, module) for group, name, module in PLIXA_PRO_ALGORITHMS.rows]
    assert rows == [("cacher", name, PREFIX + module) for name, module in CACHERS.items()]
    assert {name: module for name, module in declared_algorithms()["cacher"].items() if name in CACHERS} == {
        name: PREFIX + module for name, module in CACHERS.items()}
    assert CACHER_MODULES == ALGORITHM_MODULES["cacher"] == [PREFIX + module for module in CACHERS.values()]


@pytest.mark.parametrize("statements, expected", [
    ([], []),
    (["config = plixa_pro.WhittleConfig()", "config['cacher']", "config['quantizer']"], []),
    (["'auto' in plixa_pro.PLIXA_PRO_ALGORITHMS['cacher']", "list(plixa_pro.PLIXA_PRO_ALGORITHMS['cacher'])"], []),
    (["plixa_pro.WhittleConfig()['cacher'] = 'periodic'"], [CACHERS["periodic"]]),
    (["plixa_pro.WhittleConfig()['taylor_auto_max_order']"], [CACHERS["taylor_auto"]]),
    (["plixa_pro.PLIXA_PRO_ALGORITHMS['cacher']['auto']"], [CACHERS["auto"]]),
])
def test_only_what_is_chosen_or_used_is_imported(statements, expected):
    assert loaded_after(statements) == sorted(expected)


def test_the_full_space_loads_every_algorithm():
    assert loaded_after(["plixa_pro.WhittleConfig().keys()"]) == sorted(CACHERS.values())
