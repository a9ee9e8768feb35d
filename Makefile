# The two set-up commands: `make run` and `make test`.
JOBS ?= $(shell nproc)
CMAKE_GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: run test deps build-release build-test bench tsan lint clean

deps:
	@bash scripts/install-deps

build-release: deps
	@cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build/release -j $(JOBS) --target streamhop

build-test: deps
	@cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DSTREAMHOP_SANITIZE=ON -DSTREAMHOP_WERROR=ON >/dev/null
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

# ThreadSanitizer in its own tree: every unit and interop suite, with the service and test
# peers those suites start built instrumented too (scripts/tsan).
tsan: deps
	@cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DSTREAMHOP_TSAN=ON >/dev/null
	@cmake --build build/tsan -j $(JOBS)
	@bash scripts/tsan -j $(JOBS) $(CTEST_ARGS)

# Formatting check and clang-tidy's bugprone checks (FIX=1 rewrites the formatting).
lint: deps
	@bash scripts/lint

clean:
	rm -rf build
