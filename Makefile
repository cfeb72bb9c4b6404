# Single entry point: `make demo` runs the main job, `make test` the test suite. Both set up the
# environment and build the native modules first.
.PHONY: setup build test demo clean

setup:
	@tools/setup.sh

build: setup
	@tools/build.sh

# vLLM lives in its own environment (.venv-serving); the serving method's tests run there.
test: build
	.venv/bin/python -m pytest tests
	PYTHONPATH=$(CURDIR) .venv-serving/bin/python -m pytest tests/algorithms/quantization/vllm

demo: build
	PYTHONPATH=$(CURDIR) .venv/bin/python examples/demo.py

clean:
	rm -rf build
	find plixa plixa_pro -name '*.so' -delete
