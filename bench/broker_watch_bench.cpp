// SPDX-License-Identifier: MIT
// Events through the broker against events through kq7d's socket: how soon a change in the
// world (kq7sim's control socket taking "pin 0 1") reaches kq7_next_event on a board opened on
// the socket and on one opened as mqtt://HOST/NAME, one kq7d serving both, at each polling
// period. The difference is the broker's hop and the bridge's share.
//
//   kq7_broker_watch_bench [CHANGES_PER_PERIOD]   (default 40)

#include "bridged_board.h"
#include "broker.h"
#include "sim_control.h"

#include "kq7.h"

#include "stats.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using kq7bench::mean;
using kq7bench::percentile;

// The same pauses for each board (one seed), so that each change comes at the same phase of
// the polls on both: the difference of the means is the path's, not the luck of the draw.
// Changes pin 0 `changes` times at random moments with board watching the pins at period; the
// time from the world's "ok" to the event, in ms.
std::vector<double> latencies(kq7_board *board, SimControl &world, int period_ms, int changes) {
    char reading[KQ7_READING_SIZE];
    int value = 0;
    if (kq7_watch(board, "pins", period_ms) != 0 ||
        kq7_next_event(board, reading, sizeof reading, &value, 10000) != 0) {
        std::fprintf(stderr, "bench: cannot watch: %s (%s)\n", std::strerror(errno),
                     kq7_error_detail());
        std::exit(1);
    }
    std::mt19937 random(42);
    std::uniform_int_distribution<int> pause(0, period_ms);
    std::vector<double> ms;
    for (int i = 0; i < changes; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random))); // any phase
        int level = value & 1 ? 0 : 1;
        std::string answer = world.ask("pin 0 " + std::to_string(level));
        auto changed = Clock::now();
        int got = kq7_next_event(board, reading, sizeof reading, &value, 10000);
        auto told = Clock::now();
        if (answer != "ok" || got != 0 || (value & 1) != level) {
            std::fprintf(stderr, "bench: no event for change %d\n", i);
            std::exit(1);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(told - changed).count());
    }
    kq7_unwatch(board, nullptr);
    return ms;
}

} // namespace

int main(int argc, char **argv) {
    int changes = argc > 1 ? std::atoi(argv[1]) : 40;
    char dir[] = "/tmp/kq7-broker-watch-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string control = std::string(dir) + "/control";
    {
        Broker broker;
        BridgedBoard bridged(broker, "bench", {"--control", control});
        SimControl world(control);
        kq7_options options{};
        options.timeout_ms = 5000;
        kq7_board *local = kq7_open(bridged.daemon().socket_path().c_str(), &options);
        kq7_board *remote = kq7_open(bridged.url().c_str(), &options);
        if (!bridged.ready() || !world.connected() || !local || !remote) {
            std::fprintf(stderr, "bench: the board is not up: %s\n", kq7_error_detail());
            return 1;
        }
        std::printf("event latency: world change to kq7_next_event, %d changes each (ms)\n",
                    changes);
        std::printf("%8s | %27s | %27s\n", "period", "kq7d's socket: mean p50 p90",
                    "broker: mean p50 p90");
        for (int p : {10, 20, 50, 100}) {
            auto near = latencies(local, world, p, changes);
            auto far = latencies(remote, world, p, changes);
            std::printf("%5d ms | %9.2f %8.1f %8.1f | %9.2f %8.1f %8.1f\n", p, mean(near),
                        percentile(near, 0.5), percentile(near, 0.9), mean(far),
                        percentile(far, 0.5), percentile(far, 0.9));
        }
        kq7_close(remote);
        kq7_close(local);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
