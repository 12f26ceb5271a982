// SPDX-License-Identifier: MIT
// kq7d's command line.
#pragma once

#include "http/settings.h"
#include "mqtt/settings.h"

#include <optional>
#include <string>

namespace kq7d {

struct Options {
    std::string port;         // the board's serial device
    std::string socket_path;  // empty: the default for this user (default_socket_path)
    int timeout_ms = 2000;    // how long a query waits for the board's reply
    bool reopen = true;       // reopen the port when it comes back after a hang-up
    bool verbose = false;     // log each request
    bool reset = false;       // resetall at start
    int check_tris_ms = 1000; // read the directions this often to find a reset; 0: never
    mqtt::Settings mqtt;      // the MQTT bridge's; its url "" when there is none
    http::Settings http;      // the page's server; its listen "" when there is none
    bool help = false;
    bool version = false;
};

// Fills options, or says what is wrong with the line.
std::optional<std::string> parse_options(int argc, char **argv, Options &options);

extern const char usage[];

} // namespace kq7d
