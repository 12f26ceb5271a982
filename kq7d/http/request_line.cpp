// SPDX-License-Identifier: MIT
#include "request_line.h"

#include "command_language.h"

namespace kq7d::http {

namespace language = kq7_command_language;

std::optional<std::string> check_request_line(std::string body, std::string &line) {
    if (!body.empty() && body.back() == '\n')
        body.pop_back();
    if (!body.empty() && body.back() == '\r')
        body.pop_back();
    if (body.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return "one request line is taken, with no line break or NUL inside";
    std::vector<language::Step> steps;
    if (auto error = language::parse_words(language::words_of(body), steps))
        return error;
    if (steps.empty())
        return "the request line is empty";
    line = body;
    return std::nullopt;
}

bool changes_state(const std::string &line) {
    std::vector<language::Step> steps;
    if (language::parse_words(language::words_of(line), steps))
        return false;
    for (const language::Step &step : steps)
        if (step.op && step.op->reply == KQ7_REPLY_NONE)
            return true;
    return false;
}

} // namespace kq7d::http
