"""CausalLmFinetuner: hyperparameters, dataset forms, and training a tiny Llama with trl's SFT trainer."""

import logging
import os
import pickle
import types

import pytest
import torch

import plixa_pro.algorithms.recovery.finetuners.causal_lm_finetuner as cl
from plixa_pro.algorithms.recovery.finetuners.causal_lm_finetuner import CausalLmFinetuner
from tests.pipelines import make_causal_lm, make_llama_tokenizer

SENTENCES = ["a red cat sat", "the dog ran fast", "hello world", "one two three"]
REFUSED = "Expected a dataset with text or input_ids fields for LoRA recovery but got: "


@pytest.fixture(autouse=True)
def datasets_cache(tmp_path, monkeypatch):
    """The datasets library's cache in a folder of the test (read from the environment at its import)."""
    import datasets

    folder = tmp_path / "hf_datasets"
    monkeypatch.setenv("HF_DATASETS_CACHE", str(folder))
    monkeypatch.setattr(datasets.config, "HF_DATASETS_CACHE", folder)
    return folder


def text_table(rows=8, **extra):
    from datasets import Dataset

    columns = {"text": [SENTENCES[i % len(SENTENCES)] for i in range(rows)]}
    columns.update({name: [value] * rows for name, value in extra.items()})
    return Dataset.from_dict(columns)


def tokenized_table(rows=8):
    from datasets import Dataset

    ids = [[4 + (i + j) % 20 for j in range(6)] for i in range(rows)]
    return Dataset.from_dict({"text": ["x"] * rows, "input_ids": ids, "source": ["s"] * rows})


def pair_dataset(rows=8):
    out = []
    for i in range(rows):
        sequence = torch.tensor([4 + (i + j) % 20 for j in range(7)])
        out.append((sequence[:-1], sequence[1:]))
    return out


DATASETS = {"tokenized table": tokenized_table, "text table": text_table, "next-token pairs": pair_dataset}


class View(dict):
    """The recoverer's configuration view as the fine-tuner reads it: items under the fine-tuner's plain
    names (and "cache_dir"), the tokenizer, and the training loader over the configuration's data."""

    def __init__(self, dataset, cache_dir, **items):
        values = dict(
            dataset_text_field="text",
            optimizer="AdamW",
            training_batch_size=2,
            gradient_accumulation_steps=1,
            num_epochs=1.0,
            learning_rate=0.1,
            report_to="none",
            cache_dir=cache_dir,
        )
        values.update(items)
        super().__init__(values)
        self.tokenizer = make_llama_tokenizer()
        self.dataset = dataset
        self.loader_calls = 0

    def train_dataloader(self):
        self.loader_calls += 1
        return torch.utils.data.DataLoader(self.dataset)


@pytest.fixture
def cache_dir(tmp_path):
    """The configuration's cache directory, alone in its parent folder."""
    parent = tmp_path / "caches"
    parent.mkdir()
    return parent / "run_cache"


def freeze_all_but_last_layer(model):
    for name, parameter in model.named_parameters():
        parameter.requires_grad_(".layers.1." in name)
    return model


def snapshot(model):
    return {name: p.detach().clone() for name, p in model.named_parameters()}


# ---- hyperparameters --------------------------------------------------------------------------------


def test_hyperparameters_in_order_with_their_defaults_ranges_and_help():
    from ConfigSpace import (
        CategoricalHyperparameter,
        Constant,
        UniformFloatHyperparameter,
        UniformIntegerHyperparameter,
    )

    hps = CausalLmFinetuner.get_hyperparameters()
    assert [(type(h), h.name, h.default_value) for h in hps] == [
        (UniformIntegerHyperparameter, "training_batch_size", 1),
        (UniformIntegerHyperparameter, "gradient_accumulation_steps", 1),
        (UniformFloatHyperparameter, "num_epochs", 1.0),
        (UniformFloatHyperparameter, "learning_rate", 2e-4),
        (Constant, "dataset_text_field", "text"),
        (CategoricalHyperparameter, "report_to", "none"),
        (CategoricalHyperparameter, "optimizer", "AdamW8bit"),
    ]
    bounds = [(h.lower, h.upper) for h in hps[:4]]
    assert bounds == [(1, 4096), (1, 1024), (0.0, 4096.0), (0.0, 1.0)]
    assert list(hps[5].choices) == ["none", "wandb", "tensorboard"]
    assert list(hps[6].choices) == ["AdamW", "AdamW8bit", "PagedAdamW8bit"]
    assert hps[4].value == "text" and not hps[4].meta
    assert hps[0].meta == {"desc": "Batch size for finetuning."}
    assert hps[6].meta == {"desc": "Which optimizer to use for finetuning."}


