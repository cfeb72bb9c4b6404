"""Helpers of the quantizers: the linear-layer swap and the checkpoint quantization-method patch."""
