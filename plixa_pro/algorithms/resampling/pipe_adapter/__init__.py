"""Pipeline adapters for resampling: the selection of the adapter that serves a pipeline.

The adapters themselves load on demand, when ``get_pipe_adapter`` is called for their pipeline.
"""

from plixa_pro.algorithms.resampling.pipe_adapter.selection import (
    SUPPORTED_PIPELINES,
    check_pipe_adapter,
    get_pipe_adapter,
    resolve_sampling_mode,
)

__all__ = ["SUPPORTED_PIPELINES", "check_pipe_adapter", "get_pipe_adapter", "resolve_sampling_mode"]
