// SPDX-License-Identifier: MIT
// A fleet of boards on a broker, from one controller: N kq7sim, each under its own kq7d bridged
// to a mosquitto on 127.0.0.1, and this program opening every board by its URL through the
// library. Run by bench/fleet; not part of the test suite (it takes a minute or two).
//
//   kq7_fleet test [--boards N] [--bridged]
//       Sets and reads every board in turn, then all at once while the boards' broker is
//       restarted; every answer must be right or an error, and after the restart each board's
//       state must be the last one set. With --bridged the controller is on a second broker,
//       joined to the boards' one by a mosquitto bridge. Prints the counts and one kq7d's memory;
//       the status is 1 when any answer was wrong.
//   kq7_fleet bench [--boards N]
//       One request through the broker against the floor (an MQTT 5 request/response to a
//       trivial responder through the same broker), then the requests per second and the
//       p50/p99 latency of 1, 10 and N boards asked all at once.
//   kq7_fleet serve [--boards N]
//       Starts the fleet, prints its broker's URL, and keeps it up until its input ends: for
//       timing whole commands on it (kq7ctl mqtt://HOST/+ check against ask, below).
//   kq7_fleet ask mqtt://HOST:PORT
//       One plain MQTT 5 connection asks every board online on the broker check at once, as
//       kq7ctl mqtt://HOST/+ check does, and prints the answers: the least a fleet command
//       needs (connect, the retained statuses, a request and its answer each).

#include "bridged_board.h"
#include "broker.h"
#include "daemon.h"
#include "mqtt_peer.h"

#include "kq7.h"

#include "open_board.h"
#include "stats.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <regex>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using kq7bench::percentile;

Board open_url(const std::string &url, int timeout_ms) {
    kq7_options options{};
    options.timeout_ms = timeout_ms;
    return Board(kq7_open(url.c_str(), &options));
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// 200 processes with their pipes, and 100 connections with their sockets.
void raise_descriptor_limit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

// kq7d's resident memory now and at its peak, in KiB, from /proc.
std::string memory_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string rss = "?", peak = "?";
    for (std::string line; std::getline(status, line);) {
        auto value = [&] {
            std::string v = line.substr(line.find(':') + 1);
            return v.substr(v.find_first_not_of(" \t"));
        };
        if (line.rfind("VmRSS:", 0) == 0)
            rss = value();
        else if (line.rfind("VmHWM:", 0) == 0)
            peak = value();
    }
    return rss + " resident, " + peak + " at its peak";
}

// The boards' broker, the boards on it, and the broker the controller uses: the same one, or a
// second joined to it by a bridge.
struct Fleet {
    Fleet(int boards, bool bridged) {
        raise_descriptor_limit();
        std::vector<std::string> settings = {"allow_anonymous true", "max_queued_messages 0",
                                             "set_tcp_nodelay true"};
        lab = std::make_unique<Broker>(settings);
        for (int i = 0; i < boards; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "b%03d", i);
            members.push_back(std::make_unique<BridgedBoard>(*lab, name));
            if (!members.back()->ready()) {
                std::fprintf(stderr, "fleet: board %s did not come online\n", name);
                std::exit(1);
            }
        }
        if (bridged) {
            settings.insert(settings.end(),
                            {"connection lab", "address 127.0.0.1:" + std::to_string(lab->port()),
                             "bridge_protocol_version mqttv50", "restart_timeout 1",
                             "topic kq7/# both 1", "topic kq7-reply/# both 1"});
            office = std::make_unique<Broker>(settings);
        }
    }
    const Broker &controller_broker() const { return office ? *office : *lab; }
    std::string url(int i) const {
        return controller_broker().url() + "/" + members[static_cast<std::size_t>(i)]->name();
    }
    int size() const { return static_cast<int>(members.size()); }

    std::unique_ptr<Broker> lab;
    std::unique_ptr<Broker> office;
    std::vector<std::unique_ptr<BridgedBoard>> members;
};

