"""PlixaDataModule: datasets served through DataLoaders, text-to-image and caption batches."""

import inspect

import numpy as np
import pytest
import torch
from PIL import Image

from plixa.data import PlixaDataModule, collate

# one 2x2 RGB image in three forms, values 0, 51, 102, 153, 204, 255 ...
_PIXELS = np.arange(12, dtype=np.uint8).reshape(2, 2, 3) * 21  # height, width, channels
_UNIT = torch.from_numpy(_PIXELS).permute(2, 0, 1).float() / 255  # channels first, [0, 1]


@pytest.mark.parametrize("image", [
    torch.from_numpy(_PIXELS).permute(2, 0, 1).contiguous(),  # uint8 tensor
    _UNIT.clone(),  # float tensor in [0, 1]
    _PIXELS.copy(),  # numpy (height, width, channels)
    Image.fromarray(_PIXELS),
], ids=["uint8-tensor", "float-tensor", "numpy", "pil"])
@pytest.mark.parametrize("output_format, expected", [
    ("normalized", _UNIT * 2 - 1),
    ("unnormalized", _UNIT),
    ("int", torch.from_numpy(_PIXELS).permute(2, 0, 1)),
])
def test_text_image_items_become_captions_and_an_image_batch(image, output_format, expected):
    captions, images = collate([("a cat", image), {"text": "a dog", "image": image}], output_format=output_format)
    assert captions == ["a cat", "a dog"]
    assert images.shape == (2, 3, 2, 2) and images.dtype == expected.dtype
    torch.testing.assert_close(images, torch.stack([expected, expected]), atol=1e-6, rtol=0)


def test_caption_items_become_a_list_and_other_items_go_to_default_collate():
    assert collate(["a", "b"]) == ["a", "b"]
    batch = collate([(torch.ones(2), 1), (torch.zeros(2), 2)])
    assert torch.equal(batch[0], torch.tensor([[1.0, 1.0], [0.0, 0.0]])) and torch.equal(batch[1], torch.tensor([1, 2]))


@pytest.mark.parametrize("items, error, match", [
    ([], ValueError, "empty"),
    (["a", 3], TypeError, "caption"),
    ([("a", torch.zeros(3, 2, 2)), "b"], TypeError, "mixes"),
    ([("a", torch.zeros(3, 2, 2, dtype=torch.int32))], TypeError, "uint8 or floating"),
    ([("a", "not an image")], TypeError, "tensor, a numpy array or a PIL image"),
])
def test_collate_refuses_what_it_cannot_join(items, error, match):
    with pytest.raises(error, match=match):
        collate(items)


@pytest.fixture
def data():
    train = [(f"caption {i}", torch.full((3, 4, 4), i / 10)) for i in range(10)]
    return PlixaDataModule(train_ds=train, val_ds=train[:5], test_ds=[c for c, _ in train[:3]])


def _order(loader):
    return [caption for captions, _ in loader for caption in captions]


def test_the_training_loader_shuffles_from_the_generator_it_is_given(data):
    def order(seed):
        return _order(data.train_dataloader(batch_size=3, generator=torch.Generator().manual_seed(seed)))

    assert order(0) == order(0) and sorted(order(0)) == sorted(order(1)) and order(0) != order(1)
    torch.manual_seed(5)
    unseeded = order(0)
    torch.manual_seed(6)  # the process generator plays no part
    assert order(0) == unseeded


def test_validation_and_test_loaders_keep_dataset_order(data):
    val = data.val_dataloader(batch_size=2, generator=torch.Generator().manual_seed(1))
    assert _order(val) == [f"caption {i}" for i in range(5)]
    assert [len(batch[0]) for batch in val] == [2, 2, 1]
    assert list(data.test_dataloader(batch_size=2)) == [["caption 0", "caption 1"], ["caption 2"]]
    captions, images = next(iter(data.val_dataloader(output_format="unnormalized")))
    assert captions == ["caption 0"] and images.shape == (1, 3, 4, 4)  # batch size 1 by default


def test_dataloader_args_reach_the_loader_and_an_explicit_batch_size_wins():
    module = PlixaDataModule(train_ds=["a", "b", "c"], val_ds=["a", "b", "c"],
                             dataloader_args={"batch_size": 2, "drop_last": True})
    assert list(module.val_dataloader()) == [["a", "b"]]
    assert list(module.val_dataloader(batch_size=3)) == [["a", "b", "c"]]


def test_a_collate_fn_of_the_user_gets_the_output_format_when_it_declares_it():
    seen = []

    def with_format(items, output_format):
        seen.append(output_format)
        return items

    def plain(items):
        seen.append("plain")
        return items

    for fn in (with_format, plain):
        list(PlixaDataModule(train_ds=[1, 2], collate_fn=fn).train_dataloader(batch_size=2, output_format="int"))
    assert seen == ["int", "plain"]


@pytest.mark.parametrize("call, error, match", [
    (lambda d: d.train_dataloader(batch_size=2.0), TypeError, "batch_size"),
    (lambda d: d.train_dataloader(batch_size=0), ValueError, "batch_size"),
    (lambda d: d.val_dataloader(output_format="raw"), ValueError, "output_format"),
    (lambda d: PlixaDataModule(train_ds=[1]).val_dataloader(), ValueError, "no validation dataset"),
    (lambda d: PlixaDataModule(dataloader_args=[1]), TypeError, "dataloader_args"),
    (lambda d: PlixaDataModule(collate_fn=3), TypeError, "collate_fn"),
])
def test_bad_arguments_are_refused_naming_them(data, call, error, match):
    with pytest.raises(error, match=match):
        call(data)


def test_the_loaders_have_real_signatures():
    assert str(inspect.signature(PlixaDataModule.train_dataloader)) == (
        "(self, batch_size=None, output_format='normalized', generator=None)")
    assert "train_ds" in str(inspect.signature(PlixaDataModule))


# ---- limiting the datasets (searches evaluate on a few items) -------------------------------------

def test_limit_datasets_keeps_the_first_items_of_each_dataset():
    module = PlixaDataModule(train_ds=list(range(10)), val_ds=[7], test_ds=list(range(5)))
    module.limit_datasets(3)
    assert (list(module.train_ds), list(module.val_ds), list(module.test_ds)) == ([0, 1, 2], [7], [0, 1, 2])
    assert [int(b) for b in module.test_dataloader(batch_size=1)] == [0, 1, 2]
    for bad, error in ((0, ValueError), (True, TypeError)):
        with pytest.raises(error, match="limit"):
            module.limit_datasets(bad)
