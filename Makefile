# Two commands for a newcomer: `make demo` and `make test`. Each installs what is missing first.
JOBS ?= $(shell nproc)
# Tests spend much of their time waiting on loopback peers and timers (a plain run: 230 s of CPU for
# 395 s of test time), so twice as many run at once as there are cores.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
FUZZ_SECONDS ?= 30
# Longest input a fuzz target is given: long enough for bursts of many frames and buffers near their limits.
FUZZ_MAX_LEN ?= 65536
CMAKE_FLAGS ?=

.PHONY: all deps build test demo test-sanitize test-tsan check bench fuzz install install-cli clean

all: build

deps:
	@bash scripts/install-deps.sh

# Every test tree is lightly optimised with assertions on and line-table debug info (-g1): it compiles
# in half the time of -O2 -g, keeps stack traces readable and keeps CI short on small machines.
# `make bench` builds its own Release tree.
tree_flags = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="$(1) -g1" -DCMAKE_CXX_FLAGS_DEBUG="$(1) -g1" \
	-DVENDAMO_BENCH=OFF $(CMAKE_FLAGS)
TREE_FLAGS = $(call tree_flags,-O1)
# Clang builds the plain tree, as it does both sanitizer trees: with the precompiled headers it takes
# two fifths less time than GCC (whose unoptimised code generation is most of a test executable's
# compile time), and the three trees are most of a cold CI run. `make build PLAIN_CC=gcc PLAIN_CXX=g++`
# in a fresh tree builds with GCC.
PLAIN_CC ?= clang
PLAIN_CXX ?= clang++

build/CMakeCache.txt: | deps
	cmake -S . -B build $(TREE_FLAGS) -DCMAKE_C_COMPILER=$(PLAIN_CC) -DCMAKE_CXX_COMPILER=$(PLAIN_CXX)

build: deps build/CMakeCache.txt
	cmake --build build -j $(JOBS)

test: build
	cd build && ctest --output-on-failure -j $(TEST_JOBS)

# Only the demo program and what it links: no test executable.
demo: deps build/CMakeCache.txt
	cmake --build build -j $(JOBS) --target vendamo-cli
	./build/apps/vendamo-cli demo

# One tree serves both AddressSanitizer and UndefinedBehaviorSanitizer. Freed memory waits in
# AddressSanitizer's quarantine before reuse; at its default 256 MB, code that allocates on every step
# (OpenSSL's key derivation behind each store open) keeps touching fresh pages, and a store test took
# three times the CPU it takes with a smaller quarantine. A freed block still waits behind this many
# megabytes of other frees, so a use after free in a test is still caught.
ASAN_QUARANTINE_MB ?= 32
# The runtime's record of threads' dynamic TLS (blocks of libraries opened after start: libcurl's tree
# brings p11-kit's) reads a block's bounds from the 16 bytes before it, a layout this C library no
# longer has. Where a block happens to start 16 bytes into a page, the leak check at exit scans a
# made-up range and its tracer dies of SIGSEGV after every case passed. Every other block is recorded
# with no size and never scanned, so leaving the record out loses no leak.
ASAN_RUN_OPTIONS = detect_leaks=1:quarantine_size_mb=$(ASAN_QUARANTINE_MB):intercept_tls_get_addr=0
# Clang builds this tree: under AddressSanitizer and UndefinedBehaviorSanitizer it compiles our code in
# about three fifths of GCC's time and test code in under half.
SANITIZE_CC ?= clang
SANITIZE_CXX ?= clang++
# Its libraries are not optimised either: under AddressSanitizer that takes a quarter off their compile
# time and adds about a sixth to the tests' run time. The plain and ThreadSanitizer trees keep -O1, so
# optimised library code is still tested.
SANITIZE_TREE_FLAGS = $(call tree_flags,-O0)
test-sanitize: deps
	cmake -S . -B build-sanitize $(SANITIZE_TREE_FLAGS) -DVENDAMO_SANITIZE=ON \
		-DCMAKE_C_COMPILER=$(SANITIZE_CC) -DCMAKE_CXX_COMPILER=$(SANITIZE_CXX)
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ASAN_OPTIONS=$(ASAN_RUN_OPTIONS) \
		UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(TEST_JOBS)

