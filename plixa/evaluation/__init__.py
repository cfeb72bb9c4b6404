"""Evaluation of a model on a task: the task, its metrics and the evaluation agent."""
