"""The data of a whittle run: datasets served through DataLoaders."""

from plixa.data.plixa_datamodule import PlixaDataModule, collate  # noqa: F401
