# vel: build, test and run. Every target installs missing packages first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
# WERROR=ON|OFF is remembered by the build directory: switching it rebuilds
# everything, so it is passed to CMake only when given.
WERROR ?=
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench clean format

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(if $(WERROR),-DVELMORA_WERROR=$(WERROR)) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target vel >/dev/null
	@$(BUILD_DIR)/bin/vel $(ARGS)

test: build
	@bash scripts/install-test-peers.sh
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300

bench: deps
	@cmake -S . -B $(BUILD_DIR)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_DIR)-bench -j $(JOBS) --target velmora_bench velmora_bench_tracker velmora_bench_seed velmora_bench_mcp_load vel
	@bash scripts/bench-report.sh $(BUILD_DIR)-bench/bench/velmora_bench
	@bash scripts/bench-cli.sh $(BUILD_DIR)-bench/bin/vel $(BUILD_DIR)-bench/bench/velmora_bench_tracker
	@bash scripts/bench-mcp-http.sh $(BUILD_DIR)-bench/bin/vel $(BUILD_DIR)-bench/bench/velmora_bench_tracker \
		$(BUILD_DIR)-bench/bench/velmora_bench_seed $(BUILD_DIR)-bench/bench/velmora_bench_mcp_load

format:
	@find src tests bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	@rm -rf $(BUILD_DIR) $(BUILD_DIR)-bench
