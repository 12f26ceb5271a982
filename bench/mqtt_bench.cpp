// SPDX-License-Identifier: MIT
// The MQTT bridge's cost: from a pwm/set published on a broker on loopback to its bytes on the
// board's line, one message at a time (median and 99th percentile over 1000), and the rate it
// sustains for a burst; beside them the same request through kq7d's local socket, which is
// everything but MQTT. The board is a pseudo-terminal whose master side this program reads, so
// that both ends are timed on one clock.
//
//   kq7_mqtt_bench [MESSAGES_FOR_LATENCY] [MESSAGES_FOR_RATE]   (default 1000 and 5000)

#include "board_pty.h"
#include "broker.h"
#include "mqtt_paths.h"
#include "mqtt_peer.h"
#include "process.h"
#include "test_paths.h"

#include "stats.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mosquitto.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using kq7bench::percentile;

// A publisher that does not wait for the broker: its thread sends what publish() queues.
class Publisher {
  public:
    explicit Publisher(int port) {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(nullptr, true, nullptr);
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_max_inflight_messages_set(mosq_, 0); // a whole burst in flight
        if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "bench: cannot connect to the broker\n");
            std::exit(1);
        }
        mosquitto_loop_start(mosq_);
    }
    ~Publisher() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    void publish(const std::string &topic, const std::string &payload) {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, false);
    }

  private:
    mosquitto *mosq_ = nullptr;
};

int connect_unix(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    return fd;
}

Bytes pwm_bytes(int duty) {
    return {0x06, 0x80, 0x54, static_cast<std::uint8_t>(0x80 + (duty >> 1))};
}

// Sends each request and waits for its four bytes on the line; the times in microseconds. Then
// after(), untimed.
std::vector<double> one_at_a_time(
    Pty &pty, int messages, std::function<void(int duty)> send,
    std::function<void()> after = [] {}) {
    std::vector<double> times;
    for (int i = 0; i < messages + 50; ++i) {
        int duty = 2 * (i % 128);
        auto start = Clock::now();
        send(duty);
        Bytes got = pty.receive(4, 5s);
        auto end = Clock::now();
        if (got != pwm_bytes(duty)) {
            std::fprintf(stderr, "bench: request %d: got %s\n", i, hex(got).c_str());
            std::exit(1);
        }
        after();
        if (i >= 50) // the first ones warm up the connections and caches
            times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    return times;
}

// Sends every request at once and reads the line until the last one's bytes (or until it has
// been quiet for a second); messages per second, from the first send to the last byte.
double burst(Pty &pty, int messages, std::function<void(int duty)> send) {
    auto start = Clock::now();
    for (int i = 0; i < messages; ++i)
        send(2 * (i % 128));
    std::size_t want = 4 * static_cast<std::size_t>(messages), got = 0;
    auto last = start;
    while (got < want) {
        Bytes b = pty.receive(1, 1s);
        if (b.empty())
            break;
        got += b.size();
        last = Clock::now();
    }
    if (got != want) {
        std::fprintf(stderr, "bench: only %zu of %zu bytes arrived\n", got, want);
        std::exit(1);
    }
    return static_cast<double>(got / 4) / std::chrono::duration<double>(last - start).count();
}

void report(const char *what, const std::vector<double> &times) {
    std::printf("%-28s median %4.0f us, p99 %5.0f us, worst %5.0f us (%zu requests)\n", what,
                percentile(times, 0.5), percentile(times, 0.99), percentile(times, 1.0),
                times.size());
}

} // namespace

int main(int argc, char **argv) {
    int latency_messages = argc > 1 ? std::atoi(argv[1]) : 1000;
    int rate_messages = argc > 2 ? std::atoi(argv[2]) : 5000;
    const std::string topic = "kq7/bench/pwm/set";

    // A broker as mosquitto comes (Nagle's algorithm on), except that it holds a whole burst
    // for a subscriber: by default it drops what is beyond 1000 messages in flight or queued.
    Broker broker({"allow_anonymous true", "max_queued_messages 0"});
    Pty pty;
    MqttPeer watcher(broker.port(), {"kq7/bench/status"});
    std::string socket = "/tmp/kq7-mqtt-bench-" + std::to_string(getpid()) + ".sock";
    Process daemon(std::vector<std::string>{KQ7D_PATH, "--socket", socket, "--mqtt", broker.url(),
                                            "--mqtt-name", "bench", pty.slave_path()});
    if (!watcher.wait_for("kq7/bench/status", "online")) {
        std::fprintf(stderr, "bench: kq7d did not come online\n");
        return 1;
    }
    // What kq7d asked the board at its start (its directions and levels, which this line never
    // answers) is not part of the requests timed below.
    pty.drain(300ms);
    Publisher publisher(broker.port());
    auto by_mqtt = [&](int duty) { publisher.publish(topic, std::to_string(duty)); };
    int local = connect_unix(socket);
    std::size_t answers_due = 0;
    auto by_socket = [&](int duty) {
        std::string line = "pwm -1 " + std::to_string(duty) + " 0\n";
        if (write(local, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            std::exit(1);
        ++answers_due;
    };
    auto drain_answers = [&] { // "ok\n" each
        std::string buf(3 * answers_due, '\0');
        std::size_t have = 0;
        while (have < buf.size()) {
            ssize_t n = read(local, &buf[have], buf.size() - have);
            if (n <= 0)
                std::exit(1);
            have += static_cast<std::size_t>(n);
        }
        answers_due = 0;
    };

    // What MQTT costs without kq7d: the same publication, to a subscriber of this program's.
    MqttPeer subscriber(broker.port(), {"bench/echo"});
    std::vector<double> broker_times;
    for (int i = 0; i < latency_messages + 50; ++i) {
        std::string payload = std::to_string(i);
        auto start = Clock::now();
        publisher.publish("bench/echo", payload);
        if (!subscriber.wait_for("bench/echo", payload, 5s)) {
            std::fprintf(stderr, "bench: the broker lost message %d\n", i);
            return 1;
        }
        if (i >= 50)
            broker_times.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }

    auto mqtt_times = one_at_a_time(pty, latency_messages, by_mqtt);
    auto socket_times = one_at_a_time(pty, latency_messages, by_socket, drain_answers);
    report("MQTT pwm/set to the line:", mqtt_times);
    report("local socket to the line:", socket_times);
    report("MQTT alone, to a subscriber:", broker_times);

    double mqtt_rate = burst(pty, rate_messages, by_mqtt);
    // The answers are read while the burst goes on, as a client must (kq7d drops one that
    // leaves too many unread).
    answers_due = static_cast<std::size_t>(rate_messages);
    std::thread reader(drain_answers);
    double socket_rate = burst(pty, rate_messages, [&](int duty) {
        std::string line = "pwm -1 " + std::to_string(duty) + " 0\n";
        if (write(local, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            std::exit(1);
    });
    reader.join();
    std::printf("burst of %d: MQTT %.0f messages/s, local socket %.0f requests/s; the line at "
                "57600 baud carries 1440/s (4 bytes of 10 bits each)\n",
                rate_messages, mqtt_rate, socket_rate);
    close(local);
    return 0;
}
