// SPDX-License-Identifier: MIT
// kq7d's watches: how soon a change in the world reaches a watching client (from kq7sim's
// control socket taking "pin 0 1" to the client's event line) at each polling period, and the
// line's load from the polls with one watcher and with eight of the same reading, which must
// be the same: one poll for all.
//
//   kq7_watch_bench [CHANGES_PER_PERIOD] [LOAD_SECONDS]   (default 40 and 3)

#include "daemon.h"
#include "process.h"
#include "sim_control.h"
#include "test_paths.h"

#include "stats.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using kq7bench::percentile;

std::size_t polls_in(const std::string &trace) {
    std::ifstream in(trace);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.rfind("getpins ", 0) == 0;
    return n;
}

struct World {
    std::string dir;
    std::unique_ptr<Process> sim;
    std::unique_ptr<DaemonProcess> daemon;
    std::unique_ptr<SimControl> control;

    World() {
        char name[] = "/tmp/kq7-watch-bench-XXXXXX";
        if (!mkdtemp(name)) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        dir = name;
        sim = std::make_unique<Process>(std::vector<std::string>{
            KQ7SIM_PATH, "--control", dir + "/control", "--trace", dir + "/trace"});
        auto port = sim->read_line(20s);
        if (!port) {
            std::fprintf(stderr, "bench: kq7sim printed no port: %s\n", sim->err().c_str());
            std::exit(1);
        }
        daemon = std::make_unique<DaemonProcess>(*port);
        if (!daemon->ready()) {
            std::fprintf(stderr, "bench: kq7d did not start: %s\n",
                         daemon->process().err().c_str());
            std::exit(1);
        }
        control = std::make_unique<SimControl>(dir + "/control");
    }
    ~World() {
        control.reset();
        daemon.reset();
        sim.reset();
        std::filesystem::remove_all(dir);
    }
};

// Changes pin 0 `changes` times at random moments against one client watching the pins at
// period; the time from the world's "ok" to the event line, in ms.
std::vector<double> latencies(World &w, std::chrono::milliseconds period, int changes) {
    DaemonClient client(w.daemon->socket_path());
    client.ask("watch pins " + std::to_string(period.count()) + "ms");
    // The value as it is: pin 0 is left as the last period's changes left it.
    auto first = client.line();
    int level = first
                    ? static_cast<int>(
                          std::strtol(first->substr(first->rfind(' ') + 1).c_str(), nullptr, 0) & 1)
                    : 0;
    std::mt19937 random(42);
    std::uniform_int_distribution<int> pause(0, static_cast<int>(period.count()));
    std::vector<double> ms;
    for (int i = 0; i < changes; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random))); // any phase
        level ^= 1;
        std::string answer = w.control->ask("pin 0 " + std::to_string(level));
        auto changed = Clock::now();
        auto event = client.line(10s);
        auto told = Clock::now();
        if (answer != "ok" || !event || event->rfind("event pins ", 0) != 0) {
            std::fprintf(stderr, "bench: no event for change %d\n", i);
            std::exit(1);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(told - changed).count());
    }
    client.ask("unwatch");
    return ms;
}

// Polls a second on the line while `watchers` clients watch the pins at period.
double polls_per_second(World &w, int watchers, std::chrono::milliseconds period,
                        std::chrono::seconds span) {
    std::vector<std::unique_ptr<DaemonClient>> clients;
    for (int i = 0; i < watchers; ++i) {
        clients.push_back(std::make_unique<DaemonClient>(w.daemon->socket_path()));
        clients.back()->ask("watch pins " + std::to_string(period.count()) + "ms");
        clients.back()->line();
    }
    std::size_t before = polls_in(w.dir + "/trace");
    auto began = Clock::now();
    std::this_thread::sleep_for(span);
    std::size_t polls = polls_in(w.dir + "/trace") - before;
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    for (auto &c : clients)
        c->ask("unwatch");
    return static_cast<double>(polls) / seconds;
}

} // namespace

int main(int argc, char **argv) {
    int changes = argc > 1 ? std::atoi(argv[1]) : 40;
    int load_seconds = argc > 2 ? std::atoi(argv[2]) : 3;
    World w;
    std::printf("event latency: world change to the client's event line, %d changes each\n",
                changes);
    std::printf("%10s %10s %10s %10s %10s\n", "period", "median", "mean", "p90", "max");
    for (int p : {10, 20, 50, 100, 200}) {
        auto ms = latencies(w, std::chrono::milliseconds(p), changes);
        std::printf("%8d ms %7.1f ms %7.1f ms %7.1f ms %7.1f ms\n", p, percentile(ms, 0.5),
                    kq7bench::mean(ms), percentile(ms, 0.9), percentile(ms, 1.0));
    }
    std::printf("\nline load: getpins polls a second, pins watched at 50 ms for %d s\n",
                load_seconds);
    for (int watchers : {1, 8}) {
        double rate = polls_per_second(w, watchers, 50ms, std::chrono::seconds(load_seconds));
        // Each poll is one byte out (57) and one reply byte back: 10 bits each at 57600 baud.
        std::printf("%d watcher%s: %.1f polls/s, %.2f%% of the line each way\n", watchers,
                    watchers == 1 ? " " : "s", rate, 100.0 * rate * 10 / 57600);
    }
    return 0;
}
