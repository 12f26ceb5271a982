// SPDX-License-Identifier: MIT
// A number given as an option's value, or as a part of one, checked against its range in the
// words every program uses: "--check: 'x' is not a number in 0..255", or with a unit,
// "--timeout: '2s' is not a number of milliseconds in 1..600000". The number is read as
// parse_number reads it (decimal, or hexadecimal after 0x).
#pragma once

#include <limits>
#include <optional>
#include <string>

namespace kq7util {

// What is wrong with text as a number in lo..hi ("'x' is not a number in 0..7"), or nothing
// with out set to it. unit, when given, names what is counted ("milliseconds").
std::optional<std::string> number_in(const std::string &text, long lo, long hi, long &out,
                                     const std::string &unit = "");

// The same for the value of option, whose name begins the message ("--check: 'x' is ...").
std::optional<std::string> number_option(const std::string &option, const std::string &text,
                                         long lo, long hi, long &out, const std::string &unit = "");

// For a field of type int, whose range lo..hi lies within int's.
inline std::optional<std::string> number_option(const std::string &option, const std::string &text,
                                                int lo, int hi, int &out,
                                                const std::string &unit = "") {
    long value = 0;
    auto error = number_option(option, text, lo, hi, value, unit);
    if (!error)
        out = static_cast<int>(value);
    return error;
}

} // namespace kq7util
