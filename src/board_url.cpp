// SPDX-License-Identifier: MIT
#include "board_url.h"

#include <cstring>

namespace kq7_detail {

namespace {

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// MQTT's wildcards and level separator cannot be part of one level of a topic.
bool name_char(char c) {
    return c != '/' && c != '+' && c != '#' && static_cast<unsigned char>(c) > 0x20 &&
           static_cast<unsigned char>(c) < 0x7F;
}

bool digits(const std::string &s) {
    return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

bool is_broker_url(const char *path) {
    return path &&
           (std::strncmp(path, "mqtt://", 7) == 0 || std::strncmp(path, "mqtts://", 8) == 0);
}

std::string parse_board_url(const std::string &text, BoardUrl &url) {
    const std::string quoted = "'" + text + "'";
    std::string rest;
    if (text.rfind("mqtt://", 0) == 0) {
        url.tls = false;
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        url.tls = true;
        rest = text.substr(8);
    } else {
        return quoted + " is not an mqtt:// or mqtts:// URL";
    }
    std::size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    url.name = slash == std::string::npos ? "" : rest.substr(slash + 1);

    std::size_t at = authority.rfind('@');
    url.user.clear();
    if (at != std::string::npos) {
        url.user = authority.substr(0, at);
        authority.erase(0, at + 1);
        if (url.user.find(':') != std::string::npos)
            return quoted + ": a password is never taken in the URL; give a password file";
        if (url.user.empty())
            return quoted + ": an empty user before '@'";
        for (char c : url.user)
            if (!name_char(c) || c == '@')
                return quoted + ": the user may hold no blank, '/', '+', '#' or '@'";
    }

    std::string port_text;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string::npos)
            return quoted + ": unclosed '[' around an IPv6 address";
        url.host = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':')
            return quoted + ": unexpected '" + after + "' after the address";
        has_port = !after.empty();
        if (has_port)
            port_text = after.substr(1);
        if (url.host.empty() ||
            url.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
            return quoted + ": '" + url.host + "' is not an IPv6 address";
    } else {
        std::size_t colon = authority.find(':');
        url.host = authority.substr(0, colon);
        has_port = colon != std::string::npos;
        if (has_port)
            port_text = authority.substr(colon + 1);
        if (url.host.empty())
            return quoted + " names no broker";
        for (char c : url.host)
            if (!host_char(c))
                return quoted + ": '" + url.host + "' is not a host name";
    }
    url.port = url.tls ? 8883 : 1883;
    if (has_port) {
        long port = digits(port_text) ? std::stol(port_text) : 0;
        if (port < 1 || port > 65535)
            return quoted + ": port '" + port_text + "' is not a number in 1..65535";
        url.port = static_cast<int>(port);
    }

    if (url.name.size() > 64)
        return quoted + ": a board's name has at most 64 characters";
    for (char c : url.name)
        if (!name_char(c))
            return quoted + ": the board's name '" + url.name +
                   "' may hold no '/', '+', '#', blank or non-ASCII character";
    return "";
}

} // namespace kq7_detail
