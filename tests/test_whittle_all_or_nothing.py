"""whittle is all or nothing: when an algorithm's _pre_whittle_hook or _apply fails, every helper the
call attached comes off again, newest first, every attribute, class and child module is as it was,
and the caller gets the algorithm's own exception. Failures are injected into real algorithms on a
tiny Flux pipeline, a tiny Janus model and a tiny language model."""

import gc
import tempfile

import pytest
import torch
from diffusers import FluxPipeline

from plixa import installed_helpers
from plixa.data.plixa_datamodule import PlixaDataModule
from plixa_pro import WhittleConfig, whittle
from plixa_pro.algorithms.registry import PLIXA_PRO_ALGORITHMS
from tests.pipelines import (TEST_PROMPT, TEST_SIZE, make_causal_lm, make_flux_pipeline, make_janus,
                             make_llama_tokenizer, single_threaded)


class Injected(RuntimeError):
    pass


def fail_after(monkeypatch, group, name, method="_apply"):
    """Makes the algorithm's `method` run as usual and then raise; returns the list that receives the
    raised exception, to check the caller gets that very object."""
    cls = PLIXA_PRO_ALGORITHMS[group][name]
    original = getattr(cls, method)
    raised = []

    def failing(self, model, whittle_config):
        original(self, model, whittle_config)
        raised.append(Injected(f"{name} failed"))
        raise raised[-1]

    monkeypatch.setattr(cls, method, failing)
    return raised


def config_with(**choices):
    config = WhittleConfig()
    for group, name in choices.items():
        config[group] = name
    return config


def generate(pipe):
    with single_threaded():
        return pipe(prompt=TEST_PROMPT, num_inference_steps=6, height=TEST_SIZE, width=TEST_SIZE,
                    generator=torch.Generator().manual_seed(0), output_type="pt").images


def pipeline_state(pipe):
    return (type(pipe), dict(vars(pipe)), type(pipe.transformer), dict(vars(pipe.transformer)),
            dict(pipe.transformer._modules), dict(vars(pipe.scheduler)), installed_helpers(pipe))


def assert_as_before(pipe, state, plain):
    now = pipeline_state(pipe)
    assert now[0] is FluxPipeline and now[0] is state[0]
    assert now[1].keys() == state[1].keys() and all(now[1][k] is state[1][k] for k in state[1])
    assert now[2] is state[2] and now[3].keys() == state[3].keys() and now[4] == state[4]
    assert now[6] == []
    assert torch.equal(generate(pipe), plain)


# (configuration, group whose _apply fails): the failing algorithm comes after others that attached
# their helpers already, or first
FLUX_CASES = [
    ({"pruner": "pad_token_trim", "cacher": "periodic", "resampler": "prores"}, "pruner"),
    ({"pruner": "pad_token_trim", "cacher": "periodic", "resampler": "prores"}, "cacher"),
    ({"pruner": "pad_token_trim", "cacher": "periodic", "resampler": "prores"}, "resampler"),
    ({"cacher": "auto", "resampler": "bottleneck"}, "resampler"),
    ({"cacher": "periodic", "enhancer": "img2img_denoise"}, "enhancer"),
    ({"cacher": "flux_block_cache", "enhancer": "img2img_denoise"}, "enhancer"),
]


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("choices, failing", FLUX_CASES,
                         ids=[f"{c[g]}-fails-after-{'-'.join(c.values())}" for c, g in FLUX_CASES])
def test_a_failing_apply_on_a_pipeline_takes_everything_off(monkeypatch, choices, failing):
    pipe = make_flux_pipeline()
    plain = generate(pipe)
    state = pipeline_state(pipe)
    raised = fail_after(monkeypatch, failing, choices[failing])
    config = config_with(**choices)
    config.tokenizer = pipe.tokenizer_2
    with pytest.raises(Injected) as info:
        whittle(pipe, config)
    assert info.value is raised[0] and not getattr(info.value, "__notes__", None)
    assert_as_before(pipe, state, plain)


def test_an_upscaler_that_cannot_fetch_its_weights_leaves_the_cacher_off(monkeypatch, tmp_path):
    PLIXA_PRO_ALGORITHMS["enhancer"]["realesrgan_upscale"]().import_algorithm_packages()  # basicsr loads after it
    import basicsr.utils.download_util as download_util

    pipe = make_flux_pipeline()
    plain = generate(pipe)
    state = pipeline_state(pipe)

    def offline(*args, **kwargs):
        raise ConnectionError("no network")

    monkeypatch.setattr(download_util, "load_file_from_url", offline)
    config = WhittleConfig()
    config.cache_dir = tmp_path
    config["cacher"] = "periodic"
    config["enhancer"] = "realesrgan_upscale"
    with pytest.raises(ConnectionError, match="no network"):
        whittle(pipe, config)
    assert_as_before(pipe, state, plain)