// Opens every board, retrying while the bridge brings the statuses over.
std::vector<Board> open_all(const Fleet &fleet, int timeout_ms) {
    std::vector<Board> boards;
    auto deadline = Clock::now() + 30s;
    for (int i = 0; i < fleet.size(); ++i) {
        Board b = open_url(fleet.url(i), timeout_ms);
        while (!b && Clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            b = open_url(fleet.url(i), timeout_ms);
        }
        if (!b) {
            std::fprintf(stderr, "fleet: %s: %s (%s)\n", fleet.url(i).c_str(), std::strerror(errno),
                         kq7_error_detail());
            std::exit(1);
        }
        boards.push_back(std::move(b));
    }
    return boards;
}

struct Counts {
    // late: a read that gave the value of an earlier write which had failed (timed out) and whose
    // request reached the board after a later write: the board's true state, not a mispairing.
    std::atomic<long> right{0}, failed{0}, wrong{0}, late{0};
    std::map<std::string, long> reasons;
    std::mutex mutex;
    void fail(int error) {
        ++failed;
        // This thread's, of the call that failed; one line for all the boards.
        std::string detail =
            std::regex_replace(kq7_error_detail(), std::regex("b[0-9]{3}"), "a board");
        std::lock_guard<std::mutex> lock(mutex);
        ++reasons[std::string(std::strerror(error)) + (detail.empty() ? "" : ": " + detail)];
    }
    std::string text() {
        std::string why;
        for (const auto &[reason, n] : reasons)
            why += (why.empty() ? "" : ", ") + std::to_string(n) + " " + reason;
        return std::to_string(right) + " right, " + std::to_string(failed) + " errors" +
               (why.empty() ? "" : " (" + why + ")") + ", " + std::to_string(wrong) + " wrong" +
               (late ? ", " + std::to_string(late) + " from a failed write that came late" : "");
    }
};

// What a board's EEPROM cell may hold: the last value written for sure, and any whose write
// failed after it (the request may have run on the board before its answer was lost).
struct Cell {
    std::set<int> possible = {0xFF}; // erased
    void written(int value) { possible = {value}; }
    void maybe(int value) { possible.insert(value); }
};