def test_hyperparameter_override_changes_only_that_default():
    plain = CausalLmFinetuner.get_hyperparameters()
    changed = CausalLmFinetuner.get_hyperparameters(learning_rate=1e-3, optimizer="AdamW", unrelated=5)
    assert [h.default_value for h in changed] == [1, 1, 1.0, 1e-3, "text", "none", "AdamW"]
    assert [h.name for h in changed] == [h.name for h in plain]
    assert (changed[3].lower, changed[3].upper) == (plain[3].lower, plain[3].upper)


@pytest.mark.parametrize(
    "override", [{"learning_rate": "0.1"}, {"training_batch_size": True}, {"optimizer": 3}, {"report_to": None}]
)
def test_hyperparameter_override_of_the_wrong_kind_is_refused(override):
    with pytest.raises(TypeError, match=next(iter(override))):
        CausalLmFinetuner.get_hyperparameters(**override)


# ---- dataset forms ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, columns, field",
    [
        (lambda: tokenized_table(3), ["text", "input_ids"], None),
        (lambda: tokenized_table(3).remove_columns(["text"]), ["input_ids"], None),
        (lambda: text_table(3, label=1), ["text"], "text"),
    ],
    ids=["tokenized with text", "tokenized", "text"],
)
def test_tables_keep_their_training_columns(make, columns, field):
    dataset, text_field = CausalLmFinetuner._format_dataset_for_causal_lm(make(), "text")
    assert dataset.column_names == columns and text_field == field
    assert len(dataset) == 3


def test_next_token_pairs_become_input_ids_and_attention_mask():
    pairs = [(torch.tensor([1, 2, 3]), torch.tensor([2, 3, 4])), (torch.tensor([7, 8]), torch.tensor([8, 9]))]
    dataset, text_field = CausalLmFinetuner._format_dataset_for_causal_lm(pairs, "text")
    assert text_field is None and dataset.column_names == ["input_ids", "attention_mask"]
    assert dataset[:] == {"input_ids": [[1, 2, 3, 4], [7, 8, 9]], "attention_mask": [[1, 1, 1, 1], [1, 1, 1]]}


def test_two_pair_datasets_in_one_cache_keep_their_own_rows():
    # the datasets library caches a generated table under a hash of its generator
    first = [(torch.tensor([1, 2, 3]), torch.tensor([2, 3, 4]))]
    second = [(torch.tensor([5, 6, 7]), torch.tensor([6, 7, 9]))] * 2
    a, _ = CausalLmFinetuner._format_dataset_for_causal_lm(first, "text")
    b, _ = CausalLmFinetuner._format_dataset_for_causal_lm(second, "text")
    assert a["input_ids"] == [[1, 2, 3, 4]] and b["input_ids"] == [[5, 6, 7, 9]] * 2


@pytest.mark.parametrize(
    "make",
    [
        lambda: text_table(3, a=1, b=2).remove_columns(["text"]).add_column("c", [0] * 3),
        lambda: text_table(3, a=1, b=2).remove_columns(["text"]),
        lambda: [(torch.tensor([1, 2, 3]), torch.tensor([1, 2, 3]))],
        lambda: [(torch.tensor([1, 2, 3]), torch.tensor([2, 3]))],
        lambda: [([1, 2, 3], [2, 3, 4])],
        lambda: [(torch.tensor([1, 2]), torch.tensor([2, 3]), torch.tensor([3, 4]))],
        lambda: [],
    ],
    ids=["three other columns", "two other columns", "label not advanced", "shorter label", "lists", "triples",
         "empty"],
)
def test_other_datasets_are_refused_with_the_logged_list_of_forms(make, caplog):
    dataset = make()
    with caplog.at_level(logging.ERROR, logger="plixa"):
        with pytest.raises(ValueError, match=REFUSED):
            CausalLmFinetuner._format_dataset_for_causal_lm(dataset, "text")
    assert "The dataset provided for recovery is not compatible. Accepted format include:\n" in caplog.text


def test_text_field_must_be_a_string():
    with pytest.raises(TypeError, match="text_field"):
        CausalLmFinetuner._format_dataset_for_causal_lm(text_table(2), b"text")