def offline_upscaler(monkeypatch):
    """The upscaler's weights cannot be fetched: its _apply fails after it made the cache directory."""
    PLIXA_PRO_ALGORITHMS["enhancer"]["realesrgan_upscale"]().import_algorithm_packages()  # basicsr loads after it
    import basicsr.utils.download_util as download_util

    def offline(*args, **kwargs):
        raise ConnectionError("no network")

    monkeypatch.setattr(download_util, "load_file_from_url", offline)


def user_files(root):
    """What the user keeps under `root`: a file beside the cache directory and a folder with a file."""
    (root / "notes.txt").write_text("mine")
    (root / "mine").mkdir()
    (root / "mine" / "data.bin").write_bytes(b"\0")
    return sorted(p.relative_to(root) for p in root.rglob("*"))


@pytest.mark.parametrize("where", ["missing", "missing-two-levels", "unset"])
def test_a_failed_whittle_removes_the_cache_folders_it_created_and_nothing_else(monkeypatch, tmp_path, where):
    offline_upscaler(monkeypatch)
    home = tmp_path / "home"
    home.mkdir()
    kept = user_files(home)
    monkeypatch.setattr(tempfile, "tempdir", str(home))  # where an unset cache directory is made
    config = config_with(cacher="periodic", enhancer="realesrgan_upscale")
    if where != "unset":
        config.cache_dir = home / "cache" if where == "missing" else home / "not" / "yet"
    with pytest.raises(ConnectionError, match="no network"):
        whittle(make_flux_pipeline(), config)
    assert sorted(p.relative_to(home) for p in home.rglob("*")) == kept
    if where == "unset":
        assert config._cache_dir is None  # a later read makes a new one


def test_a_failing_whittle_on_top_of_another_gives_the_earlier_helpers_back(monkeypatch):
    pipe = make_flux_pipeline()
    periodic = whittle(pipe, config_with(cacher="periodic"))
    cached = generate(periodic)
    before = installed_helpers(pipe)
    helper = pipe.cache_helper
    fail_after(monkeypatch, "cacher", "adaptive")  # replaces `cache_helper`, disabling the periodic one
    with pytest.raises(Injected):
        whittle(pipe, config_with(cacher="adaptive"))
    assert installed_helpers(pipe) == before and pipe.cache_helper is helper and helper.enabled
    assert torch.equal(generate(periodic), cached)  # the first whittle's model works as before
    periodic.destroy()


def test_a_failing_decoder_leaves_the_janus_model_as_it_was(monkeypatch):
    janus = make_janus()
    generate_before = janus.__dict__.get("generate")
    raised = fail_after(monkeypatch, "decoder", "zipar")
    with pytest.raises(Injected) as info:
        whittle(janus, config_with(decoder="zipar"))
    assert info.value is raised[0]
    assert installed_helpers(janus) == [] and not hasattr(janus, "zipar_helper")
    assert janus.__dict__.get("generate") is generate_before


# ---- a language model and a recoverer -------------------------------------------------------------


def lm_state(model):
    return {
        "class": type(model),
        "modules": [(name, type(module), module.training) for name, module in model.named_modules()],
        "parameters": {name: (p.detach().clone(), p.requires_grad) for name, p in model.named_parameters()},
    }


def assert_lm_as_before(model, state, ids, logits):
    now = lm_state(model)
    assert now["class"] is state["class"] and now["modules"] == state["modules"]
    assert now["parameters"].keys() == state["parameters"].keys()
    for name, (value, trainable) in state["parameters"].items():
        assert torch.equal(now["parameters"][name][0], value) and now["parameters"][name][1] == trainable, name
    with torch.no_grad():
        assert torch.equal(model(ids).logits, logits)


def lm_config(name, tokenizer, tmp_path, **settings):
    from datasets import Dataset

    config = WhittleConfig()
    config["recoverer"] = name
    for key, value in settings.items():
        config[f"{name}_{key}"] = value
    config.tokenizer = tokenizer
    config.data = PlixaDataModule(train_ds=Dataset.from_dict({"text": ["a red cat sat", "hello world"] * 4}))
    config.cache_dir = tmp_path / "cache"
    return config


@pytest.fixture
def workspace(tmp_path, monkeypatch):
    monkeypatch.setenv("HF_DATASETS_CACHE", str(tmp_path / "hf_datasets"))
    monkeypatch.chdir(tmp_path)
    return tmp_path


