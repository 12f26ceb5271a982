// SPDX-License-Identifier: MIT
// A request to kq7d as its front ends take it (a socket line, an MQTT command's payload, the
// page's POST), read once: the board's operations and pauses, each checked against the library's
// table, or a watch or unwatch; with when its caller stops waiting, if it said. The board worker
// runs the steps and never sees the text.
#pragma once

#include "command_language.h"
#include "watch_request.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kq7wire {

using Clock = std::chrono::steady_clock;

struct Request {
    std::vector<Step> steps;           // in order; none for a watch request (or an empty line)
    std::optional<WatchRequest> watch; // a watch or an unwatch, instead of steps
    std::optional<Clock::time_point> deadline; // when its caller gives up on the answer
};

// Reads a request line (without its newline): an "@MS " field first, if any, then one line of
// kq7ctl's command language or a watch request. Fills request, or says what is wrong with the
// line (the text of its EINVAL answer; nothing of it may reach the board). A control character
// (a NUL byte, a tab, a CR) is one fault: kq7ctl's scripts refuse it too, and words_of would
// read "a2d\0 0" as "a2d 0".
std::optional<std::string> parse_request(std::string line, Request &request,
                                         Clock::time_point now = Clock::now());

// The same for a line with no "@MS " field, its deadline given instead (MQTT's user properties).
std::optional<std::string> parse_steps(const std::string &line, Request &request);

// The request of a line kq7d makes itself (a poll's query, a pin's steps) or a test's, which
// must read well: throws std::logic_error with what is wrong when it does not.
Request known_request(const std::string &line);

// Whether any step sets something (not only queries and pauses).
bool changes_state(const std::vector<Step> &steps);

} // namespace kq7wire