# ---- training ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("form", list(DATASETS))
def test_finetune_trains_the_trainable_parameters_of_each_dataset_form(form, cache_dir):
    model = freeze_all_but_last_layer(make_causal_lm(make_llama_tokenizer()))
    before = snapshot(model)
    view = View(DATASETS[form](), cache_dir)

    out = CausalLmFinetuner.finetune(model, view, 0, "text_to_text_perp")

    assert out is model and not out.training
    assert {p.dtype for p in out.parameters()} == {torch.float32}
    for name, parameter in out.named_parameters():
        changed = not torch.equal(before[name], parameter.detach())
        assert changed == parameter.requires_grad, name
    assert os.listdir(cache_dir.parent) == []  # the trainer's folder is gone, the cache never made


def test_float16_model_trains_in_float32_and_comes_back_in_float16(cache_dir):
    model = freeze_all_but_last_layer(make_causal_lm(make_llama_tokenizer(), dtype=torch.float16))
    before = snapshot(model)

    out = CausalLmFinetuner.finetune(model, View(text_table(), cache_dir), 0, "text_to_text_perp")

    assert {p.dtype for p in out.parameters()} == {torch.float16}
    for name, parameter in out.named_parameters():
        assert torch.isfinite(parameter).all(), name  # float16 AdamW state underflows to NaN weights
        assert (not torch.equal(before[name], parameter.detach())) == parameter.requires_grad, name


# ---- what the trainer is given (trainer doubles) ----------------------------------------------------


class Recorder:
    """Stands in for SFTConfig and SFTTrainer on the module: records the arguments, what training
    sees (its output folder, the trainable parameters' types) and optionally fails in `train`."""

    def __init__(self, fail=None):
        self.fail = fail
        self.config = None
        self.trainer = None
        self.seen = None

    def install(self, monkeypatch):
        monkeypatch.setattr(cl, "SFTConfig", self.make_config)
        monkeypatch.setattr(cl, "SFTTrainer", self.make_trainer)
        return self

    def make_config(self, **kwargs):
        self.config = kwargs
        return types.SimpleNamespace(**kwargs)

    def make_trainer(self, **kwargs):
        self.trainer = kwargs
        recorder = self

        class Trainer:
            model = kwargs["model"]
            accelerator = types.SimpleNamespace(unwrap_model=lambda model: model)

            def train(self):
                folder = kwargs["args"].output_dir
                recorder.seen = {
                    "folder exists": os.path.isdir(folder),
                    "trainable": {p.dtype for p in self.model.parameters() if p.requires_grad},
                    "frozen": {p.dtype for p in self.model.parameters() if not p.requires_grad},
                    "training": self.model.training,
                }
                if recorder.fail is not None:
                    raise recorder.fail

        return Trainer()


CONFIG_KEYWORDS = [
    "dataset_text_field", "optim_target_modules", "per_device_train_batch_size", "gradient_accumulation_steps",
    "warmup_steps", "num_train_epochs", "learning_rate", "lr_scheduler_type", "weight_decay", "fp16", "bf16",
    "optim", "logging_strategy", "logging_steps", "disable_tqdm", "report_to", "run_name", "output_dir", "seed",
]


def test_trainer_gets_the_configured_training_arguments(cache_dir, monkeypatch):
    recorder = Recorder().install(monkeypatch)
    model = freeze_all_but_last_layer(make_causal_lm(make_llama_tokenizer()))
    view = View(text_table(), cache_dir, training_batch_size=4, gradient_accumulation_steps=3, num_epochs=0.5,
                learning_rate=0.25, report_to="tensorboard")

    CausalLmFinetuner.finetune(model, view, 17, "text_to_text_perp")

    args = recorder.config
    assert list(args) == CONFIG_KEYWORDS
    folder = args.pop("output_dir")
    assert args == dict(
        dataset_text_field="text", optim_target_modules=["lora"], per_device_train_batch_size=4,
        gradient_accumulation_steps=3, warmup_steps=100, num_train_epochs=0.5, learning_rate=0.25,
        lr_scheduler_type="cosine", weight_decay=0.01, fp16=False, bf16=False, optim="adamw_torch",
        logging_strategy="steps", logging_steps=1, disable_tqdm=False, report_to="tensorboard",
        run_name="Recovery-text_to_text_perp", seed=17,
    )
    assert list(recorder.trainer) == ["model", "train_dataset", "processing_class", "args"]
    assert recorder.trainer["model"] is model and recorder.trainer["processing_class"] is view.tokenizer
    assert recorder.trainer["train_dataset"].column_names == ["text"]
    # a fresh folder beside the cache directory, named after it, there while training runs
    assert os.path.dirname(folder) == str(cache_dir.parent)
    assert os.path.basename(folder).startswith("run_cache") and os.path.basename(folder) != "run_cache"
    assert recorder.seen["folder exists"] and recorder.seen["training"]
    assert not os.path.exists(folder)


