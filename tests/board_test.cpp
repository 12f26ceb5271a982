// SPDX-License-Identifier: MIT
// Boards as handles: several at once, the lock, checked operands, timeouts and threads, on real
// pseudo-terminals and against kq7sim.

#include "board_pty.h"
#include "kq7.h"
#include "kq7_operations.h"
#include "open_board.h"
#include "sim_process.h"
#include "within.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

Board open_board(const std::string &path, int timeout_ms = 0, int shared = 0) {
    kq7_options options{};
    options.timeout_ms = timeout_ms;
    options.shared = shared;
    return Board(kq7_open(path.c_str(), &options));
}

std::map<const Pty *, std::string> requests;
std::mutex requests_mutex;

// Plays a board that answers one one-byte request with reply.
void answer(Pty &pty, Bytes reply) {
    std::string request = hex(pty.receive(1));
    pty.send(reply);
    std::lock_guard<std::mutex> hold(requests_mutex);
    requests[&pty] = request;
}

TEST(Boards, TwoBoardsInterleavedEachLineGetsExactlyItsOwnBytes) {
    Pty a, b;
    Board first = open_board(a.slave_path());
    Board second = open_board(b.slave_path());
    ASSERT_TRUE(first && second) << std::strerror(errno);
    for (int pin = 0; pin < 4; ++pin) {
        ASSERT_EQ(kq7_high(first.get(), pin), 0);
        ASSERT_EQ(kq7_pwm(second.get(), -1, 2 * pin, 300), 0);
        ASSERT_EQ(kq7_low(first.get(), pin), 0);
    }
    EXPECT_EQ(hex(a.drain()), "11 10 13 12 15 14 17 16");
    EXPECT_EQ(hex(b.drain()), "0a 80 96 54 80 0a 80 96 54 81 0a 80 96 54 82 0a 80 96 54 83");
    // Each board answers its own request; a reply on the wrong line would never come.
    std::thread board_a(answer, std::ref(a), Bytes{0x2A});
    std::thread board_b(answer, std::ref(b), Bytes{0x03, 0xFF});
    EXPECT_EQ(kq7_a2d(second.get(), 0), 1023);
    EXPECT_EQ(kq7_gettris(first.get()), 0x2A);
    board_a.join();
    board_b.join();
    EXPECT_EQ(requests[&a], "56");
    EXPECT_EQ(requests[&b], "30");
}

TEST(Boards, OutputCommandsReturnZeroAndReadsFollowTheLine) {
    Pty pty;
    Board board = open_board(pty.slave_path());
    ASSERT_TRUE(board);
    EXPECT_EQ(kq7_write(board.get(), 0xA5), 0);
    EXPECT_EQ(kq7_setled(board.get(), 1), 0);
    EXPECT_EQ(hex(pty.drain()), "a5 0d");
    pty.send({0x12, 0x34, 0x56});
    EXPECT_EQ(kq7_readword(board.get()), 0x1234);
    EXPECT_EQ(kq7_read(board.get()), 0x56);
    pty.close_master();
    auto error = within(5s, [&] {
        errno = 0;
        return kq7_read(board.get()) == -1 ? errno : 0;
    });
    EXPECT_EQ(error, std::optional<int>(EIO));
}

TEST(BoardLock, ASecondOpenIsBusyUntilTheFirstCloses) {
    Pty pty;
    Board first = open_board(pty.slave_path());
    ASSERT_TRUE(first);
    errno = 0;
    EXPECT_FALSE(open_board(pty.slave_path()));
    EXPECT_EQ(errno, EBUSY);
    errno = 0;
    EXPECT_EQ(kq7openport(pty.slave_path().c_str()), -1); // the classic API takes the lock too
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(hex(pty.drain(20ms)), "");
    first.reset();
    EXPECT_TRUE(open_board(pty.slave_path()));
}

TEST(BoardLock, SharedLetsBothIn) {
    Pty pty;
    Board first = open_board(pty.slave_path(), 0, 1);
    Board second = open_board(pty.slave_path(), 0, 1);
    ASSERT_TRUE(first && second) << std::strerror(errno);
    // A shared opener leaves the port to anyone, but an exclusive one still finds it in use.
    EXPECT_FALSE(open_board(pty.slave_path()));
    EXPECT_EQ(kq7_reset(first.get()), 0);
    EXPECT_EQ(kq7_resetall(second.get()), 0);
    EXPECT_EQ(hex(pty.drain()), "00 5c");
}

TEST(BoardLock, TheSimulatorsPortOpensClosesAndReopens) {
    SimProcess sim({"--a2d", "2=777"});
    for (int round = 0; round < 3; ++round) {
        Board board = open_board(sim.path, 5000, 0);
        ASSERT_TRUE(board) << "round " << round << ": " << std::strerror(errno);
        EXPECT_EQ(kq7_a2d(board.get(), 2), 777);
    }
}

struct BadCall {
    const char *name;
    std::vector<int> operands;
};

class Refused : public ::testing::TestWithParam<BadCall> {};

