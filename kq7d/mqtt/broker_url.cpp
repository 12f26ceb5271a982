// SPDX-License-Identifier: MIT
#include "broker_url.h"

#include "number.h"

namespace kq7d::mqtt {

namespace {

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

} // namespace

std::optional<std::string> parse_broker_url(const std::string &text, BrokerUrl &url) {
    const std::string plain = "mqtt://", secure = "mqtts://";
    std::string rest;
    if (text.compare(0, plain.size(), plain) == 0) {
        url.tls = false;
        rest = text.substr(plain.size());
    } else if (text.compare(0, secure.size(), secure) == 0) {
        url.tls = true;
        rest = text.substr(secure.size());
    } else {
        return "'" + text + "' is not an mqtt://HOST[:PORT] or mqtts://HOST[:PORT] URL";
    }
    if (rest.find('@') != std::string::npos)
        return "'" + text + "': give the user with --mqtt-user and the password with " +
               "--mqtt-password-file, not in the URL";
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back(); // mqtt://host/ is common enough, and means the same
    if (rest.find('/') != std::string::npos)
        return "'" + text + "': a broker URL has no path";

    std::string port_text;
    bool has_port = false;
    if (!rest.empty() && rest.front() == '[') {
        std::size_t close = rest.find(']');
        if (close == std::string::npos)
            return "'" + text + "': unclosed '[' around an IPv6 address";
        url.host = rest.substr(1, close - 1);
        std::string after = rest.substr(close + 1);
        if (!after.empty() && after.front() != ':')
            return "'" + text + "': unexpected '" + after + "' after the address";
        has_port = !after.empty();
        if (has_port)
            port_text = after.substr(1);
        if (url.host.empty() ||
            url.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
            return "'" + text + "': '" + url.host + "' is not an IPv6 address";
    } else {
        std::size_t colon = rest.find(':');
        url.host = rest.substr(0, colon);
        has_port = colon != std::string::npos;
        if (has_port)
            port_text = rest.substr(colon + 1);
        if (url.host.empty())
            return "'" + text + "' names no host";
        for (char c : url.host)
            if (!host_char(c))
                return "'" + text + "': '" + url.host + "' is not a host name";
    }
    url.port = url.tls ? 8883 : 1883;
    if (has_port) {
        auto port = kq7util::parse_number(port_text);
        if (port_text.empty() || port_text.find_first_not_of("0123456789") != std::string::npos ||
            !port || *port < 1 || *port > 65535)
            return "'" + text + "': port '" + port_text + "' is not a number in 1..65535";
        url.port = static_cast<int>(*port);
    }
    return std::nullopt;
}

} // namespace kq7d::mqtt
