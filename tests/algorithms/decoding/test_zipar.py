"""The ZipAR decoder "zipar": what it declares, which models it accepts (exactly the framework's Janus
check), and applied by name through whittle: the model carries an enabled generator with the
configured window, an unusable window is refused before anything changes, and destroy gives the
model its own generation back."""

import pytest
import torch
from ConfigSpace import UniformIntegerHyperparameter

import plixa_pro.algorithms.decoding.zipar as zipar_module
from plixa import get_algorithm, installed_helpers, is_janus_llamagen_ar
from plixa_pro import WhittleConfig, whittle
from plixa_pro.algorithms.decoding import PlixaDecoder
from plixa_pro.algorithms.decoding.utils import JanusZipARGenerator
from tests.pipelines import janus_prompts, make_janus

HELP = "Number of token columns between two decoding heads. Lower is faster but may affect quality."


def decoder():
    return get_algorithm("decoder", "zipar")()


def test_declaration():
    algorithm = decoder()
    assert isinstance(algorithm, PlixaDecoder) and type(algorithm).__name__ == "ZipARDecoder"
    assert (algorithm.algorithm_group, algorithm.algorithm_name) == ("decoder", "zipar")
    assert list(algorithm.references) == ["GitHub", "Paper"] and algorithm.runs_on == ["cpu", "cuda"]
    assert algorithm.compatible_algorithms == {}
    assert (algorithm.tokenizer_required, algorithm.processor_required, algorithm.dataset_required) == (False,) * 3
    (hp,) = algorithm.get_hyperparameters()
    assert type(hp) is UniformIntegerHyperparameter and hp.name == "window_size"
    assert (hp.lower, hp.upper, hp.default_value, hp.meta) == (1, 24, 8, {"desc": HELP})
    packages = algorithm.import_algorithm_packages()
    assert packages == {} and algorithm.import_algorithm_packages() is not packages


def test_the_model_check_is_the_framework_s(monkeypatch, flux_pipeline):
    algorithm = decoder()
    janus = make_janus(grid=2)
    assert algorithm.model_check_fn(janus) is True and algorithm.model_check_fn(flux_pipeline) is False
    seen = []
    monkeypatch.setattr(zipar_module, "is_janus_llamagen_ar", lambda model: seen.append(model) or "answer")
    assert algorithm.model_check_fn(janus) == "answer" and seen == [janus]
    assert is_janus_llamagen_ar(janus)


@pytest.mark.parametrize("window", [1, 24])
def test_applied_by_name(window):
    model = make_janus(grid=4)
    ids, mask = janus_prompts("a cat")
    own = model.generate(ids, attention_mask=mask, generation_mode="image", do_sample=False)
    config = WhittleConfig()
    config["decoder"] = "zipar"
    config["zipar_window_size"] = window
    whittled = whittle(model, config)
    helper = model.zipar_helper
    assert isinstance(helper, JanusZipARGenerator) and helper.enabled and helper.window_size == window
    assert installed_helpers(model) == [("zipar_helper", helper)]
    tokens = whittled.generate(ids, attention_mask=mask, generation_mode="image", do_sample=False)
    assert torch.equal(tokens, own) == (window >= 4)
    whittled.destroy()
    assert "generate" not in vars(model) and not hasattr(model, "zipar_helper")


@pytest.mark.parametrize("window", [0, 25, 2.5])
def test_an_unusable_window_is_refused_by_the_configuration(window):
    config = WhittleConfig()
    config["decoder"] = "zipar"
    with pytest.raises(ValueError, match="zipar_window_size"):
        config["zipar_window_size"] = window
    assert config["zipar_window_size"] == 8
