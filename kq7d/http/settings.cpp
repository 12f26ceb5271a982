// SPDX-License-Identifier: MIT
#include "settings.h"

#include "option_value.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <netinet/in.h>

namespace kq7d::http {

const char default_listen[] = "127.0.0.1:8080";

namespace {

bool loopback_v6(const in6_addr &a) {
    if (IN6_IS_ADDR_LOOPBACK(&a))
        return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127; // ::ffff:127.x.y.z
}

} // namespace

std::optional<std::string> parse_listen_address(const std::string &text, ListenAddress &out) {
    const std::string what = "'" + text +
                             "' is not ADDRESS:PORT, such as 127.0.0.1:8080, [::1]:8080 or "
                             "0.0.0.0:8080";
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return what;
    std::string host = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
        return what;
    long number = 0;
    if (auto error = kq7util::number_in(port, 0, 65535, number))
        return "'" + text + "': port " + *error;
    ListenAddress a;
    a.text = text;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return what;
        sockaddr_in6 six{};
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(static_cast<std::uint16_t>(number));
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &six.sin6_addr) != 1)
            return "'" + text + "': " + host + " is not an IPv6 address";
        std::memcpy(&a.address, &six, sizeof six);
        a.length = sizeof six;
        a.ipv6 = true;
        a.loopback = loopback_v6(six.sin6_addr);
    } else {
        sockaddr_in four{};
        four.sin_family = AF_INET;
        four.sin_port = htons(static_cast<std::uint16_t>(number));
        if (host == "localhost")
            four.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        else if (inet_pton(AF_INET, host.c_str(), &four.sin_addr) != 1)
            return "'" + text + "': " + host +
                   " is not an IPv4 address (a name other than localhost is not taken)";
        std::memcpy(&a.address, &four, sizeof four);
        a.length = sizeof four;
        a.loopback = (ntohl(four.sin_addr.s_addr) >> 24) == 127;
    }
    out = a;
    return std::nullopt;
}

std::optional<std::string> check(const Settings &s) {
    bool asked = !s.password_file.empty() || !s.cert_file.empty() || !s.key_file.empty() ||
                 !s.watches.empty();
    if (s.listen.empty())
        return asked ? std::optional<std::string>("the --http-* options need --http")
                     : std::nullopt;
    ListenAddress address;
    if (auto error = parse_listen_address(s.listen, address))
        return "--http: " + *error;
    if (!address.loopback && s.password_file.empty())
        return "--http: " + s.listen +
               " can be reached from other machines: give a password with --http-password-file";
    if (s.cert_file.empty() != s.key_file.empty())
        return "--http-cert and --http-key go together";
    return std::nullopt;
}

std::optional<std::string> read_first_line(const std::string &option, const std::string &path,
                                           std::string &line) {
    std::ifstream file(path);
    if (!file)
        return option + ": " + path + ": " + std::strerror(errno);
    std::getline(file, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty())
        return option + ": " + path + ": the first line is empty";
    return std::nullopt;
}

std::optional<std::string> read_file(const std::string &option, const std::string &path,
                                     std::string &contents) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return option + ": " + path + ": " + std::strerror(errno);
    contents.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad())
        return option + ": " + path + ": cannot be read";
    if (contents.empty())
        return option + ": " + path + ": the file is empty";
    return std::nullopt;
}

} // namespace kq7d::http
