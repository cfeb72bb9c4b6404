"""Pruning: what a pipeline's inputs do not need (surplus prompt padding) is left out of each call."""
