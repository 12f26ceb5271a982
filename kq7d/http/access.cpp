// SPDX-License-Identifier: MIT
#include "access.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>

namespace kq7d::http {

namespace {

std::string lower(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The host of an authority, host[:port], without its port and without the brackets of an IPv6
// address; nothing unless the whole of it is one, read strictly: a name of letters, digits, dots
// and hyphens (or an IPv6 address in brackets) and a port of digits alone. Anything else there
// ("localhost:8080@evil.example", a path, a space) is another host to a browser, or to nobody.
std::optional<std::string> host_part(const std::string &authority) {
    std::string host;
    std::size_t rest = 0;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t end = authority.find(']');
        if (end == std::string::npos)
            return std::nullopt;
        host = authority.substr(1, end - 1);
        in6_addr six;
        if (inet_pton(AF_INET6, host.c_str(), &six) != 1)
            return std::nullopt;
        rest = end + 1;
    } else {
        rest = std::min(authority.find(':'), authority.size());
        host = authority.substr(0, rest);
        if (host.empty())
            return std::nullopt;
        for (char c : host)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-')
                return std::nullopt;
    }
    if (rest == authority.size())
        return host;
    const std::string port = authority.substr(rest + 1);
    if (authority[rest] != ':' || port.empty() || port.size() > 5)
        return std::nullopt;
    for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
    if (std::stoul(port) > 65535)
        return std::nullopt;
    return host;
}

} // namespace

bool host_is_loopback(const std::string &host) {
    auto part = host_part(host);
    if (!part)
        return false;
    std::string name = lower(*part);
    if (name == "localhost")
        return true;
    in_addr four;
    if (inet_pton(AF_INET, name.c_str(), &four) == 1)
        return (ntohl(four.s_addr) >> 24) == 127;
    in6_addr six;
    return inet_pton(AF_INET6, name.c_str(), &six) == 1 && IN6_IS_ADDR_LOOPBACK(&six);
}

bool same_origin(const std::optional<std::string> &origin, const std::optional<std::string> &host) {
    if (!origin || !host || host->empty())
        return false;
    std::string o = lower(*origin);
    std::string authority;
    if (o.compare(0, 7, "http://") == 0)
        authority = o.substr(7);
    else if (o.compare(0, 8, "https://") == 0)
        authority = o.substr(8);
    else
        return false; // "null" (a sandboxed frame, a file), or something else altogether
    return host_part(authority) && authority == lower(*host);
}

bool same_origin(const std::optional<std::string> &origin, const std::optional<std::string> &host,
                 bool tls) {
    if (!origin || lower(*origin).compare(0, tls ? 8 : 7, tls ? "https://" : "http://") != 0)
        return false;
    return same_origin(origin, host);
}

bool password_matches(const std::string &given, const std::string &expected) {
    if (expected.empty())
        return false;
    // Every byte given is compared, with the expected one at the same place (past its end, from
    // its start again), and the differences gathered without a branch on them.
    unsigned difference = given.size() != expected.size();
    for (std::size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i]) ^
                      static_cast<unsigned char>(expected[i % expected.size()]);
    return difference == 0;
}

} // namespace kq7d::http
