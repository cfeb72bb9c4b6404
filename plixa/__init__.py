"""Stand-in for the base optimization framework that plixa_pro plugs into."""

import torch  # noqa: F401

from plixa.logging import PlixaLoggerContext, plixa_logger  # noqa: F401
from plixa.algorithms.base import (  # noqa: F401
    ALGORITHM_GROUPS,
    AlgorithmGroupTable,
    AlgorithmTable,
    PlixaAlgorithm,
    algorithm_groups,
    algorithm_of_key,
    declare_algorithm,
    declared_algorithms,
    get_algorithm,
    group_base,
    loaded_algorithms,
    register_algorithm,
    registered_algorithms,
    undeclare_algorithm,
    unregister_algorithm,
)
from plixa.algorithms.caching import PlixaCacher  # noqa: F401
from plixa.config.whittle_config import WhittleConfig, WhittleConfigPrefixWrapper  # noqa: F401
from plixa.data.plixa_datamodule import PlixaDataModule  # noqa: F401
from plixa.engine.model_checks import (  # noqa: F401
    is_causal_lm,
    is_diffusers_model,
    is_diffusers_pipeline,
    is_flux_pipeline,
    is_janus_llamagen_ar,
    is_sana_pipeline,
    is_sd_pipeline,
    is_sdxl_pipeline,
    is_transformer_pipeline,
    is_unet_pipeline,
)
from plixa.engine.plixa_model import PlixaModel, installed_helpers, push_helper, undo_helpers  # noqa: F401


def __getattr__(name):
    # Boolean is built on ConfigSpace, whose import (scipy.stats) is most of a second; it loads when
    # first asked for, so importing the framework and choosing algorithms stays light.
    if name == "Boolean":
        from plixa.config.hyperparameters import Boolean

        globals()["Boolean"] = Boolean
        return Boolean
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

from plixa.algorithms.quantization import PlixaQuantizer  # noqa: F401
from plixa.algorithms.pruning import PlixaPruner  # noqa: F401
