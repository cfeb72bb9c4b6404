"""PlixaQuantizer is the base of the group "quantizer": a subclass with a name registers in that group."""

from plixa import PlixaAlgorithm, PlixaQuantizer, get_algorithm, group_base, unregister_algorithm


def test_quantizers_register_in_their_group():
    assert group_base("quantizer") is PlixaQuantizer and issubclass(PlixaQuantizer, PlixaAlgorithm)

    class Halver(PlixaQuantizer):
        algorithm_name = "halver_for_test"

        def model_check_fn(self, model):
            return True

        def _apply(self, model, whittle_config):
            return model

    try:
        assert Halver.algorithm_group == "quantizer" and get_algorithm("quantizer", "halver_for_test") is Halver
    finally:
        unregister_algorithm(Halver)
