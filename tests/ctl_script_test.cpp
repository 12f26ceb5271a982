// SPDX-License-Identifier: MIT
// kq7ctl for real work and under hostile conditions: scripts, sleep, --every, --json; standard
// descriptors closed or full; the timer's numbers; a reply cut short.

#include "board_pty.h"
#include "held_line.h"
#include "known_commands.h"
#include "process.h"
#include "seconds.h"
#include "sim_process.h"
#include "test_paths.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A script file for the length of a test.
class Script {
  public:
    explicit Script(const std::string &text) {
        char name[] = "/tmp/kq7-script-XXXXXX";
        int fd = mkstemp(name);
        path = name;
        close(fd);
        std::ofstream(path) << text;
    }
    ~Script() { unlink(path.c_str()); }
    std::string path;
};

std::vector<std::string> ctl(std::vector<std::string> words) {
    words.insert(words.begin(), KQ7CTL_PATH);
    return words;
}

TEST(CtlScript, RunsEveryLineWithCommentsAndBlankLines) {
    SimProcess sim({"--a2d", "3=777"});
    Script script("# set the pins up, then read them back\n"
                  "settris 0x0f gettris   # 15\n"
                  "\n"
                  "   \n"
                  "setpins 0 high 3\n"
                  "getpins a2d 3\n");
    Result r = run(ctl({sim.path, "-f", script.path, "input", "3"}), {}, 20s);
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.out, "15\n8\n777\n1\n");
}

TEST(CtlScript, ReadsStandardInputForADash) {
    SimProcess sim;
    Script script("settris 0x21\ngettris\n");
    int in = open(script.path.c_str(), O_RDONLY | O_CLOEXEC);
    Result r = run(ctl({sim.path, "-f", "-"}), {}, 20s, Descriptors{{}, -1, in});
    close(in);
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.out, "33\n");
}

struct BadScript {
    const char *what;
    std::string text;
    std::string message; // after "kq7ctl: FILE"
};

class CtlBadScripts : public Line, public ::testing::WithParamInterface<BadScript> {};

TEST_P(CtlBadScripts, AreRefusedWholeWithTheLineNamed) {
    Script script(GetParam().text);
    Result r = run(ctl({pty.slave_path(), "setled", "1", "-f", script.path}), {}, 20s);
    EXPECT_EQ(r.status.code, 2);
    EXPECT_EQ(r.err, "kq7ctl: " + script.path + GetParam().message + "\nTry 'kq7ctl --help'.\n");
    EXPECT_EQ(hex(pty.drain()), ""); // not even the commands before the script
}

INSTANTIATE_TEST_SUITE_P(
    Ctl, CtlBadScripts,
    ::testing::Values(BadScript{"range", "reset\n# fine so far\nhigh 9\n",
                                ":3: high: pin 9 is out of range 0..7"},
                      BadScript{"missing", "setled 1\npwm -1\n",
                                ":2: pwm: missing duty (pwm CHANNEL DUTY [ARG])"},
                      BadScript{"sleep", "sleep 86400001\n",
                                ":1: sleep: ms 86400001 is out of range 0..86400000"},
                      // Named whole: the message does not stop at the byte.
                      BadScript{"nul", std::string("setled 1\nhi\0gh 3\n", 16),
                                ":2: column 3 holds a NUL byte; a script is text"},
                      BadScript{"unknown", "reset blink\n",
                                ":1: unknown command 'blink'; known commands: " +
                                    known_commands()}),
    [](const auto &info) { return std::string(info.param.what); });

// Not an empty script: a script that is not there, and nothing is sent.
TEST_F(Line, AClosedStandardInputIsNoScript) {
    if (!launcher().empty())
        GTEST_SKIP() << "the emulator takes the closed descriptors for itself";
    Result r = run(ctl({pty.slave_path(), "setled", "1", "-f", "-"}), {}, 20s, Descriptors{{0}});
    EXPECT_EQ(r.status.code, 2);
    EXPECT_EQ(r.err, "kq7ctl: -f -: standard input is closed\nTry 'kq7ctl --help'.\n");
    EXPECT_EQ(hex(pty.drain()), "");
}

