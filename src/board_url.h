// SPDX-License-Identifier: MIT
// The paths that name a board on an MQTT broker: mqtt://[USER@]HOST[:PORT]/NAME in the clear,
// mqtts://... over TLS; without /NAME, the broker alone (for the list of its boards).
#pragma once

#include <string>

namespace kq7_detail {

struct BoardUrl {
    bool tls = false;
    std::string user; // "" for none
    std::string host; // a name, an IPv4 address, or an IPv6 address without its brackets
    int port = 0;     // 1883 in the clear, 8883 over TLS, unless the URL gives one
    std::string name; // "" when the URL names the broker alone
};

// Whether path is meant as a broker URL (it starts with mqtt:// or mqtts://).
bool is_broker_url(const char *path);

// Fills url from text: "" when it is one, else what is wrong with it. A password in the URL is
// refused (it would show in every process list); NAME follows kq7d's rules for --mqtt-name.
std::string parse_board_url(const std::string &text, BoardUrl &url);

} // namespace kq7_detail
