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

# ThreadSanitizer in its own tree; the test binaries it builds and runs so far.
TSAN_TESTS ?= base_test rtc_srtp_test rtc_interceptor_test rtc_pc_test router_test websocket_test wsproxy_test handlers_test fetcher_test webrtcinternals_test logging_test metrics_test rtc_ice_test rtc_net_test rtc_stun_test rtc_dtls_test
empty :=
space := $(empty) $(empty)
tsan: deps
	@cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DSTREAMHOP_TSAN=ON >/dev/null
	@cmake --build build/tsan -j $(JOBS) --target $(TSAN_TESTS)
	@cd build/tsan && TSAN_OPTIONS="second_deadlock_stack=1 $(TSAN_OPTIONS)" ctest --output-on-failure -j $(JOBS) -R '^($(subst $(space),|,$(strip $(TSAN_TESTS))))\.' $(CTEST_ARGS)

# Formatting check and clang-tidy's bugprone checks (FIX=1 rewrites the formatting).
lint: deps
	@bash scripts/lint

clean:
	rm -rf build