TEST(CtlScript, AMissingScriptIsRefused) {
    Result r = run(ctl({"/dev/null", "-f", "/nonexistent/script"}));
    EXPECT_EQ(r.status.code, 2);
    EXPECT_EQ(r.err, "kq7ctl: /nonexistent/script: No such file or directory\n"
                     "Try 'kq7ctl --help'.\n");
}

TEST_F(Line, SleepPausesBetweenCommands) {
    auto start = std::chrono::steady_clock::now();
    Result r = run(ctl({pty.slave_path(), "setled", "1", "sleep", "300", "setled", "0"}), {}, 20s);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(hex(pty.drain()), "0d 0c");
    EXPECT_GE(elapsed, 300ms);
}

TEST(CtlEvery, RepeatsTheListARoundALineUntilInterruptedAndPutsThePortBack) {
    SimProcess sim({"--a2d", "0=512"});
    // Held open here with settings of its own, to see them come back.
    int held = open(sim.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    struct termios before, after;
    tcgetattr(held, &before);
    Process every(ctl({"--every", "0.1", sim.path, "a2d", "0", "setled", "1", "gettris"}));
    std::this_thread::sleep_for(450ms);
    auto status = every.end_by(SIGINT, 10s);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->exited); // ended by the interrupt, as the shell expects
    EXPECT_EQ(status->code, SIGINT);
    std::vector<std::string> lines = split(every.out(), '\n');
    ASSERT_GE(lines.size(), 3u) << every.out();
    for (const std::string &line : lines)
        EXPECT_EQ(line, "512 255");
    tcgetattr(held, &after);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    close(held);
}

// After a stall (here the process stopped for 2 s) the rounds keep to their schedule: those
// missed are skipped, not run back to back to catch up.
TEST(CtlEvery, SkipsTheRoundsAStallMissed) {
    SimProcess sim({"--check", "7"});
    Process every(ctl({"--every", "0.1", sim.path, "check"}));
    ASSERT_EQ(every.read_line(10s), std::optional<std::string>("7")) << every.err();
    every.signal(SIGSTOP);
    std::this_thread::sleep_for(2s); // 20 rounds missed
    while (every.read_line(0ms)) {   // the lines of before the stall
    }
    auto resumed = std::chrono::steady_clock::now();
    every.signal(SIGCONT);
    int lines = 0;
    while (std::chrono::steady_clock::now() - resumed < 1s)
        if (auto line = every.read_line(20ms)) {
            EXPECT_EQ(*line, "7");
            ++lines;
        }
    ASSERT_TRUE(every.end_by(SIGINT, 10s));
    // About 10 rounds in the second after the stall; catching up would add the 20 missed.
    EXPECT_LE(lines, 13);
    EXPECT_GE(lines, 3);
}

TEST(CtlJson, PrintsAnObjectPerReply) {
    SimProcess sim({"--a2d", "3=777"});
    Result r = run(ctl({"--json", sim.path, "a2d", "3", "setled", "1", "gettris"}), {}, 20s);
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"command\":\"a2d\",\"args\":[3],\"reply\":777}\n"
                     "{\"command\":\"gettris\",\"args\":[],\"reply\":255}\n");
    Result round = run(ctl({"--json", "--every", "0.05", sim.path, "a2d", "3", "gettris"}), {},
                       300ms); // killed at the limit: a round or more is printed by then
    EXPECT_EQ(split(round.out, '\n').at(0), "[{\"command\":\"a2d\",\"args\":[3],\"reply\":777},"
                                            "{\"command\":\"gettris\",\"args\":[],\"reply\":255}]");
}

// Plays the board: answers the first request with these bytes.
void answer_once(Pty &pty, Bytes reply) {
    if (pty.receive(1).size() == 1)
        pty.send(reply);
}

