"""PlixaRecoverer: the base of the group "recoverer", under which a subclass with a name registers."""

from plixa import get_algorithm, group_base, unregister_algorithm
from plixa_pro.algorithms.recovery import PlixaRecoverer


def test_a_subclass_with_a_name_is_a_recoverer_of_the_framework():
    assert group_base("recoverer") is PlixaRecoverer and PlixaRecoverer.algorithm_group == "recoverer"

    class Recoverer(PlixaRecoverer):
        algorithm_name = "recoverer_test_probe"

        def model_check_fn(self, model):
            return True

        def _apply(self, model, whittle_config):
            return model

    try:
        assert get_algorithm("recoverer", "recoverer_test_probe") is Recoverer
    finally:
        unregister_algorithm(Recoverer)
