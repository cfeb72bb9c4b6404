"""One tensor-parallel rank of the serving tests: ``python -m tests.algorithms.quantization.vllm.tp_worker RANK
WORLD PORT OUT``. Joins a gloo group of WORLD processes, builds every layer kind under the HQQ int4 method,
loads the whole stored layers through vLLM's loaders (each rank keeping its share) and saves, to OUT, each
layer's output for the rank's input (the whole input, or its share of the input features for a row-parallel
layer), computed by the method's apply alone: the all-reduce of row-parallel outputs is left to the test. OUT
also records the file the serving method was loaded from and whether the process held AMX tiles before and
after its first layer was loaded."""

import os
import sys

import torch

from tests.algorithms.quantization.vllm.hqq_layers import (
    IN_FEATURES,
    KINDS,
    amx_tiles_granted,
    build_layer,
    hqq_int4_serving,
    load,
    stored_layer,
)


def main(rank, world, port, out):
    from vllm.config import VllmConfig, set_current_vllm_config
    from vllm.distributed import init_distributed_environment, initialize_model_parallel

    torch.set_num_threads(1)
    x = torch.randn(5, IN_FEATURES, generator=torch.Generator().manual_seed(123))
    outputs = {"module_file": hqq_int4_serving.__file__}
    # vLLM's CPU communicator names the ranks' shared-memory group after this, which vLLM's CPU worker sets
    # from its init method before joining the group
    os.environ["VLLM_DIST_IDENT"] = str(port)
    with set_current_vllm_config(VllmConfig()):
        init_distributed_environment(world_size=world, rank=rank, distributed_init_method=f"tcp://127.0.0.1:{port}",
                                     local_rank=rank, backend="gloo")
        initialize_model_parallel(world)
        for kind in KINDS:
            layer, stored = build_layer(kind), stored_layer(kind, "packer")
            outputs.setdefault("amx_before", amx_tiles_granted())
            load(layer, stored)
            outputs.setdefault("amx_after", amx_tiles_granted())
            share = x.chunk(world, dim=1)[rank] if kind == "row" else x
            outputs[kind] = layer.quant_method.apply(layer, share)
    torch.save(outputs, out)


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
