import pytest
import torch

# The pipeline helpers import diffusers (several seconds); import them lazily so test runs that
# never build a pipeline don't pay for it.


@pytest.fixture
def flux_pipeline():
    """A fresh tiny ``FluxPipeline`` (see ``tests.pipelines.make_flux_pipeline``); use ``run`` to generate."""
    from tests.pipelines import make_flux_pipeline

    return make_flux_pipeline()


@pytest.fixture
def unet_pipeline():
    """A fresh tiny ``StableDiffusionPipeline`` with DDIM (see ``tests.pipelines.make_unet_pipeline``)."""
    from tests.pipelines import make_unet_pipeline

    return make_unet_pipeline()


@pytest.fixture
def fake_comfy_model():
    """A fresh ``FakeComfyModel`` for ``tests.pipelines.run_comfy_sampler``."""
    from tests.pipelines import FakeComfyModel

    return FakeComfyModel()


@pytest.fixture(autouse=True)
def single_thread():
    # The tiny models run many times faster on one thread than on a pool contending for cores.
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)