TEST_F(Line, AWordReplyCutShortIsCalledIncomplete) {
    std::thread board(answer_once, std::ref(pty), Bytes{0x02});
    Result r = run(ctl({"--timeout", "0.3", pty.slave_path(), "a2d", "0"}), {}, 20s);
    board.join();
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, "kq7ctl: incomplete reply from the controller on " + pty.slave_path() +
                         ": a2d got one byte of its two within 0.3 s\n");
}

struct Closed {
    const char *what;
    std::vector<int> closed;
    Bytes reply;      // the board's answer to a2d 0; none: silent
    const char *sent; // all the line carried
    int status;
};

class CtlClosed : public Line, public ::testing::WithParamInterface<Closed> {};

TEST_P(CtlClosed, StandardDescriptorsAreNeverThePort) {
    if (!launcher().empty())
        GTEST_SKIP() << "the emulator takes the closed descriptors for itself";
    Bytes request;
    std::thread board([&] {
        request = pty.receive(1);
        if (!GetParam().reply.empty())
            pty.send(GetParam().reply);
    });
    Result r = run(ctl({"--timeout", "0.3", pty.slave_path(), "a2d", "0"}), {}, 20s,
                   Descriptors{GetParam().closed});
    board.join();
    EXPECT_EQ(r.status.code, GetParam().status);
    EXPECT_EQ(hex(request), GetParam().sent);
    EXPECT_EQ(hex(pty.drain()), "") << "after the request, the line carried more";
}

