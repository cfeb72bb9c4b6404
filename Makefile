# Single entry point: `make demo` runs the main job, `make test` the test suite. Both set up the
# environment and build the native modules first.
.PHONY: setup build build-serving test test-serving demo clean

setup:
	@tools/setup.sh

build: setup
	@tools/build.sh

# vLLM lives in its own environment (.venv-serving), with its own torch; the modules it loads are built
# against that torch into build/serving/site.
build-serving: setup
	@tools/build.sh serving

# The serving tests import the packages from build/serving/site, put first on sys.path; pytest's default
# import mode would put the repository root, with the main build's modules, before it. vLLM runs on the CPU.
SERVING_TESTS = VLLM_TARGET_DEVICE=cpu .venv-serving/bin/python -m pytest -o pythonpath=build/serving/site \
	--import-mode=append tests/algorithms/quantization/vllm

test: build build-serving
	.venv/bin/python -m pytest tests
	$(SERVING_TESTS)

test-serving: build-serving
	$(SERVING_TESTS)

demo: build
	PYTHONPATH=$(CURDIR) .venv/bin/python examples/demo.py

clean:
	rm -rf build
	find plixa plixa_pro -name '*.so' -delete