@pytest.mark.parametrize(
    "optimizer, name",
    [("AdamW", "adamw_torch"), ("AdamW8bit", "adamw_bnb_8bit"), ("PagedAdamW8bit", "paged_adamw_8bit")],
)
def test_optimizer_names_handed_to_the_trainer(optimizer, name, cache_dir, monkeypatch):
    recorder = Recorder().install(monkeypatch)
    model = make_causal_lm(make_llama_tokenizer())
    CausalLmFinetuner.finetune(model, View(text_table(), cache_dir, optimizer=optimizer), 0, "r")
    assert recorder.config["optim"] == name


@pytest.mark.parametrize(
    "rows, given, expected",
    [(0, None, 1), (15, None, 1), (16, None, 2), (100, None, 12), (1000, None, 125), (1000, 3, 3), (2, 7, 7)],
)
def test_reporting_interval(rows, given, expected, cache_dir, monkeypatch):
    recorder = Recorder().install(monkeypatch)
    model = make_causal_lm(make_llama_tokenizer())
    CausalLmFinetuner.finetune(model, View(text_table(rows), cache_dir), 0, "r", report_every_n_samples=given)
    assert recorder.config["logging_steps"] == expected


@pytest.mark.parametrize(
    "dtype, fp16, bf16", [(torch.float32, False, False), (torch.float16, True, False), (torch.bfloat16, False, True)]
)
def test_precision_follows_the_model_and_half_trainables_train_in_float32(dtype, fp16, bf16, cache_dir, monkeypatch):
    recorder = Recorder().install(monkeypatch)
    model = freeze_all_but_last_layer(make_causal_lm(make_llama_tokenizer(), dtype=dtype))

    out = CausalLmFinetuner.finetune(model, View(text_table(), cache_dir), 0, "r")

    assert (recorder.config["fp16"], recorder.config["bf16"]) == (fp16, bf16)
    trainable = torch.float32 if dtype == torch.float16 else dtype
    assert recorder.seen["trainable"] == {trainable} and recorder.seen["frozen"] == {dtype}
    assert {p.dtype for p in out.parameters()} == {dtype} and not out.training


def test_training_error_propagates_and_removes_only_the_trainer_folder(cache_dir, monkeypatch):
    recorder = Recorder(fail=RuntimeError("trainer broke")).install(monkeypatch)
    # folders named like the cache directory plus a suffix, not the trainer's: they stay
    neighbours = [cache_dir.parent / "run_cache_keep", cache_dir.parent / "run_cacheabc"]
    for folder in neighbours:
        folder.mkdir()
        (folder / "file").write_text("x")
    model = freeze_all_but_last_layer(make_causal_lm(make_llama_tokenizer(), dtype=torch.float16))

    with pytest.raises(RuntimeError, match="trainer broke"):
        CausalLmFinetuner.finetune(model, View(text_table(), cache_dir), 0, "r")

    assert recorder.seen["folder exists"]
    assert sorted(os.listdir(cache_dir.parent)) == ["run_cache_keep", "run_cacheabc"]
    assert all((folder / "file").read_text() == "x" for folder in neighbours)
    # the trainer's changes stay (training mode), the parameters held in float32 go back
    assert model.training and {p.dtype for p in model.parameters()} == {torch.float16}


def test_error_inside_real_training_leaves_no_folder(cache_dir):
    model = freeze_all_but_last_layer(make_causal_lm(make_llama_tokenizer()))

    def broken(module, args, output):
        raise RuntimeError("layer broke")

    model.model.layers[1].register_forward_hook(broken)
    with pytest.raises(RuntimeError, match="layer broke"):
        CausalLmFinetuner.finetune(model, View(text_table(), cache_dir), 0, "r")
    assert os.listdir(cache_dir.parent) == []


