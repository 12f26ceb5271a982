// SPDX-License-Identifier: MIT
// The watch requests of kq7d's protocol, "watch READING PERIOD" and "unwatch [READING]", as a
// socket client, a page and a caller through the broker send them: one reading of their words.
#pragma once

#include "reading.h"

#include <optional>
#include <string>
#include <vector>

namespace kq7wire {

struct WatchRequest {
    bool watch = true;   // false: unwatch
    std::string reading; // "" for an unwatch of every watch
    Reading poll;        // a watch's reading, its query and period
};

// Whether a request line's words are a watch request (rather than the board's operations).
bool is_watch_request(const std::vector<std::string> &words);

// Fills request from the words of a watch request, or says what is wrong with them (the text of
// an EINVAL answer).
std::optional<std::string> parse_watch_request(const std::vector<std::string> &words,
                                               WatchRequest &request);

} // namespace kq7wire