def lm():
    tokenizer = make_llama_tokenizer()
    tokenizer.pad_token = tokenizer.eos_token
    model = make_causal_lm(tokenizer).eval()
    ids = torch.randint(3, 40, (2, 9), generator=torch.Generator().manual_seed(0))
    with torch.no_grad():
        logits = model(ids).logits
    return tokenizer, model, ids, logits


@pytest.mark.parametrize("name", ["text_to_text_perp", "text_to_text_lora", "text_to_text_inplace_perp"])
def test_a_recoverer_whose_training_fails_leaves_the_language_model_as_it_was(monkeypatch, workspace, name):
    from plixa_pro.algorithms.recovery.finetuners.causal_lm_finetuner import CausalLmFinetuner

    tokenizer, model, ids, logits = lm()
    state = lm_state(model)
    raised = []

    def failing(*args, **kwargs):  # after the adapters wrapped the model and made their parts trainable
        raised.append(Injected("training failed"))
        raise raised[-1]

    monkeypatch.setattr(CausalLmFinetuner, "finetune", failing)
    with pytest.raises(Injected) as info:
        whittle(model, lm_config(name, tokenizer, workspace))
    assert info.value is raised[0] and not getattr(info.value, "__notes__", None)
    assert_lm_as_before(model, state, ids, logits)


def test_a_failure_after_pissa_rewrote_the_weights_gives_them_back(monkeypatch, workspace):
    """PiSSA's hook replaces the targeted weights by their residual before any algorithm applies; the
    replaced tensors are put back."""
    tokenizer, model, ids, logits = lm()
    state = lm_state(model)
    raised = fail_after(monkeypatch, "recoverer", "text_to_text_lora", method="_pre_whittle_hook")
    with pytest.raises(Injected) as info:
        whittle(model, lm_config("text_to_text_lora", tokenizer, workspace, lora_variant="pissa"))
    assert info.value is raised[0] and not getattr(info.value, "__notes__", None)
    assert_lm_as_before(model, state, ids, logits)


def test_weights_written_in_place_before_a_failure_are_named_in_the_error(monkeypatch, workspace):
    from plixa_pro.algorithms.recovery.finetuners.causal_lm_finetuner import CausalLmFinetuner

    tokenizer, model, ids, logits = lm()
    state = lm_state(model)
    written = "model.layers.0.mlp.down_proj.weight"

    def failing(cls, peft_model, *args, **kwargs):  # one optimizer step's worth of in-place writing
        with torch.no_grad():
            dict(model.named_parameters())[written].add_(1.0)
        raise Injected("training diverged")

    monkeypatch.setattr(CausalLmFinetuner, "finetune", classmethod(failing))
    with pytest.raises(Injected, match="training diverged") as info:
        whittle(model, lm_config("text_to_text_perp", tokenizer, workspace))
    (note,) = info.value.__notes__
    assert "except for the weights of 1 parameter(s) that were changed in place" in note and written in note
    # everything else is back: the adapters' layers are gone, the trainable flags as they were
    now = lm_state(model)
    assert now["class"] is state["class"] and now["modules"] == state["modules"]
    for name, (value, trainable) in state["parameters"].items():
        assert torch.equal(now["parameters"][name][0], value) == (name != written), name
        assert now["parameters"][name][1] == trainable, name


def made_unique(model, name):
    """Gives the parameter `name` values no other test's model has (the tiny models are seeded alike)."""
    with torch.no_grad():
        parameter = dict(model.named_parameters())[name]
        parameter.add_(torch.randn(parameter.shape, generator=torch.Generator().manual_seed(20260)))


def copies_of(values):
    """The storages of the live tensors, other than `values`'s own, that hold exactly `values`."""
    gc.collect()
    storages = set()
    for obj in gc.get_objects():
        if (isinstance(obj, torch.Tensor) and obj.device == values.device and obj.shape == values.shape
                and obj.dtype == values.dtype and torch.equal(obj, values)):
            storages.add(obj.untyped_storage().data_ptr())
    storages.discard(values.untyped_storage().data_ptr())
    return storages


