// SPDX-License-Identifier: MIT
// kq7sim's command: the port's path where the command needs it, at each {} or appended last, and
// in KQ7_PORT, which kq7ctl reads when it is given no port.

#include "process.h"
#include "test_paths.h"

#include <gtest/gtest.h>

namespace {

struct Placement {
    const char *what;
    std::vector<std::string> command;
    std::string expected; // its output, PORT standing for the port's path
};

class SimCommand : public ::testing::TestWithParam<Placement> {};

TEST_P(SimCommand, GetsThePortWhereItNeedsIt) {
    std::vector<std::string> argv = {KQ7SIM_PATH, "--"};
    // In a cross build the command kq7sim starts is one of ours too: through the emulator.
    if (GetParam().command.front() == KQ7CTL_PATH)
        for (const std::string &word : launcher())
            argv.push_back(word);
    argv.insert(argv.end(), GetParam().command.begin(), GetParam().command.end());
    Result r = run(argv);
    EXPECT_EQ(r.status.code, 0) << r.err;
    auto nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos) << r.out;
    std::string port = r.out.substr(0, nl);
    std::string expected = GetParam().expected;
    for (auto at = expected.find("PORT"); at != std::string::npos; at = expected.find("PORT"))
        expected.replace(at, 4, port);
    EXPECT_EQ(r.out.substr(nl + 1), expected) << r.err;
}

const char *const sh = "/bin/sh";

INSTANTIATE_TEST_SUITE_P(
    SimCommand, SimCommand,
    ::testing::Values(
        // kq7ctl without a port takes KQ7_PORT's, and the port appended after its commands for
        // the same port.
        Placement{"kq7ctl_without_a_port", {KQ7CTL_PATH, "settris", "0x0f", "gettris"}, "15\n"},
        Placement{"kq7ctl_at_braces", {KQ7CTL_PATH, "--hex", "{}", "gettris"}, "0xff\n"},
        Placement{
            "appended_without_braces", {sh, "-c", "echo \"$0|$KQ7_PORT|$#\""}, "PORT|PORT|0\n"},
        Placement{"at_braces_only", {sh, "-c", "echo \"$1|$#\"", "x", "{}"}, "PORT|1\n"},
        Placement{"at_every_braces", {sh, "-c", "echo \"$0|$1|$#\"", "{}", "{}"}, "PORT|PORT|1\n"},
        // Only a word that is {} itself: braces within a word are the command's own.
        Placement{"not_within_a_word", {sh, "-c", "echo \"$0|$1\"", "a{}"}, "a{}|PORT\n"}),
    [](const auto &info) { return std::string(info.param.what); });

// Without a port and without KQ7_PORT, kq7ctl says what is missing.
TEST(CtlPort, NoneGivenNorInTheEnvironmentIsAUsageError) {
    if (!launcher().empty())
        GTEST_SKIP() << "env is a native program: the emulator cannot start it";
    Result r = run({"/usr/bin/env", "-u", "KQ7_PORT", KQ7CTL_PATH, "gettris"});
    EXPECT_EQ(r.status.code, 2);
    EXPECT_EQ(r.err, "kq7ctl: missing PORT (none given, and KQ7_PORT is not set)\n"
                     "Try 'kq7ctl --help'.\n");
}

// A port given wins over KQ7_PORT's.
TEST(CtlPort, AGivenPortWinsOverTheEnvironment) {
    Result r =
        run({KQ7CTL_PATH, "/nonexistent/ttyKQ7", "gettris"}, {"KQ7_PORT=/nonexistent/other"});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, "kq7ctl: /nonexistent/ttyKQ7: No such file or directory (kq7ctl find lists "
                     "the ports on which a board answers)\n");
}

} // namespace
