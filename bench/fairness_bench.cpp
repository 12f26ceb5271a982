// SPDX-License-Identifier: MIT
// The bridge's fairness: how long one commander's request waits for its answer behind another
// commander's flood of long requests, against the same request on an idle bridge. One
// mosquitto on 127.0.0.1, kq7sim bridged by kq7d, two MQTT 5 clients of the benchmark's, each
// with a response topic of its own (as the library's callers have).
//
//   kq7_fairness_bench [FLOOD_REQUESTS [SLEEP_MS]]   (default 100 requests of sleep 250)

#include "bridged_board.h"
#include "broker.h"
#include "mqtt_peer.h"

#include "stats.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Asks gettris samples times, one after the other, on the commander's own response topic: the
// time from each publication to its answer, in ms.
std::vector<double> round_trips(MqttPeer &commander, const std::string &name, int samples) {
    static int asked = 0;
    std::vector<double> ms;
    for (int i = 0; i < samples; ++i) {
        const std::string id = std::to_string(++asked);
        auto sent = Clock::now();
        commander.publish("kq7/bench/command", "gettris", "answers/" + name, id);
        auto got = commander.wait_for(
            [&](const Received &r) { return r.topic == "answers/" + name && r.correlation == id; },
            60s);
        if (!got) {
            std::fprintf(stderr, "bench: no answer to %s's request %d\n", name.c_str(), i);
            std::exit(1);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    return ms;
}

// The first sample too: behind the flood, the one that came while all of it waited.
void print(const char *what, const std::vector<double> &ms) {
    std::printf("%-20s first %8.1f ms   median %8.1f ms   p90 %8.1f ms   max %8.1f ms\n", what,
                ms.front(), kq7bench::percentile(ms, 0.5), kq7bench::percentile(ms, 0.9),
                *std::max_element(ms.begin(), ms.end()));
}

} // namespace

int main(int argc, char **argv) {
    const int flood = argc > 1 ? std::atoi(argv[1]) : 100;
    const int sleep_ms = argc > 2 ? std::atoi(argv[2]) : 250;
    // Without Nagle's algorithm, whose delayed ACKs would add some 40 ms to each request on both.
    Broker broker({"allow_anonymous true", "max_queued_messages 0", "set_tcp_nodelay true"});
    BridgedBoard board(broker, "bench", {}, {"--timeout", std::to_string(sleep_ms + 5000)});
    if (!board.ready()) {
        std::fprintf(stderr, "bench: kq7d is not online\n");
        return 1;
    }
    MqttPeer other(broker.port(), {"answers/other"});
    MqttPeer flooder(broker.port(), {"answers/flood"});
    round_trips(other, "other", 20); // warm up
    std::vector<double> idle = round_trips(other, "other", 40);

    const std::string line = "sleep " + std::to_string(sleep_ms);
    flooder.publish_many(flood, "kq7/bench/command", line, "answers/flood", "f");
    std::vector<double> behind = round_trips(other, "other", 10);
    std::size_t flood_answered = flooder.on("answers/flood").size();

    std::printf("one commander's gettris; the other's flood: %d x '%s' (%.1f s of board time)\n",
                flood, line.c_str(), flood * sleep_ms / 1000.0);
    print("on an idle bridge", idle);
    print("behind the flood", behind);
    const double added =
        *std::max_element(behind.begin(), behind.end()) - kq7bench::percentile(idle, 0.5);
    std::printf("added by the flood, at most: %.1f ms, %.2f of the flood's requests (one is %d "
                "ms); all of them would be %.1f s\n",
                added, added / sleep_ms, sleep_ms, flood * sleep_ms / 1000.0);
    std::printf("the flood's requests answered meanwhile: %zu of %d\n", flood_answered, flood);
    return 0;
}
