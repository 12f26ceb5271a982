// SPDX-License-Identifier: MIT
// Where kq7d serves a port when not told (--socket): kq7d takes the place, and finding boards
// looks there for a daemon whose own descriptors it cannot read. Inline, as the library and
// kq7d both build it in and the shared library exports none of its internals.
#pragma once

#include <string>

namespace kq7util {

// The port's file name, NAME in the paths below: "ttyUSB0" for "/dev/ttyUSB0/".
inline std::string daemon_socket_name(const std::string &port) {
    std::string p = port;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Root's daemon (and the systemd unit's): /run/kq7/NAME.sock.
inline std::string system_daemon_socket(const std::string &port) {
    return "/run/kq7/" + daemon_socket_name(port) + ".sock";
}

// A user's: $XDG_RUNTIME_DIR/kq7-NAME.sock, runtime_dir that folder; empty when it is null or
// empty.
inline std::string user_daemon_socket(const std::string &port, const char *runtime_dir) {
    if (!runtime_dir || !*runtime_dir)
        return "";
    return std::string(runtime_dir) + "/kq7-" + daemon_socket_name(port) + ".sock";
}

} // namespace kq7util
