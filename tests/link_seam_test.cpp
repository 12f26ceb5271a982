// SPDX-License-Identifier: MIT
// What a pseudo-terminal cannot show, through link-time seams over the system calls: modem lines,
// a tcsetattr the driver refuses, a write interrupted before its byte went out, a write that
// fails mid-command, and the close's wait for the output to drain (interrupted, or held back by
// flow control: a pty's output queue is always empty).

#include "board_pty.h"
#include "kq7.h"
#include "within.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {
int modem_lines = 0;
int modem_error = 0;
int tcsetattr_error = 0;
int write_interruptions = 0;
int write_failure_at = 0; // the write that fails with EIO, counting from 1; 0: none
int writes = 0;
std::vector<int> tcsetattr_actions;
bool drain_interrupted = false;
int drain_interruptions = 0; // tcdrain calls that fail with EINTR before one that drains
// What close did, in order: "drain", "flush output", "set now", "set drain".
std::vector<std::string> close_steps;
// The output queue TIOCOUTQ reports: outq_start, then outq_step less at each call (not below 0);
// off: the driver's own answer.
bool outq_scripted = false;
int outq_start = 0;
int outq_step = 0;
int outq_calls = 0;
// What TIOCSERGETLSR reports of the UART's transmitter: -1 the driver's own answer (a pty has
// none: ENOTTY), 0 still sending, 1 empty; still sending for the first transmitter_busy_looks
// looks when that is set.
int transmitter_empty = -1;
int transmitter_busy_looks = 0;
int transmitter_looks = 0;
} // namespace

extern "C" {
int __real_ioctl(int fd, unsigned long request, ...);
int __real_tcsetattr(int fd, int action, const struct termios *t);
ssize_t __real_write(int fd, const void *buf, size_t n);
int __real_tcdrain(int fd);
int __real_tcflush(int fd, int queue);

int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (request == TIOCOUTQ && outq_scripted) {
        *static_cast<int *>(arg) = std::max(0, outq_start - outq_step * outq_calls++);
        return 0;
    }
    if (request == TIOCSERGETLSR && transmitter_empty >= 0) {
        bool busy = transmitter_looks++ < transmitter_busy_looks || !transmitter_empty;
        *static_cast<unsigned int *>(arg) = busy ? 0 : TIOCSER_TEMT;
        return 0;
    }
    if (request != TIOCMGET)
        return __real_ioctl(fd, request, arg);
    if (modem_error) {
        errno = modem_error;
        return -1;
    }
    *static_cast<int *>(arg) = modem_lines;
    return 0;
}

int __wrap_tcdrain(int fd) {
    close_steps.push_back("drain");
    if (drain_interrupted || drain_interruptions > 0) {
        --drain_interruptions;
        errno = EINTR;
        return -1;
    }
    return __real_tcdrain(fd);
}

int __wrap_tcflush(int fd, int queue) {
    if (queue == TCOFLUSH)
        close_steps.push_back("flush output");
    return __real_tcflush(fd, queue);
}

int __wrap_tcsetattr(int fd, int action, const struct termios *t) {
    tcsetattr_actions.push_back(action);
    close_steps.push_back(action == TCSANOW ? "set now" : "set drain");
    if (action == TCSADRAIN && drain_interrupted) {
        errno = EINTR;
        return -1;
    }
    if (tcsetattr_error) {
        errno = tcsetattr_error;
        return -1;
    }
    return __real_tcsetattr(fd, action, t);
}

ssize_t __wrap_write(int fd, const void *buf, size_t n) {
    if (write_interruptions > 0) {
        --write_interruptions;
        errno = EINTR;
        return -1;
    }
    if (write_failure_at > 0 && ++writes == write_failure_at) {
        errno = EIO;
        return -1;
    }
    return __real_write(fd, buf, n);
}
}

