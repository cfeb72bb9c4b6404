import inspect
import json
import os
import pickle
import re
import stat

import pytest
import torch

import plixa_pro.data.distill_sample_store as store
from plixa.data import PlixaDataModule
from plixa_pro.algorithms.recovery.finetuners.diffusers.utils import get_denoiser_attr
from plixa_pro.data.distill_sample_store import (
    DiffusionDistillationDataModule,
    DiffusionDistillationDataset,
    InternalStateCollectionHelper,
    _get_random_seed,
    _load_sample,
    _save_sample,
    _write_parameters,
)
from tests.pipelines import make_flux_pipeline, make_unet_pipeline, single_threaded


# ---- seeds ------------------------------------------------------------------------------------------


def test_random_seed_is_a_plain_int_from_the_generator():
    a = _get_random_seed(torch.Generator().manual_seed(5))
    b = _get_random_seed(torch.Generator().manual_seed(5))
    assert type(a) is int and a == b and 0 <= a < 4294967295
    assert a == int(torch.randint(0, 4294967295, (1,), generator=torch.Generator().manual_seed(5)))


# ---- helper -----------------------------------------------------------------------------------------


class Output(dict):
    """A denoiser output whose item 0 differs from its "sample", so the test sees which one is taken."""

    def __getitem__(self, key):
        return dict.__getitem__(self, key) + (100 if key == 0 else 0)


class Denoiser(torch.nn.Module):
    def __init__(self, fail=False):
        super().__init__()
        self.fail = fail

    def forward(self, sample, timestep, return_dict=True):
        if self.fail:
            raise RuntimeError("denoiser broke")
        out = sample * 2 + timestep
        return Output({"sample": out, 0: out}) if return_dict else (out - 1,)


class Pipe:
    def __init__(self, denoiser=None):
        self.unet = denoiser if denoiser is not None else Denoiser()


@pytest.mark.parametrize(
    "args, kwargs, shift",
    [
        ((), {"return_dict": False}, -1),  # tuple output: item 0
        ((), {"return_dict": True}, 0),  # record output: "sample"
        ((), {"return_dict": None}, -1),
        ((), {}, 100),  # no keyword: item 0 of whatever came back
        ((True,), {}, 100),  # by position it does not count
    ],
)
def test_helper_records_each_call_and_picks_the_output_latent(args, kwargs, shift):
    pipe = Pipe()
    helper = InternalStateCollectionHelper(pipe)
    helper.enable()
    helper.new_sample()
    xs = [torch.randn(2, 3) for _ in range(3)]
    for t, x in enumerate(xs):
        pipe.unet(x, t, *args, **kwargs)
    inputs, outputs = helper.get_sample()
    assert inputs.shape == (3, 2, 3) and torch.equal(inputs, torch.stack(xs))
    assert torch.equal(outputs, torch.stack([x * 2 + t + shift for t, x in enumerate(xs)]))
    assert torch.equal(helper.get_sample()[1], outputs)  # the record is not cleared


def test_helper_wrapper_keeps_signature_and_disable_restores_forward():
    pipe = Pipe()
    original = pipe.unet.forward
    helper = InternalStateCollectionHelper(pipe)
    helper.enable()
    helper.enable()  # stacked: every call is still recorded once
    assert list(inspect.signature(pipe.unet.forward).parameters) == ["sample", "timestep", "return_dict"]
    helper.new_sample()
    pipe.unet(torch.ones(1), 0, return_dict=False)
    assert len(helper.inputs) == len(helper.outputs) == 1
    helper.disable()
    assert pipe.unet.forward == original
    pipe.unet(torch.ones(1), 0)
    assert len(helper.inputs) == 1
    helper.new_sample()
    with pytest.raises(RuntimeError):
        helper.get_sample()  # nothing recorded: torch cannot stack an empty list


def test_helper_failing_denoiser_leaves_one_more_input():
    pipe = Pipe(Denoiser(fail=True))
    helper = InternalStateCollectionHelper(pipe)
    helper.enable()
    with pytest.raises(RuntimeError, match="denoiser broke"):
        pipe.unet(torch.ones(1), 0)
    assert (len(helper.inputs), len(helper.outputs)) == (1, 0)


