// SPDX-License-Identifier: MIT
// Where the broker is: mqtt://HOST[:PORT] in the clear, mqtts://HOST[:PORT] over TLS.
#pragma once

#include <optional>
#include <string>

namespace kq7d::mqtt {

struct BrokerUrl {
    bool tls = false;
    std::string host; // a name, an IPv4 address, or an IPv6 address without its brackets
    int port = 0;     // 1883 in the clear, 8883 over TLS, unless the URL gives one
};

// Fills url from text; returns what is wrong with text instead when it is no broker URL. A user
// or password in the URL is refused: passwords on a command line show in every process list.
std::optional<std::string> parse_broker_url(const std::string &text, BrokerUrl &url);

} // namespace kq7d::mqtt
