// SPDX-License-Identifier: MIT
// Finding boards (kq7_find, kq7ctl find) among real processes on real pseudo-terminals: boards
// on simulators, a silent simulator, a plain pty nothing answers on, a port kq7d holds and one
// this process holds. Only the boards answer; the held ports are told apart and sent nothing;
// the others get the probe's one check and no more.

#include "board_pty.h"
#include "daemon.h"
#include "kq7.h"
#include "process.h"
#include "sim_process.h"
#include "test_paths.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

struct Found {
    std::string path, device;
    kq7_port_state state;
    int check, error, pid;
    std::string holder, socket;
};

struct Collected {
    std::vector<Found> ports;
    std::size_t stop_after = 0; // 0: never
};

int collect(const kq7_port *p, void *context) {
    auto &c = *static_cast<Collected *>(context);
    c.ports.push_back(
        {p->path, p->device, p->state, p->check, p->error, p->holder_pid, p->holder, p->socket});
    return c.stop_after && c.ports.size() >= c.stop_after ? 1 : 0;
}

// kq7_find over the candidates: what it saw, and its result in *answered.
std::vector<Found> find(const std::vector<std::string> &candidates, int *answered = nullptr,
                        std::size_t stop_after = 0) {
    std::vector<const char *> list;
    for (const auto &c : candidates)
        list.push_back(c.c_str());
    list.push_back(nullptr);
    Collected c;
    c.stop_after = stop_after;
    int n = kq7_find(list.data(), 300, collect, &c);
    if (answered)
        *answered = n;
    return c.ports;
}

class TempDir {
  public:
    TempDir() {
        char dir[] = "/tmp/kq7-find-XXXXXX";
        if (mkdtemp(dir))
            path = dir;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// The commands a simulator's trace holds, a line each.
std::vector<std::string> traced(const std::string &trace) {
    std::ifstream in(trace);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(0, line.find(' ')));
    return lines;
}

TEST(Find, TellsTheBoardsFromThePortsThatAreNoneAndTheHeldOnes) {
    if (!launcher().empty())
        GTEST_SKIP() << "the holder is the emulator's process, not kq7d, under an emulator";
    TempDir dir;
    SimProcess seven({"--check", "7"});
    SimProcess other({"--check", "0x5a"});
    SimProcess silent({"--silent", "--trace", dir.path + "/silent.txt"});
    SimProcess served({"--trace", dir.path + "/served.txt"});
    DaemonProcess daemon(served.path);
    ASSERT_TRUE(daemon.ready()) << daemon.process().err();
    Pty plain;
    const std::string missing = dir.path + "/ttyNONE";
    // kq7d reads what the board can tell at its start; find must add nothing to that.
    const std::vector<std::string> learnt = {"gettris", "getpins"};
    for (int i = 0; i < 500 && traced(dir.path + "/served.txt") != learnt; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(traced(dir.path + "/served.txt"), learnt);

    int answered = -1;
    auto found = find(
        {seven.path, silent.path, plain.slave_path(), served.path, other.path, missing}, &answered);
    EXPECT_EQ(answered, 2);
    ASSERT_EQ(found.size(), 6u);
    // In the order given, each by the name it was given.
    EXPECT_EQ(found[0].path, seven.path);
    EXPECT_EQ(found[4].path, other.path);

    EXPECT_EQ(found[0].state, KQ7_PORT_ANSWERS);
    EXPECT_EQ(found[0].check, 7);
    EXPECT_EQ(found[4].state, KQ7_PORT_ANSWERS);
    EXPECT_EQ(found[4].check, 0x5a);

    // Nothing answers: each got the probe's one check, no more.
    EXPECT_EQ(found[1].state, KQ7_PORT_SILENT);
    EXPECT_EQ(found[1].error, ETIMEDOUT);
    EXPECT_EQ(traced(dir.path + "/silent.txt"), std::vector<std::string>{"check"});
    EXPECT_EQ(found[2].state, KQ7_PORT_SILENT);
    EXPECT_EQ(hex(plain.drain()), "01");

    // kq7d's port: left alone, its holder and its socket named.
    const Found &held = found[3];
    EXPECT_EQ(held.state, KQ7_PORT_HELD);
    EXPECT_EQ(held.error, EBUSY);
    EXPECT_EQ(held.holder, "kq7d");
    EXPECT_EQ(held.pid, daemon.process().pid());
    EXPECT_EQ(held.socket, daemon.socket_path());
    EXPECT_EQ(traced(dir.path + "/served.txt"), learnt);

    EXPECT_EQ(found[5].state, KQ7_PORT_FAILED);
    EXPECT_EQ(found[5].error, ENOENT);
}

TEST(Find, APortThisProcessHoldsIsHeldWithoutASocket) {
    SimProcess sim({"--check", "1"});
    kq7_board *board = kq7_open(sim.path.c_str(), nullptr);
    ASSERT_NE(board, nullptr) << std::strerror(errno);
    auto found = find({sim.path});
    kq7_close(board);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].state, KQ7_PORT_HELD);
    EXPECT_EQ(found[0].pid, getpid());
    EXPECT_EQ(found[0].socket, "");
}

TEST(Find, EachDeviceOnceByTheFirstNameThatLeadsToIt) {
    TempDir dir;
    SimProcess sim({"--link", dir.path + "/board-a", "--trace", dir.path + "/trace.txt"});
    auto found = find({dir.path + "/board-*", sim.path});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, dir.path + "/board-a");
    EXPECT_EQ(found[0].device, sim.path);
    EXPECT_EQ(found[0].state, KQ7_PORT_ANSWERS);
    EXPECT_EQ(traced(dir.path + "/trace.txt"), std::vector<std::string>{"check"});
}

