import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from tests.bridge import pyutil_probe

TARGET = "plixa_lazy_probe_target"
ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture
def target_dir(tmp_path, monkeypatch):
    """A directory on sys.path where the test writes the lazily imported module."""
    monkeypatch.syspath_prepend(str(tmp_path))
    yield tmp_path
    sys.modules.pop(TARGET, None)


def test_lazy_object_imports_at_first_use_and_retries_after_a_failure(target_dir):
    # the probe module loaded without importing its target
    assert TARGET not in sys.modules
    with pytest.raises(ModuleNotFoundError, match=TARGET):
        pyutil_probe.get_lazy_value()
    (target_dir / f"{TARGET}.py").write_text("VALUE = dict\n")
    assert pyutil_probe.get_lazy_value() is dict
    assert pyutil_probe.call_lazy_value(a=1) == {"a": 1}


def test_threads_racing_to_the_first_use_do_not_deadlock(tmp_path):
    # The import releases the GIL for a while; a thread arriving meanwhile must wait for it without
    # holding the GIL. A deadlock hangs the whole interpreter, so the race runs in a child process.
    (tmp_path / f"{TARGET}.py").write_text("import time\ntime.sleep(0.3)\nVALUE = dict\n")
    script = textwrap.dedent(f"""
        import sys, threading
        sys.path[:0] = [{str(tmp_path)!r}, {str(ROOT)!r}]
        from tests.bridge import pyutil_probe
        results = []
        threads = [threading.Thread(target=lambda: results.append(pyutil_probe.get_lazy_value()))
                   for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(results == [dict] * 4)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "True", done.stderr
