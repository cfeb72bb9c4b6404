import pytest


@pytest.fixture(scope="module")
def teacher_trajectories(tmp_path_factory):
    """Teacher trajectories of the tiny pipelines, recorded once per family and test module:
    ``teacher_trajectories("unet")`` is the DiffusionDistillationDataModule serving them."""
    from tests.pipelines import record_distillation_data

    made = {}

    def get(family):
        if family not in made:
            made[family] = record_distillation_data(family, tmp_path_factory.mktemp(family))
        return made[family]

    return get
