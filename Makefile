# vel: build, test and run. Every target installs missing packages first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
# WERROR=ON|OFF is remembered by the build directory: switching it rebuilds
# everything, so it is passed to CMake only when given.
WERROR ?=
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Where `make install` puts vel (PREFIX/bin) and its completions (PREFIX/share).
PREFIX ?= /usr/local

# ccache keys on paths relative to the source root, with the sloppiness that
# precompiled headers need: a fresh clone in another folder hits the cache.
# NOHASHDIR keeps -g builds of two checkouts sharing the cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_NOHASHDIR := 1

CONFIGURE_ARGS = -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(if $(WERROR),-DVELMORA_WERROR=$(WERROR)) $(CMAKE_FLAGS)

.PHONY: all deps configure build run test bench soak sanitize sanitize-thread fuzz clean format format-check install uninstall

all: build

deps:
	@bash scripts/install-deps.sh

# CMake runs only for a new build directory or changed arguments (kept in
# .make-configure-args): a build with no change then does nothing. Ninja
# re-runs CMake by itself when a CMakeLists.txt changes.
configure: export VEL_CONFIGURE_ARGS = $(CONFIGURE_ARGS)
configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ] || \
	    [ "$$(cat $(BUILD_DIR)/.make-configure-args 2>/dev/null)" != "$$VEL_CONFIGURE_ARGS" ]; then \
	  cmake -S . -B $(BUILD_DIR) $(CONFIGURE_ARGS) >/dev/null && \
	  printf '%s' "$$VEL_CONFIGURE_ARGS" > $(BUILD_DIR)/.make-configure-args; \
	fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Ninja directly: the no-change run is the common case, and the wrapper's
# start-up is a good part of its cost. Its output goes to stderr, so that
# stdout carries only what vel prints: ninja's progress (on a terminal one
# status line that updates in place, as ninja shows it there) and any
# compiler message. A build with nothing to do prints nothing: the glob
# check that CMake runs every time and "no work to do" are dropped.
run: SHELL := /bin/bash
run: configure
	@set -o pipefail; ninja -C $(BUILD_DIR) -j $(JOBS) vel | awk -v tty=$$([ -t 2 ] && echo 1) -v cols=$$(tput cols 2>/dev/null || echo 80) ' \
	  /^ninja: (Entering directory|no work to do)/ || /^\[[0-9]+\/[0-9]+\] Re-checking globbed directories/ { next } \
	  /^\[[0-9]+\/[0-9]+\] / { if (tty) { printf "\r\033[K%s", substr($$0, 1, cols - 1); open = 1 } else print; fflush(); next } \
	  { if (open) { printf "\n"; open = 0 } print; fflush() } \
	  END { if (open) printf "\n" }' >&2
	@$(BUILD_DIR)/bin/vel $(ARGS)

# Only what is installed is built: the executable (stripped on the way)
# and its completion scripts. install_manifest.txt in the build directory
# lists what was written; `make uninstall` removes exactly those files.
install: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target vel vel_completions
	@cmake --install $(BUILD_DIR) --prefix "$(PREFIX)" --strip

uninstall:
	@cmake -DMANIFEST=$(BUILD_DIR)/install_manifest.txt -P cmake/uninstall.cmake

# The format check comes first: it takes seconds, the build may take minutes.
test: format-check build
	@bash scripts/install-test-peers.sh
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300

bench: deps
	@cmake -S . -B $(BUILD_DIR)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_DIR)-bench -j $(JOBS) --target velmora_bench velmora_bench_tracker velmora_bench_seed velmora_bench_mcp_load vel
	@bash scripts/bench-report.sh $(BUILD_DIR)-bench/bench/velmora_bench
	@bash scripts/bench-cli.sh $(BUILD_DIR)-bench/bin/vel $(BUILD_DIR)-bench/bench/velmora_bench_tracker
	@bash scripts/bench-mcp-http.sh $(BUILD_DIR)-bench/bin/vel $(BUILD_DIR)-bench/bench/velmora_bench_tracker \
		$(BUILD_DIR)-bench/bench/velmora_bench_seed $(BUILD_DIR)-bench/bench/velmora_bench_mcp_load

# `vel mcp serve` under 64 sessions of 8 users for SOAK_SECONDS (60) while the fake
# tracker injects faults: a report of answers, errors and memory; then every kind
# of holder of request memory at once for SOAK_HOLDERS_SECONDS (300): peak memory
# against the deployment guide's bound, and the grants after SIGTERM and a restart.
soak: deps
	@cmake -S . -B $(BUILD_DIR)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_DIR)-bench -j $(JOBS) --target velmora_bench_tracker velmora_bench_seed velmora_bench_mcp_load \
		velmora_bench_holders vel
	@bash scripts/soak-mcp-http.sh $(BUILD_DIR)-bench/bin/vel $(BUILD_DIR)-bench/bench/velmora_bench_tracker \
		$(BUILD_DIR)-bench/bench/velmora_bench_seed $(BUILD_DIR)-bench/bench/velmora_bench_mcp_load
	@bash scripts/soak-mcp-holders.sh $(BUILD_DIR)-bench/bin/vel $(BUILD_DIR)-bench/bench/velmora_bench_tracker \
		$(BUILD_DIR)-bench/bench/velmora_bench_seed $(BUILD_DIR)-bench/bench/velmora_bench_holders

