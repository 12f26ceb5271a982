// SPDX-License-Identifier: MIT
#include "access.h"

#include <arpa/inet.h>
#include <cctype>

namespace kq7d::http {

namespace {

std::string lower(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The host of host[:port] without its port, and without the brackets of an IPv6 address.
std::string host_part(const std::string &authority) {
    if (!authority.empty() && authority.front() == '[') {
        std::size_t end = authority.find(']');
        return end == std::string::npos ? "" : authority.substr(1, end - 1);
    }
    return authority.substr(0, authority.find(':'));
}

} // namespace

bool host_is_loopback(const std::string &host) {
    std::string name = lower(host_part(host));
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
    return authority == lower(*host);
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