TEST(Find, PatternsAreExpandedInTheOrderOfTheirNumbers) {
    TempDir dir;
    std::vector<std::unique_ptr<SimProcess>> sims;
    // Links 2 and 10: a plain sort would put 10 first.
    for (int n : {10, 2}) {
        sims.push_back(std::make_unique<SimProcess>(std::vector<std::string>{
            "--check", std::to_string(n), "--link", dir.path + "/tty" + std::to_string(n)}));
    }
    auto found = find({dir.path + "/tty*"});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].path, dir.path + "/tty2");
    EXPECT_EQ(found[0].check, 2);
    EXPECT_EQ(found[1].path, dir.path + "/tty10");
}

TEST(Find, ASeenThatSaysStopEndsTheSearchThere) {
    TempDir dir;
    SimProcess first;
    SimProcess second({"--trace", dir.path + "/second.txt"});
    auto found = find({first.path, second.path}, nullptr, 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, first.path);
    EXPECT_EQ(traced(dir.path + "/second.txt"), std::vector<std::string>{});
}

TEST(Find, RefusesWhatItCannotDo) {
    Collected c;
    errno = 0;
    EXPECT_EQ(kq7_find(nullptr, 0, collect, &c), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(kq7_find(nullptr, 100, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(c.ports.empty());
}

TEST(FindCommand, PrintsTheBoardsAndTheHeldPortsByTheNameToUse) {
    if (!launcher().empty())
        GTEST_SKIP() << "the holder is the emulator's process, not kq7d, under an emulator";
    TempDir dir;
    SimProcess board({"--check", "7", "--link", dir.path + "/board"});
    SimProcess silent({"--silent"});
    SimProcess served;
    DaemonProcess daemon(served.path);
    ASSERT_TRUE(daemon.ready()) << daemon.process().err();
    Result r = run({KQ7CTL_PATH, "--hex", "find", dir.path + "/board", silent.path, served.path});
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.out, dir.path + "/board: a board answers (check 0x07) on " + board.path + "\n" +
                         served.path + ": held by kq7d (pid " +
                         std::to_string(daemon.process().pid()) + "), which serves it on " +
                         daemon.socket_path() + "\n");
    EXPECT_EQ(r.err, "kq7ctl: " + silent.path + ": no answer to check within 0.25 s\n");
}

TEST(FindCommand, FindingNoBoardIsAFailure) {
    TempDir dir;
    SimProcess silent({"--silent"});
    std::ofstream(dir.path + "/notes.txt") << "not a port\n";
    Result r = run({KQ7CTL_PATH, "--timeout", "0.1", "find", silent.path, dir.path + "/notes.txt"});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kq7ctl: " + silent.path + ": no answer to check within 0.1 s\n" +
                         "kq7ctl: " + dir.path + "/notes.txt: Inappropriate ioctl for device\n" +
                         "kq7ctl: find: no board answered check on the 2 ports tried\n");
}

// Its own terminal is the one port kq7ctl must never set up and write to.
TEST(FindCommand, PassesOverItsOwnTerminal) {
    Pty pty;
    int own = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(own, 0);
    Descriptors d;
    d.in = own;
    Result r = run({KQ7CTL_PATH, "find", pty.slave_path()}, {}, 30s, d);
    close(own);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, "kq7ctl: find: no board answered check on the 0 ports tried\n");
    EXPECT_EQ(hex(pty.drain()), "");
}

// The name to use for a USB adapter is its /dev/serial/by-id/ link, as udev makes it. The test
// makes one in a /dev of its own: a tmpfs over /dev in a mount namespace of a child's, holding
// the link and the pseudo-terminals.
TEST(FindCommand, NamesAPortByItsByIdLink) {
    if (!launcher().empty())
        GTEST_SKIP() << "kq7ctl in a /dev of the test's own: not run under an emulator";
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, for a mount namespace with a /dev of its own";
    SimProcess sim({"--check", "3"});
    const std::string link = "/dev/serial/by-id/usb-kq7_Test_Adapter_K7000001-if00-port0";
    const std::string script =
        "d=$(mktemp -d) && mount -t tmpfs tmpfs \"$d\" && mkdir -p \"$d/pts\" \"$d/serial/by-id\" "
        "&& mount --bind /dev/pts \"$d/pts\" && ln -s \"../../pts/${1##*/}\" \"$d/${3#/dev/}\" "
        "&& mount --move \"$d\" /dev || exit 77; exec \"$2\" find \"$1\"";
    Result r = run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                    script, "sh", sim.path, KQ7CTL_PATH, link});
    if (r.status.code == 77 || r.err.rfind("unshare:", 0) == 0)
        GTEST_SKIP() << "no mount namespace here: " << r.err;
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.out, link + ": a board answers (check 3) on " + sim.path + "\n") << r.err;
}

TEST(FindCommand, TakesNoEveryNorJson) {
    for (const char *option : {"--every=1", "--json"}) {
        Result r = run({KQ7CTL_PATH, option, "find"});
        EXPECT_EQ(r.status.code, 2) << option;
        EXPECT_NE(r.err.find("does not go with find"), std::string::npos) << r.err;
    }
}

} // namespace
