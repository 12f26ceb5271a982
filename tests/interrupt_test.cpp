// SPDX-License-Identifier: MIT
// Waits a signal interrupts, on a board the test plays on a pty: an interruptible board ends the
// call at once with EINTR and stays usable; by default the wait goes on. And waits that another
// thread cancels.

#include "board_pty.h"
#include "kq7.h"
#include "kq7.hpp"
#include "open_board.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <pthread.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

void on_signal(int) {}

// SIGUSR1 with a handler that does nothing, installed without SA_RESTART, as a program that wants
// its waits to end installs one.
class Interrupt : public ::testing::Test {
  protected:
    void SetUp() override {
        struct sigaction sa = {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, &old_);
    }
    void TearDown() override {
        if (signaller_.joinable())
            signaller_.join();
        sigaction(SIGUSR1, &old_, nullptr);
    }
    // Signals the calling thread after the delay, from a thread of its own.
    void signal_me_after(std::chrono::milliseconds delay) {
        pthread_t me = pthread_self();
        signaller_ = std::thread([me, delay] {
            std::this_thread::sleep_for(delay);
            pthread_kill(me, SIGUSR1);
        });
    }
    Board open(int timeout_ms = 0) {
        kq7_options options{};
        options.timeout_ms = timeout_ms;
        return Board(kq7_open(pty_.slave_path().c_str(), &options));
    }

    Pty pty_;
    std::thread signaller_;
    struct sigaction old_ = {};
};

struct Silent {
    const char *what;
    int timeout_ms;
};

class InterruptedQuery : public Interrupt, public ::testing::WithParamInterface<Silent> {};

