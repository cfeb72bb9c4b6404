"""One tensor-parallel rank of the serving tests: ``python -m tests.algorithms.quantization.vllm.tp_worker RANK
WORLD PORT OUT``. Joins a gloo group of WORLD processes, builds every layer kind under the HQQ int4 method,
loads the whole stored layers through vLLM's loaders (each rank keeping its share) and saves, to OUT, each
layer's output for the rank's input (the whole input, or its share of the input features for a row-parallel
layer), computed by the method's apply alone: the all-reduce of row-parallel outputs is left to the test."""

import sys

import torch

from tests.algorithms.quantization.vllm.hqq_layers import IN_FEATURES, KINDS, build_layer, load, stored_layer


def main(rank, world, port, out):
    from vllm.config import VllmConfig, set_current_vllm_config
    from vllm.distributed import init_distributed_environment, initialize_model_parallel

    torch.set_num_threads(1)
    x = torch.randn(5, IN_FEATURES, generator=torch.Generator().manual_seed(123))
    outputs = {}
    with set_current_vllm_config(VllmConfig()):
        init_distributed_environment(world_size=world, rank=rank, distributed_init_method=f"tcp://127.0.0.1:{port}",
                                     local_rank=rank, backend="gloo")
        initialize_model_parallel(world)
        for kind in KINDS:
            layer = load(build_layer(kind), stored_layer(kind, "packer"))
            share = x.chunk(world, dim=1)[rank] if kind == "row" else x
            outputs[kind] = layer.quant_method.apply(layer, share)
    torch.save(outputs, out)


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
