// SPDX-License-Identifier: MIT
// What kq7d's --http options ask of the page's server. Checked while the command line is read,
// so that kq7d's options are the same whether or not it was built with the server.
#pragma once

#include "reading.h"

#include <chrono>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace kq7d::http {

// Where the page is served when --http is given without an address.
extern const char default_listen[];
// How often the readings the page always shows (the pins and their directions, the counter) are
// taken, unless --http-watch gives them a period of their own.
constexpr std::chrono::milliseconds default_period{500};

// An address to listen on: a numeric IPv4 address, an IPv6 one in brackets, or localhost, and a
// port (0: any free one).
struct ListenAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
    bool ipv6 = false;
    bool loopback = false; // only this machine's programs can reach it
    std::string text;      // as given
};

// Fills address from text such as 127.0.0.1:8080, [::1]:8080 or 0.0.0.0:80, or says what is
// wrong with it.
std::optional<std::string> parse_listen_address(const std::string &text, ListenAddress &address);

struct Settings {
    std::string listen; // --http's ADDR:PORT; "" for no server
    std::string password_file;
    std::string cert_file;
    std::string key_file;
    std::vector<kq7wire::Reading> watches; // --http-watch, in --poll's syntax
};

// What is wrong with settings as a whole (a password missing for an address off this machine,
// a certificate without its key), or nothing. The files are not read yet.
std::optional<std::string> check(const Settings &settings);

// The first line of a file holding a secret, for the option named: the error says why it
// cannot be read, never what it holds.
std::optional<std::string> read_first_line(const std::string &option, const std::string &path,
                                           std::string &line);

// A whole file (a certificate, a key), for the option named.
std::optional<std::string> read_file(const std::string &option, const std::string &path,
                                     std::string &contents);

} // namespace kq7d::http
