import os

# vLLM picks its platform when first imported; these tests run it on the CPU (gloo groups, torch's CPU int4
# kernels), also on a machine that has a GPU.
os.environ.setdefault("VLLM_TARGET_DEVICE", "cpu")
