"""Enhancers: the images a pipeline returns are refined or upscaled after each call."""

from .plixa_enhancer import PlixaEnhancer

__all__ = ["PlixaEnhancer"]
