// SPDX-License-Identifier: MIT
// Output held back by flow control, as the programs tell it: each says so in one line, naming
// the likely causes and the guide's section, on a line whose CTS stays off
// (tests/cts_off_seam.cpp, what a pseudo-terminal cannot show); and none says so on a line that
// merely does not answer. Also kq7hwtest's close on a line whose output never drains.

#include "daemon.h"
#include "port_messages.h"
#include "process.h"
#include "sim_process.h"
#include "test_paths.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace std::chrono_literals;

namespace {

const std::string held_back = kq7util::held_back_text;

std::size_t count_of(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

bool has_line(const std::string &text, const std::string &line) {
    for (const std::string &l : split(text, '\n'))
        if (l == line)
            return true;
    return false;
}

// GitHub's anchor for a heading, as the docs check makes them.
std::string slug(const std::string &heading) {
    std::string s;
    for (char c : heading) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')
            s += c;
        else if (c == ' ')
            s += '-';
    }
    return s;
}

TEST(HeldBack, TheMessageNamesASectionOfTheGuide) {
    const std::string marker = "doc/getting-started-pi.md#";
    auto at = held_back.find(marker);
    ASSERT_NE(at, std::string::npos) << held_back;
    std::string anchor = held_back.substr(at + marker.size());
    std::ifstream guide(KQ7_SOURCE_DIR "/doc/getting-started-pi.md");
    ASSERT_TRUE(guide);
    bool found = false;
    for (std::string line; std::getline(guide, line);)
        if (line.rfind("## ", 0) == 0 && slug(line.substr(3)) == anchor)
            found = true;
    EXPECT_TRUE(found) << "no heading of the guide makes #" << anchor;
    EXPECT_EQ(held_back.find('\n'), std::string::npos); // one line
}

struct Ctl {
    const char *what;
    const char *program;
    std::vector<std::string> sim_options;
    std::vector<std::string> commands;
    std::string failure; // the line before, after "kq7ctl: PORT"
    bool says_held_back;
};

class CtlOnAHeldLine : public ::testing::TestWithParam<Ctl> {};

TEST_P(CtlOnAHeldLine, SaysSoOnlyWhenCtsHoldsTheOutputBack) {
    const Ctl &c = GetParam();
    SimProcess sim(c.sim_options);
    std::vector<std::string> argv = {c.program, "--timeout", "0.3", sim.path};
    argv.insert(argv.end(), c.commands.begin(), c.commands.end());
    Result r = run(argv);
    EXPECT_EQ(r.status.code, 1) << r.err;
    EXPECT_NE(r.err.find(c.failure), std::string::npos) << r.err;
    EXPECT_EQ(count_of(r.err, held_back), c.says_held_back ? 1u : 0u) << r.err;
    if (c.says_held_back) {
        EXPECT_TRUE(has_line(r.err, "kq7ctl: " + sim.path + ": " + held_back)) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    HeldBack, CtlOnAHeldLine,
    ::testing::Values(
        // The request waits behind CTS; nothing answers.
        Ctl{"query", KQ7CTL_CTS_OFF_PATH, {"--silent"}, {"gettris"}, "no reply from", true},
        // The command went into the queue, which never drains at the close.
        Ctl{"close", KQ7CTL_CTS_OFF_PATH, {}, {"setled", "1"}, "did not take the last bytes", true},
        // A board that does not answer on a line that works: no word of flow control.
        Ctl{"silent_board", KQ7CTL_PATH, {"--silent"}, {"gettris"}, "no reply from", false}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(HeldBack, HwTestReportsItAsItsOwnCheckAndSkipsTheBoardsChecks) {
    SimProcess sim({"--silent"});
    Result r = run({KQ7HWTEST_CTS_OFF_PATH, "--timeout", "200", "--blink-seconds", "0", sim.path});
    EXPECT_EQ(r.status.code, 1) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "ok   ready: CTS not asserted (0)")) << r.out;
    EXPECT_TRUE(has_line(r.out, "FAIL flow: " + held_back)) << r.out;
    // The check's own line does not send the user looking for another port.
    EXPECT_TRUE(has_line(r.out, "FAIL check: timed out: no reply, or output held back, within "
                                "200 ms"))
        << r.out;
    for (const char *check : {"tris", "pins", "eeprom", "a2d", "led"})
        EXPECT_TRUE(has_line(r.out, std::string("skip ") + check + ": output held back (see flow)"))
            << check << " in\n"
            << r.out;
    EXPECT_EQ(r.out.find("a2d 0"), std::string::npos) << r.out;
}

TEST(HeldBack, PwmSaysSoOnceAndGoesOn) {
    SimProcess sim;
    Process pwm({KQ7PWM_CTS_OFF_PATH, sim.path});
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (pwm.err().find(held_back) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        pwm.read_line(50ms);
    EXPECT_EQ(pwm.err(), sim.path + ": " + held_back + "\n");
    // Still CTS off two seconds on: not said again, and the demo still runs.
    pwm.read_line(2s);
    EXPECT_EQ(count_of(pwm.err(), held_back), 1u) << pwm.err();
    EXPECT_FALSE(pwm.wait_for(0ms));
    auto status = pwm.end_by(SIGTERM, 20s);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->exited);
}

TEST(HeldBack, PwmOnALineWithoutModemLinesSaysNothing) {
    SimProcess sim;
    Process pwm({KQ7PWM_PATH, sim.path});
    pwm.read_line(1500ms);
    EXPECT_FALSE(pwm.wait_for(0ms)) << pwm.err();
    ASSERT_TRUE(pwm.end_by(SIGTERM, 20s));
    EXPECT_EQ(pwm.err(), "");
}

TEST(HeldBack, TheDaemonLogsItOnceWhileItLasts) {
    SimProcess sim({"--silent"});
    DaemonProcess daemon(sim.path, {"--timeout", "200"}, "", KQ7D_CTS_OFF_PATH);
    ASSERT_TRUE(daemon.ready()) << daemon.process().err();
    DaemonClient client(daemon.socket_path());
    EXPECT_EQ(client.ask("check").rfind("error ETIMEDOUT: no reply from the controller", 0), 0u);
    EXPECT_TRUE(daemon.logged(sim.path + ": " + held_back)) << daemon.process().err();
    EXPECT_EQ(client.ask("gettris").rfind("error ETIMEDOUT: no reply from the controller", 0), 0u);
    EXPECT_EQ(daemon.count_in_log(held_back), 1u) << daemon.process().err();
}

TEST(HeldBack, TheDaemonOnASilentBoardSaysNothingOfIt) {
    SimProcess sim({"--silent"});
    DaemonProcess daemon(sim.path, {"--timeout", "200"});
    ASSERT_TRUE(daemon.ready()) << daemon.process().err();
    DaemonClient client(daemon.socket_path());
    EXPECT_EQ(client.ask("check").rfind("error ETIMEDOUT: no reply from the controller", 0), 0u);
    EXPECT_EQ(daemon.count_in_log(held_back), 0u) << daemon.process().err();
}

// kq7hwtest's close on a line whose drain never ends (tests/held_drain_seam.cpp): its timer ends
// the wait, which the library would otherwise begin again.
TEST(HwTestClose, IsBoundedByItsTimer) {
    SimProcess sim;
    Result r = run(
        {KQ7HWTEST_HELD_DRAIN_PATH, "--timeout", "300", "--blink-seconds", "0", sim.path}, {}, 20s);
    ASSERT_TRUE(r.status.exited) << "killed after 20 s: the close waited on\n" << r.out;
    EXPECT_EQ(r.status.code, 1) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "FAIL close: the board did not take the last bytes within 300 ms"))
        << r.out;
}

} // namespace