int run_test(int boards, bool bridged) {
    auto started = Clock::now();
    Fleet fleet(boards, bridged);
    std::printf("fleet: %d boards (kq7sim and kq7d each) on one broker%s, up in %.1f s\n", boards,
                bridged ? "; the controller on a second, joined by a bridge" : "",
                std::chrono::duration<double>(Clock::now() - started).count());
    std::vector<Board> open = open_all(fleet, 3000);
    const int addr = 20;
    std::vector<Cell> cells(static_cast<std::size_t>(boards));

    // In turn: each board set and read back, one after the other.
    Counts in_turn;
    started = Clock::now();
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < boards; ++i) {
            kq7_board *b = open[static_cast<std::size_t>(i)].get();
            int value = (i * 7 + round) & 0xFF, tris = (i + round) & 0xFF;
            Cell &cell = cells[static_cast<std::size_t>(i)];
            if (kq7_writeee(b, addr, value) != 0 || kq7_settris(b, tris) != 0) {
                cell.maybe(value);
                in_turn.fail(errno);
                continue;
            }
            cell.written(value);
            int got = kq7_readee(b, addr), got_tris = kq7_gettris(b);
            if (got < 0 || got_tris < 0)
                in_turn.fail(errno);
            else if (got != value || got_tris != tris)
                ++in_turn.wrong;
            else
                ++in_turn.right;
        }
    std::printf("in turn, 3 rounds: %s in %.2f s\n", in_turn.text().c_str(),
                std::chrono::duration<double>(Clock::now() - started).count());

    // All at once, the boards' broker restarted meanwhile.
    Counts at_once, after;
    std::atomic<bool> restarted{false}, stop{false};
    std::vector<std::thread> loops;
    for (int i = 0; i < boards; ++i)
        loops.emplace_back([&, i] {
            kq7_board *b = open[static_cast<std::size_t>(i)].get();
            Cell &cell = cells[static_cast<std::size_t>(i)];
            // The writes that failed lately: a request queued in a broker (or a bridge that was
            // reconnecting) may still reach the board after a later write, within its expiry.
            std::vector<std::pair<int, Clock::time_point>> failed_writes;
            for (int n = 0; !stop; ++n) {
                Counts &counts = restarted ? after : at_once;
                int value = (i + 13 * n) & 0xFF;
                if (kq7_writeee(b, addr, value) != 0) {
                    cell.maybe(value);
                    counts.fail(errno);
                    auto now = Clock::now();
                    failed_writes.erase(
                        std::remove_if(failed_writes.begin(), failed_writes.end(),
                                       [&](const auto &f) { return f.second < now - 30s; }),
                        failed_writes.end());
                    failed_writes.emplace_back(value, now);
                    std::this_thread::sleep_for(20ms);
                    continue;
                }
                cell.written(value);
                int got = kq7_readee(b, addr);
                auto lately = Clock::now() - 30s;
                auto came_late = [&] {
                    for (const auto &[v, when] : failed_writes)
                        if (v == got && when > lately)
                            return true;
                    return false;
                };
                if (got < 0)
                    counts.fail(errno);
                else if (got == value)
                    ++counts.right;
                else if (came_late())
                    ++counts.late;
                else
                    ++counts.wrong;
            }
        });
    std::this_thread::sleep_for(3s);
    auto down = Clock::now();
    fleet.lab->stop();
    std::this_thread::sleep_for(500ms);
    fleet.lab->start();
    restarted = true;
    bool all_online = true;
    for (int i = 0; i < boards; ++i)
        all_online &=
            wait_for_status(fleet.controller_broker().port(),
                            fleet.members[static_cast<std::size_t>(i)]->name(), "online", 60s);
    double back = std::chrono::duration<double>(Clock::now() - down).count();
    std::this_thread::sleep_for(5s);
    stop = true;
    for (auto &t : loops)
        t.join();
    std::printf("all at once, before the restart: %s\n", at_once.text().c_str());
    std::printf("the boards' broker stopped for 0.5 s: every board online again, as the "
                "controller's broker has it, %.1f s after it stopped%s\n",
                back, all_online ? "" : " (NOT ALL)");
    std::printf("all at once, from the restart on: %s\n", after.text().c_str());

    // The states after the restart: each board holds what was last set on it.
    Counts states;
    for (int i = 0; i < boards; ++i) {
        int got = -1;
        for (int tries = 0; tries < 20 && got < 0; ++tries) {
            got = kq7_readee(open[static_cast<std::size_t>(i)].get(), addr);
            if (got < 0)
                std::this_thread::sleep_for(100ms);
        }
        const std::set<int> &possible = cells[static_cast<std::size_t>(i)].possible;
        if (got < 0)
            states.fail(errno);
        else if (!possible.count(got))
            ++states.wrong;
        else
            ++states.right;
    }
    std::printf("states after the restart: %s\n", states.text().c_str());
    std::printf("one kq7d's memory: %s\n",
                memory_of(fleet.members[0]->daemon().process().pid()).c_str());
    long wrong = in_turn.wrong + at_once.wrong + after.wrong + states.wrong;
    bool recovered = all_online && after.right > 0 && states.failed == 0;
    std::printf("fleet: %s\n", wrong == 0 && recovered ? "every answer right or an error"
                                                       : "FAILED: wrong answers or no recovery");
    open.clear();
    return wrong == 0 && recovered ? 0 : 1;
}

// A plain libmosquitto client, MQTT 5 with TCP_NODELAY, its callbacks given owner.
mosquitto *plain_client(void *owner) {
    mosquitto *m = mosquitto_new(nullptr, true, owner);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    return m;
}

// A trivial responder: answers each request at once on its response topic, with its correlation
// data, at QoS 0 as kq7d answers; and it says it is online, as kq7d does.
class Responder {
  public:
    Responder(int port, const std::string &name) : base_("kq7/" + name + "/") {
        mosq_ = plain_client(this);
        mosquitto_message_v5_callback_set(mosq_, &Responder::answer);
        mosquitto_connect_v5_callback_set(
            mosq_, [](mosquitto *m, void *self, int, int, const mosquitto_property *) {
                auto &r = *static_cast<Responder *>(self);
                mosquitto_subscribe_v5(m, nullptr, (r.base_ + "command").c_str(), 1, 0, nullptr);
                mosquitto_publish_v5(m, nullptr, (r.base_ + "status").c_str(), 6, "online", 1, true,
                                     nullptr);
            });
        mosquitto_connect_bind_v5(mosq_, "127.0.0.1", port, 30, nullptr, nullptr);
        mosquitto_loop_start(mosq_);
    }
    ~Responder() {
        mosquitto_publish_v5(mosq_, nullptr, (base_ + "status").c_str(), 0, nullptr, 1, true,
                             nullptr);
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }

