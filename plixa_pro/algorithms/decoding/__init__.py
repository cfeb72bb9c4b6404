"""Decoders: autoregressive image models decode several tokens per model call."""

from .plixa_decoder import PlixaDecoder

__all__ = ["PlixaDecoder"]
