// SPDX-License-Identifier: MIT
// The little JSON the page's API writes: strings quoted, numbers and unknowns.
#pragma once

#include <optional>
#include <string>

namespace kq7d::http {

// text as a JSON string, quotes included: ", \ and control characters escaped.
std::string json_string(const std::string &text);

// A number, or null when it is not known.
std::string json_number(const std::optional<long> &value);

} // namespace kq7d::http
