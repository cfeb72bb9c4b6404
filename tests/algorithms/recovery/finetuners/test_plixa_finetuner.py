"""PlixaFinetuner: the base that fine-tuners are declared on and used through as classes."""

import inspect

import pytest

from plixa_pro.algorithms.recovery.finetuners import PlixaFinetuner


def test_a_finetuner_is_declared_without_arguments_and_used_as_a_class():
    class Tuner(PlixaFinetuner):
        @classmethod
        def get_hyperparameters(cls, **override_defaults):
            return [cls.__name__, override_defaults]

        @classmethod
        def finetune(cls, model, whittle_config, seed, recoverer):
            return (model, seed, recoverer)

    assert Tuner.get_hyperparameters(lr=1) == ["Tuner", {"lr": 1}]
    assert Tuner.finetune("m", None, 3, "r") == ("m", 3, "r")
    assert issubclass(Tuner, PlixaFinetuner)


@pytest.mark.parametrize("call, name", [
    (lambda cls: cls.get_hyperparameters(), "get_hyperparameters"),
    (lambda cls: cls.finetune("model", None, 0, "r"), "finetune"),
])
def test_a_finetuner_that_leaves_an_operation_out_says_which(call, name):
    class Half(PlixaFinetuner):
        pass

    with pytest.raises(TypeError, match=f"Half does not define `{name}`"):
        call(Half)


def test_the_base_operations_have_signatures():
    assert str(inspect.signature(PlixaFinetuner.get_hyperparameters)) == "(**override_defaults)"
    assert str(inspect.signature(PlixaFinetuner.finetune)) == "(model, whittle_config, seed, recoverer, **kwargs)"
