from collections.abc import Mapping

import pytest
import torch

#: Relative tolerance for float32 results that went through a matmul, convolution, SVD or attention.
#: Their round-off depends on the CPU's vector width and on the thread count, and reaches about 1e-6
#: of the values' scale on the tiny test models; a wrong or missing term moves them by far more.
SCALE_RTOL = 1e-5


def scaled_difference(actual, expected):
    """The largest absolute difference of two tensors over the largest magnitude in ``expected``."""
    return (actual.detach() - expected.detach()).abs().max().item() / expected.detach().abs().max().item()


def assert_close_to_scale(actual, expected, rel=SCALE_RTOL):
    """``torch.testing.assert_close`` with ``rtol=rel`` and an ``atol`` of ``rel`` times the largest
    magnitude in ``expected``: an element near zero carries the round-off of the large terms summed
    into it, so its slack has to follow the tensor's scale, not its own value. Mappings are compared
    key by key, each tensor against its own scale."""
    if not isinstance(expected, Mapping):
        expected, actual = {None: expected}, {None: actual}
    assert actual.keys() == expected.keys()
    for key, value in expected.items():
        torch.testing.assert_close(actual[key], value, rtol=rel, atol=rel * value.detach().abs().max().item(),
                                   msg=None if key is None else lambda message, key=key: f"{key}: {message}")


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


@pytest.fixture
def small_file_system(tmp_path):
    """``small_file_system(read_only=False, full=False)``: a folder on a tiny tmpfs the test mounts (unmounted
    at teardown). ``read_only`` mounts it read-only; ``full`` fills it, so that writing a file fails with "No
    space left on device". Skips where this process may not mount (write permissions do not stop root, a
    read-only or full file system does)."""
    import shutil
    import subprocess

    mounted = []

    def mount(read_only=False, full=False):
        if shutil.which("mount") is None:
            pytest.skip("cannot mount a small file system here: no mount command")
        folder = tmp_path / f"fs{len(mounted)}"
        folder.mkdir()
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(folder)], capture_output=True)
        if done.returncode != 0:
            pytest.skip(f"cannot mount a small file system here: {done.stderr.decode().strip()}")
        mounted.append(folder)
        if full:
            with open(folder / "filler", "wb", buffering=0) as filler:
                try:
                    while True:
                        filler.write(b"\0" * 4096)
                except OSError:
                    pass
        if read_only:
            subprocess.run(["mount", "-o", "remount,ro", str(folder)], check=True)
        return folder

    yield mount
    for folder in reversed(mounted):
        subprocess.run(["umount", "-l", str(folder)], check=False)
