"""Distribution: one generation of a model computed by all processes of a process group."""

from .plixa_distributer import PlixaDistributer

__all__ = ["PlixaDistributer"]
