"""Step plans with a fixed pattern, for driving the hooks through exact schedules."""

from plixa_pro.algorithms.caching.schedule.step_plan import StepPlan


class FixedPlan(StepPlan):
    """Uses `pattern` when rebuilt for its length, all compute steps for any other count; records
    every rebuild."""

    def __init__(self, pattern):
        super().__init__()
        self.pattern = list(pattern)
        self.rescaled = []

    def rescale(self, num_steps, **kwargs):
        self.rescaled.append(num_steps)
        self.schedule = list(self.pattern) if num_steps == len(self.pattern) else [1] * num_steps


class LatentRecordingPlan(FixedPlan):
    """A FixedPlan that also records the latent of every adapt_before_step."""

    def __init__(self, pattern):
        super().__init__(pattern)
        self.latents = []

    def adapt_before_step(self, step, latent=None, **kwargs):
        self.latents.append(latent)
