// SPDX-License-Identifier: MIT
// kq7sim as a real process, driven through the library and through a bare port.

#include "bare_port.h"
#include "board_pty.h"
#include "kq7.h"
#include "sim_process.h"
#include "usage_error.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

class Sim : public ::testing::Test {
  protected:
    void open(SimProcess &sim) { ASSERT_EQ(kq7openport(sim.path.c_str()), 0) << sim.path; }
    void TearDown() override { kq7closeport(); }
};

TEST_F(Sim, AnswersFromWhatTheHostSet) {
    SimProcess sim;
    open(sim);
    kq7settris(0xA5);
    EXPECT_EQ(kq7gettris(), 0xA5);
    kq7setpins(0x3C);
    kq7high(0);
    kq7low(2);
    kq7toggle(7);
    EXPECT_EQ(kq7getpins(), 0xB9);
    EXPECT_EQ(kq7input(0), 1);
    EXPECT_EQ(kq7input(2), 0);
    EXPECT_EQ(kq7input(7), 1);
}

TEST_F(Sim, EepromKeepsBytesAtEveryAddress) {
    SimProcess sim;
    open(sim);
    // 10 and 266 differ only in bit 8 of the address, which only the long form carries.
    kq7writeee(10, 0xA5);
    kq7writeee(266, 0x5A);
    kq7writeee(0xFFFF, 0x01);
    EXPECT_EQ(kq7readee(10), 0xA5);
    EXPECT_EQ(kq7readee(266), 0x5A);
    EXPECT_EQ(kq7readee(0xFFFF), 0x01);
    EXPECT_EQ(kq7readee(11), 0xFF); // erased
}

TEST_F(Sim, ArgIncrMovesTheRegisterItself) {
    SimProcess sim;
    open(sim);
    kq7writeee(101, 0x77);
    kq7writeee(100, 0x66); // the register now holds 100
    kq7argincr();
    kq7write(0x52); // readee at the register as it stands, without loading it
    EXPECT_EQ(kq7read(), 0x77);
}

TEST_F(Sim, RepliesWithConfiguredValues) {
    SimProcess sim({"--a2d", "1=1023", "--check", "0xA5", "--counter", "65534", "--count", "7",
                    "--pulsein=258", "--rctime", "0x1234"});
    open(sim);
    EXPECT_EQ(kq7a2d(1), 1023);
    EXPECT_EQ(kq7a2d(9), 1023);
    EXPECT_EQ(kq7a2d(2), 0);
    EXPECT_EQ(kq7check(), 0xA5);
    EXPECT_EQ(kq7counter(), 65534);
    EXPECT_EQ(kq7count(3, 1000), 7);
    EXPECT_EQ(kq7pulsein(1, 1), 258);
    EXPECT_EQ(kq7rctime(2, 0), 0x1234);
}

TEST_F(Sim, ServesAHostThatClosesAndReopens) {
    SimProcess sim;
    open(sim);
    kq7settris(0x42);
    ASSERT_EQ(kq7closeport(), 0);
    open(sim);
    EXPECT_EQ(kq7gettris(), 0x42);
    ASSERT_EQ(kq7closeport(), 0);
    open(sim);
    EXPECT_EQ(kq7gettris(), 0x42);
}

TEST_F(Sim, EepromFileSurvivesAKill) {
    char dir[] = "/tmp/kq7-eeprom-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string image = std::string(dir) + "/board.eeprom";
    {
        SimProcess sim({"--eeprom", image});
        open(sim);
        kq7writeee(300, 0x42);
        kq7writeee(7, 0x99);
        EXPECT_EQ(kq7readee(7), 0x99); // the reply comes after both writes were handled
        sim.process->signal(SIGKILL);
        sim.process->wait_for(10s);
        kq7closeport();
    }
    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 65536);
    SimProcess again({"--eeprom", image});
    open(again);
    EXPECT_EQ(kq7readee(300), 0x42);
    EXPECT_EQ(kq7readee(7), 0x99);
    EXPECT_EQ(kq7readee(8), 0xFF);
    kq7closeport();
    again.process->signal(SIGTERM);
    again.process->wait_for(10s);
    unlink(image.c_str());
    rmdir(dir);
}

TEST(SimFaults, SilentNeverReplies) {
    SimProcess sim({"--silent"});
    BarePort port(sim.path);
    port.send(0x01);
    port.send(0x5A);
    EXPECT_EQ(hex(port.receive(500ms)), "");
}

TEST(SimFaults, ShortReplySendsOnlyTheHighByte) {
    SimProcess sim({"--short-reply", "--counter", "0x1234", "--check", "9"});
    BarePort port(sim.path);
    port.send(0x5A);
    EXPECT_EQ(hex(port.receive(500ms)), "12");
    port.send(0x01); // byte replies are whole
    EXPECT_EQ(hex(port.receive(500ms)), "09");
}

