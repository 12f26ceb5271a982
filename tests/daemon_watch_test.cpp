// SPDX-License-Identifier: MIT
// Watches through kq7d as real processes: an input changed in kq7sim's world reaching a client
// that watches it, one poll on the line however many watch, the watch's refusals, its end.

#include "daemon.h"
#include "kq7.h"
#include "kq7.hpp"
#include "sim_control.h"
#include "sim_process.h"
#include "test_paths.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

class Watch : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/kq7d-watch-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override {
        daemon.reset();
        sim.reset();
        std::filesystem::remove_all(dir);
    }
    void start(std::vector<std::string> sim_options = {}) {
        sim_options.insert(sim_options.end(),
                           {"--control", dir + "/control", "--trace", dir + "/trace"});
        sim = std::make_unique<SimProcess>(sim_options);
        daemon = std::make_unique<DaemonProcess>(sim->path);
        ASSERT_TRUE(daemon->ready()) << daemon->process().err();
    }
    // How many lines of the trace begin with command.
    std::size_t traced(const std::string &command) const {
        std::ifstream in(dir + "/trace");
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.rfind(command + " ", 0) == 0;
        return n;
    }
    std::string dir;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<DaemonProcess> daemon;
};

// The value at once, then each change the world makes, and nothing while nothing changes.
TEST_F(Watch, AnInputChangedInTheWorldReachesTheWatcher) {
    start();
    DaemonClient client(daemon->socket_path());
    EXPECT_EQ(client.ask("watch pins 20ms"), "ok");
    EXPECT_EQ(client.line(), "event pins 0x00");
    SimControl world(dir + "/control");
    ASSERT_EQ(world.ask("pin 2 1"), "ok");
    EXPECT_EQ(client.line(), "event pins 0x04");
    ASSERT_EQ(world.ask("pins 0x81"), "ok");
    EXPECT_EQ(client.line(), "event pins 0x81");
    EXPECT_EQ(client.line(300ms), std::nullopt); // no change, no event
    // Its requests are still answered, in their order, among the events.
    EXPECT_EQ(client.ask("gettris"), "255");
}

// The readings --poll names, each in its own form.
TEST_F(Watch, EachReadingIsToldInItsForm) {
    start({"--a2d", "3=517", "--counter", "300", "--pin", "5=1"});
    DaemonClient client(daemon->socket_path());
    const std::pair<std::string, std::string> cases[] = {
        {"watch a2d/3 20ms", "event a2d/3 517"},
        {"watch counter 1s", "event counter 300"},
        {"watch pin/5 50ms", "event pin/5 1"},
        {"watch pin/4 50ms", "event pin/4 0"},
    };
    for (auto &[request, event] : cases) {
        EXPECT_EQ(client.ask(request), "ok") << request;
        EXPECT_EQ(client.line(), event) << request;
    }
    SimControl world(dir + "/control");
    ASSERT_EQ(world.ask("a2d 3 600"), "ok");
    EXPECT_EQ(client.line(), "event a2d/3 600");
}

TEST_F(Watch, AWrongWatchIsRefusedAndChangesNothing) {
    start();
    DaemonClient client(daemon->socket_path());
    const std::pair<std::string, std::string> cases[] = {
        {"watch", "error EINVAL: watch: READING PERIOD, such as 'watch pins 50ms' (READING "
                  "a2d/CHANNEL, pin/N, pins or counter)"},
        {"watch pins", "error EINVAL: watch: READING PERIOD, such as 'watch pins 50ms' (READING "
                       "a2d/CHANNEL, pin/N, pins or counter)"},
        {"watch eeprom 1s",
         "error EINVAL: watch: 'eeprom' is not a reading: a2d/CHANNEL, pin/N, pins "
         "or counter"},
        {"watch a2d/9 1s", "error EINVAL: watch: a2d: channel 9 is out of range 0..7"},
        {"watch pin/8 1s", "error EINVAL: watch: input: pin 8 is out of range 0..7"},
        {"watch pins 5ms", "error EINVAL: watch: period 5ms is not in 10ms..24h"},
        {"watch pins 2", "error EINVAL: watch: '2' is not a period such as 200ms, 1s or 5min"},
        {"unwatch pins", "error EINVAL: unwatch: pins is not watched"},
        {"unwatch pins now", "error EINVAL: unwatch: extra operand 'now' (unwatch [READING])"},
    };
    for (auto &[request, answer] : cases)
        EXPECT_EQ(client.ask(request), answer) << request;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(traced("getpins"), 1u); // kq7d's own at start: no watch polls
    EXPECT_EQ(client.line(100ms), std::nullopt);
}

