"""Quantization: linear layers stored and computed in 4 bits (FP4 layers, and HQQ 4-bit checkpoints served by vLLM)."""
