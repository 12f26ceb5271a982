// SPDX-License-Identifier: MIT
// Numbers on a command line: decimal, or hexadecimal after 0x, with an optional minus sign.
// The whole word must be the number: "12abc", " 12", "+1", "" and values beyond long are refused.
#pragma once

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

namespace kq7util {

inline std::optional<long> parse_number(std::string_view text) {
    bool negative = !text.empty() && text.front() == '-';
    if (negative)
        text.remove_prefix(1);
    int base = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // from_chars takes a sign of its own; the one sign allowed has been taken already.
    if (text.empty() || text.front() == '-')
        return std::nullopt;
    unsigned long magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    constexpr unsigned long max = static_cast<unsigned long>(std::numeric_limits<long>::max());
    if (magnitude > max)
        return std::nullopt;
    long value = static_cast<long>(magnitude);
    return negative ? -value : value;
}

} // namespace kq7util
