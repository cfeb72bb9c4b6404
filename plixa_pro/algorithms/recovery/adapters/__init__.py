"""Adapters: the parts of a model (normalization layers, biases, the output head, LoRA layers) that a
recoverer makes trainable."""

from plixa_pro.algorithms.recovery.adapters.plixa_adapter import PlixaAdapter

__all__ = ["PlixaAdapter"]
