"""What the benchmarks share. Imported with the repository root on the import path (as every
benchmark is run: PYTHONPATH=. .venv/bin/python bench/<name>.py)."""

import contextlib
import io
import logging
import warnings


@contextlib.contextmanager
def quiet():
    """Progress bars, model summaries and library advice off the screen; the work stays the same."""
    sink = io.StringIO()
    level = logging.root.manager.disable
    logging.disable(logging.WARNING)
    try:
        with warnings.catch_warnings(), contextlib.redirect_stdout(sink), contextlib.redirect_stderr(sink):
            warnings.simplefilter("ignore")
            yield
    finally:
        logging.disable(level)
