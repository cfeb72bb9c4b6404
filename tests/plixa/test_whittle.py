"""check_model_compatibility and check_algorithm_combination: a configuration's algorithms fit a model
when each runs on the configuration's device, finds its inputs, accepts the model, and every pair is
declared compatible both ways."""

import pytest
from ConfigSpace.exceptions import ForbiddenValueError

from plixa import PlixaAlgorithm, WhittleConfig, unregister_algorithm
from plixa.whittle import check_algorithm_combination, check_model_compatibility


def make(group, name, **attributes):
    body = {
        "algorithm_group": group,
        "algorithm_name": name,
        "model_check_fn": lambda self, model: model == "fits",
        "_apply": lambda self, model, config: model,
    }
    body.update(attributes)
    return type(name.title(), (PlixaAlgorithm,), body)


@pytest.fixture
def algorithms():
    classes = [
        make("cacher", "cc", runs_on=["cpu", "cuda"], compatible_algorithms={"compiler": ["kk"], "quantizer": ["qq"]}),
        make("compiler", "kk", runs_on=["cuda"], compatible_algorithms={"cacher": ["cc"]}),
        make("quantizer", "qq", tokenizer_required=True, compatible_algorithms={}),  # does not name cc back
    ]
    yield classes
    for cls in classes:
        unregister_algorithm(cls)


def config_of(choices, device="cpu", tokenizer=None):
    config = WhittleConfig()
    config.load_dict(choices)
    config.device, config.tokenizer = device, tokenizer
    return config


@pytest.mark.parametrize(
    "choices, device, tokenizer, model, message",
    [
        ({"compiler": "kk"}, "cpu", None, "fits", "does not run on the device 'cpu'"),
        ({"cacher": "cc"}, "cuda:0", None, "other", "cannot be applied to a model of class str"),
        ({"quantizer": "qq"}, "cpu", None, "fits", "needs the configuration's `tokenizer`"),
        ({"cacher": "cc", "quantizer": "qq"}, "cpu", "tok", "fits", "cannot be combined"),
    ],
)
def test_a_misfit_is_refused_naming_the_algorithm_and_the_reason(algorithms, choices, device, tokenizer, model, message):
    with pytest.raises(ValueError, match=message):
        check_model_compatibility(model, config_of(choices, device, tokenizer), None)


def test_fitting_algorithms_pass_and_a_one_sided_combination_is_forbidden(algorithms):
    check_model_compatibility("fits", config_of({"cacher": "cc", "compiler": "kk"}, "cuda:1"), None)
    check_algorithm_combination(config_of({"cacher": "cc", "compiler": "kk"}))
    with pytest.raises(ForbiddenValueError, match="the quantizer 'qq' and the cacher 'cc'"):
        check_algorithm_combination(config_of({"cacher": "cc", "quantizer": "qq"}))


def test_classes_come_from_the_given_table_first(algorithms):
    cc = algorithms[0]

    class Refusing(cc):
        algorithm_name = "cc_refusing"

        def model_check_fn(self, model):
            return False

    try:
        with pytest.raises(ValueError, match="cannot be applied"):
            check_model_compatibility("fits", config_of({"cacher": "cc"}), {"cacher": {"cc": Refusing}})
    finally:
        unregister_algorithm(Refusing)