TEST(SimFaults, ReplyDelayHoldsEachReply) {
    SimProcess sim({"--reply-delay", "400", "--check", "3"});
    BarePort port(sim.path);
    auto start = std::chrono::steady_clock::now();
    port.send(0x01);
    EXPECT_EQ(hex(port.receive(100ms)), "");
    EXPECT_EQ(hex(port.receive(2000ms)), "03");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

// What the pacing must never do is let bytes through faster than the line could: a lower bound

// A board's reply on its way is not called back by the host's flush: the flush drops only what
// has reached the host, and the reply comes after it all the same. A simulator that dropped it
// would hide a host's taking a late reply for the next query's answer.
struct Flush {
    const char *what;
    void (*act)(const std::string &path, int fd);
};

class SimLateReply : public ::testing::TestWithParam<Flush> {};

TEST_P(SimLateReply, ComesWhateverTheHostFlushes) {
    SimProcess sim({"--reply-delay", "300", "--check", "3"});
    BarePort port(sim.path);
    port.send(0x01);
    std::this_thread::sleep_for(100ms);
    GetParam().act(sim.path, port.fd());
    EXPECT_EQ(hex(port.receive(1000ms)), "03");
}

INSTANTIATE_TEST_SUITE_P(
    SimFaults, SimLateReply,
    ::testing::Values(Flush{"input", [](const std::string &, int fd) { tcflush(fd, TCIFLUSH); }},
                      Flush{"both", [](const std::string &, int fd) { tcflush(fd, TCIOFLUSH); }},
                      // A second host opening the port flushes it, as the library's open does.
                      Flush{"another_host_opens",
                            [](const std::string &path, int) {
                                int other = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
                                tcflush(other, TCIOFLUSH);
                                close(other);
                            }}),
    [](const auto &info) { return std::string(info.param.what); });
// (how close it comes to the line's limit is for the benchmarks).
TEST(SimFaults, LineRateTakesAndAnswersAtTheLinesPace) {
    SimProcess sim({"--line-rate", "--check", "5"});
    BarePort port(sim.path);
    Bytes leds(576, 0x0C); // 0.1 s of the line
    leds.push_back(0x01);  // check: its reply comes once all before it has been taken
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(port.send(leds));
    struct pollfd p = {port.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(hex(port.receive(100ms)), "05");
    EXPECT_GE(elapsed, std::chrono::microseconds(578 * 10 * 1000000LL / 57600));
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SimProgram, RunsTheDemoAndTracesItsSteps) {
    char trace[] = "/tmp/kq7-trace-XXXXXX";
    close(mkstemp(trace));
    std::vector<std::string> argv = {"--trace", trace, "--"};
    for (auto &w : launcher())
        argv.push_back(w);
    argv.push_back(KQ7PWM_PATH);
    SimProcess sim(argv);
    std::this_thread::sleep_for(600ms);
    sim.process->signal(SIGINT);
    auto status = sim.process->wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 128 + SIGINT); // the demo's own end, passed on

    std::istringstream lines(read_file(trace));
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line) && got.size() < 9;)
        got.push_back(line.substr(0, line.find_last_not_of(' ', 40) + 1) + "|" + line.substr(41));
    EXPECT_EQ(got, (std::vector<std::string>{"resetall|5c", "led on|0d", "setarg 0|06 80",
                                             "pwm channel -1 duty 0|54 80", "led off|0c",
                                             "setarg 0|06 80", "pwm channel -1 duty 2|54 81",
                                             "led on|0d", "setarg 0|06 80"}));
    unlink(trace);
}

TEST(SimProgram, TimestampsLeadEachTraceLine) {
    char trace[] = "/tmp/kq7-trace-XXXXXX";
    close(mkstemp(trace));
    // The command writes resetall (0x5C) to the port it is given, then ends.
    Result r = run({KQ7SIM_PATH, "--trace", trace, "--timestamps", "--", "/bin/sh", "-c",
                    "printf '\\134' > \"$0\""});
    EXPECT_EQ(r.status.code, 0) << r.err;
    std::string line = read_file(trace);
    char *end = nullptr;
    double seconds = std::strtod(line.c_str(), &end);
    EXPECT_GT(seconds, 0.0) << line;
    EXPECT_LT(seconds, 30.0) << line;
    EXPECT_EQ(std::string(end).substr(0, 10), " resetall ") << line;
    unlink(trace);
}

