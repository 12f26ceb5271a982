// SPDX-License-Identifier: MIT
#include "watch_request.h"

namespace kq7wire {

bool is_watch_request(const std::vector<std::string> &words) {
    return !words.empty() && (words[0] == "watch" || words[0] == "unwatch");
}

std::optional<std::string> parse_watch_request(const std::vector<std::string> &words,
                                               WatchRequest &request) {
    request = WatchRequest{};
    if (words.at(0) == "unwatch") {
        request.watch = false;
        if (words.size() > 2)
            return "unwatch: extra operand '" + words[2] + "' (unwatch [READING])";
        if (words.size() == 2)
            request.reading = words[1];
        return std::nullopt;
    }
    if (words.size() != 3)
        return std::string("watch: READING PERIOD, such as 'watch pins 50ms' "
                           "(READING a2d/CHANNEL, pin/N, pins or counter)");
    if (auto error = parse_poll(words[1] + "=" + words[2], request.poll))
        return "watch: " + *error;
    request.reading = request.poll.topic;
    return std::nullopt;
}

} // namespace kq7wire
