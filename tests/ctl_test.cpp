// SPDX-License-Identifier: MIT
// kq7ctl as a real process: on a pseudo-terminal the test plays the board, and against kq7sim.

#include "board_pty.h"
#include "encoding_cases.h"
#include "held_line.h"
#include "known_commands.h"
#include "kq7.h"
#include "process.h"
#include "sim_process.h"
#include "test_paths.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

std::vector<std::string> ctl(const std::string &options, const std::string &port,
                             const std::string &commands) {
    std::vector<std::string> argv = {KQ7CTL_PATH};
    for (auto &w : split(options, ' '))
        argv.push_back(w);
    argv.push_back(port);
    for (auto &w : split(commands, ' '))
        argv.push_back(w);
    return argv;
}

// A process's name as the kernel has it (kq7pwm's, or an emulator's when the tests run under one).
std::string process_name(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Plays the board: answers each request of the given size with the given reply.
void answer(Pty &pty, std::vector<std::pair<std::size_t, Bytes>> exchanges) {
    for (auto &[size, reply] : exchanges) {
        if (pty.receive(size).size() != size)
            return;
        pty.send(reply);
    }
}

// kq7ctl on each encoding case (testing/encoding_cases.txt): the case's bytes on the line and, for
// a query, the reply the test's board gave printed.
class CtlBytes : public Line, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(CtlBytes, AreTheCasesBytes) {
    const EncodingCase &c = GetParam();
    std::size_t size = (c.bytes.size() + 1) / 3;
    Bytes reply = c.op->reply == KQ7_REPLY_BYTE   ? Bytes{0xA5}
                  : c.op->reply == KQ7_REPLY_WORD ? Bytes{0x12, 0x34}
                                                  : Bytes{};
    Bytes got;
    std::thread board([&] {
        got = pty.receive(size);
        if (got.size() == size)
            pty.send(reply);
    });
    Result r = run(ctl("", pty.slave_path(), c.command));
    board.join();
    Bytes more = pty.drain();
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(hex(got), c.bytes);
    EXPECT_EQ(r.out, c.op->reply == KQ7_REPLY_BYTE   ? "165\n"
                     : c.op->reply == KQ7_REPLY_WORD ? "4660\n"
                                                     : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, CtlBytes, ::testing::ValuesIn(encoding_cases()),
                         [](const auto &info) { return info.param.name; });

TEST_F(Line, SeveralCommandsGoInOrder) {
    Result r = run(ctl("", pty.slave_path(), "reset setled 1 low 2 argincr argdecr"));
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(hex(pty.drain()), "00 0d 14 59 58");
}

// pwm's ARG may be left out before the next command as at the line's end.
TEST_F(Line, AnOperandLeftOutBeforeTheNextCommandTakesItsDefault) {
    Result r = run(ctl("", pty.slave_path(), "pwm 3 201 setled 1 pwm -1 200"));
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(hex(pty.drain()), "06 80 67 e4 0d 06 80 54 e4");
}

// Where a level stands, on and off (in any case) are 1 and 0, as the MQTT bridge takes them.
TEST_F(Line, ALevelTakesOnAndOff) {
    Bytes got;
    std::thread board([&] {
        got = pty.receive(4);
        if (got.size() == 4)
            pty.send({0x01, 0x02});
    });
    Result r = run(ctl("", pty.slave_path(), "setled on setled OFF rctime 3 On"));
    board.join();
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(hex(got), "0d 0c 0e a7");
    EXPECT_EQ(r.out, "258\n");
}

TEST_F(Line, QueriesPrintTheirRepliesInOrder) {
    // check's reply waits for setled's byte and check's own: a reply that came before its
    // request would be dropped as stale.
    std::thread board(answer, std::ref(pty),
                      std::vector<std::pair<std::size_t, Bytes>>{{1, {0x03, 0xFF}}, {2, {0xA5}}});
    Result r = run(ctl("", pty.slave_path(), "a2d 1 setled 0 check"));
    board.join();
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.out, "1023\n165\n");
}

TEST_F(Line, HexPrintsRepliesInHexadecimal) {
    std::thread board(answer, std::ref(pty),
                      std::vector<std::pair<std::size_t, Bytes>>{{1, {0x03, 0xFF}}, {3, {0x0A}}});
    Result r = run(ctl("--hex", pty.slave_path(), "counter readee 10"));
    board.join();
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.out, "0x03ff\n0x0a\n");
}

