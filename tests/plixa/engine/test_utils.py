"""Device, dtype and memory helpers on modules, pipelines and objects without tensors; the save kinds."""

import copy
import inspect
import pickle

import pytest
import torch

from plixa.engine.save import SAVE_FUNCTIONS
from plixa.engine.utils import determine_dtype, get_device, get_device_type, move_to_device, safe_memory_cleanup


class NoTo:
    pass


class BadTo(torch.nn.Module):
    def to(self, *args, **kwargs):
        raise RuntimeError("stuck")


def test_device_and_dtype_of_modules_and_pipelines(flux_pipeline):
    module = torch.nn.Sequential(torch.nn.Embedding(4, 2).to(torch.float16))
    module.register_buffer("idx", torch.zeros(2, dtype=torch.long))
    assert (get_device(module), get_device_type(module), determine_dtype(module)) == ("cpu", "cpu", torch.float16)
    # Integer parameters do not decide the compute dtype; a module without tensors computes in float32.
    ints = torch.nn.Module()
    ints.p = torch.nn.Parameter(torch.zeros(2, dtype=torch.int8), requires_grad=False)
    ints.q = torch.nn.Parameter(torch.zeros(2, dtype=torch.bfloat16))
    assert determine_dtype(ints) == torch.bfloat16 and determine_dtype(torch.nn.ReLU()) == torch.float32
    assert get_device(torch.nn.ReLU()) == "cpu"

    flux_pipeline.transformer.to(torch.bfloat16)
    assert determine_dtype(flux_pipeline) == torch.bfloat16
    assert get_device(flux_pipeline) == "cpu" and get_device_type(flux_pipeline) == "cpu"
    # The device text is what `.to` takes.
    module.to(get_device(module))


def test_move_to_device_reports_models_that_cannot_move(caplog):
    linear = torch.nn.Linear(2, 2)
    move_to_device(linear, "meta")
    assert linear.weight.device.type == "meta"
    for model, cause in [(NoTo(), None), (BadTo(), RuntimeError)]:
        with pytest.raises(ValueError, match="Could not move the model to device cpu") as info:
            move_to_device(model, "cpu")
        assert info.value.__cause__ is None if cause is None else isinstance(info.value.__cause__, cause)
        with caplog.at_level("WARNING", logger="plixa"):
            caplog.clear()
            assert move_to_device(model, "cpu", raise_error=False) is None
        assert "Could not move the model to device cpu" in caplog.text


def test_cleanup_and_signatures():
    assert safe_memory_cleanup() is None
    assert str(inspect.signature(move_to_device)) == "(model, device, raise_error=True)"
    assert all(fn.__doc__ for fn in (get_device, get_device_type, move_to_device, safe_memory_cleanup, determine_dtype))


def test_save_functions_are_a_closed_picklable_set():
    assert [member.name for member in SAVE_FUNCTIONS] == ["save_before_apply", "reapply"]
    for member in SAVE_FUNCTIONS:
        assert pickle.loads(pickle.dumps(member)) is member and copy.deepcopy(member) is member
