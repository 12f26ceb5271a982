// SPDX-License-Identifier: MIT
// Boards reached through an MQTT broker: the library given mqtt://HOST:PORT/NAME, against a real
// mosquitto on 127.0.0.1, kq7d bridging kq7sim to it, and the test's own MQTT client where the
// test needs to see or do what a broker's other clients would.

#include "bridged_board.h"
#include "broker.h"
#include "daemon.h"
#include "mqtt_paths.h"
#include "mqtt_peer.h"
#include "open_board.h"
#include "process.h"
#include "sim_control.h"
#include "sim_process.h"
#include "test_paths.h"

#include "kq7.h"
#include "kq7.hpp"
#include "kq7_operations.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <pthread.h>
#include <set>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

Board open_url(const std::string &url, int timeout_ms = 5000, const char *password_file = nullptr,
               const char *cafile = nullptr) {
    kq7_options options{};
    options.timeout_ms = timeout_ms;
    options.mqtt_password_file = password_file;
    options.mqtt_cafile = cafile;
    return Board(kq7_open(url.c_str(), &options));
}

// The errno and detail of an open that must fail.
struct Refusal {
    int error = 0;
    std::string detail;
};

Refusal refusal(const std::string &url, int timeout_ms = 5000, const char *password_file = nullptr,
                const char *cafile = nullptr) {
    errno = 0;
    Board board = open_url(url, timeout_ms, password_file, cafile);
    Refusal r{errno, kq7_error_detail()};
    EXPECT_FALSE(board) << url << " opened";
    return r;
}

std::string temp_folder() {
    char folder[] = "/tmp/kq7-broker-test-XXXXXX";
    if (!mkdtemp(folder))
        throw std::runtime_error("mkdtemp failed");
    return folder;
}