  private:
    static void answer(mosquitto *m, void *, const mosquitto_message *,
                       const mosquitto_property *p) {
        char *topic = nullptr;
        void *correlation = nullptr;
        uint16_t length = 0;
        mosquitto_property_read_string(p, MQTT_PROP_RESPONSE_TOPIC, &topic, false);
        mosquitto_property_read_binary(p, MQTT_PROP_CORRELATION_DATA, &correlation, &length, false);
        mosquitto_property *props = nullptr;
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation, length);
        if (topic)
            mosquitto_publish_v5(m, nullptr, topic, 1, "0", 0, false, props);
        mosquitto_property_free_all(&props);
        free(topic);
        free(correlation);
    }
    std::string base_;
    mosquitto *mosq_ = nullptr;
};

// The floor's requester: a plain libmosquitto client on its own network thread, as the
// library's is, publishing each request at QoS 1 (its acknowledgement answered at once, as the
// library does) and waiting for the answer with its correlation data.
class Requester {
  public:
    explicit Requester(int port) {
        mosq_ = plain_client(this);
        mosquitto_message_v5_callback_set(
            mosq_,
            [](mosquitto *, void *self, const mosquitto_message *, const mosquitto_property *) {
                auto &r = *static_cast<Requester *>(self);
                std::lock_guard<std::mutex> lock(r.mutex_);
                ++r.answers_;
                r.changed_.notify_all();
            });
        mosquitto_publish_v5_callback_set(
            mosq_, [](mosquitto *m, void *, int, int, const mosquitto_property *) {
                int now = 1;
                setsockopt(mosquitto_socket(m), IPPROTO_TCP, TCP_QUICKACK, &now, sizeof now);
            });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto *, void *self, int, int, const int *) {
            auto &r = *static_cast<Requester *>(self);
            std::lock_guard<std::mutex> lock(r.mutex_);
            r.subscribed_ = true;
            r.changed_.notify_all();
        });
        mosquitto_connect_bind_v5(mosq_, "127.0.0.1", port, 30, nullptr, nullptr);
        mosquitto_loop_start(mosq_);
        mosquitto_subscribe_v5(mosq_, nullptr, "floor/answers", 1, 0, nullptr);
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return subscribed_; });
    }
    ~Requester() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    bool ask() {
        mosquitto_property *props = nullptr;
        mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, "floor/answers");
        std::string correlation = std::to_string(++asked_);
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<uint16_t>(correlation.size()));
        std::unique_lock<std::mutex> lock(mutex_);
        long want = answers_ + 1;
        lock.unlock();
        mosquitto_publish_v5(mosq_, nullptr, "kq7/floor/command", 5, "check", 1, false, props);
        mosquitto_property_free_all(&props);
        lock.lock();
        return changed_.wait_for(lock, 2s, [&] { return answers_ >= want; });
    }

  private:
    mosquitto *mosq_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool subscribed_ = false;
    long answers_ = 0;
    long asked_ = 0;
};

std::vector<double> time_requests(const std::function<bool()> &request, int count) {
    std::vector<double> times;
    for (int i = 0; i < 50; ++i) // warming up
        request();
    for (int i = 0; i < count; ++i) {
        auto t = Clock::now();
        if (!request()) {
            std::fprintf(stderr, "fleet: a request failed\n");
            std::exit(1);
        }
        times.push_back(micros(Clock::now() - t));
    }
    return times;
}