TEST_P(Refused, OutOfRangeGivesEinvalWithNothingOnTheLine) {
    Pty pty;
    Board board = open_board(pty.slave_path());
    ASSERT_TRUE(board);
    const kq7_operation *op = kq7_find_operation(GetParam().name);
    ASSERT_NE(op, nullptr);
    errno = 0;
    EXPECT_EQ(kq7_call(board.get(), op, GetParam().operands.data()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(hex(pty.drain()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Boards, Refused,
    ::testing::Values(BadCall{"high", {8}}, BadCall{"low", {-1}}, BadCall{"settris", {256}},
                      BadCall{"setled", {2}}, BadCall{"pulseout", {0, 65536}},
                      BadCall{"writeee", {65536, 0}}, BadCall{"writeee", {0, 256}},
                      BadCall{"pwm", {-2, 0, 0}}, BadCall{"pwm", {-1, 256, 0}},
                      BadCall{"repeat", {0}}, BadCall{"repeat", {65537}},
                      BadCall{"freq", {0, 0, 32768}}, BadCall{"setcounter", {3, 0}},
                      BadCall{"setcounter", {16, 0}}, BadCall{"setcounter", {1, 2}},
                      BadCall{"a2d", {-1}}, BadCall{"a2d", {8}}, BadCall{"readee", {-1}},
                      BadCall{"pulsein", {0, 2}}, BadCall{"rctime", {8, 0}}),
    [](const auto &info) {
        return std::string(info.param.name) + "_" + std::to_string(info.index);
    });

TEST(Boards, TheDirectFunctionsCheckAsTheTableDoes) {
    Pty pty;
    Board board = open_board(pty.slave_path());
    ASSERT_TRUE(board);
    EXPECT_EQ(kq7_high(board.get(), 8), -1);
    EXPECT_EQ(kq7_pwm(board.get(), 8, 0, 0), -1);
    EXPECT_EQ(kq7_write(board.get(), 256), -1);
    EXPECT_EQ(kq7_input(board.get(), 8), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(hex(pty.drain()), "");
    errno = 0;
    EXPECT_EQ(kq7_reset(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Boards, BadOpenArgumentsAreRefused) {
    Pty pty;
    errno = 0;
    EXPECT_FALSE(open_board(pty.slave_path(), -1, 0));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(kq7_open(nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(open_board(pty.slave_path())); // nothing was left holding the port
}

TEST(BoardTimeout, ASilentBoardGivesEtimedoutInTime) {
    SimProcess sim({"--silent"});
    Board board = open_board(sim.path, 300, 0);
    ASSERT_TRUE(board);
    auto start = Clock::now();
    auto error = within(20s, [&] {
        errno = 0;
        return kq7_a2d(board.get(), 0) == -1 ? errno : 0;
    });
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(error, std::optional<int>(ETIMEDOUT));
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 1300ms); // the timeout, plus a little
}

TEST(BoardTimeout, AWriteHeldBackThatLongGivesEtimedout) {
    // Nobody reads the master side: once its buffer is full the line takes no more, as a board
    // holding CTS off would.
    Pty pty;
    Board board = open_board(pty.slave_path(), 200, 0);
    ASSERT_TRUE(board);
    auto error = within(60s, [&] {
        for (int i = 0; i < 1000000; ++i)
            if (kq7_write(board.get(), 0x5A) != 0)
                return errno;
        return 0;
    });
    EXPECT_EQ(error, std::optional<int>(ETIMEDOUT));
}

TEST(BoardTimeout, ALateReplyIsNeverTheNextQuerysAnswer) {
    SimProcess sim({"--reply-delay", "400", "--a2d", "1=111", "--a2d", "2=222"});
    // Two users of the port with different patience: the hasty one gives up on channel 1, whose
    // reply then arrives while nobody waits for it.
    Board hasty = open_board(sim.path, 100, 1);
    Board patient = open_board(sim.path, 5000, 1);
    ASSERT_TRUE(hasty && patient);
    errno = 0;
    EXPECT_EQ(kq7_a2d(hasty.get(), 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(kq7_a2d(patient.get(), 2), 222);
}

TEST(BoardThreads, EachThreadGetsItsOwnChannelsValue) {
    std::vector<std::string> options;
    for (int ch = 0; ch < 8; ++ch) {
        options.push_back("--a2d");
        options.push_back(std::to_string(ch) + "=" + std::to_string(1000 + 37 * ch));
    }
    SimProcess sim(options);
    Board board = open_board(sim.path, 5000, 0);
    ASSERT_TRUE(board);
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int ch = 0; ch < 8; ++ch)
        threads.emplace_back([&, ch] {
            for (int i = 0; i < 50; ++i) {
                int v = kq7_a2d(board.get(), ch);
                if (v < 0)
                    ++failed;
                else if (v != 1000 + 37 * ch)
                    ++wrong;
                // A command between queries: its bytes must not split another thread's query.
                if (kq7_pwm(board.get(), ch % 8, 200, 300) != 0)
                    ++failed;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(failed, 0);
}

} // namespace
