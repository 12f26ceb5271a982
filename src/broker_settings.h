// SPDX-License-Identifier: MIT
// What reaching a broker takes, from a board's URL (mqtt[s]://[USER@]HOST[:PORT]/NAME) or the
// broker's alone (for the list of boards) and the options: its address, the user's password
// from the password file, the authority to trust over TLS, the caller's timeout.
#pragma once

#include "board_url.h"

#include "kq7.h"

#include <string>

namespace kq7_detail {

struct BrokerSettings {
    BoardUrl url;
    std::string password; // only with a user
    std::string cafile;   // mqtts://: "" for the system's authorities
    int timeout_ms = 0;
};

// The settings of text and options: 0, or an errno with the error's detail set. board: text
// must name a board; else it must name the broker alone.
int broker_settings(const char *text, const kq7_options &options, bool board,
                    BrokerSettings &settings);

} // namespace kq7_detail
