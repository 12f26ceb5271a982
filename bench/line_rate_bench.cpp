// SPDX-License-Identifier: MIT
// The library against kq7sim --line-rate, which takes and sends bytes at 57600 baud 8N1 as a
// board's line does: how close a long run of output commands and an a2d query's round trip come
// to the line's physical minimum, bytes x 10 bits / 57600 baud.

#include "kq7.h"
#include "process.h"
#include "test_paths.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>

namespace {

constexpr double byte_seconds = 10.0 / 57600;

// One simulator for the whole run, started on first use.
const std::string &port() {
    static std::unique_ptr<Process> sim;
    static std::string path;
    if (!sim) {
        sim = std::make_unique<Process>(std::vector<std::string>{KQ7SIM_PATH, "--line-rate"});
        path = sim->read_line(std::chrono::seconds(20)).value_or("");
    }
    return path;
}

template <class Run> void timed(benchmark::State &state, std::size_t line_bytes, Run run) {
    if (kq7openport(port().c_str()) != 0) {
        state.SkipWithError("cannot open kq7sim's port");
        return;
    }
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (!run()) {
            state.SkipWithError("wrong reply");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    kq7closeport();
    state.counters["line_minimum_us"] = static_cast<double>(line_bytes) * byte_seconds * 1e6;
}

// 1152 LED commands of one byte each (0.2 s of the line), then check, whose one-byte reply can
// only come once every byte before it has crossed the line.
void BM_LineRateOutputs(benchmark::State &state) {
    constexpr int commands = 1152;
    timed(state, commands + 2, [] {
        for (int i = 0; i < commands; ++i)
            kq7setLED(i & 1);
        return kq7check() == 0;
    });
}

// a2d: one byte out, a word back.
void BM_LineRateA2d(benchmark::State &state) {
    timed(state, 3, [] { return kq7a2d(0) == 0; });
}

BENCHMARK(BM_LineRateOutputs)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LineRateA2d)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
