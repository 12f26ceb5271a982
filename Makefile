# Convenience over CMake: `make demo` shows the fade on the simulated board, `make test` runs the
# test suite. BUILD_DIR and CMAKE_ARGS select another build (CI uses them for -Werror builds).
BUILD_DIR ?= build
CMAKE_ARGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build demo test clean bench fuzz

all: build

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_ARGS)

build: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

demo: build
	$(BUILD_DIR)/sim/kq7sim -- $(BUILD_DIR)/kq7pwm

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)

# Benchmarks and the demo's pace; see BENCHMARKS.md.
bench:
	bash bench/run

# The fuzzer over the simulator's decoder (clang's libFuzzer); FUZZ_SECONDS=0 runs until stopped.
FUZZ_SECONDS ?= 60
FUZZ_DIR ?= build-fuzz
fuzz:
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	    -DKQ7_FUZZ=ON -DKQ7_SANITIZE=address,undefined -DBUILD_TESTING=OFF $(CMAKE_ARGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target decoder_fuzz write_seeds
	mkdir -p $(FUZZ_DIR)/corpus
	$(FUZZ_DIR)/fuzz/write_seeds $(FUZZ_DIR)/corpus
	$(FUZZ_DIR)/fuzz/decoder_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    $(FUZZ_DIR)/corpus
