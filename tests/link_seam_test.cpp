// What a pseudo-terminal cannot show, through link-time seams over the system calls: modem lines,
// a tcsetattr the driver refuses, a write interrupted before its byte went out.

#include "board_pty.h"
#include "kq7.h"

#include <cerrno>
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
    return __real_write(fd, buf, n);
}
}

namespace {

class LinkSeam : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(kq7openport(pty.slave_path().c_str()), 0); }
    void TearDown() override {
        modem_lines = modem_error = tcsetattr_error = write_interruptions = 0;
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

} // namespace
