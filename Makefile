# The two set-up commands: `make run` and `make test`.
JOBS ?= $(shell nproc)
CMAKE_GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: run test deps build-release build-test bench clean

deps:
	@bash scripts/install-deps

build-release: deps
	@cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build/release -j $(JOBS) --target streamhop

build-test: deps
	@cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DSTREAMHOP_SANITIZE=ON >/dev/null
	@cmake --build build/test -j $(JOBS)

run: build-release
	@bash scripts/run

test: build-test
	@cd build/test && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# Its own tree, so switching between `make run` and `make bench` rebuilds nothing.
bench: deps
	@cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@bash scripts/bench

clean:
	rm -rf build
