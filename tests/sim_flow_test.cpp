// SPDX-License-Identifier: MIT
// kq7sim under hosts and readers that do not play along: a host that floods the line or leaves
// with replies unread, a trace or a terminal nobody reads, signals, closed standard descriptors.

#include "bare_port.h"
#include "board_pty.h"
#include "process.h"
#include "sim_process.h"
#include "test_paths.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

std::vector<pid_t> children_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> pids;
    for (pid_t p; in >> p;)
        pids.push_back(p);
    return pids;
}

char state_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t close_paren = all.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= all.size() ? '?'
                                                                             : all[close_paren + 2];
}

// Writes the byte over and over without reading a reply, for as long as the line takes it:
// how many were taken by the time it stopped taking them for `stall`, or `most` were.
std::size_t flood(BarePort &port, std::uint8_t byte, std::size_t most,
                  std::chrono::milliseconds stall) {
    fcntl(port.fd(), F_SETFL, fcntl(port.fd(), F_GETFL) | O_NONBLOCK);
    std::vector<std::uint8_t> chunk(4096, byte);
    std::size_t taken = 0;
    auto last_progress = std::chrono::steady_clock::now();
    while (taken < most && std::chrono::steady_clock::now() - last_progress < stall) {
        ssize_t n = write(port.fd(), chunk.data(), std::min(chunk.size(), most - taken));
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            last_progress = std::chrono::steady_clock::now();
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    return taken;
}

TEST(SimFlow, AHostThatReadsNoRepliesIsHeldBack) {
    SimProcess sim;
    long before = resident_kib(sim.process->pid());
    BarePort port(sim.path);
    // a2d: two reply bytes for each byte sent, none of them read.
    std::size_t taken = flood(port, 0x30, 8u << 20, 1s);
    // The line's own buffers take some tens of KiB; a board that kept reading takes it all.
    EXPECT_LT(taken, 1u << 20);
    EXPECT_LT(resident_kib(sim.process->pid()) - before, 8 * 1024);
}

// More queries in one write than the replies held back allow: once the host reads, the rest are
// answered, and so is the query after them.
TEST(SimFlow, QueriesHeldBackAreAnsweredOnceTheHostReads) {
    SimProcess sim({"--a2d", "0=0x1234", "--check", "7"});
    BarePort port(sim.path);
    ASSERT_TRUE(port.send(Bytes(300, 0x30))); // a2d 0, 300 times: 600 reply bytes
    Bytes expected;
    for (int i = 0; i < 300; ++i)
        expected.insert(expected.end(), {0x12, 0x34});
    Bytes replies = port.receive(1s);
    ASSERT_EQ(replies.size(), expected.size());
    EXPECT_EQ(replies, expected);
    port.send(0x01);
    EXPECT_EQ(hex(port.receive(1s)), "07");
}
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SimFlow, ANewHostGetsNoReplyMeantForTheLast) {
    char trace[] = "/tmp/kq7-trace-XXXXXX";
    close(mkstemp(trace));
    SimProcess sim({"--trace", trace});
    std::size_t sent = 0;
    {
        BarePort gone(sim.path);
        sent = flood(gone, 0x56, 100000, 500ms); // gettris, the replies never read
    }
    // The next host comes once the simulator has carried out all the last one sent, as a
    // person's next command would come: a host opening the port in the very moment the last
    // one leaves may find bytes of the last one still on the line.
    auto lines = [&] {
        std::string t = read_file(trace);
        return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
    };
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         lines() < sent && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(lines(), sent) << "the simulator did not take all the last host sent";
    for (int run_number = 0; run_number < 3; ++run_number) {
        Result r = run({KQ7CTL_PATH, sim.path, "settris", "0x11", "gettris"}, {}, 20s);
        EXPECT_EQ(r.status.code, 0) << r.err;
        EXPECT_EQ(r.out, "17\n") << "run " << run_number;
    }
    unlink(trace);
}

