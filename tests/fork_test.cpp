// SPDX-License-Identifier: MIT
// A board closed in a forked child, the way a child's exit closes it (kq7_close, kq7closeport,
// the C++ destructor, an atexit handler): the parent's line keeps its settings and its lock, and
// the parent's next query is answered.

#include "board_pty.h"
#include "kq7.h"
#include "kq7.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// What the parent opened, which the child inherits; one of them is open in each case.
kq7_board *handle = nullptr;
std::optional<kq7::board> cpp_board;

void close_handle_at_exit() { kq7_close(handle); }

struct ChildExit {
    const char *what;
    std::function<bool(const std::string &path)> open; // in the parent
    std::function<void()> child;                       // ends the child
    std::function<int()> a2d;                          // the parent's next query
};

const ChildExit exits[] = {
    {"kq7_close",
     [](const std::string &path) { return (handle = kq7_open(path.c_str(), nullptr)) != nullptr; },
     [] {
         kq7_close(handle);
         _exit(0);
     },
     [] { return kq7_a2d(handle, 3); }},
    {"atexit_handler",
     [](const std::string &path) {
         static bool registered = false;
         if (!registered)
             registered = std::atexit(close_handle_at_exit) == 0;
         return (handle = kq7_open(path.c_str(), nullptr)) != nullptr;
     },
     [] { std::exit(0); }, [] { return kq7_a2d(handle, 3); }},
    {"kq7closeport", [](const std::string &path) { return kq7openport(path.c_str()) == 0; },
     [] {
         kq7closeport();
         _exit(0);
     },
     [] { return kq7a2d(3); }},
    {"cpp_destructor",
     [](const std::string &path) {
         cpp_board.emplace(path);
         return true;
     },
     [] {
         cpp_board.reset();
         _exit(0);
     },
     [] { return cpp_board->a2d(3); }},
};

class ForkedChild : public ::testing::TestWithParam<ChildExit> {
  protected:
    void TearDown() override {
        kq7_close(std::exchange(handle, nullptr));
        kq7closeport();
        cpp_board.reset();
    }
    Pty pty;
};

TEST_P(ForkedChild, ExitingLeavesTheParentsLineAsItWas) {
    ASSERT_TRUE(GetParam().open(pty.slave_path())) << std::strerror(errno);
    struct termios before;
    ASSERT_EQ(tcgetattr(pty.master(), &before), 0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        GetParam().child();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    struct termios after;
    ASSERT_EQ(tcgetattr(pty.master(), &after), 0);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    // The lock is still the parent's: another exclusive open is refused.
    errno = 0;
    EXPECT_EQ(kq7_open(pty.slave_path().c_str(), nullptr), nullptr);
    EXPECT_EQ(errno, EBUSY);
    // And the parent's board still works.
    std::thread board_side([&] {
        if (hex(pty.receive(1)) == "36")
            pty.send({0x03, 0x09});
    });
    EXPECT_EQ(GetParam().a2d(), 0x0309);
    board_side.join();
}

INSTANTIATE_TEST_SUITE_P(Fork, ForkedChild, ::testing::ValuesIn(exits),
                         [](const auto &info) { return std::string(info.param.what); });

} // namespace
