// SPDX-License-Identifier: MIT
#include "broker_url.h"

// The library's reading of a board's URL: one parser for every mqtt:// kq7 takes.
#include "board_url.h"

namespace kq7d::mqtt {

std::optional<std::string> parse_broker_url(const std::string &text, BrokerUrl &url) {
    const std::string quoted = "'" + text + "'";
    if (kq7_detail::is_broker_url(text.c_str())) {
        std::string rest = text.substr(text.find("//") + 2);
        std::size_t slash = rest.find('/');
        if (rest.substr(0, slash).find('@') != std::string::npos)
            return quoted + ": give the user with --mqtt-user and the password with " +
                   "--mqtt-password-file, not in the URL";
        // mqtt://host/ is common enough, and means the same
        if (slash != std::string::npos && slash + 1 < rest.size())
            return quoted + ": a broker URL has no path";
    }
    kq7_detail::BoardUrl board;
    std::string problem = kq7_detail::parse_board_url(text, board);
    if (!problem.empty())
        return problem;
    url.tls = board.tls;
    url.host = board.host;
    url.port = board.port;
    return std::nullopt;
}

} // namespace kq7d::mqtt
