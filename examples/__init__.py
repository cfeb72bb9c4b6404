"""Runnable examples of the package, and the measuring helpers they share with the benchmarks.

Run them from the repository root with the root on the import path (as ``make demo`` does), e.g.
``PYTHONPATH=. .venv/bin/python examples/demo.py``; they import ``examples.caching_tools`` and the
tiny offline pipelines of ``tests.pipelines`` from there.
"""
