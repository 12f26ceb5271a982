// SPDX-License-Identifier: MIT
#include "request.h"

#include "daemon_protocol.h"

#include "kq7_operations.h"

#include <cstdio>
#include <stdexcept>

namespace kq7wire {

namespace {

std::optional<std::string> control_character(const std::string &line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", c);
            return std::string("control character ") + hex + " at byte " + std::to_string(i + 1) +
                   " of the request: a request is one line of text";
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> parse_steps(const std::string &line, Request &request) {
    request.steps.clear();
    request.watch.reset();
    if (auto error = control_character(line))
        return error;
    std::vector<std::string> words = words_of(line);
    if (is_watch_request(words)) {
        WatchRequest watch;
        if (auto error = parse_watch_request(words, watch))
            return error;
        request.watch = std::move(watch);
        return std::nullopt;
    }
    return parse_words(words, request.steps);
}

std::optional<std::string> parse_request(std::string line, Request &request,
                                         Clock::time_point now) {
    request.deadline.reset();
    int ms = take_deadline(line);
    if (ms < 0)
        return "the request's deadline field is not @MS with MS 1.." +
               std::to_string(max_deadline_ms) + " (milliseconds) and a space";
    if (auto error = parse_steps(line, request))
        return error;
    if (ms > 0)
        request.deadline = now + std::chrono::milliseconds(ms);
    return std::nullopt;
}

Request known_request(const std::string &line) {
    Request request;
    if (auto error = parse_steps(line, request))
        throw std::logic_error("'" + line + "': " + *error);
    return request;
}

bool changes_state(const std::vector<Step> &steps) {
    for (const Step &step : steps)
        if (step.op && step.op->reply == KQ7_REPLY_NONE)
            return true;
    return false;
}

} // namespace kq7wire