INSTANTIATE_TEST_SUITE_P(Ctl, CtlClosed,
                         // A closed standard output loses the reply: an output error.
                         ::testing::Values(Closed{"output", {1}, {0x02, 0x00}, "30", 1},
                                           Closed{"error", {2}, {}, "30", 1},
                                           Closed{"all", {0, 1, 2}, {0x02, 0x00}, "30", 1}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(Line, AReplyThatCannotBePrintedIsAFailure) {
    std::thread board(answer_once, std::ref(pty), Bytes{0x02, 0x00});
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    Result r = run(ctl({pty.slave_path(), "a2d", "0"}), {}, 20s, Descriptors{{}, full});
    close(full);
    board.join();
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, "kq7ctl: standard output: No space left on device\n");
}

// Standard output that takes no replies: closed from the start, or a pipe whose reader leaves
// after the first line (`| head -1`). Either ends the run with the port's settings put back.
struct Output {
    const char *what;
    std::vector<std::string> options;
    enum { closed, read_a_line, read_a_line_pipe_ignored } kind;
    bool exited;     // false: ended by the signal
    int code;        // the exit status, or the signal
    const char *err; // all of standard error
};

class CtlOutput : public ::testing::TestWithParam<Output> {};

TEST_P(CtlOutput, EndsTheRunWithThePortPutBack) {
    const Output &o = GetParam();
    if (o.kind == Output::closed && !launcher().empty())
        GTEST_SKIP() << "the emulator takes the closed descriptors for itself";
    SimProcess sim({"--a2d", "3=777"});
    // Held open here with settings of its own, to see them come back.
    int held = open(sim.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    struct termios before, after;
    ASSERT_EQ(tcgetattr(held, &before), 0);
    std::vector<std::string> argv = o.options;
    argv.insert(argv.end(), {sim.path, "a2d", "3"});
    int pipe_fds[2] = {-1, -1};
    Descriptors descriptors;
    if (o.kind == Output::closed) {
        descriptors.closed = {1};
    } else {
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        descriptors.out = pipe_fds[1];
    }
    // An ignored signal stays ignored across exec: the child starts with SIGPIPE ignored.
    auto pipe_disposition =
        signal(SIGPIPE, o.kind == Output::read_a_line_pipe_ignored ? SIG_IGN : SIG_DFL);
    Process p(ctl(argv), {}, descriptors);
    signal(SIGPIPE, pipe_disposition);
    if (o.kind != Output::closed) {
        close(pipe_fds[1]);
        std::string line;
        char c = 0;
        struct pollfd w = {pipe_fds[0], POLLIN, 0};
        while (poll(&w, 1, 10000) == 1 && read(pipe_fds[0], &c, 1) == 1 && c != '\n')
            line += c;
        EXPECT_EQ(line, "777");
        close(pipe_fds[0]);
    }
    auto status = p.wait_for(20s);
    ASSERT_TRUE(status) << "kq7ctl did not end";
    EXPECT_EQ(status->exited, o.exited) << "status " << status->code;
    EXPECT_EQ(status->code, o.code);
    EXPECT_EQ(p.err(), o.err);
    ASSERT_EQ(tcgetattr(held, &after), 0);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    close(held);
}

INSTANTIATE_TEST_SUITE_P(
    Ctl, CtlOutput,
    ::testing::Values(
        Output{"closed",
               {},
               Output::closed,
               true,
               1,
               "kq7ctl: standard output: Bad file descriptor\n"},
        Output{"closed_every",
               {"--every", "0.01"},
               Output::closed,
               true,
               1,
               "kq7ctl: standard output: Bad file descriptor\n"},
        Output{"reader_left", {"--every", "0.01"}, Output::read_a_line, false, SIGPIPE, ""},
        Output{"reader_left_sigpipe_ignored",
               {"--every", "0.01"},
               Output::read_a_line_pipe_ignored,
               true,
               1,
               "kq7ctl: standard output: Broken pipe\n"}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(Ctl, HelpThatCannotBePrintedIsAFailure) {
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    Result r = run(ctl({"--help"}), {}, 20s, Descriptors{{}, full});
    close(full);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, "kq7ctl: standard output: No space left on device\n");
}

struct Time {
    const char *text;
    long sec; // -1: refused
    long usec;
};

class CtlSeconds : public ::testing::TestWithParam<Time> {};

TEST_P(CtlSeconds, FollowTheStrictNumberRules) {
    auto got = kq7ctl::parse_seconds(GetParam().text, 86400);
    if (GetParam().sec < 0) {
        EXPECT_FALSE(got) << got->sec << " s " << got->usec << " us";
        return;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sec, GetParam().sec);
    EXPECT_EQ(got->usec, GetParam().usec);
}

INSTANTIATE_TEST_SUITE_P(Ctl, CtlSeconds,
                         ::testing::Values(Time{"2", 2, 0}, Time{"0.5", 0, 500000},
                                           Time{"3000", 3000, 0}, Time{"86400", 86400, 0},
                                           Time{"0.000250", 0, 250}, Time{"0.0000001", 0, 1},
                                           Time{"1.9999999", 2, 0}, Time{"86400.000001", -1, 0},
                                           Time{"86401", -1, 0}, Time{" 1", -1, 0},
                                           Time{"1 ", -1, 0}, Time{"0x1", -1, 0}, Time{"+1", -1, 0},
                                           Time{"-1", -1, 0}, Time{"1.", -1, 0}, Time{".5", -1, 0},
                                           Time{"", -1, 0}, Time{"1e3", -1, 0}),
                         [](const auto &info) {
                             std::string name;
                             for (char c : std::string(info.param.text))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return "t" + name + "_" + std::to_string(info.index);
                         });

TEST(Ctl, TimesThatAreNotStrictNumbersAreRefused) {
    for (const char *text : {" 1", "1 ", "0x1", "1e3", "+2"}) {
        Result r = run(ctl({"--timeout", text, "/dev/null", "check"}));
        EXPECT_EQ(r.status.code, 2) << "'" << text << "'";
        EXPECT_EQ(r.err, std::string("kq7ctl: --timeout: '") + text +
                             "' is not a number of seconds in (0, 86400]\nTry 'kq7ctl --help'.\n");
        Result every = run(ctl({"--every", text, "/dev/null", "check"}));
        EXPECT_EQ(every.status.code, 2) << "'" << text << "'";
    }
}

TEST(CtlWithSim, TheLongestTimeoutIsTaken) {
    SimProcess sim;
    Result r = run(ctl({"--timeout", "86400", sim.path, "settris", "3", "gettris"}), {}, 20s);
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.out, "3\n");
}

} // namespace
