"""vLLM integration: the HQQ int4 serving method, loaded only inside a vLLM process
(``import plixa_pro.algorithms.quantization.vllm.hqq_int4_serving``)."""