// Two clients watching one reading cost the line what one costs: one poll at the shorter
// period; both hear each change. Once both end their watches, the polls stop.
TEST_F(Watch, TwoWatchersShareOnePoll) {
    start();
    DaemonClient first(daemon->socket_path()), second(daemon->socket_path());
    EXPECT_EQ(first.ask("watch pins 100ms"), "ok");
    EXPECT_EQ(first.line(), "event pins 0x00");
    EXPECT_EQ(second.ask("watch pins 200ms"), "ok");
    EXPECT_EQ(second.line(), "event pins 0x00"); // the value already read, with no poll of its own
    std::size_t before = traced("getpins");
    auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1500ms);
    std::size_t polls = traced("getpins") - before;
    auto took = std::chrono::steady_clock::now() - began;
    // At most one poll each 100 ms (and one for the boundary); two polls would make twice as many.
    std::size_t most = static_cast<std::size_t>(took / 100ms) + 2;
    EXPECT_LE(polls, most);
    EXPECT_GE(polls, 3u); // it does poll
    SimControl world(dir + "/control");
    ASSERT_EQ(world.ask("pin 0 1"), "ok");
    EXPECT_EQ(first.line(), "event pins 0x01");
    EXPECT_EQ(second.line(), "event pins 0x01");

    EXPECT_EQ(first.ask("unwatch pins"), "ok");
    EXPECT_EQ(second.ask("unwatch"), "ok");
    std::this_thread::sleep_for(150ms); // a poll under way may still finish
    std::size_t after = traced("getpins");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(traced("getpins"), after);
    ASSERT_EQ(world.ask("pin 0 0"), "ok");
    EXPECT_EQ(first.line(300ms), std::nullopt);
}

// A client that leaves ends its watches; the others' go on.
TEST_F(Watch, AClientThatLeavesEndsItsOwnWatches) {
    start();
    auto leaving = std::make_unique<DaemonClient>(daemon->socket_path());
    DaemonClient staying(daemon->socket_path());
    EXPECT_EQ(leaving->ask("watch counter 50ms"), "ok");
    EXPECT_EQ(staying.ask("watch pins 50ms"), "ok");
    EXPECT_EQ(staying.line(), "event pins 0x00");
    leaving.reset();
    std::this_thread::sleep_for(200ms);
    std::size_t counters = traced("counter");
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(traced("counter"), counters);
    SimControl world(dir + "/control");
    ASSERT_EQ(world.ask("pin 7 1"), "ok");
    EXPECT_EQ(staying.line(), "event pins 0x80");
}

// kq7ctl watch: one line per change, until it is interrupted, which ends it by the signal.
TEST_F(Watch, KqctlPrintsOneLinePerChange) {
    start();
    Process ctl({KQ7CTL_PATH, daemon->socket_path(), "watch", "pins", "20ms"});
    EXPECT_EQ(ctl.read_line(10s), "pins 0");
    SimControl world(dir + "/control");
    ASSERT_EQ(world.ask("pin 3 1"), "ok");
    EXPECT_EQ(ctl.read_line(10s), "pins 8");
    ASSERT_EQ(world.ask("pin 3 0"), "ok");
    EXPECT_EQ(ctl.read_line(10s), "pins 0");
    EXPECT_EQ(ctl.read_line(200ms), std::nullopt);
    auto status = ctl.end_by(SIGINT, 10s);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->code, SIGINT) << ctl.err();
}