def test_helper_without_denoiser():
    with pytest.raises(ValueError, match="Could not find a denoiser in the pipeline."):
        InternalStateCollectionHelper(object())


# ---- sample files -----------------------------------------------------------------------------------


def _record(**changes):
    record = {"caption": "a cat", "inputs": torch.zeros(2, 3), "outputs": torch.ones(2, 3), "seed": 7}
    record.update(changes)
    return {k: v for k, v in record.items() if v is not _MISSING}


_MISSING = object()


def test_save_and_load_sample_round_trip_leaves_no_temporary(tmp_path):
    _save_sample(tmp_path / "0.pt", _record())
    loaded = _load_sample(tmp_path / "0.pt")
    assert list(loaded) == ["caption", "inputs", "outputs", "seed"]
    assert loaded["caption"] == "a cat" and loaded["seed"] == 7 and torch.equal(loaded["outputs"], torch.ones(2, 3))
    assert os.listdir(tmp_path) == ["0.pt"]


def test_interrupted_save_leaves_no_sample(tmp_path, monkeypatch):
    def broken_save(obj, f):
        f.write(b"trunc")
        raise KeyboardInterrupt

    monkeypatch.setattr(torch, "save", broken_save)
    with pytest.raises(KeyboardInterrupt):
        _save_sample(tmp_path / "0.pt", _record())
    assert os.listdir(tmp_path) == []


def test_parameters_written_whole_or_not_at_all(tmp_path):
    file = tmp_path / "parameters.json"
    _write_parameters(file, {"pipeline_kwargs": {"a": 1}, "seed": 3})
    assert file.read_text() == '{"pipeline_kwargs": {"a": 1}, "seed": 3}'
    with pytest.raises(TypeError):
        _write_parameters(file, {"pipeline_kwargs": {"a": object()}, "seed": 3})
    assert file.read_text() == '{"pipeline_kwargs": {"a": 1}, "seed": 3}'
    assert os.listdir(tmp_path) == ["parameters.json"]


class Planted:
    def __reduce__(self):
        return (os.system, ("echo planted",))


@pytest.mark.parametrize(
    "record, match",
    [
        (_record(seed=_MISSING), "no entry 'seed'"),
        (_record(caption=3), "caption"),
        (_record(inputs=[1.0]), "inputs"),
        (_record(seed=1.5), "seed"),
        (_record(seed=True), "seed"),
        ([1, 2], "dict"),
    ],
)
def test_load_sample_checks_keys_and_types(tmp_path, record, match):
    file = tmp_path / "3.pt"
    torch.save(record, file)
    with pytest.raises(ValueError, match=match) as info:
        _load_sample(file)
    assert str(file) in str(info.value)


def _cut_short(file):
    torch.save(_record(), file)
    file.write_bytes(file.read_bytes()[:200])


@pytest.mark.parametrize("make, reason", [
    (lambda f: torch.save(_record(caption=Planted()), f), "only be read by running code"),
    (lambda f: f.write_bytes(b""), "not a whole file written by torch.save"),
    (_cut_short, "not a whole file written by torch.save"),
    (lambda f: f.write_bytes(pickle.dumps(_record())), "only be read by running code"),  # a bare pickle
])
@pytest.mark.filterwarnings("ignore:Detected pickle protocol")
def test_an_unreadable_sample_is_named_and_unsafe_loading_never_advised(tmp_path, make, reason):
    file = tmp_path / "0.pt"
    make(file)
    with pytest.raises(ValueError, match=reason) as info:
        _load_sample(file)
    assert str(file) in str(info.value)
    chain, error = [], info.value
    while error is not None:
        chain.append(str(error))
        error = error.__cause__ or error.__context__
    assert not any("weights_only" in text for text in chain)


@pytest.mark.parametrize("save, name", [(lambda f: _save_sample(f, _record()), "0.pt"),
                                        (lambda f: _write_parameters(f, {"seed": 1}), "parameters.json")])
