// Programs reaching a board through kq7d: the library given the daemon's socket as its port
// (handle API, C++ API, kq7ctl), its own checks before anything goes, its timeouts.

#include "daemon.h"
#include "kq7.h"
#include "kq7.hpp"
#include "kq7_operations.h"
#include "sim_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <stdexcept>
#include <system_error>
#include <thread>

using namespace std::chrono_literals;

namespace {

struct Closer {
    void operator()(kq7_board *b) const { kq7_close(b); }
};
using Board = std::unique_ptr<kq7_board, Closer>;

Board open_board(const std::string &path, int timeout_ms = 5000) {
    kq7_options options{};
    options.timeout_ms = timeout_ms;
    return Board(kq7_open(path.c_str(), &options));
}

TEST(ThroughTheDaemon, TheHandleApiRunsEachOperationOnTheBoard) {
    SimProcess sim({"--a2d", "3=777", "--check", "9"});
    DaemonProcess d(sim.path);
    ASSERT_TRUE(d.ready()) << d.process().err();
    Board board = open_board(d.socket_path());
    ASSERT_TRUE(board) << std::strerror(errno);
    EXPECT_EQ(kq7_a2d(board.get(), 3), 777);
    EXPECT_EQ(kq7_writeee(board.get(), 300, 0x5A), 0);
    EXPECT_EQ(kq7_readee(board.get(), 300), 0x5A);
    EXPECT_EQ(kq7_settris(board.get(), 0x0F), 0);
    EXPECT_EQ(kq7_call(board.get(), kq7_find_operation("gettris"), nullptr), 0x0F);
    const int channel_duty_arg[] = {-1, 200, 0};
    EXPECT_EQ(kq7_call(board.get(), kq7_find_operation("pwm"), channel_duty_arg), 0);
    EXPECT_EQ(kq7_check(board.get()), 9);
    // Single bytes have no request of their own: refused, the daemon's line left alone.
    errno = 0;
    EXPECT_EQ(kq7_write(board.get(), 0x01), -1);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(kq7_read(board.get()), -1);
    EXPECT_EQ(kq7_ready(board.get()), -1);
    EXPECT_EQ(kq7_check(board.get()), 9);
}

TEST(ThroughTheDaemon, OperandsAreCheckedBeforeTheDaemonHearsOfThem) {
    SimProcess sim;
    DaemonProcess d(sim.path, {"--verbose"});
    ASSERT_TRUE(d.ready()) << d.process().err();
    Board board = open_board(d.socket_path());
    ASSERT_TRUE(board);
    errno = 0;
    EXPECT_EQ(kq7_high(board.get(), 9), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kq7_readee(board.get(), 70000), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kq7_gettris(board.get()), 255);
    EXPECT_TRUE(d.logged("request 'gettris'"));
    EXPECT_EQ(d.count_in_log("request"), 1u) << d.process().err();
}

TEST(ThroughTheDaemon, ASilentBoardGivesEtimedout) {
    SimProcess sim({"--silent"});
    DaemonProcess d(sim.path, {"--timeout", "150"});
    ASSERT_TRUE(d.ready()) << d.process().err();
    Board board = open_board(d.socket_path(), 0); // the daemon's timeout bounds it
    ASSERT_TRUE(board);
    errno = 0;
    EXPECT_EQ(kq7_a2d(board.get(), 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(kq7_setled(board.get(), 1), 0);
}

// The program's own timeout runs out while the daemon is busy for another client: the answer
// that comes late is passed over, never taken for the next query's.
TEST(ThroughTheDaemon, ALateAnswerIsNotTheNextQuerys) {
    SimProcess sim({"--reply-delay", "300", "--a2d", "0=777", "--check", "5"});
    DaemonProcess d(sim.path);
    ASSERT_TRUE(d.ready()) << d.process().err();
    DaemonClient other(d.socket_path());
    Board board = open_board(d.socket_path(), 400);
    ASSERT_TRUE(board);
    other.send("a2d 0\n"); // holds the board 300 ms
    std::this_thread::sleep_for(50ms);
    errno = 0;
    EXPECT_EQ(kq7_a2d(board.get(), 0), -1); // answered at about 600 ms
    EXPECT_EQ(errno, ETIMEDOUT);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(kq7_check(board.get()), 5);
    EXPECT_EQ(other.line(), "777");
}

TEST(ThroughTheDaemon, TheDaemonGoneIsAnError) {
    SimProcess sim;
    auto d = std::make_unique<DaemonProcess>(sim.path);
    ASSERT_TRUE(d->ready()) << d->process().err();
    Board board = open_board(d->socket_path());
    ASSERT_TRUE(board);
    EXPECT_EQ(kq7_check(board.get()), 0);
    d->process().signal(SIGKILL);
    d->process().wait_for(10s);
    errno = 0;
    EXPECT_EQ(kq7_check(board.get()), -1);
    EXPECT_EQ(errno, EIO);
}

TEST(ThroughTheDaemon, TheClassicApiStaysOnSerialLines) {
    SimProcess sim;
    DaemonProcess d(sim.path);
    ASSERT_TRUE(d.ready()) << d.process().err();
    EXPECT_EQ(kq7openport(d.socket_path().c_str()), -1);
}

TEST(ThroughTheDaemon, TheCppApiThrowsAsOnALine) {
    SimProcess sim({"--a2d", "3=512"});
    DaemonProcess d(sim.path, {"--timeout", "150"});
    ASSERT_TRUE(d.ready()) << d.process().err();
    kq7::board board(d.socket_path());
    EXPECT_EQ(board.a2d(3), 512);
    board.writeee(5, 6);
    EXPECT_EQ(board.readee(5), 6);
    EXPECT_THROW(board.high(9), std::out_of_range);
}

// The case the daemon is for: two programs in loops, each on its own EEPROM address of one
// board, every answer right.
TEST(ThroughTheDaemon, TwoKq7ctlLoopsShareOneBoard) {
    SimProcess sim;
    DaemonProcess d(sim.path);
    ASSERT_TRUE(d.ready()) << d.process().err();
    std::vector<int> wrong(2, 0);
    std::vector<std::thread> loops;
    for (int p = 0; p < 2; ++p)
        loops.emplace_back([&, p] {
            for (int i = 0; i < 40; ++i) {
                int addr = 100 + p, value = (p * 100 + i) & 0xFF;
                Result r = run({KQ7CTL_PATH, d.socket_path(), "writeee", std::to_string(addr),
                                std::to_string(value), "readee", std::to_string(addr)});
                wrong[p] += !(r.status.exited && r.status.code == 0 &&
                              r.out == std::to_string(value) + "\n");
            }
        });
    for (auto &t : loops)
        t.join();
    EXPECT_EQ(wrong[0], 0);
    EXPECT_EQ(wrong[1], 0);
}

} // namespace
