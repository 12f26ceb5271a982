// SPDX-License-Identifier: MIT
// The C++ API's cost per command, as the Python benchmark (bench/python_bench.py) measures its
// own: COUNT calls of one operation in a loop on an open kq7::board (setled of 0 and 1 in turn,
// a2d of channel 3). Prints the nanoseconds per call by the monotonic clock and in the thread's
// CPU time.
//   kq7_api_bench PORT setled|a2d COUNT

#include "kq7.hpp"
#include "number.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

int main(int argc, char **argv) {
    auto count = argc == 4 ? kq7util::parse_number(argv[3]) : std::nullopt;
    bool setled = argc == 4 && std::strcmp(argv[2], "setled") == 0;
    bool a2d = argc == 4 && std::strcmp(argv[2], "a2d") == 0;
    if (!count || *count <= 0 || !(setled || a2d)) {
        std::fprintf(stderr, "Usage: kq7_api_bench PORT setled|a2d COUNT\n");
        return 2;
    }
    try {
        kq7::board board(argv[1], kq7::options{std::chrono::seconds(5)});
        auto cpu = [] {
            timespec t{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return t.tv_sec * 1e9 + static_cast<double>(t.tv_nsec);
        };
        double cpu_start = cpu();
        auto start = std::chrono::steady_clock::now();
        long sum = 0;
        for (long i = 0; i < *count; ++i) {
            if (setled)
                board.setled(static_cast<int>(i & 1));
            else
                sum += board.a2d(3);
        }
        std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        double cpu_took = cpu() - cpu_start;
        std::printf("%.1f %.1f\n", took.count() / static_cast<double>(*count),
                    cpu_took / static_cast<double>(*count));
        return sum < 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kq7_api_bench: %s\n", e.what());
        return 1;
    }
}
