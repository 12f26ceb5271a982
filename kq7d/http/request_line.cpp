// SPDX-License-Identifier: MIT
#include "request_line.h"

#include "command_language.h"

namespace kq7d::http {

std::optional<std::string> check_request_line(std::string body, std::string &line,
                                              kq7wire::Request &request) {
    if (!body.empty() && body.back() == '\n')
        body.pop_back();
    if (!body.empty() && body.back() == '\r')
        body.pop_back();
    if (body.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return "one request line is taken, with no line break or NUL inside";
    // The board's commands alone: a watch is the socket's and the broker's.
    request = kq7wire::Request{};
    if (auto error = kq7wire::parse_words(kq7wire::words_of(body), request.steps))
        return error;
    if (request.steps.empty())
        return "the request line is empty";
    line = body;
    return std::nullopt;
}

std::optional<std::string> check_request_line(std::string body, std::string &line) {
    kq7wire::Request request;
    return check_request_line(std::move(body), line, request);
}

bool changes_state(const std::string &line) {
    kq7wire::Request request;
    std::string taken;
    return !check_request_line(line, taken, request) && kq7wire::changes_state(request.steps);
}

} // namespace kq7d::http
