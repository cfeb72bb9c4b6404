"""The Lightning trainer double the image fine-tuner tests run `finetune` against."""

import torch


class RecordingTrainer:
    """Keeps its arguments and every validate/fit call, with a draw from torch's process generator at the
    call; every trainer made is in `made` (a test's fixture empties it)."""

    made = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.calls = []
        self.callback_metrics = {}
        RecordingTrainer.made.append(self)

    def validate(self, model, **kwargs):
        self.calls.append(("validate", model, kwargs, torch.rand(1)))

    def fit(self, model, **kwargs):
        self.calls.append(("fit", model, kwargs, torch.rand(1)))