void write_file(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

struct Case {
    const char *op;
    std::vector<int> operands;
};

// Every operation of the table at least once, with operands that make each reply its own.
const std::vector<Case> every_operation = {
    {"reset", {}},          {"settris", {0x0f}},    {"setpins", {0x3c}},
    {"setled", {1}},        {"low", {2}},           {"high", {3}},
    {"toggle", {4}},        {"pulseout", {7, 100}}, {"writeee", {300, 0x5a}},
    {"pwm", {-1, 200, 0}},  {"pwm", {5, 201, 300}}, {"argdecr", {}},
    {"argincr", {}},        {"repeat", {2}},        {"toggle", {1}},
    {"freq", {1, 2, 1000}}, {"setcounter", {4, 1}}, {"check", {}},
    {"input", {3}},         {"a2d", {3}},           {"count", {2, 10}},
    {"readee", {300}},      {"gettris", {}},        {"getpins", {}},
    {"counter", {}},        {"pulsein", {1, 1}},    {"rctime", {2, 0}},
    {"resetall", {}},       {"gettris", {}},
};

const std::vector<std::string> sim_replies = {"--a2d",     "3=777", "--check",   "9",
                                              "--count",   "1234",  "--counter", "4321",
                                              "--pulsein", "555",   "--rctime",  "666"};

std::vector<std::string> trace_of(const std::string &path) {
    std::ifstream file(path);
    std::vector<std::string> bytes;
    for (std::string line; std::getline(file, line);)
        if (line.size() > 41)
            bytes.push_back(line.substr(41));
    return bytes;
}

TEST(ThroughTheBroker, EveryOperationSendsTheBytesAndGetsTheRepliesItDoesLocally) {
    Broker broker;
    BridgedBoard far(broker, "far", sim_replies);
    ASSERT_TRUE(far.ready()) << far.daemon().process().err();
    std::string folder = temp_folder();
    std::vector<std::string> near_options = sim_replies;
    near_options.insert(near_options.end(), {"--trace", folder + "/trace"});
    SimProcess near(near_options);
    Board local(kq7_open(near.path.c_str(), nullptr));
    Board remote = open_url(far.url());
    ASSERT_TRUE(local && remote) << std::strerror(errno) << ": " << kq7_error_detail();

    std::size_t before = far.trace().size(); // whatever kq7d itself sent at its start
    std::vector<int> locally, remotely;
    for (const Case &c : every_operation) {
        const kq7_operation *op = kq7_find_operation(c.op);
        ASSERT_TRUE(op) << c.op;
        locally.push_back(kq7_call(local.get(), op, c.operands.data()));
        remotely.push_back(kq7_call(remote.get(), op, c.operands.data()));
        EXPECT_EQ(remotely.back(), locally.back()) << c.op << ": " << std::strerror(errno);
    }
    EXPECT_EQ(locally[17], 9); // check, a2d: the simulator's replies, not zeros
    EXPECT_EQ(locally[19], 777);
    std::vector<std::string> near_bytes = trace_of(folder + "/trace");
    std::vector<std::string> far_bytes = far.trace();
    ASSERT_GE(far_bytes.size(), before);
    far_bytes.erase(far_bytes.begin(), far_bytes.begin() + static_cast<long>(before));
    EXPECT_EQ(far_bytes, near_bytes);
    std::system(("rm -rf '" + folder + "'").c_str());
}

TEST(ThroughTheBroker, OperandsAreCheckedBeforeAnythingIsPublished) {
    Broker broker;
    BridgedBoard board(broker, "checked");
    ASSERT_TRUE(board.ready());
    MqttPeer watcher(broker.port(), {"kq7/checked/command"});
    Board remote = open_url(board.url());
    ASSERT_TRUE(remote);
    errno = 0;
    EXPECT_EQ(kq7_high(remote.get(), 9), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kq7_pwm(remote.get(), 0, 256, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    // Single bytes have no request of their own, as through kq7d's socket.
    EXPECT_EQ(kq7_write(remote.get(), 1), -1);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(kq7_gettris(remote.get()), 255);
    auto seen = watcher.wait_until("kq7/checked/command",
                                   [](const std::vector<Received> &r) { return !r.empty(); });
    std::this_thread::sleep_for(100ms);
    seen = watcher.on("kq7/checked/command");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].payload, "gettris");
    EXPECT_EQ(seen[0].response_topic.rfind("kq7-reply/", 0), 0u) << seen[0].response_topic;
}

TEST(ThroughTheBroker, TheDaemonsErrorsAreTheCallersErrnos) {
    Broker broker;
    BridgedBoard board(broker, "errs", {"--silent"}, {"--timeout", "150"});
    ASSERT_TRUE(board.ready());
    Board remote = open_url(board.url(), 0); // kq7d's timeout bounds it
    ASSERT_TRUE(remote);
    errno = 0;
    EXPECT_EQ(kq7_a2d(remote.get(), 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(kq7_setled(remote.get(), 1), 0);
}

// The caller's timeout runs out while kq7d is busy for another client: the answer that comes
// late is passed over, never taken for the next request's.
TEST(ThroughTheBroker, AnAnswerTooLateIsNeverTakenForTheNextRequests) {
    Broker broker;
    BridgedBoard board(broker, "late", {"--reply-delay", "300", "--a2d", "0=777", "--check", "5"});
    ASSERT_TRUE(board.ready());
    DaemonClient other(board.folder() + "/kq7d.sock");
    Board remote = open_url(board.url(), 400);
    ASSERT_TRUE(remote);
    other.send("a2d 0\n"); // holds the board 300 ms
    std::this_thread::sleep_for(50ms);
    errno = 0;
    EXPECT_EQ(kq7_a2d(remote.get(), 0), -1); // answered at about 650 ms
    EXPECT_EQ(errno, ETIMEDOUT);
    // The a2d's 777 comes while this one waits: not its answer, which comes later still.
    errno = 0;
    EXPECT_EQ(kq7_check(remote.get()), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(kq7_check(remote.get()), 5);
    EXPECT_EQ(kq7_a2d(remote.get(), 0), 777);
    EXPECT_EQ(other.line(), "777");
}

// Each request says how long its caller still waits (kq7-timeout-ms) and when it was sent by
// the sender's wall clock (kq7-sent-ms), beside the message expiry in whole seconds: kq7d can
// then answer in time even after the request waited between the broker and kq7d. A caller with
// no timeout says neither.
TEST(ThroughTheBroker, EachRequestCarriesItsCallersDeadline) {
    Broker broker;
    BridgedBoard board(broker, "deadline", {"--check", "5"});
    ASSERT_TRUE(board.ready());
    MqttPeer spy(broker.port(), {"kq7/deadline/command"});
    auto wall_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    long long before = wall_ms();
    {
        Board timed = open_url(board.url(), 1500);
        ASSERT_TRUE(timed);
        EXPECT_EQ(kq7_check(timed.get()), 5);
    }
    long long after = wall_ms();
    {
        Board untimed = open_url(board.url(), 0);
        ASSERT_TRUE(untimed);
        EXPECT_EQ(kq7_check(untimed.get()), 5);
    }
    auto requests = spy.wait_until("kq7/deadline/command",
                                   [](const std::vector<Received> &r) { return r.size() >= 2; });
    ASSERT_EQ(requests.size(), 2u);
    const auto &timed = requests[0].user_properties;
    ASSERT_EQ(timed.count("kq7-timeout-ms"), 1u);
    ASSERT_EQ(timed.count("kq7-sent-ms"), 1u);
    int left = std::stoi(timed.at("kq7-timeout-ms"));
    EXPECT_GT(left, 1000);
    EXPECT_LE(left, 1500);
    long long sent = std::stoll(timed.at("kq7-sent-ms"));
    EXPECT_GE(sent, before);
    EXPECT_LE(sent, after);
    EXPECT_TRUE(requests[1].user_properties.empty());
}

// Someone else on the broker answers in the board's place: with correlation data of its own,
// or repeating a real answer's after it came. Neither is taken for an answer.
TEST(ThroughTheBroker, AnswersAreMatchedByTheirCorrelationDataAlone) {
    Broker broker;
    BridgedBoard board(broker, "spoofed", {"--a2d", "1=100", "--a2d", "2=200"});
    ASSERT_TRUE(board.ready());
    MqttPeer spy(broker.port(), {"kq7/spoofed/command"});
    std::atomic<bool> done{false};
    std::thread spoofer([&] {
        std::size_t answered = 0;
        while (!done) {
            auto seen = spy.on("kq7/spoofed/command");
            for (; answered < seen.size(); ++answered) {
                const Received &r = seen[answered];
                spy.publish(r.response_topic, "999", "", "not-a-correlation");
                std::this_thread::sleep_for(20ms); // after the real answer: a duplicate
                spy.publish(r.response_topic, "999", "", r.correlation);
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    Board remote = open_url(board.url());
    ASSERT_TRUE(remote);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(kq7_a2d(remote.get(), 1 + i % 2), 100 * (1 + i % 2)) << i;
        std::this_thread::sleep_for(30ms);
    }
    done = true;
    spoofer.join();
}

// kq7_cancel ends another thread's wait for an answer at once, without a timeout to end it, and
// every call after fails before anything is published; the board then closes as usual.
TEST(ThroughTheBroker, CancelEndsTheWaitsOfOtherThreadsAndEveryCallAfter) {
    Broker broker;
    BridgedBoard board(broker, "cancelled", {"--reply-delay", "3000", "--a2d", "0=777"});
    ASSERT_TRUE(board.ready());
    MqttPeer spy(broker.port(), {"kq7/cancelled/command"});
    kq7_board *remote = open_url(board.url(), 0).release();
    ASSERT_NE(remote, nullptr);
    int result = 0, error = 0;
    auto start = std::chrono::steady_clock::now();
    std::thread caller([&] {
        result = kq7_a2d(remote, 0);
        error = errno;
    });
    ASSERT_TRUE(spy.wait_for("kq7/cancelled/command", "a2d 0")); // the request is on its way
    EXPECT_EQ(kq7_cancel(remote), 0);
    caller.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ECANCELED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s); // not the answer's 3 s
    errno = 0;
    EXPECT_EQ(kq7_check(remote), -1);
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_EQ(kq7_close(remote), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(spy.on("kq7/cancelled/command").size(), 1u); // the check was never published
}

void on_signal(int) {}

// A signal (its handler installed without SA_RESTART) ends the wait for an answer on an
// interruptible board with EINTR, and the board answers the next request; by default the wait
// goes on to the answer.
TEST(ThroughTheBroker, ASignalEndsTheWaitOfAnInterruptibleBoardOnly) {
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old);
    Broker broker;
    BridgedBoard board(broker, "signalled", {"--reply-delay", "1500", "--a2d", "0=777"});
    ASSERT_TRUE(board.ready());
    kq7_board *remote = open_url(board.url(), 0).release();
    ASSERT_NE(remote, nullptr);
    pthread_t me = pthread_self();
    auto signal_me = [me] {
        return std::thread([me] {
            std::this_thread::sleep_for(300ms);
            pthread_kill(me, SIGUSR1);
        });
    };
    std::thread signaller = signal_me();
    EXPECT_EQ(kq7_a2d(remote, 0), 777); // not interruptible: the signal is passed over
    signaller.join();

    ASSERT_EQ(kq7_set_interruptible(remote, 1), 0);
    signaller = signal_me();
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(kq7_a2d(remote, 0), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms); // not the answer's 1.5 s
    signaller.join();
    EXPECT_EQ(kq7_a2d(remote, 0), 777); // the late answer is not taken for this one
    EXPECT_EQ(kq7_close(remote), 0);
    sigaction(SIGUSR1, &old, nullptr);
}

// A forked child that closes the board (as its exit would) leaves the opener's connection alone:
// the child ends at once, and the request the parent has under way meanwhile is answered.
TEST(ThroughTheBroker, ABoardClosedInAForkedChildLeavesTheOpenersConnection) {
    Broker broker;
    BridgedBoard board(broker, "forked", {"--reply-delay", "1000", "--a2d", "3=333"});
    ASSERT_TRUE(board.ready());
    MqttPeer spy(broker.port(), {"kq7/forked/command"});
    Board remote = open_url(board.url());
    ASSERT_TRUE(remote);
    int result = 0, error = 0;
    std::thread caller([&] {
        result = kq7_a2d(remote.get(), 3);
        error = errno;
    });
    ASSERT_TRUE(spy.wait_for("kq7/forked/command", "a2d 3"));
    pid_t child = fork();
    if (child == 0) {
        alarm(10); // a close that waits for the opener's thread ends here
        kq7_close(remote.release());
        _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    caller.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(result, 333) << std::strerror(error);
    EXPECT_EQ(kq7_setled(remote.get(), 1), 0);
}

TEST(ThroughTheBroker, TheBrokerRestartedMidRequestGivesAnswersOrErrorsNeverWrongOnes) {
    Broker broker;
    BridgedBoard board(broker, "restart");
    ASSERT_TRUE(board.ready());
    std::atomic<bool> stop{false};
    std::atomic<int> right{0}, failed{0}, wrong{0}, right_after{0};
    std::atomic<bool> restarted{false};
    std::vector<std::thread> loops;
    for (int t = 0; t < 4; ++t)
        loops.emplace_back([&, t] {
            Board remote = open_url(board.url(), 1000);
            if (!remote) {
                ++failed;
                return;
            }
            for (int i = 0; !stop; ++i) {
                int addr = 100 + t, value = (t * 50 + i) & 0xFF;
                bool wrote = kq7_writeee(remote.get(), addr, value) == 0;
                int got = kq7_readee(remote.get(), addr);
                if (!wrote || got < 0)
                    ++failed;
                else if (got != value)
                    ++wrong;
                else
                    ++(restarted ? right_after : right);
            }
        });
    std::this_thread::sleep_for(500ms);
    broker.stop();
    std::this_thread::sleep_for(300ms);
    broker.start();
    restarted = true;
    // Back within kq7d's and the library's retries, with time for many requests after.
    ASSERT_TRUE(wait_for_status(broker.port(), "restart", "online"));
    std::this_thread::sleep_for(1500ms);
    stop = true;
    for (auto &t : loops)
        t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(right, 0);
    EXPECT_GT(right_after, 0) << failed << " failed";
}

TEST(ThroughTheBroker, ABoardOfflineIsEnodevToOpenAndEioToUse) {
    Broker broker;
    BridgedBoard board(broker, "flaky");
    ASSERT_TRUE(board.ready());
    Board remote = open_url(board.url(), 2000);
    ASSERT_TRUE(remote);
    EXPECT_EQ(kq7_gettris(remote.get()), 255);
    board.stop_sim(); // kq7d finds the line lost at its next request, and goes offline
    errno = 0;
    EXPECT_EQ(kq7_gettris(remote.get()), -1);
    EXPECT_EQ(errno, EIO);
    ASSERT_TRUE(wait_for_status(broker.port(), "flaky", "offline"));
    errno = 0;
    EXPECT_EQ(kq7_gettris(remote.get()), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_NE(std::string(kq7_error_detail()).find("flaky is offline"), std::string::npos)
        << kq7_error_detail();
    Refusal r = refusal(board.url());
    EXPECT_EQ(r.error, ENODEV);
    EXPECT_NE(r.detail.find("flaky is offline since 20"), std::string::npos) << r.detail;
    board.start_sim(); // kq7d reopens it: online again, and the open board works again
    ASSERT_TRUE(wait_for_status(broker.port(), "flaky", "online"));
    EXPECT_EQ(kq7_gettris(remote.get()), 255) << kq7_error_detail();

    board.daemon().process().signal(SIGKILL); // the broker publishes its will: offline
    ASSERT_TRUE(wait_for_status(broker.port(), "flaky", "offline", 60s));
    errno = 0;
    EXPECT_EQ(kq7_gettris(remote.get()), -1);
    EXPECT_EQ(errno, EIO);
}

// A board's event, or nothing within wait (errno says why).
struct Got {
    std::string reading;
    int value = -1;
};
std::optional<Got> event_of(kq7_board *board, int wait_ms) {
    char reading[KQ7_READING_SIZE];
    int value = -1;
    if (kq7_next_event(board, reading, sizeof reading, &value, wait_ms) != 0)
        return std::nullopt;
    return Got{reading, value};
}

// Watches through the broker: each caller's events are its own, among its answers.
TEST(ThroughTheBroker, WatchesTellTheValueThenEachChangeToTheirOwnCallerOnly) {
    Broker broker;
    std::string folder = temp_folder();
    BridgedBoard board(broker, "watched", {"--control", folder + "/control", "--counter", "5"});
    ASSERT_TRUE(board.ready());
    MqttPeer replies(broker.port(), {"kq7/watched/reply"});
    Board a = open_url(board.url()), b = open_url(board.url());
    ASSERT_TRUE(a && b) << kq7_error_detail();
    errno = 0;
    EXPECT_FALSE(event_of(a.get(), 0)); // none yet
    EXPECT_EQ(errno, ETIMEDOUT);
    ASSERT_EQ(kq7_watch(a.get(), "pins", 20), 0) << std::strerror(errno) << kq7_error_detail();
    ASSERT_EQ(kq7_watch(b.get(), "counter", 20), 0) << std::strerror(errno);
    auto first = event_of(a.get(), 5000);
    ASSERT_TRUE(first) << std::strerror(errno);
    EXPECT_EQ(first->reading, "pins");
    EXPECT_EQ(first->value, 0);
    auto counter = event_of(b.get(), 5000);
    ASSERT_TRUE(counter);
    EXPECT_EQ(counter->reading, "counter");
    EXPECT_EQ(counter->value, 5);

    SimControl world(folder + "/control");
    ASSERT_EQ(world.ask("pin 2 1"), "ok");
    std::this_thread::sleep_for(300ms); // its event comes while the next call waits for its answer
    EXPECT_EQ(kq7_gettris(a.get()), 255);
    auto changed = event_of(a.get(), 5000);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->reading, "pins");
    EXPECT_EQ(changed->value, 0x04);
    EXPECT_FALSE(event_of(b.get(), 300)); // the pins are a's watch, not b's
    EXPECT_FALSE(event_of(a.get(), 0));   // no change, no event

    // What kq7d refuses is the local errno, and nothing is watched by it.
    const std::pair<const char *, int> refused[] = {
        {"eeprom", 100}, {"pins", 5}, {"pins 1s\ngetpins", 100}, {nullptr, 100}};
    for (auto [name, period] : refused) {
        errno = 0;
        EXPECT_EQ(kq7_watch(a.get(), name, period), -1) << (name ? name : "NULL");
        EXPECT_EQ(errno, EINVAL) << (name ? name : "NULL");
    }
    char small[4];
    int value = 0;
    errno = 0;
    EXPECT_EQ(kq7_next_event(a.get(), small, sizeof small, &value, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(kq7_unwatch(a.get(), "counter"), -1); // b's, not a's
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kq7_unwatch(a.get(), nullptr), 0);
    ASSERT_EQ(world.ask("pin 2 0"), "ok");
    ASSERT_EQ(world.ask("counter 6"), "ok");
    auto next = event_of(b.get(), 5000);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->value, 6);
    EXPECT_FALSE(event_of(a.get(), 300)); // unwatched
    // The watches' answers went to their callers alone, the gettris's to reply too; a watch
    // with nowhere to send its events is refused there.
    replies.publish("kq7/watched/command", "watch pins 20ms");
    auto refusal = replies.wait_for([](const Received &m) { return m.payload != "255"; });
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->payload,
              "error EINVAL: watch: needs a response topic, where the events go (an MQTT 5 "
              "request)");

    // The C++ API and kq7ctl, on the same URL.
    kq7::board cpp(board.url());
    cpp.watch("counter", 20ms);
    auto told = cpp.next_event(5s);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->value, 6);
    Process ctl({KQ7CTL_PATH, board.url(), "watch", "pin/0", "20ms"});
    EXPECT_EQ(ctl.read_line(10s), "pin/0 0") << ctl.err();
    ASSERT_EQ(world.ask("pin 0 1"), "ok");
    EXPECT_EQ(ctl.read_line(10s), "pin/0 1") << ctl.err();
    // It ends as the interrupt bids, having closed the board.
    auto status = ctl.end_by(SIGINT, 10s);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->code, SIGINT) << ctl.err();
    std::system(("rm -rf '" + folder + "'").c_str());
}

// kq7ctl's watch on every online board of a broker: a line per event, each with its board.
TEST(ThroughTheBroker, KqctlWatchesEveryBoardOfTheFleet) {
    Broker broker;
    std::string folder = temp_folder();
    BridgedBoard a(broker, "east", {"--control", folder + "/east"});
    BridgedBoard b(broker, "west", {"--control", folder + "/west"});
    ASSERT_TRUE(a.ready() && b.ready());
    Process ctl({KQ7CTL_PATH, "--json", broker.url() + "/+", "watch", "pin/1", "20ms"});
    std::set<std::string> first;
    for (int i = 0; i < 2; ++i)
        first.insert(ctl.read_line(10s).value_or("(none)"));
    EXPECT_EQ(first,
              (std::set<std::string>{"{\"board\":\"east\",\"reading\":\"pin/1\",\"value\":0}",
                                     "{\"board\":\"west\",\"reading\":\"pin/1\",\"value\":0}"}))
        << ctl.err();
    SimControl west(folder + "/west");
    ASSERT_EQ(west.ask("pin 1 1"), "ok");
    EXPECT_EQ(ctl.read_line(10s), "{\"board\":\"west\",\"reading\":\"pin/1\",\"value\":1}");
    EXPECT_EQ(ctl.read_line(300ms), std::nullopt); // east has not changed
    auto status = ctl.end_by(SIGINT, 10s);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->code, SIGINT) << ctl.err();

    Result r = run({KQ7CTL_PATH, "--every", "1", broker.url() + "/+", "watch", "pins", "1s"});
    EXPECT_EQ(r.status.code, 2) << r.err;
    std::system(("rm -rf '" + folder + "'").c_str());
}

// Events through a broker restarted, and a kq7d that went away and came back: each reading is
// told again as it is then, and a board offline is EIO while it is.
TEST(ThroughTheBroker, WatchesOutliveABrokerRestartAndTheBoardsAbsence) {
    Broker broker;
    std::string folder = temp_folder();
    BridgedBoard board(broker, "lasting", {"--control", folder + "/control"});
    ASSERT_TRUE(board.ready());
    Board remote = open_url(board.url(), 2000);
    ASSERT_TRUE(remote);
    ASSERT_EQ(kq7_watch(remote.get(), "pin/5", 20), 0) << kq7_error_detail();
    auto first = event_of(remote.get(), 5000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->value, 0);

    broker.stop();
    {
        SimControl world(folder + "/control");
        ASSERT_EQ(world.ask("pin 5 1"), "ok"); // changed while no event can pass
    }
    broker.start();
    auto after = event_of(remote.get(), 20000);
    ASSERT_TRUE(after) << std::strerror(errno);
    EXPECT_EQ(after->reading, "pin/5");
    EXPECT_EQ(after->value, 1);

    board.stop_sim(); // kq7d's next poll finds the line lost: offline
    ASSERT_TRUE(wait_for_status(broker.port(), "lasting", "offline"));
    errno = 0;
    EXPECT_FALSE(event_of(remote.get(), 5000));
    EXPECT_EQ(errno, EIO);
    EXPECT_NE(std::string(kq7_error_detail()).find("lasting is offline"), std::string::npos)
        << kq7_error_detail();
    board.start_sim(); // a new board: its pin 5 low
    ASSERT_TRUE(wait_for_status(broker.port(), "lasting", "online"));
    auto back = event_of(remote.get(), 20000);
    ASSERT_TRUE(back) << std::strerror(errno);
    EXPECT_EQ(back->reading, "pin/5");
    EXPECT_EQ(back->value, 0);
    std::system(("rm -rf '" + folder + "'").c_str());
}

TEST(ThroughTheBroker, UrlsThatAreNoneBoardsThatAreNotThereAndBrokersAway) {
    Broker broker;
    const std::string at = "127.0.0.1:" + std::to_string(broker.port());
    struct Bad {
        std::string url;
        int error;
        const char *detail;
    };
    const Bad bad[] = {
        {"mqtt://" + at, EINVAL, "names no board"},
        {"mqtt://" + at + "/", EINVAL, "names no board"},
        {"mqtt://" + at + "/a/b", EINVAL, "may hold no '/'"},
        {"mqtt://" + at + "/a+", EINVAL, "may hold no '/', '+'"},
        {"mqtt://" + at + "/" + std::string(65, 'n'), EINVAL, "at most 64"},
        {"mqtt:///x", EINVAL, "names no broker"},
        {"mqtt://u:secret@" + at + "/x", EINVAL, "a password is never taken in the URL"},
        {"mqtt://@" + at + "/x", EINVAL, "an empty user"},
        {"mqtt://127.0.0.1:0/x", EINVAL, "port '0'"},
        {"mqtt://127.0.0.1:65536/x", EINVAL, "port '65536'"},
        {"mqtt://127.0.0.1:12a/x", EINVAL, "port '12a'"},
        {"mqtt://[::1/x", EINVAL, "unclosed '['"},
        {"mqtt://bad host/x", EINVAL, "is not a host name"},
        {"mqtt://" + at + "/nobody", ENODEV, "no kq7d bridges nobody"},
        {"mqtt://no-such-host.invalid/x", EHOSTUNREACH, "does not resolve"},
    };
    for (const Bad &b : bad) {
        Refusal r = refusal(b.url);
        EXPECT_EQ(r.error, b.error) << b.url << ": " << r.detail;
        EXPECT_NE(r.detail.find(b.detail), std::string::npos) << b.url << ": " << r.detail;
    }
    int port = broker.port();
    broker.stop();
    Refusal away = refusal("mqtt://127.0.0.1:" + std::to_string(port) + "/x");
    EXPECT_EQ(away.error, ECONNREFUSED) << away.detail;
}

// A library built without libmosquitto says so; this one says what it needs instead.
TEST(ThroughTheBroker, TheCppApiAndKq7ctlSayWhyAnOpenFailed) {
    Broker broker;
    try {
        kq7::board b(broker.url() + "/nobody");
        ADD_FAILURE() << "opened";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code().value(), ENODEV);
        EXPECT_NE(std::string(e.what()).find("no kq7d bridges nobody"), std::string::npos)
            << e.what();
    }
    Result r = run({KQ7CTL_PATH, broker.url() + "/nobody", "check"});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_NE(r.err.find("No such device (no kq7d bridges nobody"), std::string::npos) << r.err;
}

class WithPasswords : public ::testing::Test {
  protected:
    void SetUp() override {
        chmod(folder.c_str(), 0755); // the broker drops root for a user of its own
        write_file(folder + "/acl", "user lab1\n"
                                    "topic readwrite kq7/lab1/#\n"
                                    "topic write kq7-reply/#\n"
                                    "user lab2\n"
                                    "topic readwrite kq7/lab2/#\n"
                                    "topic write kq7-reply/#\n"
                                    "user ctl\n"
                                    "topic read kq7/+/status\n"
                                    "topic write kq7/lab1/command\n"
                                    "user watcher\n"
                                    "topic write kq7/lab1/command\n"
                                    "pattern readwrite kq7-reply/%c\n");
        write_file(folder + "/passwd", "");
        for (const char *user : {"lab1", "lab2", "ctl", "watcher"}) {
            Result r = run({KQ7_MOSQUITTO_PASSWD_PATH, "-b", folder + "/passwd", user,
                            std::string("pw-") + user});
            ASSERT_EQ(r.status.code, 0) << r.err;
            write_file(folder + "/" + user + ".pw", std::string("pw-") + user + "\n");
        }
        chmod((folder + "/passwd").c_str(), 0644);
        chmod((folder + "/acl").c_str(), 0644);
        broker = std::make_unique<Broker>(
            std::vector<std::string>{"allow_anonymous false", "password_file " + folder + "/passwd",
                                     "acl_file " + folder + "/acl"});
        for (std::string name : {"lab1", "lab2"})
            boards.push_back(std::make_unique<BridgedBoard>(
                *broker, name, std::vector<std::string>{"--check", name.substr(3)},
                std::vector<std::string>{}, name, "pw-" + name));
    }
    void TearDown() override {
        boards.clear();
        broker.reset();
        std::system(("rm -rf '" + folder + "'").c_str());
    }
    std::string at(const std::string &user) const {
        return "mqtt://" + user + "@127.0.0.1:" + std::to_string(broker->port());
    }
    std::string pw(const std::string &user) const { return folder + "/" + user + ".pw"; }

    std::string folder = temp_folder();
    std::unique_ptr<Broker> broker;
    std::vector<std::unique_ptr<BridgedBoard>> boards;
};

TEST_F(WithPasswords, ThePasswordComesFromAFileNamedByTheOptionOrTheEnvironment) {
    ASSERT_TRUE(boards[0]->ready() && boards[1]->ready());
    Board ctl = open_url(at("ctl") + "/lab1", 5000, pw("ctl").c_str());
    ASSERT_TRUE(ctl) << kq7_error_detail();
    EXPECT_EQ(kq7_check(ctl.get()), 1);

    Refusal wrong = refusal(at("ctl") + "/lab1", 5000, pw("lab1").c_str());
    EXPECT_EQ(wrong.error, EACCES);
    EXPECT_NE(wrong.detail.find("refused the connection"), std::string::npos) << wrong.detail;
    Refusal none = refusal(at("ctl") + "/lab1");
    EXPECT_EQ(none.error, EACCES);
    Refusal missing = refusal(at("ctl") + "/lab1", 5000, "/nonexistent/pw");
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_NE(missing.detail.find("/nonexistent/pw"), std::string::npos);
    write_file(folder + "/empty.pw", "\n");
    EXPECT_EQ(refusal(at("ctl") + "/lab1", 5000, (folder + "/empty.pw").c_str()).error, EINVAL);
    Refusal no_user = refusal(broker->url() + "/lab1", 5000, pw("ctl").c_str());
    EXPECT_EQ(no_user.error, EINVAL);
    EXPECT_NE(no_user.detail.find("needs a user"), std::string::npos);

    // The environment's file, for programs that take no option for it; kq7ctl's option wins.
    setenv("KQ7_MQTT_PASSWORD_FILE", pw("ctl").c_str(), 1);
    Board from_env = open_url(at("ctl") + "/lab1");
    EXPECT_TRUE(from_env) << kq7_error_detail();
    Result r =
        run({KQ7CTL_PATH, at("ctl") + "/lab1", "check"}, {"KQ7_MQTT_PASSWORD_FILE=" + pw("ctl")});
    EXPECT_EQ(r.out, "1\n") << r.err;
    r = run({KQ7CTL_PATH, "--mqtt-password-file", pw("lab2"), at("ctl") + "/lab1", "check"},
            {"KQ7_MQTT_PASSWORD_FILE=" + pw("ctl")});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    unsetenv("KQ7_MQTT_PASSWORD_FILE");
}

// The controller may command lab1 only: a request to lab2 is refused by the broker, and that
// refusal is the caller's error at once, not a timeout.
TEST_F(WithPasswords, TheBrokersAccessRulesAreErrorsNotSilence) {
    ASSERT_TRUE(boards[0]->ready() && boards[1]->ready());
    Board lab1 = open_url(at("ctl") + "/lab1", 5000, pw("ctl").c_str());
    Board lab2 = open_url(at("ctl") + "/lab2", 5000, pw("ctl").c_str());
    ASSERT_TRUE(lab1 && lab2) << kq7_error_detail();
    std::size_t before = boards[1]->trace().size(); // whatever kq7d itself sent at its start
    auto started = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(kq7_check(lab2.get()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms); // not the 5 s timeout
    EXPECT_NE(std::string(kq7_error_detail()).find("refused the request"), std::string::npos);
    EXPECT_EQ(boards[1]->trace().size(), before);
    EXPECT_EQ(kq7_check(lab1.get()), 1);

    // A user that may not read the boards' status cannot open one: mosquitto takes the
    // subscription and sends nothing on it, so the board is not there for that user.
    Refusal watcher = refusal(at("watcher") + "/lab1", 5000, pw("watcher").c_str());
    EXPECT_EQ(watcher.error, ENODEV);
    EXPECT_NE(watcher.detail.find("or this user may not read it"), std::string::npos)
        << watcher.detail;

    // kq7ctl's fleet: one line per board, lab2's the broker's refusal.
    Result r = run({KQ7CTL_PATH, "--mqtt-password-file", pw("ctl"), at("ctl") + "/+", "check"});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.out.rfind("lab1: 1\nlab2: error: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Permission denied"), std::string::npos) << r.out;
}

TEST(ThroughTheBroker, AClientThatMayNotWriteItsOwnTopicIsToldHowToMendIt) {
    std::string folder = temp_folder();
    chmod(folder.c_str(), 0755);
    write_file(folder + "/acl", "topic read kq7/+/status\npattern read kq7-reply/%c\n");
    chmod((folder + "/acl").c_str(), 0644);
    Broker broker({"allow_anonymous true", "acl_file " + folder + "/acl"});
    Refusal r = refusal(broker.url() + "/any");
    EXPECT_EQ(r.error, EACCES);
    EXPECT_NE(r.detail.find("needs readwrite on kq7-reply/%c"), std::string::npos) << r.detail;
    std::system(("rm -rf '" + folder + "'").c_str());
}

TEST(ThroughTheBroker, TlsWithTheAuthorityGivenAndTheBrokersNameChecked) {
    std::string folder = temp_folder();
    chmod(folder.c_str(), 0755);
    auto sh = [&](const std::string &command) {
        Result r = run({"/bin/sh", "-c", "cd '" + folder + "' && " + command});
        ASSERT_EQ(r.status.code, 0) << command << ": " << r.err;
    };
    sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
       "-subj /CN=kq7-test-authority 2>/dev/null");
    sh("openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
       "-subj /CN=localhost 2>/dev/null");
    // The certificate names localhost alone: 127.0.0.1 is the wrong name for it.
    sh("printf 'subjectAltName=DNS:localhost\n' > san && openssl x509 -req -in server.csr "
       "-CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile san "
       "2>/dev/null");
    sh("chmod 0644 *");
    // kq7d on the plain listener, the controller on the TLS one, of the same broker.
    Broker broker({"allow_anonymous true",
                   "listener " + std::string(Broker::second_port_token) + " 127.0.0.1",
                   "cafile " + folder + "/ca.pem", "certfile " + folder + "/server.pem",
                   "keyfile " + folder + "/server.key"});
    BridgedBoard board(broker, "secure", {"--check", "33"});
    ASSERT_TRUE(board.ready());
    std::string port = std::to_string(broker.second_port());
    const std::string ca = folder + "/ca.pem";

    Board trusted = open_url("mqtts://localhost:" + port + "/secure", 5000, nullptr, ca.c_str());
    ASSERT_TRUE(trusted) << kq7_error_detail();
    EXPECT_EQ(kq7_check(trusted.get()), 33);

    Refusal wrong_name =
        refusal("mqtts://127.0.0.1:" + port + "/secure", 5000, nullptr, ca.c_str());
    EXPECT_EQ(wrong_name.error, ECONNREFUSED);
    EXPECT_NE(wrong_name.detail.find("TLS"), std::string::npos) << wrong_name.detail;
    Refusal untrusted = refusal("mqtts://localhost:" + port + "/secure"); // the system's CAs
    EXPECT_EQ(untrusted.error, ECONNREFUSED);
    EXPECT_NE(untrusted.detail.find("certificate verify failed"), std::string::npos)
        << untrusted.detail;
    // In the clear to a TLS listener: no MQTT answer comes.
    EXPECT_NE(refusal("mqtt://localhost:" + port + "/secure", 1000).error, 0);
    std::system(("rm -rf '" + folder + "'").c_str());
}

TEST(ThroughTheBroker, TheFleetIsListedFromTheRetainedStatusAndRunOnePerLine) {
    Broker broker;
    BridgedBoard a(broker, "alpha", {"--check", "11"});
    BridgedBoard b(broker, "bravo", {"--check", "22"});
    BridgedBoard c(broker, "charlie", {"--check", "33"});
    ASSERT_TRUE(a.ready() && b.ready() && c.ready());
    c.stop_sim(); // kq7d finds the line lost at its next request, and goes offline
    EXPECT_EQ(DaemonClient(c.folder() + "/kq7d.sock").ask("check").rfind("error", 0), 0u);
    ASSERT_TRUE(wait_for_status(broker.port(), "charlie", "offline"));

    kq7_board_status *list = nullptr;
    long n = kq7_list_boards(broker.url().c_str(), nullptr, &list);
    ASSERT_EQ(n, 3) << kq7_error_detail();
    EXPECT_STREQ(list[0].name, "alpha");
    EXPECT_EQ(list[0].online, 1);
    EXPECT_STREQ(list[0].version, "1.1.0");
    long long now = static_cast<long long>(std::time(nullptr));
    EXPECT_LE(list[0].since, now);
    EXPECT_GT(list[0].since, now - 120);
    EXPECT_STREQ(list[2].name, "charlie");
    EXPECT_EQ(list[2].online, 0);
    EXPECT_GE(list[2].since, list[0].since);
    kq7_free_board_list(list);
    EXPECT_EQ(kq7_list_boards((broker.url() + "/alpha").c_str(), nullptr, &list), -1);
    EXPECT_EQ(errno, EINVAL);

    Result r = run({KQ7CTL_PATH, "--list", broker.url()});
    EXPECT_EQ(r.status.code, 0) << r.err;
    auto lines = split(r.out, '\n');
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0].rfind("alpha online 1.1.0 20", 0), 0u) << lines[0];
    EXPECT_EQ(lines[2].rfind("charlie offline 1.1.0 20", 0), 0u) << lines[2];
    r = run({KQ7CTL_PATH, "--json", "--list", broker.url()});
    EXPECT_EQ(
        r.out.rfind("{\"name\":\"alpha\",\"online\":true,\"version\":\"1.1.0\",\"since\":\"20", 0),
        0u)
        << r.out;

    r = run({KQ7CTL_PATH, broker.url() + "/+", "check", "setled", "1", "gettris"});
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.out, "alpha: 11 255\nbravo: 22 255\n"); // charlie is offline: not asked
    r = run({KQ7CTL_PATH, "--hex", broker.url() + "/+", "setled", "0"});
    EXPECT_EQ(r.out, "alpha: ok\nbravo: ok\n") << r.err;
    r = run({KQ7CTL_PATH, "--json", broker.url() + "/+", "check"});
    EXPECT_EQ(r.out, "{\"board\":\"alpha\",\"replies\":[{\"command\":\"check\",\"args\":[],"
                     "\"reply\":11}]}\n{\"board\":\"bravo\",\"replies\":[{\"command\":\"check\","
                     "\"args\":[],\"reply\":22}]}\n");
    r = run({KQ7CTL_PATH, "--list", broker.url(), "check"});
    EXPECT_EQ(r.status.code, 2);
    r = run({KQ7CTL_PATH, "--every", "1", broker.url() + "/+", "check"});
    EXPECT_EQ(r.status.code, 2);
}

