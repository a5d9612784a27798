# Front door of the project. `make test` and `make run` each do all set-up
# on a fresh machine.
BUILD ?= build
SAN_BUILD ?= build-sanitize
JOBS ?= $(shell nproc)
# Tests at a time under ctest: most wait on servers, windows and timers, so
# more than the core count keeps the cores busy.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))
CMAKE_FLAGS ?=
SAN_CMAKE_FLAGS ?=
FUZZ_CMAKE_FLAGS ?=

.PHONY: setup configure build test test-core test-sanitize soak ui run bench fuzz fuzz-build fuzz-long clean

setup:
	@bash scripts/setup-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

# The web UI's bundle is rebuilt (type check, then vite) only when something
# it is built or type-checked from is newer than it: its sources, tests and
# configuration, its packages, and the shared config/app.json.
UI_INPUTS = $(shell find ui/src ui/tests ui/bench ui/public -type f 2>/dev/null) \
  $(wildcard ui/index.html ui/package.json ui/package-lock.json ui/tsconfig.json ui/*.config.ts \
             ui/node_modules/.setup-stamp config/app.json)

ifneq ($(wildcard ui/package.json),)
ui: ui/dist/index.html
else
ui:
endif

ui/dist/index.html: $(UI_INPUTS)
	cd ui && npm run build --silent
	@touch $@

build: configure ui
	cmake --build $(BUILD) -j $(JOBS)

# Every suite runs even when an earlier one fails; the end names the failed
# ones (scripts/run-tests).
test: setup build
	@bash scripts/run-tests $(BUILD) $(TEST_JOBS)

# The core tests under AddressSanitizer and UndefinedBehaviorSanitizer, with
# the leak checker on (the short fault soak among them).
test-sanitize: setup
	cmake -S . -B $(SAN_BUILD) -G Ninja -DTL_SANITIZE=ON -DTL_BUILD_DESKTOP=OFF -DTL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug $(SAN_CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:$${ASAN_OPTIONS:-} ctest --output-on-failure -j $(TEST_JOBS) -LE nosan

# The long crash matrix (100 kills at varied points) and fault soak (40
# rounds); `make test` runs short versions of both.
SOAK_CRASH_RUNS ?= 100
SOAK_ROUNDS ?= 40
soak: setup build
	TL_CRASH_RUNS=$(SOAK_CRASH_RUNS) $(BUILD)/core/tests/crash/crash_matrix_test
	TL_SOAK_ROUNDS=$(SOAK_ROUNDS) $(BUILD)/core/tests/crash/fault_soak_test

# libFuzzer targets, built with clang; FUZZ_SECONDS bounds each run of
# `make fuzz` (from a random seed), FUZZ_RUNS the executions of each in
# `make fuzz-long` (FUZZ_JOBS targets at a time). CI runs each for a count
# from a fixed seed instead (see .ci/run and scripts/run-fuzzers).
FUZZ_SECONDS ?= 60
FUZZ_RUNS ?= 10000000
FUZZ_JOBS ?= 2
fuzz-build: setup
	CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DTL_FUZZ=ON -DTL_BUILD_DESKTOP=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS='-fsanitize=fuzzer-no-link,address,undefined -Wno-macro-redefined -D__cpp_concepts=202002L' $(FUZZ_CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target tl_fuzz_all

fuzz: fuzz-build
	bash scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

fuzz-long: fuzz-build
	TL_FUZZ_JOBS=$(FUZZ_JOBS) bash scripts/run-fuzzers --runs $(FUZZ_RUNS) build-fuzz

run: setup build
	@if [ -x scripts/run-app ]; then bash scripts/run-app $(BUILD); \
	else echo "make run: the desktop program is not built yet; there is nothing to run." >&2; exit 1; fi

# Every benchmark, then one table of the figures beside curl's and aria2c's.
# TL_BENCH_BYTES sets the transfer size (4 GiB by default), BENCH_REPEAT
# how often each program runs (the table shows medians).
BENCH_REPEAT ?= 1
bench: setup build
	@/usr/bin/python3 scripts/check-deps --bench
	/usr/bin/python3 scripts/run-benchmarks $(BUILD) --repeat $(BENCH_REPEAT)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) build-fuzz
