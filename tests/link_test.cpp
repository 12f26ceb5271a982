// SPDX-License-Identifier: MIT
// The serial link against a real pseudo-terminal.

#include "board_pty.h"
#include "kq7.h"
#include "within.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

struct termios settings(int fd) {
    struct termios t;
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    return t;
}

class Link : public ::testing::Test {
  protected:
    void TearDown() override { kq7closeport(); }
    Pty pty;
};

TEST_F(Link, AppliesTheLineSettingsAndRestoresThemOnClose) {
    struct termios before = settings(pty.master());
    ASSERT_EQ(kq7openport(pty.slave_path().c_str()), 0);

    struct termios t = settings(pty.master());
    EXPECT_EQ(cfgetospeed(&t), B57600);
    EXPECT_EQ(cfgetispeed(&t), B57600);
    EXPECT_EQ(t.c_cflag & (CRTSCTS | CSIZE | CLOCAL | CREAD | PARENB | CSTOPB),
              tcflag_t(CRTSCTS | CS8 | CLOCAL | CREAD));
    EXPECT_EQ(t.c_iflag, tcflag_t(IGNPAR));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    EXPECT_EQ(kq7closeport(), 0);
    struct termios after = settings(pty.master());
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);
}

TEST_F(Link, DiscardsInputThatWaitedBeforeTheOpen) {
    pty.send({0x11, 0x22, 0x33});
    ASSERT_EQ(kq7openport(pty.slave_path().c_str()), 0);
    pty.send({0xF0});
    EXPECT_EQ(kq7read(), 240); // a full 8-bit byte, never negative
}

TEST_F(Link, WritesTheLowEightBitsAsOneByte) {
    ASSERT_EQ(kq7openport(pty.slave_path().c_str()), 0);
    EXPECT_EQ(kq7write(0x15A), 1);
    EXPECT_EQ(kq7write(-1), 1);
    EXPECT_EQ(hex(pty.drain()), "5a ff");
}

// At once, rather than blocking for a byte that will never come: -1 with EIO (anything else,
// a byte or another errno, is not EIO).
TEST_F(Link, ReadFailsAtOnceWithIOErrorWhenTheLineHangsUp) {
    ASSERT_EQ(kq7openport(pty.slave_path().c_str()), 0);
    pty.close_master();
    auto error = within(5s, [] {
        errno = 0;
        return kq7read() == -1 ? errno : 0;
    });
    EXPECT_EQ(error, std::optional<int>(EIO));
}

