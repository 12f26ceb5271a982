// SPDX-License-Identifier: MIT
// kq7d and the device behind its port's name: a foreign terminal on the name the lost board
// left is never opened, the board's own simulator coming back on a link made anew is; a word
// reply cut short keeps the port.

#include "daemon.h"
#include "sim_process.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

class DaemonPort : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/kq7d-port-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

// Another program's terminal: a pseudo-terminal the test holds both sides of.
struct ForeignTerminal {
    ForeignTerminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 && ptsname(master))
            path = ptsname(master);
        slave = path.empty() ? -1 : open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave >= 0)
            tcgetattr(slave, &settings);
    }
    ~ForeignTerminal() {
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
    }
    // Whether anything has been written to the terminal (waiting for nothing).
    bool written_to() const {
        pollfd p = {master, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    bool settings_changed() const {
        struct termios now;
        tcgetattr(slave, &now);
        return now.c_cflag != settings.c_cflag || now.c_lflag != settings.c_lflag ||
               now.c_iflag != settings.c_iflag || now.c_oflag != settings.c_oflag;
    }
    int master = -1, slave = -1;
    std::string path;
    struct termios settings = {};
};

// The board's simulator is killed and its terminal given to another program, while the name
// kq7d serves still leads there: kq7d does not open that terminal, answers every request with
// an error, writes nothing to it, and says why once. The simulator started again, making its
// link anew, is the board again.
//
// The name is a link to a second link the test points at one terminal or the other: a killed
// simulator's link left behind, pointing at a number the next terminal may get, without the
// race for that number.
TEST_F(DaemonPort, AForeignTerminalOnTheStaleNameIsNeverOpened) {
    std::string name = dir + "/ttyKQ7", current = dir + "/current";
    auto sim = std::make_unique<SimProcess>(std::vector<std::string>{"--a2d", "0=11"});
    ASSERT_EQ(symlink(sim->path.c_str(), current.c_str()), 0);
    ASSERT_EQ(symlink(current.c_str(), name.c_str()), 0);
    DaemonProcess d(name);
    ASSERT_TRUE(d.ready()) << d.process().err();
    DaemonClient client(d.socket_path());
    EXPECT_EQ(client.ask("a2d 0"), "11");

    sim->process->signal(SIGKILL);
    sim->process->wait_for(10s);
    sim.reset();
    ForeignTerminal foreign;
    ASSERT_GE(foreign.slave, 0) << std::strerror(errno);
    std::string swap = dir + "/swap";
    ASSERT_EQ(symlink(foreign.path.c_str(), swap.c_str()), 0);
    ASSERT_EQ(rename(swap.c_str(), current.c_str()), 0);

    const char *requests[] = {"check", "writeee 10 90", "setled 1", "a2d 0"};
    for (int round = 0; round < 3; ++round)
        for (const char *request : requests) {
            std::string got = client.ask(request);
            EXPECT_EQ(got.rfind("error ENODEV: " + name + ": the board is not connected", 0), 0u)
                << request << ": " << got;
        }
    EXPECT_FALSE(foreign.written_to());
    EXPECT_FALSE(foreign.settings_changed());
    EXPECT_TRUE(d.logged("not opening it"));
    EXPECT_EQ(d.count_in_log("not opening it"), 1u) << d.process().err();
    EXPECT_EQ(d.count_in_log("the board is back"), 0u) << d.process().err();

    // The simulator again, on the name itself: the link it makes is a new one.
    SimProcess again({"--link", name, "--check", "5"});
    std::string got;
    for (int i = 0; i < 200 && got != "5"; ++i, std::this_thread::sleep_for(20ms))
        got = client.ask("check");
    EXPECT_EQ(got, "5");
    EXPECT_EQ(d.count_in_log("the board is back"), 1u) << d.process().err();
    EXPECT_FALSE(foreign.written_to());
    EXPECT_FALSE(foreign.settings_changed());
}

// While the board's terminal is held, the name re-pointed at another terminal is a lost board:
// kq7d lets its terminal go before the next request rather than serve a name that leads
// elsewhere, and opens the new one only because it came by a link made anew.
TEST_F(DaemonPort, ANameThatLeadsElsewhereIsALostBoard) {
    std::string name = dir + "/ttyKQ7";
    SimProcess first({"--check", "1"}), second({"--check", "2"});
    ASSERT_EQ(symlink(first.path.c_str(), name.c_str()), 0);
    DaemonProcess d(name);
    ASSERT_TRUE(d.ready()) << d.process().err();
    DaemonClient client(d.socket_path());
    EXPECT_EQ(client.ask("check"), "1");
    std::string swap = dir + "/swap";
    ASSERT_EQ(symlink(second.path.c_str(), swap.c_str()), 0);
    ASSERT_EQ(rename(swap.c_str(), name.c_str()), 0);
    EXPECT_EQ(client.ask("check"), "2");
    EXPECT_EQ(d.count_in_log("lost the board: the port's name leads to another device"), 1u)
        << d.process().err();
    // The first simulator's terminal was let go: its lock is free for another program.
    int fd = open(first.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
    close(fd);
}

struct ShortReply {
    const char *request;
    const char *operation; // the one whose reply came short
};

class AWordReplyCutShort : public DaemonPort, public ::testing::WithParamInterface<ShortReply> {};

// The board sends only the first byte of each word reply: the client is told the reply was
// incomplete, in kq7ctl's words, and the port is kept: no loss logged, byte replies still served
// once the rest of the word is no longer awaited (kq7(3): twice the timeout, at least 1 s).
TEST_P(AWordReplyCutShort, KeepsThePortAndSaysIncompleteReply) {
    SimProcess sim({"--short-reply", "--check", "3"});
    DaemonProcess d(sim.path, {"--timeout", "200"});
    ASSERT_TRUE(d.ready()) << d.process().err();
    DaemonClient client(d.socket_path());
    EXPECT_EQ(client.ask(GetParam().request),
              "error EPROTO: incomplete reply from the controller on " + sim.path + ": " +
                  GetParam().operation + " got one byte of its two within 200 ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(client.ask("check"), "3");
    EXPECT_EQ(client.ask(GetParam().request).rfind("error EPROTO: incomplete reply", 0), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(client.ask("gettris check"), "255 3");
    EXPECT_EQ(d.count_in_log("lost the board"), 0u) << d.process().err();
}

INSTANTIATE_TEST_SUITE_P(Kq7d, AWordReplyCutShort,
                         ::testing::Values(ShortReply{"a2d 0", "a2d"},
                                           ShortReply{"check counter", "counter"},
                                           ShortReply{"setled 1 count 2 5", "count"}),
                         [](const auto &info) {
                             std::string name = info.param.request;
                             for (char &c : name)
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

} // namespace