// The boards a process opens on one broker as one user share one connection (one client, its
// answers on one response topic), and go on alone when the others close; the same board opened
// twice is two clients, as kq7d keeps watches per client. kq7ctl's fleet commands so make one
// connection for the boards.
TEST(ThroughTheBroker, BoardsOnOneBrokerShareOneConnection) {
    Broker broker;
    BridgedBoard a(broker, "one", {"--check", "11"});
    BridgedBoard b(broker, "two", {"--check", "22"});
    ASSERT_TRUE(a.ready() && b.ready());
    MqttPeer spy(broker.port(), {"kq7/+/command"});
    // The requests to board so far, once there are count of them.
    auto requests_to = [&](const std::string &board, std::size_t count) {
        return spy.wait_until("kq7/" + board + "/command",
                              [&](const std::vector<Received> &r) { return r.size() >= count; });
    };
    std::string shared;
    {
        Board one = open_url(a.url()), two = open_url(b.url()), again = open_url(a.url());
        ASSERT_TRUE(one && two && again) << kq7_error_detail();
        EXPECT_EQ(kq7_check(one.get()), 11);
        EXPECT_EQ(kq7_check(two.get()), 22);
        EXPECT_EQ(kq7_check(again.get()), 11);
        auto to_one = requests_to("one", 2), to_two = requests_to("two", 1);
        ASSERT_EQ(to_one.size(), 2u);
        ASSERT_EQ(to_two.size(), 1u);
        shared = to_one[0].response_topic;
        EXPECT_EQ(to_two[0].response_topic, shared);
        EXPECT_NE(to_one[1].response_topic, shared); // again: a client of its own
        one.reset();                                 // two goes on, on the connection one opened
        EXPECT_EQ(kq7_check(two.get()), 22);
        to_two = requests_to("two", 2);
        ASSERT_EQ(to_two.size(), 2u);
        EXPECT_EQ(to_two[1].response_topic, shared);
    }
    Board later = open_url(b.url()); // every board closed: a new connection
    ASSERT_TRUE(later);
    EXPECT_EQ(kq7_check(later.get()), 22);
    auto to_two = requests_to("two", 3);
    ASSERT_EQ(to_two.size(), 3u);
    EXPECT_NE(to_two[2].response_topic, shared);
    later.reset();

    Result r = run({KQ7CTL_PATH, broker.url() + "/+", "check"});
    EXPECT_EQ(r.out, "one: 11\ntwo: 22\n") << r.err;
    auto to_one = requests_to("one", 3);
    to_two = requests_to("two", 4);
    ASSERT_EQ(to_one.size(), 3u);
    ASSERT_EQ(to_two.size(), 4u);
    EXPECT_EQ(to_one[2].response_topic, to_two[3].response_topic);
}

