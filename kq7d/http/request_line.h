// SPDX-License-Identifier: MIT
// A request line sent through the page: read once, before it goes to the board worker, so that
// a bad one is refused with nothing sent.
#pragma once

#include "request.h"

#include <optional>
#include <string>

namespace kq7d::http {

// The request line in a POST's body: one line of kq7ctl's command language (a newline at its
// end is dropped): sets line to it and request to its steps when it is good, else says what is
// wrong with it.
std::optional<std::string> check_request_line(std::string body, std::string &line,
                                              kq7wire::Request &request);
std::optional<std::string> check_request_line(std::string body, std::string &line);

// Whether a good line holds a command that sets something (not only queries and pauses): its
// answer is told to every page.
bool changes_state(const std::string &line);

} // namespace kq7d::http
