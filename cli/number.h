// Numbers on a command line: decimal, or hexadecimal after 0x, with an optional minus sign.
// The whole word must be the number: "12abc", " 12", "" and values beyond long are refused.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

namespace kq7cli {

inline std::optional<long> parse_number(const std::string &text) {
    std::size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
    bool is_hex = text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0;
    std::size_t digits = i + (is_hex ? 2 : 0);
    if (digits >= text.size())
        return std::nullopt;
    for (std::size_t k = digits; k < text.size(); ++k) {
        char c = text[k];
        bool ok =
            is_hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
        if (!ok)
            return std::nullopt;
    }
    errno = 0;
    long v = std::strtol(text.c_str() + digits, nullptr, is_hex ? 16 : 10);
    if (errno == ERANGE)
        return std::nullopt;
    return i ? -v : v;
}

} // namespace kq7cli
