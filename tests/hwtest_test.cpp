// SPDX-License-Identifier: MIT
// kq7hwtest as a real process against kq7sim: a good board passes and is left as it was; a board
// that stays silent or answers short fails, each failing check named.

#include "process.h"
#include "sim_process.h"
#include "test_paths.h"
#include "usage_error.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

std::vector<std::string> lines_of(const std::string &text) { return split(text, '\n'); }

bool has_line(const std::string &out, const std::string &prefix) {
    for (const auto &line : lines_of(out))
        if (line.rfind(prefix, 0) == 0)
            return true;
    return false;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(HwTest, PassesOnTheSimulatorAndLeavesItsStateAsItWas) {
    char dir[] = "/tmp/kq7-hwtest-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string trace = std::string(dir) + "/trace.txt";
    SimProcess sim({"--trace", trace});
    // The board as kq7hwtest finds it: not the state it starts in, so that a check that put back
    // a constant instead of what it read would show.
    Result set = run(
        {KQ7CTL_PATH, sim.path, "settris", "0x0f", "setpins", "0x81", "writeee", "0xffff", "0x3c"});
    ASSERT_EQ(set.status.code, 0) << set.err;

    Result r = run({KQ7HWTEST_PATH, "--blink-seconds", "1", sim.path});
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 0) << r.out << r.err;
    for (const char *check : {"ok   open", "ok   settings", "ok   check", "ok   flow", "ok   tris",
                              "ok   pins", "ok   eeprom", "ok   a2d 0", "ok   a2d 7", "ok   led"})
        EXPECT_TRUE(has_line(r.out, check)) << check << " in:\n" << r.out;
    // A pseudo-terminal has no modem lines: kq7ready's -1 there is no fault of the board's.
    EXPECT_TRUE(has_line(r.out, "skip ready: a pseudo-terminal")) << r.out;
    EXPECT_EQ(lines_of(r.out).back(), "kq7hwtest: 16 passed, 0 failed, 1 skipped");

    Result after = run({KQ7CTL_PATH, "--hex", sim.path, "gettris", "getpins", "readee", "0xffff"});
    EXPECT_EQ(after.out, "0x0f\n0x81\n0x3c\n") << after.err;
    // The LED went on and off as a person would see it, and was left off.
    std::string t = read_file(trace);
    std::size_t on = 0;
    for (std::size_t at = t.find("led on"); at != std::string::npos; at = t.find("led on", at + 1))
        ++on;
    EXPECT_GE(on, 2u) << t;
    EXPECT_LT(t.rfind("led on"), t.rfind("led off"));
    unlink(trace.c_str());
    rmdir(dir);
}

struct BadBoard {
    const char *what;
    std::vector<std::string> sim_options;
    std::vector<std::string> failing; // checks that must fail
    std::vector<std::string> passing; // checks that must still pass
    std::string reason;               // how the failing checks say they failed
    const char *summary;
};

class HwTestOnABadBoard : public ::testing::TestWithParam<BadBoard> {};

TEST_P(HwTestOnABadBoard, FailsNamingTheChecks) {
    const BadBoard &b = GetParam();
    SimProcess sim(b.sim_options);
    Result r = run({KQ7HWTEST_PATH, "--timeout", "300", "--blink-seconds", "0", sim.path});
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 1) << r.out << r.err;
    for (const auto &check : b.failing)
        EXPECT_TRUE(has_line(r.out, "FAIL " + check + ": " + b.reason)) << check << " in:\n"
                                                                        << r.out;
    for (const auto &check : b.passing)
        EXPECT_TRUE(has_line(r.out, "ok   " + check + ":")) << check << " in:\n" << r.out;
    EXPECT_EQ(lines_of(r.out).back(), b.summary);
}

INSTANTIATE_TEST_SUITE_P(
    Sim, HwTestOnABadBoard,
    ::testing::Values(BadBoard{"silent",
                               {"--silent"},
                               {"check", "tris", "pins", "eeprom", "a2d 0", "a2d 7"},
                               {"open", "settings", "flow"},
                               "timed out: no reply, or output held back, within 300 ms",
                               "kq7hwtest: 3 passed, 12 failed, 2 skipped"},
                      // Word replies cut to their first byte: the byte replies still pass. The
                      // first a2d says why; those after it wait for the rest of the word (as
                      // long as any owed reply, kq7(3)) and fail as well.
                      BadBoard{"short_reply",
                               {"--short-reply"},
                               {"a2d 0"},
                               {"check", "flow", "tris", "pins", "eeprom"},
                               "half a reply: the first byte of a word and no second within 300 ms",
                               "kq7hwtest: 7 passed, 8 failed, 2 skipped"}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(HwTest, APortThatCannotBeOpenedFails) {
    Result r = run({KQ7HWTEST_PATH, "/nonexistent/ttyKQ7"});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.out, "FAIL open: /nonexistent/ttyKQ7: No such file or directory; kq7ctl find "
                     "lists the ports on which a board answers\n"
                     "kq7hwtest: 0 passed, 1 failed, 0 skipped\n");
}

// A port on which nothing answers: the check says where to look for the board, and the output
// is not taken for held back (a pseudo-terminal's queue is empty).
TEST(HwTest, ASilentPortPointsAtFind) {
    SimProcess sim({"--silent"});
    Result r = run({KQ7HWTEST_PATH, "--timeout", "200", "--blink-seconds", "0", sim.path});
    EXPECT_EQ(r.status.code, 1) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "FAIL check: timed out: no reply, or output held back, within 200 "
                                "ms; kq7ctl find lists the ports on which a board answers"))
        << r.out;
    EXPECT_TRUE(has_line(r.out, "ok   flow: no output held back")) << r.out;
}

using Misuse = UsageError;

class HwTestMisuse : public ::testing::TestWithParam<Misuse> {};

TEST_P(HwTestMisuse, IsAUsageErrorWithNothingOpened) {
    EXPECT_TRUE(refuses(KQ7HWTEST_PATH, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    HwTest, HwTestMisuse,
    ::testing::Values(
        Misuse{"no_port", {}, "missing PORT"},
        Misuse{"two_ports", {"/dev/null", "/dev/zero"}, "one PORT only, got '/dev/zero' too"},
        Misuse{"timeout_zero",
               {"--timeout", "0", "/dev/null"},
               "--timeout: '0' is not a number of milliseconds in 1..60000"},
        Misuse{"blink_not_a_number",
               {"--blink-seconds", "x", "/dev/null"},
               "--blink-seconds: 'x' is not a number in 0..3600"},
        Misuse{"address_too_big",
               {"--eeprom-address", "0x10000", "/dev/null"},
               "--eeprom-address: '0x10000' is not a number in 0..65535"},
        Misuse{"unknown_option", {"--fast", "/dev/null"}, "unknown option '--fast'"}),
    [](const auto &info) { return std::string(info.param.what); });

} // namespace