def test_a_missing_parent_of_the_cache_directory_is_created(tmp_path, monkeypatch):
    recorder = Recorder().install(monkeypatch)
    cache_dir = tmp_path / "missing" / "deeper" / "run_cache"
    CausalLmFinetuner.finetune(make_causal_lm(make_llama_tokenizer()), View(text_table(), cache_dir), 0, "r")
    assert recorder.seen["folder exists"] and os.path.dirname(recorder.config["output_dir"]) == str(cache_dir.parent)
    assert os.listdir(cache_dir.parent) == []  # the trainer's folder is gone, the cache never made


def test_the_trainer_leaves_neither_checkpointing_nor_an_input_grad_hook_nor_use_cache_off(cache_dir):
    model = freeze_all_but_last_layer(make_causal_lm(make_llama_tokenizer()))
    model.config.use_cache = True
    hooks = {name: dict(module._forward_hooks) for name, module in model.named_modules()}

    out = CausalLmFinetuner.finetune(model, View(text_table(), cache_dir), 0, "r")

    assert out is model and model.config.use_cache is True and not model.is_gradient_checkpointing
    assert {name: dict(module._forward_hooks) for name, module in model.named_modules()} == hooks
    pickle.dumps(model)


def test_two_runs_get_different_folders(cache_dir, monkeypatch):
    recorder = Recorder().install(monkeypatch)
    model = make_causal_lm(make_llama_tokenizer())
    folders = []
    for _ in range(2):
        CausalLmFinetuner.finetune(model, View(text_table(), cache_dir), 0, "r")
        folders.append(recorder.config["output_dir"])
    assert folders[0] != folders[1]


@pytest.mark.parametrize(
    "arguments, name",
    [
        ({"seed": "0"}, "seed"),
        ({"seed": 1.0}, "seed"),
        ({"seed": True}, "seed"),
        ({"recoverer": 3}, "recoverer"),
        ({"recoverer": None}, "recoverer"),
        ({"report_every_n_samples": 2.0}, "report_every_n_samples"),
        ({"report_every_n_samples": "8"}, "report_every_n_samples"),
    ],
)
def test_bad_arguments_are_refused_before_any_work(arguments, name, cache_dir):
    model = make_causal_lm(make_llama_tokenizer()).eval()
    view = View(text_table(), cache_dir)
    call = dict(model=model, whittle_config=view, seed=0, recoverer="r")
    call.update(arguments)
    with pytest.raises(TypeError, match=name):
        CausalLmFinetuner.finetune(**call)
    assert view.loader_calls == 0 and not model.training
    assert os.listdir(cache_dir.parent) == []


def test_refused_dataset_touches_neither_model_nor_folders(cache_dir):
    model = make_causal_lm(make_llama_tokenizer()).eval()
    view = View([(torch.tensor([1, 2]), torch.tensor([1, 2]))], cache_dir)
    with pytest.raises(ValueError, match=REFUSED):
        CausalLmFinetuner.finetune(model, view, 0, "r")
    assert not model.training and os.listdir(cache_dir.parent) == []


@pytest.mark.parametrize("make, report_to, match", [
    (text_table, "none", None),
    (tokenized_table, "all", None),
    (pair_dataset, "tensorboard", None),
    (text_table, ["tensorboard"], None),
    (lambda: text_table().rename_column("text", "content"), "none", r"dataset_text_field names \('text'\)"),
    (lambda: [(torch.tensor([1, 2]), torch.tensor([1, 2]))], "none", REFUSED),
    (text_table, "wandb", r"report_to names 'wandb', a logging backend that is not installed \(installed: "
                          r"'tensorboard'\)"),
    (text_table, ["tensorboard", "wandb", "comet_ml"], r"report_to names 'wandb', 'comet_ml', a logging backend"),
])
def test_check_config_refuses_data_and_reporting_the_trainer_cannot_use(make, report_to, match, cache_dir,
                                                                        datasets_cache, monkeypatch):
    monkeypatch.setattr(cl, "get_available_reporting_integrations", lambda: ["tensorboard"])
    model = make_causal_lm(make_llama_tokenizer()).eval()
    before = snapshot(model)
    view = View(make(), cache_dir, report_to=report_to)
    if match is None:
        CausalLmFinetuner.check_config(model, view)
    else:
        with pytest.raises(ValueError, match=match):
            CausalLmFinetuner.check_config(model, view)
    # nothing converted into the datasets cache, no folder made, the model as it was
    assert not datasets_cache.exists() and os.listdir(cache_dir.parent) == []
    assert not model.training and all(torch.equal(before[n], p) for n, p in model.named_parameters())