@pytest.mark.parametrize("planted_at", ["temporary", "target"])
def test_a_planted_link_is_never_written_through(tmp_path, save, name, planted_at):
    victim = tmp_path / "victim.txt"
    victim.write_text("the user's own file")
    shared = tmp_path / "shared"
    shared.mkdir()
    # the name a write used to go through, and the file's own name
    (shared / (f".{name}.{os.getpid()}.tmp" if planted_at == "temporary" else name)).symlink_to(victim)
    save(shared / name)
    assert victim.read_text() == "the user's own file"
    assert (shared / name).is_file() and not (shared / name).is_symlink()
    if name == "parameters.json":
        assert json.loads((shared / name).read_text()) == {"seed": 1}
    else:
        assert _load_sample(shared / name)["seed"] == 7
    assert not [p for p in shared.iterdir() if p.name.endswith(".tmp") and not p.is_symlink()]
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE((shared / name).stat().st_mode) == 0o666 & ~umask  # as open() would have made it


# ---- dataset ----------------------------------------------------------------------------------------


@pytest.fixture
def sample_dir(tmp_path):
    for k in range(3):
        _save_sample(tmp_path / f"{k}.pt", _record(caption=f"c{k}", inputs=torch.full((2, 3), float(k)), seed=k))
    return tmp_path


def test_dataset_serves_items_and_batches(sample_dir):
    ds = DiffusionDistillationDataset(sample_dir, ["2.pt", "0.pt"])
    assert isinstance(ds, torch.utils.data.Dataset) and len(ds) == 2
    caption, inputs, outputs, seed = ds[0]
    assert (caption, seed) == ("c2", 2) and torch.equal(inputs, torch.full((2, 3), 2.0))
    captions, inputs, outputs, seeds = DiffusionDistillationDataset.collate_fn([ds[0], ds[1]])
    assert captions == ["c2", "c0"] and seeds == [2, 0] and inputs.shape == outputs.shape == (2, 2, 3)
    assert sorted(DiffusionDistillationDataset(sample_dir).filenames) == ["0.pt", "1.pt", "2.pt"]
    assert len(DiffusionDistillationDataset(sample_dir, [])) == 0


@pytest.mark.parametrize("call", [lambda d: DiffusionDistillationDataset(d, ("0.pt",)), lambda d: DiffusionDistillationDataset(d, ["0.pt"])[True]])
def test_dataset_refuses_wrong_types(sample_dir, call):
    with pytest.raises(TypeError):
        call(sample_dir)


def test_collate_refuses_unequal_step_counts(sample_dir):
    ds = DiffusionDistillationDataset(sample_dir, ["0.pt"])
    item = ds[0]
    other = (item[0], torch.zeros(3, 3), item[2], item[3])
    with pytest.raises(RuntimeError):
        DiffusionDistillationDataset.collate_fn([item, other])


# ---- data module ------------------------------------------------------------------------------------

SIZE = {"height": 32, "width": 32, "num_inference_steps": 2, "output_type": "latent"}
PIPELINES = {
    "unet_cfg": (make_unet_pipeline, dict(SIZE)),
    "unet": (make_unet_pipeline, dict(SIZE, guidance_scale=1.0)),
    "flux": (make_flux_pipeline, dict(SIZE, max_sequence_length=16)),
}


@pytest.fixture(scope="module")
def built():
    return {}


@pytest.fixture
def teacher(request, built):
    make, kwargs = PIPELINES[request.param]
    if request.param not in built:
        built[request.param] = make()
    return built[request.param], dict(kwargs)


def captions(train=("a cat", "a dog", "a red car"), val=("a tree",), test=("a boat", "a hat")):
    return PlixaDataModule(train_ds=list(train), val_ds=list(val), test_ds=list(test))


def denoiser(pipe):
    return get_denoiser_attr(pipe)[0]


def snapshot(folder):
    return {p.relative_to(folder): (p.read_bytes(), p.stat().st_mtime_ns) for p in sorted(folder.rglob("*")) if p.is_file()}


def record(pipe, path, **kwargs):
    with single_threaded():
        return DiffusionDistillationDataModule(pipe, captions(), path, **kwargs)


