// SPDX-License-Identifier: MIT
// What the programs say of a port that keeps a user from the board: one that would not open
// (with the library's hint when joining a group would mend it, or naming the kq7d that holds it),
// and output that flow control holds back. One wording for every program.
#pragma once

#include "kq7.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace kq7util {

// After "PORT: ", when kq7_held_back gives 1: the likely causes, and the guide's section on them.
inline constexpr char held_back_text[] =
    "output held back: CTS stays off (CTS not wired, or the Pi's CTS/RTS pins not enabled): see "
    "doc/getting-started-pi.md#flow-control-rts-and-cts";

// "Permission denied (the port's group is dialout, and pi is not in it: ...)": why port would
// not open, error its errno.
inline std::string why_not_open(const std::string &port, int error) {
    std::string text = std::strerror(error);
    if (error == EACCES || error == EPERM) {
        char hint[512];
        if (kq7_permission_hint(port.c_str(), hint, sizeof hint) > 0)
            text += std::string(" (") + hint + ")";
    } else if (error == EBUSY) {
        char hint[256];
        if (kq7_busy_hint(port.c_str(), hint, sizeof hint) > 0)
            text += std::string(" (") + hint + ")";
    }
    return text;
}

// The same after "PORT: ".
inline std::string cannot_open(const std::string &port, int error) {
    return port + ": " + why_not_open(port, error);
}

} // namespace kq7util
