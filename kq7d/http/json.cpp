// SPDX-License-Identifier: MIT
#include "json.h"

#include <cstdio>

namespace kq7d::http {

std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (u < 0x20 || u == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string json_number(const std::optional<long> &value) {
    return value ? std::to_string(*value) : "null";
}

} // namespace kq7d::http