@pytest.mark.parametrize("teacher", list(PIPELINES), indirect=True)
def test_recording_writes_the_layout_and_replays_bit_for_bit(teacher, tmp_path):
    pipe, kwargs = teacher
    forward = denoiser(pipe).forward
    pipe.set_progress_bar_config(disable=True, leave=False)
    dm = record(pipe, tmp_path, seed=42, pipeline_kwargs=kwargs)

    assert json.loads((tmp_path / "parameters.json").read_text()) == {"pipeline_kwargs": kwargs, "seed": 42}
    assert {p.name: sorted(os.listdir(p)) for p in tmp_path.iterdir() if p.is_dir()} == {
        "train": ["0.pt", "1.pt", "2.pt"], "val": ["0.pt"], "test": ["0.pt", "1.pt"]}
    assert denoiser(pipe).forward == forward and pipe._progress_bar_config == {"disable": True, "leave": False}
    assert dm.pipeline is None and dm.collection_helper is None and dm.pipeline_kwargs == kwargs

    sample = _load_sample(tmp_path / "train" / "2.pt")
    assert sample["caption"] in ("a cat", "a dog", "a red car") and sample["inputs"].shape[0] >= 2
    helper = InternalStateCollectionHelper(pipe)
    helper.enable()
    try:
        with torch.no_grad(), single_threaded():
            pipe(sample["caption"], generator=torch.Generator().manual_seed(sample["seed"]), **kwargs)
    finally:
        helper.disable()
    inputs, outputs = helper.get_sample()
    assert torch.equal(inputs, sample["inputs"]) and torch.equal(outputs, sample["outputs"])

    batch = next(iter(dm.val_dataloader()))
    assert batch[0] == ["a tree"] and batch[1].shape[0] == 1 and batch[2].shape[:2] == batch[1].shape[:2]
    assert isinstance(batch[3][0], int)


@pytest.mark.parametrize("teacher", ["flux"], indirect=True)
def test_rerun_resumes_and_rerecords_deleted_samples_with_their_seeds(teacher, tmp_path):
    pipe, kwargs = teacher
    first = record(pipe, tmp_path, pipeline_kwargs=kwargs)  # seed drawn and stored
    before = snapshot(tmp_path)
    second = record(pipe, tmp_path, pipeline_kwargs=kwargs)
    after = snapshot(tmp_path)
    assert second.seed == first.seed
    assert {k: v for k, v in after.items() if k.suffix == ".pt"} == {k: v for k, v in before.items() if k.suffix == ".pt"}
    assert [d.filenames for d in (second.train_ds, second.val_ds, second.test_ds)] == [
        d.filenames for d in (first.train_ds, first.val_ds, first.test_ds)]

    names = ("train/1.pt", "test/0.pt")
    old = {name: _load_sample(tmp_path / name) for name in names}
    for name in names:
        (tmp_path / name).unlink()
    record(pipe, tmp_path, seed=None, pipeline_kwargs=kwargs)
    for name in names:
        new = _load_sample(tmp_path / name)
        assert new["seed"] == old[name]["seed"] and new["caption"] == old[name]["caption"]
        assert torch.equal(new["outputs"], old[name]["outputs"])
    assert not [p for p in tmp_path.rglob("*") if p.name.endswith(".tmp")]


@pytest.mark.parametrize("teacher", ["flux"], indirect=True)
def test_other_pipeline_kwargs_over_recorded_samples_are_refused(teacher, tmp_path):
    pipe, kwargs = teacher
    forward = denoiser(pipe).forward
    record(pipe, tmp_path, seed=1, pipeline_kwargs=kwargs)
    before = snapshot(tmp_path)
    with pytest.raises(ValueError, match="pipeline_kwargs"):
        record(pipe, tmp_path, seed=1, pipeline_kwargs=dict(kwargs, num_inference_steps=3))
    assert snapshot(tmp_path) == before and denoiser(pipe).forward == forward


@pytest.mark.parametrize("teacher", ["unet"], indirect=True)
def test_failed_recording_puts_forward_and_progress_bar_back(teacher, tmp_path):
    pipe, kwargs = teacher
    forward = denoiser(pipe).forward
    pipe.set_progress_bar_config(disable=False)
    with pytest.raises(TypeError, match="generator"):
        record(pipe, tmp_path, seed=1, pipeline_kwargs=dict(kwargs, generator=None))
    assert denoiser(pipe).forward == forward and pipe._progress_bar_config == {"disable": False}
    assert (tmp_path / "parameters.json").exists() and os.listdir(tmp_path / "train") == []


