// SPDX-License-Identifier: MIT
// The programs' one reading of a numeric option value: what is taken, what is refused, and the
// words of the refusal, which every program's messages are built from.

#include "option_value.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char *text;
    long lo, hi;
    std::optional<long> taken; // nothing: refused
};

class NumberOption : public ::testing::TestWithParam<Case> {};

TEST_P(NumberOption, TakesTheNumbersInItsRangeAndNamesTheOptionWhenNot) {
    const Case &c = GetParam();
    long out = -12345; // left alone on a refusal
    auto error = kq7util::number_option("--opt", c.text, c.lo, c.hi, out);
    if (c.taken) {
        EXPECT_FALSE(error) << *error;
        EXPECT_EQ(out, *c.taken);
    } else {
        ASSERT_TRUE(error) << c.text;
        EXPECT_EQ(*error, "--opt: '" + std::string(c.text) + "' is not a number in " +
                              std::to_string(c.lo) + ".." + std::to_string(c.hi));
        EXPECT_EQ(out, -12345);
    }
}

INSTANTIATE_TEST_SUITE_P(
    OptionValue, NumberOption,
    ::testing::Values(Case{"0", 0, 7, 0L}, Case{"7", 0, 7, 7L}, Case{"8", 0, 7, std::nullopt},
                      Case{"-1", 0, 7, std::nullopt}, Case{"-1", -1, 255, -1L},
                      Case{"0xff", 0, 255, 255L}, Case{"0x100", 0, 255, std::nullopt},
                      Case{"", 0, 7, std::nullopt}, Case{" 1", 0, 7, std::nullopt},
                      Case{"1 ", 0, 7, std::nullopt}, Case{"+1", 0, 7, std::nullopt},
                      Case{"1.5", 0, 7, std::nullopt}, Case{"2s", 1, 600000, std::nullopt},
                      Case{"0x", 0, 7, std::nullopt}, Case{"--1", -5, 5, std::nullopt},
                      // Beyond long: refused, not wrapped round nor thrown.
                      Case{"99999999999999999999", 0, 7, std::nullopt},
                      Case{"-99999999999999999999", -5, 5, std::nullopt}));

TEST(OptionValue, AUnitIsNamedBeforeTheRange) {
    long out = 0;
    EXPECT_EQ(kq7util::number_option("--timeout", "2s", 1, 600000, out, "milliseconds"),
              "--timeout: '2s' is not a number of milliseconds in 1..600000");
    EXPECT_EQ(kq7util::number_in("x", 2, 3600000, out, "milliseconds"),
              "'x' is not a number of milliseconds in 2..3600000");
}

TEST(OptionValue, AnIntFieldTakesTheValueOnlyWhenItIsGood) {
    int field = 5;
    EXPECT_FALSE(kq7util::number_option("--check", "0x2a", 0, 255, field));
    EXPECT_EQ(field, 42);
    EXPECT_EQ(kq7util::number_option("--check", "256", 0, 255, field),
              "--check: '256' is not a number in 0..255");
    EXPECT_EQ(field, 42);
}

} // namespace
