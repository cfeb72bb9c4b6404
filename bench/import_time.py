"""Import cost of the package against torch alone, each measured in fresh interpreters.

(a) `import torch`; (b) `import plixa_pro`, a `WhittleConfig()` and choosing a cacher, which loads that
cacher's module and nothing else. Each is timed inside its interpreter (from the first statement to
the last, so interpreter start-up is left out) over several interpreters run alternately, and the
median is taken. Prints both, the ratio (b) / (a) (goal: <= 1.5) and the heavy optional libraries
found loaded after (b): any of them there is a failure, as is a ratio above the goal.

    PYTHONPATH=. .venv/bin/python bench/import_time.py [--runs 7] [--cacher periodic]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

GOAL = 1.5
# Libraries of algorithms that a configuration choosing only a cacher must not load.
FORBIDDEN = ("pytorch_lightning", "peft", "trl", "vllm", "optuna")

TORCH = """
import time
start = time.perf_counter()
import torch
elapsed = time.perf_counter() - start
"""

PACKAGE = """
import time
start = time.perf_counter()
import plixa_pro
config = plixa_pro.WhittleConfig()
config["cacher"] = {cacher!r}
elapsed = time.perf_counter() - start
"""

REPORT = """
import json, sys
print(json.dumps({{"elapsed": elapsed, "loaded": [m for m in {forbidden!r} if m in sys.modules]}}))
"""


def measure(body):
    """Runs `body` in a fresh interpreter; returns its elapsed seconds and the forbidden modules loaded."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ)
    env["PYTHONPATH"] = root + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    source = body + REPORT.format(forbidden=FORBIDDEN)
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, env=env, cwd=root)
    if done.returncode != 0:
        raise SystemExit(f"the measured interpreter failed:\n{done.stderr}")
    result = json.loads(done.stdout.strip().splitlines()[-1])
    return result["elapsed"], result["loaded"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7, help="interpreters per measurement (default 7)")
    parser.add_argument("--cacher", default="periodic", help="the cacher chosen on path (b)")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")

    measure(PACKAGE.format(cacher=args.cacher))  # warm the file cache before anything is timed
    torch_times, package_times, loaded = [], [], set()
    for _ in range(args.runs):
        torch_times.append(measure(TORCH)[0])
        elapsed, found = measure(PACKAGE.format(cacher=args.cacher))
        package_times.append(elapsed)
        loaded.update(found)

    torch_median = statistics.median(torch_times)
    package_median = statistics.median(package_times)
    ratio = package_median / torch_median
    print(f"import torch:                                    {torch_median * 1e3:8.0f} ms (median of {args.runs})")
    print(f"import plixa_pro + WhittleConfig + cacher {args.cacher!r}: {package_median * 1e3:8.0f} ms "
          f"(median of {args.runs})")
    print(f"ratio: {ratio:.2f} (goal <= {GOAL})")

    failures = []
    if loaded:
        failures.append("libraries loaded that no chosen algorithm needs: " + ", ".join(sorted(loaded)))
    if ratio > GOAL:
        failures.append(f"the ratio {ratio:.2f} is above the goal {GOAL}")
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
