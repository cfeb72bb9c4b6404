"""patch_quantization_name rewrites config.json with `quantization_config.quant_method` set, every other member
kept in place, in a fixed layout; a refused or failed rewrite leaves the file as it was. (That vLLM then
selects the method is tested with vLLM, under tests/algorithms/quantization/vllm.)"""

import json
import os
import pathlib
import stat

import pytest

from plixa_pro.algorithms.quantization.utils.vllm_name_patch import patch_quantization_name

METHOD = "hqq_plixa_torchaoint4"


def write(directory, document):
    path = directory / "config.json"
    path.write_text(document if isinstance(document, str) else json.dumps(document), encoding="utf-8")
    return path


@pytest.mark.parametrize("quantization_config, patched", [
    ({"quant_method": "hqq", "quant_config": {"bits": 4}}, {"quant_method": METHOD, "quant_config": {"bits": 4}}),
    ({"quant_config": {}, "skip_modules": []}, {"quant_config": {}, "skip_modules": [], "quant_method": METHOD}),
    ({"quant_method": METHOD}, {"quant_method": METHOD}),  # rewritten all the same
])
def test_the_method_is_set_in_place_or_added_last(tmp_path, quantization_config, patched):
    path = write(tmp_path, '{"model_type":"llama",  "quantization_config": %s, "name": "caf\u00e9 \U0001F600"}'
                 % json.dumps(quantization_config))
    patch_quantization_name(str(tmp_path), METHOD)
    expected = ('{\n  "model_type": "llama",\n  "quantization_config": ' +
                json.dumps(patched, indent=2).replace("\n", "\n  ") +
                ',\n  "name": "caf\\u00e9 \\ud83d\\ude00"\n}')
    assert path.read_bytes() == expected.encode("ascii")
    assert list(json.loads(path.read_text())["quantization_config"]) == list(patched)


def test_empty_containers_stay_on_one_line(tmp_path):
    path = write(tmp_path, {"quantization_config": {"skip_modules": [], "quant_config": {}}})
    patch_quantization_name(str(tmp_path), "x")
    assert path.read_text() == ('{\n  "quantization_config": {\n    "skip_modules": [],\n    "quant_config": {},\n'
                                '    "quant_method": "x"\n  }\n}')


def test_an_empty_model_path_names_the_working_directory(tmp_path, monkeypatch):
    path = write(tmp_path, {"quantization_config": {}})
    monkeypatch.chdir(tmp_path)
    patch_quantization_name("", METHOD)
    assert json.loads(path.read_text())["quantization_config"]["quant_method"] == METHOD


@pytest.mark.parametrize("document, error", [
    ({"model_type": "llama"}, KeyError),
    ({"quantization_config": "hqq"}, TypeError),
    ([1, 2], TypeError),
    ("{not json", json.JSONDecodeError),
])
def test_refused_documents_are_left_as_they_were(tmp_path, document, error):
    path = write(tmp_path, document)
    before = path.read_bytes()
    with pytest.raises(error):
        patch_quantization_name(str(tmp_path), METHOD)
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["config.json"]


@pytest.mark.parametrize("model_path, quant_method, name", [
    (pathlib.Path("."), METHOD, "model_path"),
    (b".", METHOD, "model_path"),
    (".", None, "quant_method"),
])
def test_arguments_must_be_str(model_path, quant_method, name):
    with pytest.raises(TypeError, match=name):
        patch_quantization_name(model_path, quant_method)


def test_a_failed_write_leaves_the_old_file_whole(tmp_path, monkeypatch):
    path = write(tmp_path, {"quantization_config": {"quant_method": "hqq"}})
    before = path.read_bytes()

    def full_disk(fd):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "fsync", full_disk)
    with pytest.raises(OSError, match="No space left"):
        patch_quantization_name(str(tmp_path), METHOD)
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["config.json"]


def test_the_rewritten_file_keeps_its_permissions(tmp_path):
    path = write(tmp_path, {"quantization_config": {}})
    path.chmod(0o640)
    patch_quantization_name(str(tmp_path), METHOD)
    assert stat.S_IMODE(path.stat().st_mode) == 0o640


def test_a_linked_config_is_replaced_and_the_linked_file_left_alone(tmp_path):
    # a model folder whose config.json links elsewhere (a download cache's blob, or a link planted in a
    # shared folder): the file the link names is read but never written
    victim = tmp_path / "blob.json"
    victim.write_text(json.dumps({"quantization_config": {"quant_method": "hqq"}}))
    before = victim.read_bytes()
    model = tmp_path / "model"
    model.mkdir()
    (model / "config.json").symlink_to(victim)
    patch_quantization_name(str(model), METHOD)
    assert victim.read_bytes() == before
    assert not (model / "config.json").is_symlink() and os.listdir(model) == ["config.json"]
    assert json.loads((model / "config.json").read_text())["quantization_config"]["quant_method"] == METHOD
