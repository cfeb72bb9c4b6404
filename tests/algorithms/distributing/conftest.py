import pytest

from tests.algorithms.distributing.ranks import RankGroup


@pytest.fixture(scope="session")
def rank_group():
    """``rank_group(world_size, backend="gloo")``: a ``RankGroup`` of that many fresh processes, shared by
    the tests of the session and started again after a test took it down."""
    groups = {}

    def get(world_size, backend="gloo"):
        group = groups.get((world_size, backend))
        if group is None or not group.alive:
            group = groups[(world_size, backend)] = RankGroup(world_size, backend)
        return group

    yield get
    for group in groups.values():
        group.close()