// Binaries built against kq7 1.0 pass a struct of two ints: the library reads no further. The
// struct ends where the readable memory does, so a read beyond it would be a fault.
TEST(ThroughTheBroker, OldBinariesPassTheSmallerOptionsAndNothingBeyondIsRead) {
    struct options_1_0 {
        int timeout_ms;
        int shared;
    };
    long page = sysconf(_SC_PAGESIZE);
    void *mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<char *>(mem) + page, page, PROT_NONE), 0);
    auto *old =
        reinterpret_cast<options_1_0 *>(static_cast<char *>(mem) + page - sizeof(options_1_0));
    old->timeout_ms = 100;
    old->shared = 0;
    SimProcess sim({"--silent"});
    // The exported kq7_open, as an old binary calls it (the macro stands for new ones).
    auto *board = (kq7_open)(sim.path.c_str(), reinterpret_cast<const kq7_options *>(old));
    ASSERT_TRUE(board) << std::strerror(errno);
    errno = 0;
    EXPECT_EQ(kq7_check(board), -1); // its timeout was read: 100 ms, not for ever
    EXPECT_EQ(errno, ETIMEDOUT);
    kq7_close(board);
    board = kq7_open_with(sim.path.c_str(), reinterpret_cast<const kq7_options *>(old),
                          sizeof(options_1_0));
    ASSERT_TRUE(board);
    kq7_close(board);
    munmap(mem, 2 * page);
}

} // namespace