TEST(SimFlow, ATraceNobodyReadsDoesNotStopTheBoard) {
    char dir[] = "/tmp/kq7-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string fifo = std::string(dir) + "/trace";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int held = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); // open, never read
    ASSERT_GE(held, 0);
    {
        SimProcess sim({"--trace", fifo, "--check", "7"});
        BarePort port(sim.path);
        Bytes leds;
        for (int i = 0; i < 40000; ++i)
            leds.push_back(static_cast<std::uint8_t>(0x0C + (i & 1))); // a trace line each
        ASSERT_TRUE(port.send(leds));
        port.send(0x01);
        EXPECT_EQ(hex(port.receive(1s)), "07");
        sim.process->signal(SIGTERM);
        auto status = sim.process->wait_for(10s);
        ASSERT_TRUE(status) << "kq7sim did not end on SIGTERM";
        EXPECT_TRUE(status->exited);
        EXPECT_EQ(status->code, 0);
        EXPECT_NE(sim.process->err().find("lines dropped"), std::string::npos)
            << sim.process->err();
    }
    close(held);
    unlink(fifo.c_str());
    rmdir(dir);
}

TEST(SimFlow, AStoppedTerminalDoesNotStopTheBoard) {
    Pty terminal; // the simulator's standard output, where the live view is drawn
    int out = open(terminal.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(out, 0);
    struct termios t;
    tcgetattr(out, &t);
    cfmakeraw(&t);
    t.c_iflag |= IXON; // Ctrl-S stops the output, Ctrl-Q starts it again
    tcsetattr(out, TCSANOW, &t);
    Process sim({KQ7SIM_PATH, "--check", "7"}, {}, Descriptors{{}, out});
    std::string path;
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         path.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline;)
        for (std::uint8_t b : terminal.receive(1, 1s))
            path += static_cast<char>(b);
    path = path.substr(0, path.find('\n'));
    terminal.send({0x13}); // Ctrl-S
    BarePort port(path);
    Bytes fade;
    for (int i = 0; i < 4000; ++i) // a picture each
        fade.insert(fade.end(), {0x54, static_cast<std::uint8_t>(0x80 + (i & 0x7F))});
    ASSERT_TRUE(port.send(fade));
    port.send(0x01);
    EXPECT_EQ(hex(port.receive(1s)), "07");
    sim.signal(SIGTERM);
    auto status = sim.wait_for(10s);
    ASSERT_TRUE(status) << "kq7sim did not end on SIGTERM";
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    close(out);
}

struct Ending {
    const char *what;
    std::vector<std::string> command; // after --; none: no command
    int signal;
    int status;
};

class SimEnds : public ::testing::TestWithParam<Ending> {};

TEST_P(SimEnds, OnTheSignalWithTheCommandTold) {
    std::vector<std::string> argv;
    if (!GetParam().command.empty())
        argv.push_back("--");
    argv.insert(argv.end(), GetParam().command.begin(), GetParam().command.end());
    SimProcess sim(argv);
    std::this_thread::sleep_for(300ms); // the command is up and has set its trap
    sim.process->signal(GetParam().signal);
    auto status = sim.process->wait_for(10s);
    ASSERT_TRUE(status) << "kq7sim did not end";
    EXPECT_TRUE(status->exited) << "killed by signal " << status->code;
    EXPECT_EQ(status->code, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    SimFlow, SimEnds,
    ::testing::Values(Ending{"hangup", {}, SIGHUP, 0},
                      Ending{"hangup_told",
                             {"/bin/sh", "-c", "trap 'exit 5' HUP; while :; do sleep 0.05; done"},
                             SIGHUP,
                             5}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(SimFlow, AStoppedCommandDoesNotKeepItFromEnding) {
    SimProcess sim({"--", "/bin/sh", "-c", "kill -STOP $$; sleep 60"});
    pid_t child = -1;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
        auto kids = children_of(sim.process->pid());
        if (!kids.empty() && state_of(kids[0]) == 'T') {
            child = kids[0];
            break;
        }
    }
    ASSERT_GT(child, 0) << "the command did not stop";
    sim.process->signal(SIGTERM);
    auto status = sim.process->wait_for(10s);
    ASSERT_TRUE(status) << "kq7sim waits for a stopped command";
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 128 + SIGTERM);
}

TEST(SimFlow, ClosedStandardDescriptorsAreNotThePort) {
    if (!launcher().empty())
        GTEST_SKIP() << "the emulator takes the closed descriptors for itself";
    char out[] = "/tmp/kq7-out-XXXXXX";
    close(mkstemp(out));
    // The trace to standard error, which is closed: it must not reach the host as replies.
    std::string script = std::string(KQ7CTL_PATH) + " \"$0\" check gettris > " + out;
    Result r = run({KQ7SIM_PATH, "--check", "7", "--trace", "-", "--", "/bin/sh", "-c", script}, {},
                   20s, Descriptors{{1, 2}});
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 0);
    EXPECT_EQ(read_file(out), "7\n255\n");
    unlink(out);
}

} // namespace
