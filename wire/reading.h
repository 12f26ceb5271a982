// SPDX-License-Identifier: MIT
// A reading of the board that kq7d takes at a period for whoever watches it: a socket client's
// or a caller's through the broker ("watch READING PERIOD"), the page's (--http-watch), the
// bridge's publications (--poll READING=PERIOD). Such as a2d/3, pin/2, pins or counter, at a
// period such as 1s, 100ms, 200ms or 5s.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kq7wire {

struct Reading {
    std::string topic;   // its name, relative as a topic: a2d/3, pin/2, pins, counter
    std::string request; // the query's request line: a2d 3, input 2, getpins, counter
    std::chrono::milliseconds period{0};
};

// Fills reading from "READING=PERIOD", or says what is wrong with it.
std::optional<std::string> parse_poll(const std::string &text, Reading &reading);

// A period: a whole number of ms, s or min, from 10 ms up to a day.
std::optional<std::string> parse_period(const std::string &text, std::chrono::milliseconds &period);

} // namespace kq7wire