TEST_F(Link, ReadIsNotBrokenByASignal) {
    ASSERT_EQ(kq7openport(pty.slave_path().c_str()), 0);
    // A handler without SA_RESTART makes the blocked read fail with EINTR.
    struct sigaction sa = {}, old = {};
    sa.sa_handler = [](int) {};
    sigaction(SIGALRM, &sa, &old);
    struct itimerval tick = {{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &tick, nullptr);
    std::thread board([this] {
        std::this_thread::sleep_for(200ms);
        pty.send({0xA5});
    });
    int got = kq7read();
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    board.join();
    EXPECT_EQ(got, 0xA5);
}

TEST_F(Link, ReadyFailsOnAPortWithoutModemLines) {
    ASSERT_EQ(kq7openport(pty.slave_path().c_str()), 0);
    errno = 0;
    EXPECT_EQ(kq7ready(), -1);
    EXPECT_EQ(errno, ENOTTY);
}

TEST_F(Link, WriteAfterCloseFailsInsteadOfReachingAReusedDescriptor) {
    ASSERT_EQ(kq7openport(pty.slave_path().c_str()), 0);
    ASSERT_EQ(kq7closeport(), 0);
    char path[] = "/tmp/kq7-reuse-XXXXXX";
    int other = mkstemp(path); // likely takes the number the port had
    errno = 0;
    EXPECT_EQ(kq7write(0x41), -1);
    EXPECT_EQ(errno, EBADF);
    struct stat st;
    fstat(other, &st);
    EXPECT_EQ(st.st_size, 0);
    close(other);
    unlink(path);
}

TEST_F(Link, ASecondOpenReplacesTheFirst) {
    Pty second;
    ASSERT_EQ(kq7openport(pty.slave_path().c_str()), 0);
    ASSERT_EQ(kq7openport(second.slave_path().c_str()), 0);
    EXPECT_EQ(kq7write(0x42), 1);
    EXPECT_EQ(hex(second.drain()), "42");
    EXPECT_EQ(hex(pty.drain(20ms)), "");
}

TEST_F(Link, ASecondOpenRestoresTheFirstPort) {
    struct termios before = settings(pty.master());
    Pty second;
    ASSERT_EQ(kq7openport(pty.slave_path().c_str()), 0);
    ASSERT_EQ(kq7openport(second.slave_path().c_str()), 0);
    struct termios first = settings(pty.master());
    EXPECT_EQ(first.c_cflag, before.c_cflag);
    EXPECT_EQ(first.c_lflag, before.c_lflag);
    // Its lock went with it: another user may have the first port now.
    kq7_board *other = kq7_open(pty.slave_path().c_str(), nullptr);
    EXPECT_NE(other, nullptr) << std::strerror(errno);
    kq7_close(other);
}

TEST_F(Link, AFailedSecondOpenLeavesNoPortOpen) {
    struct termios before = settings(pty.master());
    ASSERT_EQ(kq7openport(pty.slave_path().c_str()), 0);
    EXPECT_EQ(kq7openport("/nonexistent/kq7-port"), -1);
    EXPECT_EQ(settings(pty.master()).c_cflag, before.c_cflag);
    errno = 0;
    EXPECT_EQ(kq7write(0x5C), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(hex(pty.drain(20ms)), "");
}

// The descriptor the library holds on path, or -1.
int descriptor_of(const std::string &path) {
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0 && std::string(target, std::size_t(n)) == path)
            return fd;
    }
    return -1;
}

TEST_F(Link, AProgramStartedByTheCallerDoesNotInheritThePort) {
    ASSERT_EQ(kq7openport(pty.slave_path().c_str()), 0);
    int fd = descriptor_of(pty.slave_path());
    ASSERT_GE(fd, 0);
    pid_t child = fork();
    if (child == 0) {
        // The shell's own test of the number it was given: status 0 while it is open.
        std::string check = "exec 2>/dev/null; : <&" + std::to_string(fd);
        execl("/bin/sh", "sh", "-c", check.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 127) << "the check did not run";
    EXPECT_NE(WEXITSTATUS(status), 0) << "descriptor " << fd << " reached the child";
}

TEST_F(Link, ThePortNeverTakesAStandardDescriptor) {
    pid_t child = fork();
    if (child == 0) {
        // A program started with standard output closed: the next open would get 1.
        close(1);
        if (kq7openport(pty.slave_path().c_str()) != 0)
            _exit(2);
        int fd = descriptor_of(pty.slave_path());
        bool one_still_closed = fcntl(1, F_GETFD) < 0;
        _exit(fd > 2 && one_still_closed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

struct OpenError {
    const char *what;
    std::string path;
    int error;
};

class OpenErrors : public ::testing::TestWithParam<OpenError> {};

TEST_P(OpenErrors, FailWithTheSystemsReason) {
    errno = 0;
    EXPECT_EQ(kq7openport(GetParam().path.c_str()), -1);
    EXPECT_EQ(errno, GetParam().error) << std::strerror(errno);
    // The refused descriptor is gone: nothing can be written through it.
    EXPECT_EQ(kq7write(0x5C), -1);
}

INSTANTIATE_TEST_SUITE_P(Link, OpenErrors,
                         ::testing::Values(OpenError{"missing", "/nonexistent/kq7-port", ENOENT},
                                           OpenError{"directory", "/tmp", EISDIR}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(LinkRegularFile, IsRefusedAndLeftUnchanged) {
    char path[] = "/tmp/kq7-notes-XXXXXX";
    int fd = mkstemp(path);
    const std::string text = "notes that must survive\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);

    errno = 0;
    EXPECT_EQ(kq7openport(path), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(kq7write(0x5C), -1);

    std::ifstream in(path, std::ios::binary);
    std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(now, text);
    unlink(path);
}

} // namespace
