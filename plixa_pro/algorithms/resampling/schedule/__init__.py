"""Stage plans of resampling and the factories that build them for the resampler algorithms."""

from .stage_plan import StagePlan
from .factories import get_bottleneck_sampling_schedule, get_prores_schedule

__all__ = ["StagePlan", "get_prores_schedule", "get_bottleneck_sampling_schedule"]
