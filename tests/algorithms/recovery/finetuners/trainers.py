"""The Lightning trainer double the image fine-tuner tests run `finetune` against, and the faults of the
checkpoint folder that both Lightning trainers must survive."""

import errno
import os
import re
from pathlib import Path

import torch

from tests import full_disk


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


CHECKPOINT_FAULTS = ["link", "full disk"]


def spoil_checkpoint_folder(fault, cache_dir, monkeypatch):
    """Sets up `fault` at the checkpoint folder <cache_dir>/recovery before a run: a link planted there to
    another folder, or a disk under it that is full. Returns the error and message the run must end with
    and the folder that must then be empty: the link's target (nothing written through the link), or the
    full folder itself (no cut checkpoint under its name, no temporary left)."""
    cache_dir = Path(cache_dir)
    folder = cache_dir / "recovery"
    if fault == "link":
        elsewhere = cache_dir.parent / "elsewhere"
        elsewhere.mkdir(parents=True)
        cache_dir.mkdir(parents=True)
        folder.symlink_to(elsewhere, target_is_directory=True)
        return ValueError, f"^{re.escape(str(folder))} is not a folder: the training checkpoints", elsewhere
    folder.mkdir(parents=True)
    full_disk.fill(monkeypatch, folder)
    return OSError, os.strerror(errno.ENOSPC), folder