int run_bench(int boards) {
    Fleet fleet(boards, false);
    mosquitto_lib_init();
    const int port = fleet.lab->port();
    Responder responder(port, "floor");
    Requester requester(port);
    Board board = open_url(fleet.url(0), 2000);
    Board floor_board = open_url(fleet.lab->url() + "/floor", 2000);
    if (!board || !floor_board) {
        std::fprintf(stderr, "fleet: %s (%s)\n", std::strerror(errno), kq7_error_detail());
        return 1;
    }
    // Interleaved, so that a slow spell of the machine falls on all three alike.
    DaemonClient local(fleet.members[0]->folder() + "/kq7d.sock");
    std::vector<double> through, floor, library_floor, socket;
    for (int round = 0; round < 10; ++round) {
        auto a = time_requests([&] { return kq7_check(board.get()) >= 0; }, 200);
        auto b = time_requests([&] { return requester.ask(); }, 200);
        auto c = time_requests([&] { return kq7_check(floor_board.get()) >= 0; }, 200);
        auto d = time_requests([&] { return local.ask("check") == "0"; }, 200);
        through.insert(through.end(), a.begin(), a.end());
        floor.insert(floor.end(), b.begin(), b.end());
        library_floor.insert(library_floor.end(), c.begin(), c.end());
        socket.insert(socket.end(), d.begin(), d.end());
    }
    double p50 = percentile(through, 0.5), f50 = percentile(floor, 0.5);
    std::printf("one request (check) through the broker, kq7d and kq7sim: median %.0f us, "
                "p99 %.0f us\n",
                p50, percentile(through, 0.99));
    std::printf("the floor, a plain MQTT 5 request/response to a trivial responder: median %.0f "
                "us, p99 %.0f us\n",
                f50, percentile(floor, 0.99));
    std::printf("the library to the same responder: median %.0f us, p99 %.0f us\n",
                percentile(library_floor, 0.5), percentile(library_floor, 0.99));
    std::printf("the same request through kq7d's local socket (kq7d and kq7sim alone): median "
                "%.0f us, p99 %.0f us\n",
                percentile(socket, 0.5), percentile(socket, 0.99));
    std::printf("through the broker / the floor: %.2f (goal <= 1.5)\n", p50 / f50);

    for (int n : {1, 10, boards}) {
        if (n > boards)
            continue;
        std::vector<Board> open;
        for (int i = 0; i < n; ++i)
            open.push_back(open_url(fleet.url(i), 2000));
        std::vector<std::vector<double>> times(static_cast<std::size_t>(n));
        std::atomic<bool> stop{false};
        std::atomic<long> failures{0};
        std::vector<std::thread> loops;
        auto started = Clock::now();
        for (int i = 0; i < n; ++i)
            loops.emplace_back([&, i] {
                auto &mine = times[static_cast<std::size_t>(i)];
                while (!stop) {
                    auto t = Clock::now();
                    if (kq7_check(open[static_cast<std::size_t>(i)].get()) < 0)
                        ++failures;
                    else
                        mine.push_back(micros(Clock::now() - t));
                }
            });
        std::this_thread::sleep_for(5s);
        stop = true;
        for (auto &t : loops)
            t.join();
        double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::vector<double> all;
        for (auto &v : times)
            all.insert(all.end(), v.begin(), v.end());
        std::printf("%3d boards at once: %7.0f requests/s, p50 %5.0f us, p99 %6.0f us, %ld "
                    "errors\n",
                    n, static_cast<double>(all.size()) / seconds, percentile(all, 0.5),
                    percentile(all, 0.99), failures.load());
    }
    std::printf("one kq7d's memory: %s\n",
                memory_of(fleet.members[0]->daemon().process().pid()).c_str());
    return 0;
}

int run_serve(int boards) {
    Fleet fleet(boards, false);
    std::printf("%s\n", fleet.lab->url().c_str());
    std::fflush(stdout);
    char buf[256];
    while (std::fgets(buf, sizeof buf, stdin)) {
    }
    return 0;
}

