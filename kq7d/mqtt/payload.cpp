// SPDX-License-Identifier: MIT
#include "payload.h"

#include "number.h"

#include <cctype>

namespace kq7d::mqtt {

std::optional<std::string> payload_text(const std::string &payload, std::size_t limit,
                                        std::string &text) {
    if (payload.size() > limit)
        return "payload of " + std::to_string(payload.size()) + " bytes is longer than " +
               std::to_string(limit);
    std::size_t first = payload.find_first_not_of(" \t\r\n");
    std::size_t last = payload.find_last_not_of(" \t\r\n");
    text = first == std::string::npos ? "" : payload.substr(first, last - first + 1);
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E)
            return "payload is binary, not text";
    if (text.empty())
        return "payload is empty";
    return std::nullopt;
}

std::optional<std::string> parse_switch(const std::string &text, bool &on) {
    std::string upper;
    for (char c : text)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "1" || upper == "ON") {
        on = true;
        return std::nullopt;
    }
    if (upper == "0" || upper == "OFF") {
        on = false;
        return std::nullopt;
    }
    return "'" + text + "' is not 0, 1, ON or OFF";
}

std::optional<std::string> parse_value(const std::string &text, long &value) {
    auto v = kq7util::parse_number(text);
    if (!v)
        return "'" + text + "' is not a number";
    value = *v;
    return std::nullopt;
}

} // namespace kq7d::mqtt