# Only the threaded suites run under ThreadSanitizer, so only their targets are built. Clang builds
# this tree too, for the same reason as the one above. Its runtime keeps the same record of dynamic
# TLS and clears the shadow of the range it misreads; the blocks are allocated through its own malloc,
# which gives them fresh shadow anyway.
TSAN_CC ?= clang
TSAN_CXX ?= clang++
test-tsan: deps
	cmake -S . -B build-tsan $(TREE_FLAGS) -DVENDAMO_TSAN=ON \
		-DCMAKE_C_COMPILER=$(TSAN_CC) -DCMAKE_CXX_COMPILER=$(TSAN_CXX)
	cmake --build build-tsan -j $(JOBS) --target vendamo_tsan_tests
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 intercept_tls_get_addr=0 suppressions=$(CURDIR)/scripts/tsan-suppressions.txt" \
		ctest --output-on-failure -j $(TEST_JOBS) -L tsan

# Source checks that need no build: clang-format, the include rules between layers, that every
# name the README and docs give a host is declared in an installed header, and that docs/settings.md says
# what the code keeps in the app data folder's files.
check: deps
	bash scripts/check-format.sh
	bash scripts/check-layers.sh
	bash scripts/check-public-names.sh
	bash scripts/check-docs-files.sh

# Each benchmark runs BENCH_REPETITIONS times in random order with the others of its program, and
# reports mean, median and spread; ratio limits and time budgets are checked on the medians, so that a
# 10 % goal can be read on a shared machine. Every program runs; the target fails at the end when one
# failed a check or a limit. BENCH_CPU pins the runs to one core when set.
BENCH_REPETITIONS ?= 5
BENCH_CPU ?=
BENCH_RUN = $(if $(BENCH_CPU),taskset -c $(BENCH_CPU))

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVENDAMO_TESTS=OFF -DVENDAMO_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	@failed=; for b in $$(find build-bench/bench -type f -perm -u+x -name 'bench_*' | sort); do \
		echo "== $$b"; $(BENCH_RUN) $$b --benchmark_counters_tabular=true \
			--benchmark_repetitions=$(BENCH_REPETITIONS) --benchmark_enable_random_interleaving=true \
			--benchmark_report_aggregates_only=true || failed="$$failed $$(basename $$b)"; done; \
		if [ -n "$$failed" ]; then echo "benchmarks that failed a check or a limit:$$failed"; exit 1; fi

fuzz: deps
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
		-DCMAKE_CXX_COMPILER=clang++ -DVENDAMO_FUZZ=ON -DVENDAMO_TESTS=OFF -DVENDAMO_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS)
	@for f in $$(find build-fuzz -type f -perm -u+x -name 'fuzz_*' | sort); do \
		echo "== $$f ($(FUZZ_SECONDS) s, inputs up to $(FUZZ_MAX_LEN) bytes)"; mkdir -p build-fuzz/corpus/$$(basename $$f); \
		$$f -max_total_time=$(FUZZ_SECONDS) -max_len=$(FUZZ_MAX_LEN) -print_final_stats=1 \
			build-fuzz/corpus/$$(basename $$f) || exit 1; done

# The SDK (libraries, public headers, CMake package, pkg-config files) under PREFIX; `install-cli` adds
# vendamo-cli, with its emulators, beside them.
PREFIX ?= /usr/local
install: deps build/CMakeCache.txt
	cmake --build build -j $(JOBS) --target vplatform draviton vendamo
	cmake --install build --prefix $(PREFIX) --component sdk

install-cli: install
	cmake --build build -j $(JOBS) --target vendamo-cli
	cmake --install build --prefix $(PREFIX) --component cli

clean:
	rm -rf build build-sanitize build-tsan build-bench build-fuzz
