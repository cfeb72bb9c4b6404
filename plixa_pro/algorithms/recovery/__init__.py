"""Recovery: retraining what an algorithm made trainable, and the utilities that recovery shares."""

from plixa_pro.algorithms.recovery.plixa_recoverer import PlixaRecoverer

__all__ = ["PlixaRecoverer"]