@pytest.mark.parametrize("teacher", ["flux"], indirect=True)
@pytest.mark.parametrize(
    "kwargs, parameter",
    [({"seed": "1"}, "seed"), ({"seed": True}, "seed"), ({"pipeline_kwargs": [("a", 1)]}, "pipeline_kwargs")],
)
def test_bad_arguments_are_refused_before_anything_is_written(teacher, tmp_path, kwargs, parameter):
    pipe, _ = teacher
    with pytest.raises(TypeError, match=parameter):
        DiffusionDistillationDataModule(pipe, captions(), tmp_path / "out", **kwargs)
    assert not (tmp_path / "out").exists()


class NoValidationLoader(PlixaDataModule):
    def val_dataloader(self, **kwargs):
        return None


@pytest.mark.parametrize("teacher", ["flux"], indirect=True)
@pytest.mark.parametrize("caption_data, refusal", [
    (PlixaDataModule(train_ds=["a cat"], val_ds=["a tree"]), "no test dataset"),
    (NoValidationLoader(train_ds=["a cat"], val_ds=["a tree"], test_ds=["a boat"]),
     r"val_dataloader\(\) gave None"),
], ids=["no test set", "no validation loader"])
def test_caption_data_without_a_loader_is_refused_before_anything_is_recorded(teacher, tmp_path, caption_data,
                                                                            refusal):
    pipe, kwargs = teacher
    forward = denoiser(pipe).forward
    with pytest.raises(ValueError, match=refusal):
        DiffusionDistillationDataModule(pipe, caption_data, tmp_path / "out", seed=1, pipeline_kwargs=kwargs)
    assert not (tmp_path / "out").exists() and denoiser(pipe).forward == forward


@pytest.mark.parametrize("teacher", ["flux"], indirect=True)
def test_defaults_and_single_preparation(teacher, tmp_path):
    pipe, kwargs = teacher
    a = DiffusionDistillationDataModule(pipe, captions(["a cat"], [], []), tmp_path / "a")
    b = DiffusionDistillationDataModule(pipe, captions(["a cat"], [], []), tmp_path / "b")
    assert a.pipeline_kwargs == {} and a.pipeline_kwargs is not b.pipeline_kwargs
    assert len(a.val_ds) == 0 and os.listdir(tmp_path / "a" / "val") == [] and a.train_ds.filenames == ["0.pt"]
    with pytest.raises(ValueError, match="can only be called once"):
        a.prepare_distillation_dataset()
    with pytest.raises(AssertionError, match="can only be called once"):
        a._prepare_one_sample("0.pt", "x", "train")
    (tmp_path / "a" / "parameters.json").write_text('{"pipeline_kwargs": {}, "seed": null}')
    with pytest.raises(ValueError, match="Seed must be an integer, but got None from the parameters.json file."):
        DiffusionDistillationDataModule(pipe, captions(["a cat"], [], []), tmp_path / "a")


@pytest.mark.parametrize("teacher", ["flux"], indirect=True)
def test_a_link_planted_under_a_samples_name_is_replaced_by_the_sample(teacher, tmp_path):
    pipe, kwargs = teacher
    victim = tmp_path / "victim.pt"
    torch.save(_record(caption="not recorded here"), victim)
    before = victim.read_bytes()
    (tmp_path / "out" / "train").mkdir(parents=True)
    (tmp_path / "out" / "train" / "0.pt").symlink_to(victim)
    with single_threaded():
        dm = DiffusionDistillationDataModule(pipe, captions(["a cat"], [], []), tmp_path / "out", seed=3,
                                             pipeline_kwargs=kwargs)
    sample = tmp_path / "out" / "train" / "0.pt"
    assert victim.read_bytes() == before
    assert not sample.is_symlink() and _load_sample(sample)["caption"] == "a cat" and dm.train_ds[0][0] == "a cat"


class LinkPlantingCaptions:
    """One caption per subset; iterating the test loader first swaps the test folder for a link to `target`, as
    someone else could while the recording runs."""

    def __init__(self, folder, target):
        self.folder, self.target = folder, target

    def train_dataloader(self, generator):
        return [["a cat"]]

    def val_dataloader(self, generator):
        return [["a tree"]]

    def test_dataloader(self, generator):
        def batches():
            self.folder.rmdir()
            self.folder.symlink_to(self.target, target_is_directory=True)
            yield ["a boat"]

        return batches()


