"""check_model_compatibility and check_algorithm_combination: a configuration's algorithms fit a model
when each runs on the configuration's device, finds its inputs, accepts the model, and each pair is
declared compatible by at least one of its two algorithms."""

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
        make("pruner", "pp", compatible_algorithms={"compiler": ["kk"]}),  # named by nobody, names no cacher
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
        ({"cacher": "cc", "pruner": "pp"}, "cpu", None, "fits", "cannot be combined"),
    ],
)
def test_a_misfit_is_refused_naming_the_algorithm_and_the_reason(algorithms, choices, device, tokenizer, model, message):
    with pytest.raises(ValueError, match=message):
        check_model_compatibility(model, config_of(choices, device, tokenizer), None)


def test_a_combination_one_side_declares_fits_and_one_neither_declares_is_forbidden(algorithms):
    check_model_compatibility("fits", config_of({"cacher": "cc", "compiler": "kk"}, "cuda:1"), None)
    check_algorithm_combination(config_of({"cacher": "cc", "compiler": "kk"}))
    check_algorithm_combination(config_of({"cacher": "cc", "quantizer": "qq"}))  # cc names qq
    check_algorithm_combination(config_of({"compiler": "kk", "pruner": "pp"}))  # pp names kk
    with pytest.raises(ForbiddenValueError, match="the pruner 'pp' and the cacher 'cc' cannot be combined"):
        check_algorithm_combination(config_of({"cacher": "cc", "pruner": "pp"}))
    with pytest.raises(ForbiddenValueError, match="the pruner 'pp' and the quantizer 'qq'"):
        check_algorithm_combination(config_of({"quantizer": "qq", "pruner": "pp"}))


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