TEST_F(Line, ASilentBoardEndsTheRunAtTheTimeoutKeepingEarlierReplies) {
    std::thread board(answer, std::ref(pty),
                      std::vector<std::pair<std::size_t, Bytes>>{{1, {0x2A}}});
    auto start = std::chrono::steady_clock::now();
    Result r = run(ctl("--timeout 0.5", pty.slave_path(), "gettris check"), {}, 20s);
    auto elapsed = std::chrono::steady_clock::now() - start;
    board.join();
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.out, "42\n");
    EXPECT_EQ(r.err,
              "kq7ctl: no reply from the controller on " + pty.slave_path() + " within 0.5 s\n");
    EXPECT_GE(elapsed, 500ms);
    EXPECT_LT(elapsed, 15s);
}

TEST_F(Line, GivingUpOnASilentBoardPutsThePortsSettingsBack) {
    struct termios before, during, after;
    ASSERT_EQ(tcgetattr(pty.master(), &before), 0);
    Process ctl_run(ctl("--timeout 0.5", pty.slave_path(), "check"));
    ASSERT_EQ(hex(pty.receive(1)), "01");
    ASSERT_EQ(tcgetattr(pty.master(), &during), 0);
    EXPECT_NE(during.c_cflag, before.c_cflag); // the line was set up for the board
    auto status = ctl_run.wait_for(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
    ASSERT_EQ(tcgetattr(pty.master(), &after), 0);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST_F(Line, APortAnotherProgramHoldsIsBusyAndGetsNothing) {
    kq7_board *holder = kq7_open(pty.slave_path().c_str(), nullptr);
    ASSERT_NE(holder, nullptr);
    Result r = run(ctl("", pty.slave_path(), "resetall"));
    EXPECT_EQ(r.status.code, 1);
    // The holder named as kq7ctl find names it: this test's process, by its name and pid.
    EXPECT_EQ(r.err, "kq7ctl: " + pty.slave_path() + ": Device or resource busy (held by " +
                         process_name(getpid()) + " (pid " + std::to_string(getpid()) + "))\n");
    EXPECT_EQ(hex(pty.drain()), "");
    kq7_close(holder);
}

TEST_F(Line, ARunningDemoKeepsThePortToItself) {
    Process demo({KQ7PWM_PATH, pty.slave_path()});
    ASSERT_EQ(hex(pty.receive(1)), "5c"); // the demo has the port
    Result r = run(ctl("", pty.slave_path(), "setled 1"));
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, "kq7ctl: " + pty.slave_path() + ": Device or resource busy (held by " +
                         process_name(demo.pid()) + " (pid " + std::to_string(demo.pid()) + "))\n");
}

TEST_F(Line, AHangUpDuringAQueryIsReported) {
    std::thread board([this] {
        pty.receive(1);
        close(held);
        held = -1;
        pty.close_master();
    });
    Result r = run(ctl("", pty.slave_path(), "check"), {}, 20s);
    board.join();
    EXPECT_EQ(r.status.code, 1);
    EXPECT_NE(r.err.find("kq7ctl: " + pty.slave_path() + ": check: "), std::string::npos) << r.err;
}

void expect_settings_back(int master, const struct termios &before) {
    struct termios after;
    ASSERT_EQ(tcgetattr(master, &after), 0);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

// Ctrl-C, SIGTERM, a hang-up or SIGPIPE while a query waits for a silent board: the step stops
// at once, not at its 30 s timeout, the port's settings are put back, and kq7ctl ends by the
// signal, as the shell expects.
class CtlStops : public Line, public ::testing::WithParamInterface<int> {};

TEST_P(CtlStops, TheStepAtOnceOnTheSignal) {
    struct termios before;
    ASSERT_EQ(tcgetattr(pty.master(), &before), 0);
    Process p(ctl("--timeout 30", pty.slave_path(), "check"));
    ASSERT_EQ(hex(pty.receive(1)), "01"); // its reply awaited from now on
    std::this_thread::sleep_for(100ms);
    auto signalled = std::chrono::steady_clock::now();
    p.signal(GetParam());
    auto status = p.wait_for(20s);
    auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(status) << "kq7ctl did not end";
    EXPECT_FALSE(status->exited) << "exit status " << status->code << ": " << p.err();
    EXPECT_EQ(status->code, GetParam());
    EXPECT_LT(took, 2s);
    EXPECT_EQ(p.err(), "");
    expect_settings_back(pty.master(), before);
}

INSTANTIATE_TEST_SUITE_P(Ctl, CtlStops, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGPIPE),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

// The final close on a line whose output never drains (kq7ctl built over a seam): given up on at
// the timeout, or at once on Ctrl-C, the output left dropped and said so, the settings put back.
struct HeldClose {
    const char *what;
    const char *timeout;
    int signal; // sent during the close; 0: none
    bool exited;
    int code;
    const char *message; // after "kq7ctl: PORT: "
};

class CtlHeldClose : public Line, public ::testing::WithParamInterface<HeldClose> {};

TEST_P(CtlHeldClose, DropsTheOutputLeftSaysSoAndPutsThePortBack) {
    const HeldClose &c = GetParam();
    struct termios before;
    ASSERT_EQ(tcgetattr(pty.master(), &before), 0);
    std::vector<std::string> argv =
        ctl(std::string("--timeout ") + c.timeout, pty.slave_path(), "check setled 1");
    argv[0] = KQ7CTL_HELD_DRAIN_PATH;
    auto start = std::chrono::steady_clock::now();
    Process p(argv);
    ASSERT_EQ(hex(pty.receive(1)), "01");
    pty.send({0x07});
    ASSERT_EQ(hex(pty.receive(1)), "0d"); // setled 1: the close's wait begins
    if (c.signal) {
        std::this_thread::sleep_for(300ms);
        start = std::chrono::steady_clock::now();
        p.signal(c.signal);
    }
    auto status = p.wait_for(20s);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(status) << "kq7ctl did not end";
    EXPECT_EQ(status->exited, c.exited) << "status " << status->code;
    EXPECT_EQ(status->code, c.code);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(p.out(), "7\n");
    EXPECT_EQ(p.err(), "kq7ctl: " + pty.slave_path() + ": " + c.message + "\n");
    expect_settings_back(pty.master(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Ctl, CtlHeldClose,
    ::testing::Values(HeldClose{"timeout", "0.3", 0, true, 1,
                                "the controller did not take the last bytes within 0.3 s: "
                                "dropped what was still queued, up to and including setled 1"},
                      HeldClose{"interrupted", "30", SIGINT, false, SIGINT,
                                "interrupted before the last bytes went out: dropped what was "
                                "still queued, up to and including setled 1"}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(CtlWithSim, SetThenGetRoundTrips) {
    SimProcess sim;
    Result r = run(ctl("", sim.path,
                       "settris 0x5a gettris setpins 0 high 3 getpins input 3 writeee 300 7 "
                       "readee 300 readee 44"));
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.out, "90\n8\n1\n7\n255\n");
}

TEST(CtlWithSim, ASilentSimulatorTimesOut) {
    SimProcess sim({"--silent"});
    Result r = run(ctl("--timeout 0.3", sim.path, "a2d 0"), {}, 20s);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, "kq7ctl: no reply from the controller on " + sim.path + " within 0.3 s\n");
}

struct Bad {
    const char *what;
    const char *options;
    const char *commands;
    std::string message;
};

class CtlRefuses : public Line, public ::testing::WithParamInterface<Bad> {};

TEST_P(CtlRefuses, BadLinesWithStatusTwoAndNothingSent) {
    Result r = run(ctl(GetParam().options, pty.slave_path(), GetParam().commands));
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 2);
    EXPECT_EQ(r.err, std::string("kq7ctl: ") + GetParam().message + "\nTry 'kq7ctl --help'.\n");
    EXPECT_EQ(hex(pty.drain()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Ctl, CtlRefuses,
    ::testing::Values(
        Bad{"pin_range", "", "high 9", "high: pin 9 is out of range 0..7"},
        Bad{"late_error", "", "setled 1 high 2 low 8", "low: pin 8 is out of range 0..7"},
        Bad{"value_range", "", "settris 256", "settris: value 256 is out of range 0..255"},
        Bad{"arg_range", "", "pulseout 0 65536", "pulseout: arg 65536 is out of range 0..65535"},
        Bad{"freq_range", "", "freq 0 0 32768", "freq: freq 32768 is out of range 0..32767"},
        Bad{"channel_range", "", "pwm -2 0 0", "pwm: channel -2 is out of range -1..7"},
        Bad{"a2d_range", "", "a2d 8", "a2d: channel 8 is out of range 0..7"},
        Bad{"repeat_zero", "", "repeat 0", "repeat: times 0 is out of range 1..65536"},
        Bad{"scale", "", "setcounter 3 0", "setcounter: scale 3 is not one of 1, 2, 4 or 8"},
        Bad{"flag", "", "setcounter 2 2", "setcounter: flag 2 is out of range 0..1"},
        Bad{"level", "", "pulsein 0 -1", "pulsein: level -1 is out of range 0..1"},
        Bad{"malformed", "", "settris 12x", "settris: value '12x' is not a number"},
        Bad{"malformed_hex", "", "readee 0x", "readee: addr '0x' is not a number"},
        Bad{"missing", "", "pwm -1", "pwm: missing duty (pwm CHANNEL DUTY [ARG])"},
        Bad{"missing_before_a_command", "", "pulseout 1 high 2",
            "pulseout: arg 'high' is not a number"},
        Bad{"default_not_a_number", "", "pwm -1 10 x", "pwm: arg 'x' is not a number"},
        Bad{"extra", "", "toggle 1 2", "toggle: extra operand '2'"},
        Bad{"unknown", "", "blink", "unknown command 'blink'; known commands: " + known_commands()},
        Bad{"timeout", "--timeout 0", "check",
            "--timeout: '0' is not a number of seconds in (0, 86400]"},
        Bad{"timeout_too_short", "--timeout 0.0000001", "check",
            "--timeout: '0.0000001' is shorter than the shortest timeout, 0.001 s"},
        Bad{"option", "--loud", "check", "unknown option '--loud'"},
        Bad{"no_command", "", "", "missing COMMAND"}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(Ctl, AMissingPortIsReportedWithTheSystemsReason) {
    Result r = run(ctl("", "/nonexistent/ttyKQ7", "check"));
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, "kq7ctl: /nonexistent/ttyKQ7: No such file or directory (kq7ctl find lists "
                     "the ports on which a board answers)\n");
}

// A file that is no terminal is not a serial port, whatever it is; nothing is written to it.
TEST(Ctl, ANonTerminalIsRefused) {
    char name[] = "/tmp/kq7-not-a-port-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::pair<std::string, std::string> cases[] = {
        {"/dev/null", "a character device that is not a terminal"},
        {name, "a regular file"},
    };
    for (const auto &[path, what] : cases) {
        Result r = run(ctl("", path, "resetall"));
        EXPECT_EQ(r.status.code, 1);
        EXPECT_EQ(r.err, "kq7ctl: " + path + ": not a serial port: " + what + "\n");
    }
    struct stat st;
    EXPECT_EQ(stat(name, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    unlink(name);
}

TEST(Ctl, HelpListsEveryCommandWithItsOperands) {
    Result r = run({KQ7CTL_PATH, "--help"});
    EXPECT_EQ(r.status.code, 0);
    for (const char *line :
         {"  pwm CHANNEL DUTY [ARG]", "CHANNEL -1..7, DUTY 0..255, ARG 0..65535 (default 0)",
          "  rctime PIN LEVEL          -> word  PIN 0..7, LEVEL 0..1", "  setcounter SCALE FLAG",
          "  resetall\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
}

} // namespace