def test_pissa_and_whittle_keep_one_copy_of_each_replaced_weight(monkeypatch, workspace):
    """whittle's journal holds the original of every weight the PiSSA hook replaces by its residual, and
    the recoverer holds it too, to put it back when its own run fails: both hold the same tensor."""
    from peft import PeftModel

    from plixa_pro.algorithms.recovery.finetuners.causal_lm_finetuner import CausalLmFinetuner

    tokenizer, model, ids, logits = lm()
    name = "model.layers.0.self_attn.q_proj.weight"  # a target of peft's defaults
    made_unique(model, name)
    with torch.no_grad():
        logits = model(ids).logits
    state = lm_state(model)
    original = state["parameters"][name][0]
    counted = {}
    save = PeftModel.save_pretrained

    def counting_save(self, *args, **kwargs):
        counted["while saving"] = len(copies_of(original))
        return save(self, *args, **kwargs)

    def failing(*args, **kwargs):
        counted["while training"] = len(copies_of(original))
        raise Injected("training failed")

    monkeypatch.setattr(PeftModel, "save_pretrained", counting_save)
    monkeypatch.setattr(CausalLmFinetuner, "finetune", failing)
    with pytest.raises(Injected) as info:
        whittle(model, lm_config("text_to_text_lora", tokenizer, workspace, lora_variant="pissa"))
    assert counted == {"while saving": 1, "while training": 1}
    assert not getattr(info.value, "__notes__", None)
    assert_lm_as_before(model, state, ids, logits)


def test_a_weight_handed_over_is_put_back_from_the_copy_whittle_was_given(monkeypatch, workspace):
    """An algorithm that moved the original of a weight it replaced elsewhere (PiSSA, to CPU memory when
    the model is on an accelerator) hands the copy to the running whittle, which drops the replaced
    tensor and puts the copy back on the parameter's device when the whittle fails."""
    from plixa_pro.whittling import _hand_over_original

    tokenizer, model, ids, logits = lm()
    name = "model.layers.0.mlp.down_proj.weight"
    made_unique(model, name)
    with torch.no_grad():
        logits = model(ids).logits
    state = lm_state(model)
    parameter, head = dict(model.named_parameters())[name], model.lm_head.weight
    original = state["parameters"][name][0]
    seen = {}

    def replacing(self, model, whittle_config):
        replaced = parameter.data
        with torch.no_grad():
            parameter.data = replaced * 0.5
        kept = replaced.clone()
        seen["refused"] = (_hand_over_original(parameter, kept, kept),  # not the tensor the journal holds
                           _hand_over_original(head, head.data, head.data.clone()))  # not replaced
        seen["taken"] = _hand_over_original(parameter, replaced, kept)
        del replaced
        seen["copies"] = len(copies_of(original))
        raise Injected("after the replacement")

    monkeypatch.setattr(PLIXA_PRO_ALGORITHMS["recoverer"]["text_to_text_lora"], "_apply", replacing)
    with pytest.raises(Injected) as info:
        whittle(model, lm_config("text_to_text_lora", tokenizer, workspace))
    assert seen == {"refused": (0, 0), "taken": 1, "copies": 1}
    assert not getattr(info.value, "__notes__", None)
    assert_lm_as_before(model, state, ids, logits)
    assert _hand_over_original(parameter, parameter.data, parameter.data.clone()) == 0  # no whittle running


@pytest.mark.parametrize("arguments, error, message", [
    ((None, torch.zeros(2), torch.zeros(2)), TypeError, "parameter"),
    ((torch.nn.Parameter(torch.zeros(2)), torch.zeros(2), [0.0, 0.0]), TypeError, "kept"),
    ((torch.nn.Parameter(torch.zeros(2)), torch.zeros(2), torch.zeros(3)), ValueError, r"shape and dtype .*\[3\]"),
    ((torch.nn.Parameter(torch.zeros(2)), torch.zeros(2), torch.zeros(2, dtype=torch.float16)), ValueError,
     "float16"),
], ids=["no parameter", "a list kept", "another shape", "another dtype"])
def test_a_hand_over_that_could_not_stand_for_the_original_is_refused(arguments, error, message):
    from plixa_pro.whittling import _hand_over_original

    with pytest.raises(error, match=message):
        _hand_over_original(*arguments)
def test_a_failed_whittle_removes_the_folders_it_made_inside_an_existing_cache_directory(monkeypatch, workspace):
    """PiSSA's hook saves the principal weights into <cache_dir>/pissa_weights, then fails."""
    tokenizer, model, _, _ = lm()
    cache = workspace / "cache"
    cache.mkdir()
    kept = user_files(cache)
    fail_after(monkeypatch, "recoverer", "text_to_text_lora", method="_pre_whittle_hook")
    with pytest.raises(Injected):
        whittle(model, lm_config("text_to_text_lora", tokenizer, workspace, lora_variant="pissa"))
    assert sorted(p.relative_to(cache) for p in cache.rglob("*")) == kept
