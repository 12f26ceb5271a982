// What a pseudo-terminal cannot show, through link-time seams over the system calls: modem lines,
// a tcsetattr the driver refuses, a write interrupted before its byte went out, a write that
// fails mid-command, and the close's wait for the output to drain.

#include "board_pty.h"
#include "kq7.h"
#include "within.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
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
} // namespace

extern "C" {
int __real_ioctl(int fd, unsigned long request, ...);
int __real_tcsetattr(int fd, int action, const struct termios *t);
ssize_t __real_write(int fd, const void *buf, size_t n);

int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (request != TIOCMGET)
        return __real_ioctl(fd, request, arg);
    if (modem_error) {
        errno = modem_error;
        return -1;
    }
    *static_cast<int *>(arg) = modem_lines;
    return 0;
}

int __wrap_tcsetattr(int fd, int action, const struct termios *t) {
    tcsetattr_actions.push_back(action);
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
    tcsetattr_actions.clear();
    EXPECT_EQ(kq7closeport(), 0);
    EXPECT_EQ(tcsetattr_actions, std::vector<int>{TCSADRAIN});
}

TEST_F(LinkSeam, AnInterruptedDrainStillRestoresTheSettings) {
    drain_interrupted = true;
    tcsetattr_actions.clear();
    kq7closeport();
    EXPECT_EQ(tcsetattr_actions, (std::vector<int>{TCSADRAIN, TCSANOW}));
    struct termios t;
    ASSERT_EQ(tcgetattr(pty.master(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B9600); // the pty's own speed, not the line's 57600
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
}

} // namespace
