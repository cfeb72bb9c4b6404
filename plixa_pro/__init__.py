"""Model-optimization algorithms for generative models."""

# The native modules of this package link against libtorch; importing torch first loads it.
import torch  # noqa: F401

from plixa.config.whittle_config import WhittleConfig  # noqa: F401
from plixa_pro.algorithms.registry import PLIXA_PRO_ALGORITHMS  # noqa: F401
from plixa_pro.whittling import whittle  # noqa: F401
