"""Metrics of an evaluation task and the result an evaluation gives per metric."""