namespace {

class LinkSeam : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(kq7openport(pty.slave_path().c_str()), 0); }
    void TearDown() override {
        modem_lines = modem_error = tcsetattr_error = write_interruptions = 0;
        write_failure_at = writes = 0;
        drain_interrupted = false;
        kq7closeport();
    }
    Pty pty;
};

// Whether the pty has its own settings back (raw, 9600 baud, no flow control), not the line's.
::testing::AssertionResult settings_restored(const Pty &pty) {
    struct termios t;
    if (tcgetattr(pty.master(), &t) != 0)
        return ::testing::AssertionFailure() << "tcgetattr: " << std::strerror(errno);
    if (cfgetospeed(&t) != B9600 || (t.c_cflag & CRTSCTS))
        return ::testing::AssertionFailure() << "the line's settings are still on";
    return ::testing::AssertionSuccess();
}

struct Lines {
    const char *what;
    int lines;
    int ready;
};

class Ready : public LinkSeam, public ::testing::WithParamInterface<Lines> {};

TEST_P(Ready, FollowsCtsAlone) {
    modem_lines = GetParam().lines;
    EXPECT_EQ(kq7ready(), GetParam().ready);
}

INSTANTIATE_TEST_SUITE_P(
    LinkSeam, Ready,
    ::testing::Values(Lines{"cts_only", TIOCM_CTS, 1},
                      Lines{"cts_among_others", TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_RTS, 1},
                      Lines{"others_without_cts",
                            TIOCM_DSR | TIOCM_CD | TIOCM_RI | TIOCM_RTS | TIOCM_DTR, 0},
                      Lines{"none", 0, 0}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(LinkSeam, ReadyReportsAFailedModemRequest) {
    modem_error = EIO;
    errno = 0;
    EXPECT_EQ(kq7ready(), -1);
    EXPECT_EQ(errno, EIO);
}

TEST_F(LinkSeam, OpenFailsWhenTheSettingsCannotBeApplied) {
    tcsetattr_error = EINVAL;
    errno = 0;
    EXPECT_EQ(kq7openport(pty.slave_path().c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    tcsetattr_error = 0;
    errno = 0;
    EXPECT_EQ(kq7write(0x5C), -1); // the refused port was closed
    EXPECT_EQ(errno, EBADF);
}

TEST_F(LinkSeam, WriteRetriesAnInterruptedByte) {
    write_interruptions = 2;
    EXPECT_EQ(kq7write(0x5C), 1);
    EXPECT_EQ(hex(pty.drain()), "5c");
}

struct FailedByte {
    const char *what;
    int failing_write;
    const char *sent; // what reached the line before the failure
};

class ACommandStops : public LinkSeam, public ::testing::WithParamInterface<FailedByte> {};

// pulseout 3 300 is 0a 80 96 (the long argument load), then 47.
TEST_P(ACommandStops, AtItsFirstFailedByteWithNothingAfterIt) {
    write_failure_at = GetParam().failing_write;
    errno = 0;
    EXPECT_EQ(kq7pulseout(3, 300), -1);
    EXPECT_EQ(errno, EIO);
    write_failure_at = 0;
    EXPECT_EQ(hex(pty.drain()), GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(LinkSeam, ACommandStops,
                         ::testing::Values(FailedByte{"first", 1, ""},
                                           FailedByte{"second", 2, "0a"},
                                           FailedByte{"last", 4, "0a 80 96"}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(LinkSeam, AQueryWhoseRequestFailedReturnsWithoutReading) {
    write_failure_at = 2; // readee 5's argument load goes out half
    auto result = within(std::chrono::seconds(5), [] {
        errno = 0;
        int r = kq7readee(5);
        return r == -1 ? errno : 1000 + r;
    });
    ASSERT_TRUE(result) << "the query waited for a reply to a request never sent";
    EXPECT_EQ(*result, EIO);
    EXPECT_EQ(hex(pty.drain()), "07");
}

TEST_F(LinkSeam, CloseRestoresTheSettingsOnceTheOutputHasDrained) {
    close_steps.clear();
    EXPECT_EQ(kq7closeport(), 0);
    EXPECT_EQ(close_steps, (std::vector<std::string>{"drain", "set now"}));
}

// The classic API's callers have always had a signal end the drain; the loss is reported.
TEST_F(LinkSeam, AnInterruptedDrainRestoresTheSettingsAndReportsTheLoss) {
    drain_interrupted = true;
    close_steps.clear();
    errno = 0;
    EXPECT_EQ(kq7closeport(), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(close_steps, (std::vector<std::string>{"drain", "flush output", "set now"}));
    EXPECT_TRUE(settings_restored(pty));
}

// kq7_close on a board of the handle API whose drain is interrupted or held back.
struct Drain {
    const char *what;
    int timeout_ms;
    bool interruptible;
    int interruptions; // tcdrain calls interrupted, -1: every one
    int outq_start;    // what TIOCOUTQ reports, -1: left to the driver
    int outq_step;     // how much less at each look
    int error;         // kq7_close's errno, 0: it returns 0
};

class CloseDrain : public ::testing::TestWithParam<Drain> {
  protected:
    void TearDown() override {
        drain_interrupted = false;
        drain_interruptions = 0;
        outq_scripted = false;
        outq_start = outq_step = outq_calls = 0;
    }
    Pty pty;
};

TEST_P(CloseDrain, CompletesOrReportsTheLoss) {
    const Drain &d = GetParam();
    kq7_options options{};
    options.timeout_ms = d.timeout_ms;
    kq7_board *board = kq7_open(pty.slave_path().c_str(), &options);
    ASSERT_NE(board, nullptr);
    ASSERT_EQ(kq7_set_interruptible(board, d.interruptible), 0);
    drain_interrupted = d.interruptions < 0;
    drain_interruptions = d.interruptions;
    outq_scripted = d.outq_start >= 0;
    outq_start = d.outq_start;
    outq_step = d.outq_step;
    close_steps.clear();
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    int result = kq7_close(board);
    int error = errno;
    auto took = std::chrono::steady_clock::now() - start;
    if (d.error) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, d.error) << std::strerror(error);
        // What could not go was dropped, not left for the old settings to send.
        EXPECT_NE(std::find(close_steps.begin(), close_steps.end(), "flush output"),
                  close_steps.end());
    } else {
        EXPECT_EQ(result, 0) << std::strerror(error);
        EXPECT_EQ(std::find(close_steps.begin(), close_steps.end(), "flush output"),
                  close_steps.end());
        if (d.interruptions > 0) {
            EXPECT_EQ(std::count(close_steps.begin(), close_steps.end(), "drain"),
                      d.interruptions + 1);
        }
    }
    EXPECT_EQ(close_steps.back(), "set now");
    EXPECT_TRUE(settings_restored(pty));
    // A stalled drain gives up after the timeout, not at once and not much later.
    if (d.error == ETIMEDOUT) {
        EXPECT_GE(took, std::chrono::milliseconds(d.timeout_ms));
        EXPECT_LT(took, std::chrono::milliseconds(d.timeout_ms) + std::chrono::seconds(2));
    }
}

INSTANTIATE_TEST_SUITE_P(
    LinkSeam, CloseDrain,
    ::testing::Values(
        // Without interruptible waits, a signal does not cost the output.
        Drain{"retried_when_interrupted", 0, false, 3, -1, 0, 0},
        Drain{"retried_when_interrupted_with_a_timeout", 200, false, 2, -1, 0, 0},
        Drain{"interruptible_reports_eintr", 0, true, -1, -1, 0, EINTR},
        // Flow control holding the output: given up once it has not moved for the timeout.
        Drain{"held_back_for_the_timeout", 100, false, 0, 7, 0, ETIMEDOUT},
        // Slow but moving (100 bytes, one a look): waited for, however long past the timeout.
        Drain{"slow_but_moving", 50, false, 0, 100, 1, 0}),
    [](const auto &info) { return std::string(info.param.what); });

} // namespace

namespace {

// kq7_held_back: output waiting while CTS is off. What waits is the driver's queue, or a byte the
// UART's transmitter holds (one that does flow control itself keeps a few in its FIFO).
struct Held {
    const char *what;
    int queued;      // TIOCOUTQ
    int transmitter; // TIOCSERGETLSR: -1 not known, 0 still sending, 1 empty
    int lines;       // TIOCMGET
    int expected;
};

class HeldBack : public ::testing::TestWithParam<Held> {
  protected:
    void TearDown() override {
        outq_scripted = false;
        outq_start = outq_step = outq_calls = 0;
        transmitter_empty = -1;
        modem_lines = modem_error = 0;
    }
    Pty pty;
};

TEST_P(HeldBack, IsOutputWaitingWhileCtsIsOff) {
    const Held &h = GetParam();
    kq7_board *board = kq7_open(pty.slave_path().c_str(), nullptr);
    ASSERT_NE(board, nullptr);
    outq_scripted = true;
    outq_start = h.queued;
    transmitter_empty = h.transmitter;
    modem_lines = h.lines;
    EXPECT_EQ(kq7_held_back(board), h.expected);
    outq_scripted = false;
    transmitter_empty = -1;
    kq7_close(board);
}

INSTANTIATE_TEST_SUITE_P(LinkSeam, HeldBack,
                         ::testing::Values(Held{"queued_cts_off", 3, -1, TIOCM_RTS | TIOCM_DSR, 1},
                                           Held{"queued_cts_on", 3, -1, TIOCM_CTS, 0},
                                           Held{"in_the_transmitter_cts_off", 0, 0, 0, 1},
                                           Held{"in_the_transmitter_cts_on", 0, 0, TIOCM_CTS, 0},
                                           Held{"nothing_waits_cts_off", 0, 1, 0, 0},
                                           Held{"nothing_waits_unknown_transmitter", 0, -1, 0, 0}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(LinkSeamHeldBack, FailsWhenTheModemLinesCannotBeRead) {
    Pty pty;
    kq7_board *board = kq7_open(pty.slave_path().c_str(), nullptr);
    ASSERT_NE(board, nullptr);
    outq_scripted = true;
    outq_start = 2;
    modem_error = EIO;
    errno = 0;
    EXPECT_EQ(kq7_held_back(board), -1);
    EXPECT_EQ(errno, EIO);
    outq_scripted = false;
    outq_start = outq_calls = 0;
    modem_error = 0;
    kq7_close(board);
    errno = 0;
    EXPECT_EQ(kq7_held_back(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A byte the transmitter never sends (its FIFO held by CTS, the queue empty) is a loss the close
// reports, once the output has not moved for the timeout; one that goes is waited for.
TEST(LinkSeamHeldBack, CloseWaitsForTheTransmitterAndGivesUpOnOneThatHolds) {
    for (bool goes : {false, true}) {
        Pty pty;
        kq7_options options{};
        options.timeout_ms = 100;
        kq7_board *board = kq7_open(pty.slave_path().c_str(), &options);
        ASSERT_NE(board, nullptr);
        outq_scripted = true;
        outq_start = 0;
        transmitter_empty = goes ? 1 : 0;
        transmitter_busy_looks = goes ? 5 : 0; // 5 looks of 2 ms: within the timeout
        transmitter_looks = 0;
        errno = 0;
        int result = kq7_close(board);
        int error = errno;
        if (goes) {
            EXPECT_EQ(result, 0) << std::strerror(error);
            EXPECT_GT(transmitter_looks, 5);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(error, ETIMEDOUT);
        }
        outq_scripted = false;
        outq_start = outq_calls = 0;
        transmitter_empty = -1;
        transmitter_busy_looks = transmitter_looks = 0;
    }
}

} // namespace
