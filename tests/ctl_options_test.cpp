// SPDX-License-Identifier: MIT
// kq7ctl's options as parse_options reads them: what each option sets, where the options end,
// and the words of each refusal. One process reads every line, as getopt's state must not carry
// over from one to the next.

#include "ctl_options.h"

#include <gtest/gtest.h>

namespace {

std::optional<std::string> parse(std::vector<std::string> words, kq7ctl::Options &options) {
    words.insert(words.begin(), "kq7ctl");
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return kq7ctl::parse_options(static_cast<int>(words.size()), argv.data(), options);
}

TEST(CtlOptions, SetWhatTheySayAndEndAtTheFirstOperand) {
    kq7ctl::Options o;
    ASSERT_EQ(parse({"--hex", "-f", "a.kq7", "--timeout", "0.5", "-f", "-", "/dev/ttyS0", "pwm",
                     "-1", "10", "-f", "b.kq7"},
                    o),
              std::nullopt);
    EXPECT_TRUE(o.style.hex);
    EXPECT_FALSE(o.style.json);
    EXPECT_EQ(o.scripts, (std::vector<std::string>{"a.kq7", "-"}));
    // After PORT every word is the commands': pwm's -1 and a -f among them stay words.
    EXPECT_EQ(o.operands,
              (std::vector<std::string>{"/dev/ttyS0", "pwm", "-1", "10", "-f", "b.kq7"}));
    EXPECT_EQ(o.timeout.milliseconds(), 500);
    EXPECT_EQ(o.timeout_text, "0.5");
    EXPECT_FALSE(o.every);

    ASSERT_EQ(parse({"--every", "1.5", "--json", "P", "check"}, o), std::nullopt);
    ASSERT_TRUE(o.every);
    EXPECT_EQ(o.every->milliseconds(), 1500);
    EXPECT_EQ(o.timeout.milliseconds(), 2000); // the default again: nothing kept from before
    EXPECT_TRUE(o.scripts.empty());

    ASSERT_EQ(parse({"find"}, o), std::nullopt);
    EXPECT_EQ(o.timeout_text, "0.25"); // find's own default
    ASSERT_EQ(parse({"--timeout", "3", "find"}, o), std::nullopt);
    EXPECT_EQ(o.timeout.milliseconds(), 3000);

    ASSERT_EQ(parse({"--help", "--loud"}, o), std::nullopt); // help ends the options
    EXPECT_TRUE(o.help);
    ASSERT_EQ(parse({"--version"}, o), std::nullopt);
    EXPECT_TRUE(o.version);
    EXPECT_FALSE(o.help);
}

TEST(CtlOptions, AreRefusedInTheirOwnWords) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--loud", "--help"}, "unknown option '--loud'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--timeout"}, "--timeout needs a value"},
        {{"-f"}, "-f needs a file name (- for standard input)"},
        {{"--timeout", "0", "P", "check"},
         "--timeout: '0' is not a number of seconds in (0, 86400]"},
        {{"--timeout", "86401"}, "--timeout: '86401' is not a number of seconds in (0, 86400]"},
        {{"--timeout", "0.0004"},
         "--timeout: '0.0004' is shorter than the shortest timeout, 0.001 s"},
        {{"--every", "soon"}, "--every: 'soon' is not a number of seconds in (0, 86400]"},
    };
    for (const auto &[words, message] : cases) {
        kq7ctl::Options o;
        o.list = true; // left as it was on a refusal
        EXPECT_EQ(parse(words, o), message) << words.front();
        EXPECT_TRUE(o.list);
    }
}

} // namespace