TEST_F(Watch, KqctlRefusesWhatItCannotWatch) {
    start();
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {{daemon->socket_path(), "watch", "eeprom", "1s"},
         2,
         "kq7ctl: watch: 'eeprom' is not a reading: a2d/CHANNEL, pin/N, pins or counter\n"},
        {{daemon->socket_path(), "watch", "pins"}, 2, "kq7ctl: watch: missing PERIOD"},
        {{daemon->socket_path(), "watch", "pins", "1s", "getpins"},
         2,
         "kq7ctl: 'getpins': a list of watches takes only watch READING PERIOD"},
        {{"--every", "1", daemon->socket_path(), "watch", "pins", "1s"},
         2,
         "kq7ctl: --every: a watch prints each change already"},
        // On the board's own line nothing polls: the daemon's socket is needed.
        {{sim->path, "watch", "pins", "1s"},
         1,
         "watch goes through kq7d, which polls for its watchers"},
    };
    daemon.reset(); // the port free for the last case
    for (const Case &c : cases) {
        std::vector<std::string> argv = {KQ7CTL_PATH};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        Result r = run(argv);
        EXPECT_TRUE(r.status.exited);
        EXPECT_EQ(r.status.code, c.status) << c.error;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
}

// The library's watch: events between its calls' answers are kept for it, in order; a serial
// line has none.
TEST_F(Watch, TheLibraryGivesTheEventsInOrder) {
    start();
    kq7_board *board = kq7_open(daemon->socket_path().c_str(), nullptr);
    ASSERT_NE(board, nullptr);
    char reading[KQ7_READING_SIZE];
    int value = -1;
    errno = 0;
    EXPECT_EQ(kq7_next_event(board, reading, sizeof reading, &value, 0), -1); // none yet
    EXPECT_EQ(errno, ETIMEDOUT);
    ASSERT_EQ(kq7_watch(board, "pin/1", 20), 0) << std::strerror(errno);
    ASSERT_EQ(kq7_next_event(board, reading, sizeof reading, &value, 5000), 0);
    EXPECT_STREQ(reading, "pin/1");
    EXPECT_EQ(value, 0);
    SimControl world(dir + "/control");
    ASSERT_EQ(world.ask("pin 1 1"), "ok");
    std::this_thread::sleep_for(200ms); // its event comes while the next call waits for its answer
    EXPECT_EQ(kq7_gettris(board), 255);
    ASSERT_EQ(kq7_next_event(board, reading, sizeof reading, &value, 0), 0);
    EXPECT_STREQ(reading, "pin/1");
    EXPECT_EQ(value, 1);

    const std::pair<const char *, int> refused[] = {
        {"eeprom", 100}, {"pins", 5}, {"pins 1s\ngetpins", 100}, {"", 100}, {nullptr, 100}};
    for (auto [name, period] : refused) {
        errno = 0;
        EXPECT_EQ(kq7_watch(board, name, period), -1) << (name ? name : "NULL");
        EXPECT_EQ(errno, EINVAL) << (name ? name : "NULL");
    }
    errno = 0;
    EXPECT_EQ(kq7_next_event(board, reading, 4, &value, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kq7_unwatch(board, "pins"), -1); // not watched
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kq7_unwatch(board, nullptr), 0);
    EXPECT_EQ(kq7_close(board), 0);

    daemon.reset();
    board = kq7_open(sim->path.c_str(), nullptr);
    ASSERT_NE(board, nullptr);
    errno = 0;
    EXPECT_EQ(kq7_watch(board, "pins", 100), -1);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(kq7_next_event(board, reading, sizeof reading, &value, 0), -1);
    EXPECT_EQ(errno, ENOTSUP);
    kq7_close(board);
}

TEST_F(Watch, TheCppApiGivesEventsOrNothing) {
    start({"--counter", "41"});
    kq7::board board(daemon->socket_path());
    board.watch("counter", 20ms);
    auto first = board.next_event(5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->reading, "counter");
    EXPECT_EQ(first->value, 41);
    EXPECT_EQ(board.next_event(100ms), std::nullopt);
    SimControl world(dir + "/control");
    ASSERT_EQ(world.ask("counter 42"), "ok");
    auto next = board.next_event(5s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->value, 42);
    board.unwatch();
    EXPECT_THROW(board.watch("eeprom", 1s), std::system_error);
}

} // namespace
