// SPDX-License-Identifier: MIT
// kq7pwm as a real process on a pseudo-terminal.

#include "board_pty.h"
#include "process.h"
#include "sim_process.h"
#include "test_paths.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// The preloaded shim takes the sleeps out, so the whole ramp can be watched at once. Sanitizer
// runtimes want to be loaded first; the shim has nothing they need to see.
const std::vector<std::string> fast = {"LD_PRELOAD=" USLEEP_SHIM_PATH,
                                       "ASAN_OPTIONS=verify_asan_link_order=0"};

Bytes step(int value) {
    return {std::uint8_t(0x0C + (value & 1)), 0x06, 0x80, 0x54, std::uint8_t(0x80 + (value >> 1))};
}

TEST(Demo, WithoutAPortPrintsTheUsageLine) {
    Result r = run({KQ7PWM_PATH});
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, "Usage: kq7pwm port\n");
    EXPECT_EQ(r.out, "");
}

TEST(Demo, AMissingPortIsReportedWithItsPath) {
    Result r = run({KQ7PWM_PATH, "/nonexistent/ttyKQ7"});
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, "/nonexistent/ttyKQ7: No such file or directory (kq7ctl find lists the ports "
                     "on which a board answers)\n");
}

TEST(Demo, ARegularFileIsRefusedAndLeftUntouched) {
    char dir[] = "/tmp/kq7-demo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/notes.txt";
    std::ofstream(path) << "keep me\n";

    Result r = run({KQ7PWM_PATH, path});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, path + ": not a serial port: a regular file\n");
    std::ifstream in(path);
    std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(now, "keep me\n");
    unlink(path.c_str());
    rmdir(dir);
}

TEST(Demo, ResetsThenRampsUpAndDownWithTheEndsSentTwice) {
    Pty pty;
    Process demo({KQ7PWM_PATH, pty.slave_path()}, fast);

    Bytes expected = {0x5C};
    for (int v = 1; v <= 255; ++v)
        for (auto b : step(v))
            expected.push_back(b);
    for (int v = 255; v >= 1; --v)
        for (auto b : step(v))
            expected.push_back(b);
    for (auto b : step(1)) // the next rise starts where the fall ended
        expected.push_back(b);

    Bytes got = pty.receive(expected.size(), 60s);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(hex(Bytes(got.begin(), got.begin() + 16)),
              "5c 0d 06 80 54 80 0c 06 80 54 81 0d 06 80 54 81");
    // The top: 255 twice; 200 and 201 share one duty byte.
    EXPECT_EQ(hex(Bytes(got.begin() + 1 + 254 * 5, got.begin() + 1 + 256 * 5)),
              "0d 06 80 54 ff 0d 06 80 54 ff");
    EXPECT_EQ(hex(Bytes(got.begin() + 1 + 199 * 5, got.begin() + 1 + 201 * 5)),
              "0c 06 80 54 e4 0d 06 80 54 e4");
    EXPECT_EQ(got, expected);
}

TEST(Demo, StepsEveryFiftyMillisecondsOnAConfiguredLine) {
    Pty pty;
    // Timed from before the start: the moment the reader sees the first step may come late,
    // the moment the program was started cannot.
    auto start = std::chrono::steady_clock::now();
    Process demo({KQ7PWM_PATH, pty.slave_path()});
    ASSERT_EQ(hex(pty.receive(1)), "5c");
    Bytes steps = pty.receive(5 * 11, 30s);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(steps.size(), 5u * 11);
    // Eleven steps, ten sleeps between the first and the last: no less than half a second.
    EXPECT_GE(elapsed, 500ms);

    struct termios t;
    ASSERT_EQ(tcgetattr(pty.master(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B57600);
    EXPECT_TRUE(t.c_cflag & CRTSCTS);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
}

TEST(Demo, EndsWithThePortsReasonWhenTheBoardGoes) {
    SimProcess sim;
    Process demo({KQ7PWM_PATH, sim.path});
    std::this_thread::sleep_for(300ms); // a few steps on the line
    sim.process->signal(SIGKILL);
    auto status = demo.wait_for(20s);
    ASSERT_TRUE(status) << "kq7pwm kept running after its board was gone";
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 1);
    EXPECT_EQ(demo.err(), sim.path + ": Input/output error\n");
}

class DemoStops : public ::testing::TestWithParam<int> {};

TEST_P(DemoStops, PutsThePortsSettingsBackThenEndsByTheSignal) {
    Pty pty;
    struct termios before, during, after;
    ASSERT_EQ(tcgetattr(pty.master(), &before), 0);
    Process demo({KQ7PWM_PATH, pty.slave_path()});
    ASSERT_EQ(hex(pty.receive(1)), "5c");
    ASSERT_EQ(tcgetattr(pty.master(), &during), 0);
    ASSERT_NE(during.c_cflag, before.c_cflag);
    auto status = demo.end_by(GetParam(), 20s);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->code, GetParam());
    ASSERT_EQ(tcgetattr(pty.master(), &after), 0);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), B9600);
}

INSTANTIATE_TEST_SUITE_P(Demo, DemoStops, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto &info) { return std::string(strsignal(info.param)); });

} // namespace
