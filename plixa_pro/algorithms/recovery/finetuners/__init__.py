"""Fine-tuners: the training loops that recovery algorithms run over a model's trainable parameters."""

from plixa_pro.algorithms.recovery.finetuners.plixa_finetuner import PlixaFinetuner  # noqa: F401
