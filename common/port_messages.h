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

// After ENOENT: where to look for the port instead.
inline constexpr char try_find_text[] = "kq7ctl find lists the ports on which a board answers";

// Why kq7_open of port failed, error its errno and detail kq7_error_detail()'s words, read
// right after it: "/dev/null: not a serial port: a character device that is not a terminal"
// rather than ENOTTY's "Inappropriate ioctl for device"; for EBUSY the holder, as the library
// found it ("held by kq7d (pid 812), which serves it on /run/kq7/ttyAMA0.sock: ..."), else
// kq7d's usual socket; for ENOENT, kq7ctl find.
inline std::string open_failure(const std::string &port, int error, const std::string &detail) {
    if (error == ENOTTY && !detail.empty())
        return port + ": " + detail;
    if (error == EBUSY && !detail.empty())
        return port + ": " + std::strerror(error) + " (" + detail + ")";
    std::string text = cannot_open(port, error);
    if (!detail.empty())
        text += " (" + detail + ")";
    if (error == ENOENT)
        text += std::string(" (") + try_find_text + ")";
    return text;
}

} // namespace kq7util