TEST(SimProgram, EndsCleanlyOnATerminateSignal) {
    SimProcess sim;
    sim.process->signal(SIGTERM);
    auto status = sim.process->wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(sim.process->out(), ""); // nothing after the path: not a terminal, no redraws
}

// --link gives the port a name that outlives one simulator: a link left by a killed one is
// taken over, the name reaches the board, and it goes at the end; a file there is kept.
TEST_F(Sim, LinkNamesThePortWhileServing) {
    char dir[] = "/tmp/kq7-link-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string link = std::string(dir) + "/board";
    ASSERT_EQ(symlink("/dev/pts/no-such-port", link.c_str()), 0); // as a killed simulator left it
    {
        SimProcess sim({"--link", link});
        char target[256] = {};
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(sim.path, target);
        ASSERT_EQ(kq7openport(link.c_str()), 0);
        kq7settris(0x42);
        EXPECT_EQ(kq7gettris(), 0x42);
        kq7closeport();
        sim.process->signal(SIGTERM);
        sim.process->wait_for(10s);
    }
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link outlived the simulator";

    std::ofstream(link) << "notes";
    Result r = run({KQ7SIM_PATH, "--link", link});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_NE(r.err.find(link + ": File exists"), std::string::npos) << r.err;
    std::ifstream kept(link);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "notes");
    unlink(link.c_str());
    rmdir(dir);
}

TEST(SimProgram, PassesOnTheCommandsExitStatus) {
    Result r = run({KQ7SIM_PATH, "--", "/bin/sh", "-c", "test -c \"$0\" && exit 3"});
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 3) << r.err;
}

using BadOption = UsageError;

class SimOptions : public ::testing::TestWithParam<BadOption> {};

TEST_P(SimOptions, AreRefusedWithStatusTwo) { EXPECT_TRUE(refuses(KQ7SIM_PATH, GetParam())); }

INSTANTIATE_TEST_SUITE_P(
    SimProgram, SimOptions,
    ::testing::Values(
        BadOption{"check_range", {"--check", "256"}, "--check: '256' is not a number in 0..255"},
        BadOption{"a2d_channel", {"--a2d", "8=1"}, "--a2d channel: '8' is not a number in 0..7"},
        BadOption{"a2d_form", {"--a2d", "512"}, "--a2d: expected CH=VALUE, got '512'"},
        BadOption{"a2d_wave_period",
                  {"--a2d", "1=sine:1"},
                  "--a2d value: period '1' is not a number in 2..3600000"},
        BadOption{"a2d_wave_shape",
                  {"--a2d", "1=saw:100"},
                  "--a2d value: 'saw:100' is neither a value nor square:PERIOD[:LOW:HIGH] or "
                  "sine:PERIOD[:MIN:MAX]"},
        BadOption{"pin_form", {"--pin", "2"}, "--pin: expected N=LEVEL, got '2'"},
        BadOption{"pin_number", {"--pin", "8=1"}, "--pin pin: '8' is not a number in 0..7"},
        BadOption{
            "pin_level", {"--pin", "2=3"}, "--pin level: '3' is not 0, 1, z or square:PERIOD"},
        BadOption{"pin_sine",
                  {"--pin", "2=sine:100"},
                  "--pin level: 'sine:100' is neither a value nor square:PERIOD[:LOW:HIGH]"},
        BadOption{"control_empty", {"--control="}, "--control needs a file name"},
        BadOption{
            "word_malformed", {"--counter", "12x"}, "--counter: '12x' is not a number in 0..65535"},
        BadOption{"delay_negative",
                  {"--reply-delay", "-5"},
                  "--reply-delay: '-5' is not a number of milliseconds in 0..60000"},
        BadOption{"missing_value", {"--eeprom"}, "--eeprom needs a value"},
        BadOption{"unknown", {"--loud"}, "unknown option '--loud'"},
        BadOption{"no_command", {"--"}, "-- must be followed by a command"},
        BadOption{"trace_empty", {"--trace="}, "--trace needs a file name"},
        BadOption{"eeprom_empty", {"--eeprom="}, "--eeprom needs a file name"},
        BadOption{"vcd_empty", {"--vcd="}, "--vcd needs a file name"},
        BadOption{"separator_as_value", {"--trace", "--", "true"}, "--trace needs a value"},
        BadOption{
            "stray_word", {"foo"}, "unexpected argument 'foo' (a command to run goes after --)"}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(SimProgram, HelpListsTheOptions) {
    Result r = run({KQ7SIM_PATH, "--help"});
    EXPECT_EQ(r.status.code, 0);
    for (const char *option :
         {"--trace", "--eeprom", "--a2d", "--silent", "--reply-delay", "--short-reply", "--vcd",
          "--line-rate", "--pin", "--control", "--send"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

} // namespace
