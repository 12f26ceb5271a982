// SPDX-License-Identifier: MIT
// A length of time on kq7ctl's command line, in seconds: decimal digits with an optional
// fraction, kept to the microsecond ("2", "0.5", "0.000250"). No sign, no spaces, no 0x: the
// number rules of every other operand, where a stray character is a mistake to report.
#pragma once

#include <optional>
#include <string_view>

namespace kq7ctl {

// Whole seconds and microseconds apart, so that no product overflows a 32-bit long.
struct Seconds {
    long sec = 0;
    long usec = 0;
    long milliseconds() const { return sec * 1000 + usec / 1000; }
    bool operator>(const Seconds &o) const {
        return sec > o.sec || (sec == o.sec && usec > o.usec);
    }
};

// The time in text, if it is one and at most `most` whole seconds.
std::optional<Seconds> parse_seconds(std::string_view text, long most);

} // namespace kq7ctl