@pytest.mark.parametrize("teacher", ["flux"], indirect=True)
@pytest.mark.parametrize("subset, planted", [("train", "before"), ("val", "before"), ("test", "before"),
                                             ("test", "while recording")])
def test_a_link_at_a_subset_folder_is_refused_and_never_written_through(teacher, tmp_path, subset, planted):
    pipe, kwargs = teacher
    forward = denoiser(pipe).forward
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    elsewhere.mkdir()
    folder = out / subset
    if planted == "before":
        out.mkdir()
        folder.symlink_to(elsewhere, target_is_directory=True)
        source = captions()
    else:
        source = LinkPlantingCaptions(folder, elsewhere)
    with pytest.raises(ValueError, match=f"^{re.escape(str(folder))} is not a folder: the recorded {subset} samples"):
        with single_threaded():
            DiffusionDistillationDataModule(pipe, source, out, seed=3, pipeline_kwargs=kwargs)
    assert os.listdir(elsewhere) == [] and denoiser(pipe).forward == forward
    # refused before anything is written, or, found while recording, after the subsets before it only
    written = sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file())
    assert written == ([] if planted == "before" else ["parameters.json", "train/0.pt", "val/0.pt"])


@pytest.mark.parametrize("teacher", ["flux"], indirect=True)
@pytest.mark.parametrize("content, reason", [
    (b"{not json", "is not JSON"),
    (b"\xff\xfe", "is not UTF-8 text"),
    (b"[1, 2]", "holds a list"),
    (b'"seed"', "holds a str"),
    (b'{"pipeline_kwargs": {}}', "has no entry 'seed'"),
    (b'{"seed": 1, "pipeline_kwargs": [1]}', "pipeline_kwargs that are a list"),
])
@pytest.mark.parametrize("with_samples", [False, True])
def test_a_malformed_parameters_file_is_named_with_what_is_wrong(teacher, tmp_path, content, reason, with_samples):
    pipe, kwargs = teacher
    forward = denoiser(pipe).forward
    if with_samples:
        (tmp_path / "train").mkdir()
        _save_sample(tmp_path / "train" / "0.pt", _record())
    (tmp_path / "parameters.json").write_bytes(content)
    before = snapshot(tmp_path)
    with pytest.raises(ValueError, match=reason) as info:
        record(pipe, tmp_path, seed=1 if with_samples else None, pipeline_kwargs=kwargs)
    assert str(tmp_path / "parameters.json") in str(info.value)
    assert snapshot(tmp_path) == before and denoiser(pipe).forward == forward


@pytest.mark.parametrize("teacher", ["flux"], indirect=True)
def test_without_parameters_file_samples_join_only_samples_of_their_own_step_count(teacher, tmp_path):
    pipe, kwargs = teacher
    forward = denoiser(pipe).forward
    record(pipe, tmp_path, seed=1, pipeline_kwargs=kwargs)  # two steps
    (tmp_path / "parameters.json").unlink()
    (tmp_path / "train" / "1.pt").unlink()
    before = snapshot(tmp_path)
    for seed in (None, 1):
        with pytest.raises(ValueError, match="parameters.json") as info:
            record(pipe, tmp_path, seed=seed, pipeline_kwargs=dict(kwargs, num_inference_steps=3))
        assert str(tmp_path) in str(info.value) and "3 denoiser calls" in str(info.value)
        assert snapshot(tmp_path) == before and denoiser(pipe).forward == forward

    # the settings the samples show: the recording goes on and is labelled again
    dm = record(pipe, tmp_path, pipeline_kwargs=kwargs)
    assert json.loads((tmp_path / "parameters.json").read_text())["pipeline_kwargs"] == kwargs
    after = snapshot(tmp_path)
    assert all(after[name] == kept for name, kept in before.items())  # the samples stay as they were
    steps = [_load_sample(tmp_path / "train" / name)["inputs"].shape[0] for name in ("0.pt", "1.pt")]
    assert steps == [2, 2] and len(dm.train_ds) == 3

    # samples that already disagree among themselves cannot show one setting
    (tmp_path / "parameters.json").unlink()
    _save_sample(tmp_path / "test" / "1.pt", _record())
    with pytest.raises(ValueError, match="different settings"):
        record(pipe, tmp_path, pipeline_kwargs=kwargs)