// One connection asking every online board of the broker at once. The retained statuses have all
// come when a marker sent to its own topic after the subscriptions comes back.
class FleetAsker {
  public:
    explicit FleetAsker(int port) {
        mosq_ = plain_client(this);
        mosquitto_message_v5_callback_set(mosq_, &FleetAsker::message);
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto *m, void *, int, int, const int *) {
            mosquitto_property *props = nullptr;
            mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, "marker", 6);
            mosquitto_publish_v5(m, nullptr, "fleet-asker/answers", 0, nullptr, 1, false, props);
            mosquitto_property_free_all(&props);
        });
        mosquitto_publish_v5_callback_set(
            mosq_, [](mosquitto *m, void *, int, int, const mosquitto_property *) {
                int now = 1;
                setsockopt(mosquitto_socket(m), IPPROTO_TCP, TCP_QUICKACK, &now, sizeof now);
            });
        if (mosquitto_connect_bind_v5(mosq_, "127.0.0.1", port, 30, nullptr, nullptr) !=
            MOSQ_ERR_SUCCESS)
            return;
        mosquitto_loop_start(mosq_);
        char *topics[] = {const_cast<char *>("fleet-asker/answers"),
                          const_cast<char *>("kq7/+/status")};
        mosquitto_subscribe_multiple(mosq_, nullptr, 2, topics, 1, 0, nullptr);
    }
    ~FleetAsker() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    // Every online board's answer to check, by name; false when they did not all come in 10 s.
    bool ask(std::map<std::string, std::string> &answers) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, 10s, [&] { return marked_; }))
            return false;
        std::vector<std::string> names = online_;
        lock.unlock();
        for (const std::string &name : names) {
            mosquitto_property *props = nullptr;
            mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, "fleet-asker/answers");
            mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, name.data(),
                                          static_cast<uint16_t>(name.size()));
            mosquitto_publish_v5(mosq_, nullptr, ("kq7/" + name + "/command").c_str(), 5, "check",
                                 1, false, props);
            mosquitto_property_free_all(&props);
        }
        lock.lock();
        bool all = changed_.wait_for(lock, 10s, [&] { return answers_.size() >= names.size(); });
        answers = answers_;
        return all;
    }

  private:
    static void message(mosquitto *, void *self, const mosquitto_message *m,
                        const mosquitto_property *p) {
        auto &a = *static_cast<FleetAsker *>(self);
        std::string topic = m->topic;
        std::string payload(static_cast<const char *>(m->payload),
                            static_cast<std::size_t>(m->payloadlen));
        std::lock_guard<std::mutex> lock(a.mutex_);
        if (topic == "fleet-asker/answers") {
            void *data = nullptr;
            uint16_t size = 0;
            std::string correlation;
            if (mosquitto_property_read_binary(p, MQTT_PROP_CORRELATION_DATA, &data, &size,
                                               false)) {
                correlation.assign(static_cast<const char *>(data), size);
                free(data);
            }
            if (correlation == "marker")
                a.marked_ = true;
            else
                a.answers_[correlation] = payload;
        } else if (payload == "online") {
            a.online_.push_back(topic.substr(4, topic.size() - 11)); // kq7/NAME/status
        }
        a.changed_.notify_all();
    }
    mosquitto *mosq_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool marked_ = false;
    std::vector<std::string> online_;
    std::map<std::string, std::string> answers_;
};

int run_ask(const std::string &url) {
    std::size_t colon = url.rfind(':');
    if (url.rfind("mqtt://127.0.0.1:", 0) != 0 || colon == std::string::npos)
        return 2;
    mosquitto_lib_init();
    std::map<std::string, std::string> answers;
    bool all;
    {
        FleetAsker asker(std::atoi(url.c_str() + colon + 1));
        all = asker.ask(answers);
    }
    std::string text;
    for (const auto &[name, answer] : answers)
        text += name + ": " + answer + "\n";
    std::fputs(text.c_str(), stdout);
    return all ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "ask" && argc == 3)
        return run_ask(argv[2]);
    int boards = 100;
    bool bridged = false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--boards" && i + 1 < argc)
            boards = std::atoi(argv[++i]);
        else if (a == "--bridged")
            bridged = true;
        else
            mode = "";
    }
    if ((mode != "test" && mode != "bench" && mode != "serve") || boards < 1 || boards > 500) {
        std::fprintf(stderr, "Usage: kq7_fleet test [--boards N] [--bridged]\n"
                             "       kq7_fleet bench [--boards N]\n"
                             "       kq7_fleet serve [--boards N]\n"
                             "       kq7_fleet ask mqtt://127.0.0.1:PORT\n");
        return 2;
    }
    if (mode == "serve")
        return run_serve(boards);
    return mode == "test" ? run_test(boards, bridged) : run_bench(boards);
}
