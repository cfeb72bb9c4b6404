"""The tuning agent: picks a configuration of algorithms for a model, an evaluation task and target metrics."""

from plixa_pro.tuning_agent.tuning_agent import TuningAgent  # noqa: F401
