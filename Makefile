# make run: builds the agent and starts it on its built-in defaults.
# make test: builds everything and runs every test (unit and end-to-end).
JOBS ?= $(shell nproc)

.PHONY: deps run test build-dev build-release

deps:
	@scripts/setup-deps

build-release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target qanto-agent qanto-builder runner_wheel sdk_wheels

run: build-release
	@scripts/run-agent build/release

build-dev: deps
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS)

test: build-dev
	@ctest --preset dev -j $(JOBS)
