"""Resampling: denoising steps of a diffusion pipeline run at reduced latent resolutions."""

from .plixa_resampler import PlixaResampler

__all__ = ["PlixaResampler"]
