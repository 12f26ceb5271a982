// SPDX-License-Identifier: MIT
// A period on a command line: a whole number of ms, s or min, from 10 ms up to a day ("50ms",
// "1s", "5min"), as kq7d's --poll and watch and kq7ctl's watch take it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kq7util {

// Fills period from text, or says what is wrong with it.
std::optional<std::string> parse_period(const std::string &text, std::chrono::milliseconds &period);

} // namespace kq7util
