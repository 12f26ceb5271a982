// SPDX-License-Identifier: MIT
// --poll READING=PERIOD: a reading the bridge takes at a fixed period and publishes, such as
// a2d/3=1s, pin/2=100ms, pins=200ms or counter=5s; also what a socket client's watch names.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kq7d::mqtt {

struct Poll {
    std::string topic;   // relative: a2d/3, pin/2, pins, counter
    std::string request; // the query's request line: a2d 3, input 2, getpins, counter
    std::chrono::milliseconds period{0};
};

// Fills poll from text, or says what is wrong with it.
std::optional<std::string> parse_poll(const std::string &text, Poll &poll);

// A period: a whole number of ms, s or min, from 10 ms up to a day.
std::optional<std::string> parse_period(const std::string &text, std::chrono::milliseconds &period);

} // namespace kq7d::mqtt