// The board reads the request and says nothing: the signal ends the wait, with a timeout far off
// or none at all.
TEST_P(InterruptedQuery, EndsAtOnceWithEintrAndTheBoardAnswersTheNextQuery) {
    Board board = open(GetParam().timeout_ms);
    ASSERT_TRUE(board);
    ASSERT_EQ(kq7_set_interruptible(board.get(), 1), 0);
    signal_me_after(100ms);
    auto start = Clock::now();
    errno = 0;
    EXPECT_EQ(kq7_a2d(board.get(), 3), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(hex(pty_.receive(1)), "36");
    // The board gets to its answer late, as a busy board does, then answers the next query.
    pty_.send({0x12, 0x34});
    std::this_thread::sleep_for(100ms);
    std::thread board_side([&] {
        if (hex(pty_.receive(1)) == "01")
            pty_.send({0x4B});
    });
    EXPECT_EQ(kq7_check(board.get()), 0x4B);
    board_side.join();
}

INSTANTIATE_TEST_SUITE_P(Interrupt, InterruptedQuery,
                         ::testing::Values(Silent{"without_timeout", 0},
                                           Silent{"with_a_long_timeout", 60000}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(Interrupt, ByDefaultAnInterruptedWaitGoesOnToItsReply) {
    Board board = open();
    ASSERT_TRUE(board);
    signal_me_after(100ms);
    std::thread board_side([&] {
        pty_.receive(1);
        std::this_thread::sleep_for(300ms); // well after the signal
        pty_.send({0x12, 0x34});
    });
    EXPECT_EQ(kq7_a2d(board.get(), 3), 0x1234);
    board_side.join();
}

TEST_F(Interrupt, AWriteHeldBackByTheLineEndsWithEintr) {
    // Nobody reads the master side: once its buffer is full the line takes no more, as a board
    // holding CTS off would.
    Board board = open();
    ASSERT_TRUE(board);
    ASSERT_EQ(kq7_set_interruptible(board.get(), 1), 0);
    signal_me_after(300ms);
    int error = 0;
    for (int i = 0; i < 1000000 && !error; ++i)
        if (kq7_write(board.get(), 0x5A) != 0)
            error = errno;
    EXPECT_EQ(error, EINTR);
}

TEST_F(Interrupt, CppThrowsInterrupted) {
    kq7::board board(pty_.slave_path());
    board.set_interruptible(true);
    signal_me_after(100ms);
    try {
        board.a2d(0);
        ADD_FAILURE() << "a2d returned on a silent board";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code(), std::errc::interrupted);
    }
}

TEST(InterruptibleOption, ANullBoardIsEinval) {
    errno = 0;
    EXPECT_EQ(kq7_set_interruptible(nullptr, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(kq7_cancel(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

struct Waiting {
    const char *what;
    int timeout_ms;
    bool interruptible;
};

class Cancel : public ::testing::TestWithParam<Waiting> {};

// Threads waiting on a silent board, one for its reply and one for the board's lock, end at once
// when another cancels the board; later calls fail before sending; close still works.
TEST_P(Cancel, EndsTheWaitsOfOtherThreadsAndEveryCallAfter) {
    Pty pty;
    kq7_options options{};
    options.timeout_ms = GetParam().timeout_ms;
    kq7_board *board = kq7_open(pty.slave_path().c_str(), &options);
    ASSERT_NE(board, nullptr);
    kq7_set_interruptible(board, GetParam().interruptible);
    std::atomic<int> errors[2] = {{0}, {0}};
    std::vector<std::thread> waiting;
    for (int i = 0; i < 2; ++i)
        waiting.emplace_back([&, i] {
            errno = 0;
            errors[i] = kq7_a2d(board, i) == -1 ? errno : -1;
        });
    std::this_thread::sleep_for(200ms);
    auto start = Clock::now();
    EXPECT_EQ(kq7_cancel(board), 0);
    for (auto &t : waiting)
        t.join();
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(errors[0], ECANCELED);
    EXPECT_EQ(errors[1], ECANCELED);
    pty.drain();
    errno = 0;
    EXPECT_EQ(kq7_setled(board, 1), -1);
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_EQ(hex(pty.drain()), "");
    EXPECT_EQ(kq7_close(board), 0);
}

// A write the line holds back (nobody reads the master side, so its buffer fills, as behind a
// board holding CTS off) ends at once too: such a line takes each byte without a wait until it
// is full, and only then waits, on the board's wake-up as well as on the line.
TEST_P(Cancel, EndsAWriteTheFullLineHoldsBack) {
    Pty pty;
    kq7_options options{};
    options.timeout_ms = GetParam().timeout_ms;
    kq7_board *board = kq7_open(pty.slave_path().c_str(), &options);
    ASSERT_NE(board, nullptr);
    kq7_set_interruptible(board, GetParam().interruptible);
    std::atomic<long> written{0};
    std::atomic<int> error{0};
    std::thread writer([&] {
        for (long i = 0; i < 1000000; ++i) {
            if (kq7_write(board, 0x5A) != 0) {
                error = errno;
                return;
            }
            written = i + 1;
        }
    });
    // Held back once the count stops moving.
    for (long before = -1; before != written; std::this_thread::sleep_for(200ms))
        before = written;
    auto start = Clock::now();
    EXPECT_EQ(kq7_cancel(board), 0);
    writer.join();
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_GT(written, 0);
    EXPECT_EQ(error, ECANCELED);
    pty.drain();
    EXPECT_EQ(kq7_close(board), 0);
}

INSTANTIATE_TEST_SUITE_P(Interrupt, Cancel,
                         ::testing::Values(Waiting{"interruptible", 0, true},
                                           Waiting{"with_a_timeout", 60000, false}),
                         [](const auto &info) { return std::string(info.param.what); });

// The C++ owner cancels the board, joins the thread that was waiting, then lets it close.
TEST(CppCancel, EndsAnotherThreadsCallBeforeTheOwnerClosesTheBoard) {
    Pty pty;
    kq7::board board(pty.slave_path(), kq7::options{60s, false});
    std::error_code code;
    std::thread user([&] {
        try {
            board.a2d(1);
        } catch (const std::system_error &e) {
            code = e.code();
        }
    });
    std::this_thread::sleep_for(200ms);
    board.cancel();
    user.join();
    EXPECT_EQ(code, std::errc::operation_canceled);
    EXPECT_THROW(board.setled(1), std::system_error);
    EXPECT_NO_THROW(board.close());
}

} // namespace