# The whole tree with AddressSanitizer and UndefinedBehaviorSanitizer (any
# report stops the program) and the full suite under it; then
# `sanitize-thread`. Not part of `make test`: the builds take long.
SANITIZE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DVELMORA_WERROR=ON
# Reports name functions, files and lines only with a symbolizer (llvm-15,
# installed by scripts/install-fuzz-deps.sh).
SYMBOLIZER = external_symbolizer_path=/usr/bin/llvm-symbolizer-15
export ASAN_OPTIONS ?= halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:$(SYMBOLIZER)
export UBSAN_OPTIONS ?= halt_on_error=1:print_stacktrace=1:$(SYMBOLIZER)
sanitize: deps
	@bash scripts/install-fuzz-deps.sh sanitize
	@cmake -S . -B $(BUILD_DIR)-asan $(SANITIZE_FLAGS) -DVELMORA_SANITIZE=address,undefined >/dev/null
	@cmake --build $(BUILD_DIR)-asan -j $(JOBS)
	@bash scripts/install-test-peers.sh
	@ctest --test-dir $(BUILD_DIR)-asan --output-on-failure -j $(JOBS) --timeout 900
	@$(MAKE) --no-print-directory sanitize-thread

# The concurrency tests with ThreadSanitizer: the stdio worker pool and
# writer, the store under threads, the HTTP service (router, transport,
# sessions, bearer check, refresh gate), the shared tracker client, and the
# e2e tests that run `vel mcp serve` and `vel mcp stdio`. Only what they need
# is built. Every process writes its reports under tsan-reports/ (a child
# process's stderr may be read by a test and never shown), so any file there
# fails the run. scripts/tsan.supp names the few reports that are not ours.
TSAN_REPORTS = $(CURDIR)/$(BUILD_DIR)-tsan/tsan-reports
TSAN_E2E = McpServe.*:McpStdio.*:McpOAuth.*:McpHttpService.*:McpAdmin.*:McpCapacity.*:McpFrontDoor*:TrackerFaults.Mcp*
sanitize-thread: deps
	@bash scripts/install-fuzz-deps.sh sanitize
	@cmake -S . -B $(BUILD_DIR)-tsan $(SANITIZE_FLAGS) -DVELMORA_SANITIZE=thread >/dev/null
	@cmake --build $(BUILD_DIR)-tsan -j $(JOBS) --target mcp_tests client_tests common_tests e2e_tests
	@bash scripts/install-test-peers.sh
	@rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	@export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:$(SYMBOLIZER):suppressions=$(CURDIR)/scripts/tsan.supp:log_path=$(TSAN_REPORTS)/report" && \
	  for t in mcp_tests client_tests common_tests; do $(BUILD_DIR)-tsan/tests/$$t --gtest_brief=1 || exit 1; done && \
	  $(BUILD_DIR)-tsan/tests/e2e_tests --gtest_brief=1 '--gtest_filter=$(TSAN_E2E)'
	@if [ -n "$$(ls -A $(TSAN_REPORTS))" ]; then cat $(TSAN_REPORTS)/*; exit 1; fi

# libFuzzer targets built with clang 15 (with ASan and UBSan), each run for
# FUZZ_SECONDS; see scripts/fuzz.sh for where inputs and findings go.
FUZZ_SECONDS ?= 60
export FUZZ_SECONDS
fuzz: deps
	@bash scripts/install-fuzz-deps.sh
	@cmake -S . -B $(BUILD_DIR)-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-15 \
		"-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_FUZZ=ON \
		-DVELMORA_SANITIZE=address,undefined >/dev/null
	@cmake --build $(BUILD_DIR)-fuzz -j $(JOBS) --target $$(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$$//')
	@bash scripts/fuzz.sh $(BUILD_DIR)-fuzz

# clang-format-19 by its versioned name: Debian 12's clang-format (14) misreads
# C++20 requires clauses. format-check fails naming each file format would change.
format: deps
	@find src tests bench fuzz \( -name '*.cpp' -o -name '*.hpp' \) -print0 | xargs -0 clang-format-19 -i

format-check: deps
	@bash scripts/format-check.sh

clean:
	@rm -rf $(BUILD_DIR) $(BUILD_DIR)-bench $(BUILD_DIR)-asan $(BUILD_DIR)-tsan $(BUILD_DIR)-fuzz
