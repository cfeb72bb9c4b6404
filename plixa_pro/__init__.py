"""Model-optimization algorithms for generative models."""

# The native modules of this package link against libtorch; importing torch first loads it.
import torch  # noqa: F401
