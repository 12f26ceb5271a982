# SPDX-License-Identifier: MIT
# Convenience over CMake: `make demo` shows the fade on the simulated board, `make test` runs the
# test suite. BUILD_DIR and CMAKE_ARGS select another build (CI uses them for -Werror builds);
# CMAKE_ARGS are applied on every run, to a new build folder or an existing one.
BUILD_DIR ?= build
CMAKE_ARGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BIN = $(BUILD_DIR)/bin

.PHONY: all build demo demo-page test test-emulated clean bench fuzz packages

all: build

build:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The demo builds only the simulator and kq7pwm, the build's output kept in a log (its end shown
# when the build fails): two lines of make's own say what it does, then the simulator prints
# its port and the board's line.
# The demo runs until it is stopped, so Ctrl-C is how it ends well: the simulator passes the
# interrupt to the demo and exits with 130, which is success here; any other ending keeps its
# status. On a terminal the demo runs as a job of its own (bash's job control), so that Ctrl-C
# reaches it and not make, which would report the interrupt as a failure.
DEMO_LOG = $(BUILD_DIR)/demo-build.log
demo:
	@mkdir -p $(BUILD_DIR)
	@echo "make demo: building kq7sim and kq7pwm (the build's output goes to $(DEMO_LOG))"
	@{ cmake -S . -B $(BUILD_DIR) $(CMAKE_ARGS) && \
	    cmake --build $(BUILD_DIR) -j $(JOBS) --target kq7sim kq7pwm; } >$(DEMO_LOG) 2>&1 || \
	    { tail -n 25 $(DEMO_LOG); echo "make demo: the build failed; its whole output: $(DEMO_LOG)"; \
	      exit 1; }
	@echo "make demo: kq7pwm fades the simulated board on the port printed next; Ctrl-C ends it"
	@bash -c '[ -t 0 ] && set -m; "$$0" -- "$$1"; status=$$?; \
	    if [ $$status -eq 130 ]; then exit 0; else exit $$status; fi' $(BIN)/kq7sim $(BIN)/kq7pwm

# kq7d's page on the simulated board, served on DEMO_HTTP until Ctrl-C (needs libmicrohttpd):
# built as the demo is, only what it runs, its output in a log (its end shown when it fails).
DEMO_HTTP ?= 127.0.0.1:8080
DEMO_PAGE_LOG = $(BUILD_DIR)/demo-page-build.log
demo-page:
	@mkdir -p $(BUILD_DIR)
	@echo "make demo-page: building kq7sim, kq7d and kq7ctl (the build's output goes to $(DEMO_PAGE_LOG))"
	@{ cmake -S . -B $(BUILD_DIR) $(CMAKE_ARGS) && \
	    cmake --build $(BUILD_DIR) -j $(JOBS) --target kq7sim kq7d kq7ctl; } >$(DEMO_PAGE_LOG) 2>&1 || \
	    { tail -n 25 $(DEMO_PAGE_LOG); echo "make demo-page: the build failed; its whole output: $(DEMO_PAGE_LOG)"; \
	      exit 1; }
	@bash kq7d/http/demo-page $(BIN) $(DEMO_HTTP)

# The tests run in a devpts of their own (testing/private-devpts): every terminal they open is one
# they made.
test: build
	bash testing/private-devpts ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The programs on an emulated Raspberry Pi 2's own UART driver, against kq7sim on this machine
# (testing/emulated/run). Its armhf programs, Debian packages and results are kept in
# $(BUILD_DIR)/emulated; see doc/development.md for the packages the host needs.
EMULATED_DIR = $(BUILD_DIR)/emulated
test-emulated: build
	cmake -S . -B $(EMULATED_DIR)/armhf -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-linux-gnueabihf.cmake \
	    -DCMAKE_EXE_LINKER_FLAGS=-static -DKQ7_BUILD_TESTS=OFF $(CMAKE_ARGS)
	cmake --build $(EMULATED_DIR)/armhf -j $(JOBS) --target kq7pwm kq7ctl kq7hwtest
	bash testing/emulated/run $(EMULATED_DIR)/armhf/bin $(BIN) $(EMULATED_DIR)/out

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
	    -DKQ7_FUZZ=ON -DKQ7_SANITIZE=address,undefined -DKQ7_BUILD_TESTS=OFF $(CMAKE_ARGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target kq7_decoder_fuzz kq7_write_seeds
	mkdir -p $(FUZZ_DIR)/corpus
	$(FUZZ_DIR)/fuzz/kq7_write_seeds $(FUZZ_DIR)/corpus
	$(FUZZ_DIR)/fuzz/kq7_decoder_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    $(FUZZ_DIR)/corpus

# Debian packages for ARCH (amd64, armhf or arm64; default this machine's), checked by lintian;
# see doc/building.md.
ARCH ?= $(shell dpkg --print-architecture 2>/dev/null)
packages:
	bash packaging/build-debs $(ARCH) build-deb-$(ARCH)
