// SPDX-License-Identifier: MIT
#include "find_ports.h"

#include "kq7.h"
#include "port_messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

namespace kq7ctl {

namespace {

struct Search {
    bool explicit_paths;
    int timeout_ms;
    bool hex;
    const std::function<bool(const std::string &)> &print;
    const std::function<bool()> &stop;
    int tried = 0;
    int found = 0; // boards and held ports
    bool output_failed = false;
    // The ports the user may not open, by the hint that mends it, for one line each.
    std::map<std::string, std::vector<std::string>> denied;
};

std::string byte_text(int value, bool hex) {
    char text[16];
    std::snprintf(text, sizeof text, hex ? "0x%02x" : "%d", value);
    return text;
}

std::string seconds_text(int ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", ms / 1000.0);
    return text;
}

// The line of a board or a held port; what is worth saying of any other on standard error.
void report(Search &s, const kq7_port &port) {
    std::string path = port.path;
    std::string on = std::strcmp(port.path, port.device) != 0 ? std::string(" on ") + port.device
                                                              : std::string();
    switch (port.state) {
    case KQ7_PORT_ANSWERS:
        ++s.found;
        if (!s.print(path + ": a board answers (check " + byte_text(port.check, s.hex) + ")" + on +
                     "\n"))
            s.output_failed = true;
        return;
    case KQ7_PORT_HELD: {
        ++s.found;
        std::string holder = *port.holder ? port.holder : "another program";
        if (port.holder_pid > 0)
            holder += " (pid " + std::to_string(port.holder_pid) + ")";
        std::string line = path + ": held by " + holder + on;
        if (*port.socket)
            line += std::string(", which serves it on ") + port.socket;
        if (!s.print(line + "\n"))
            s.output_failed = true;
        return;
    }
    case KQ7_PORT_SILENT:
        std::fprintf(stderr, "kq7ctl: %s: no answer to check within %s s\n", port.path,
                     seconds_text(s.timeout_ms).c_str());
        return;
    case KQ7_PORT_FAILED:
        if (port.error == EACCES || port.error == EPERM) {
            s.denied[kq7util::cannot_open(port.device, port.error)
                         .substr(std::strlen(port.device) + 2)]
                .push_back(path);
        } else if (s.explicit_paths) {
            // The usual names include every UART a driver knows of, most of them not there
            // (EIO): only a port asked for by name is worth a line.
            std::fprintf(stderr, "kq7ctl: %s: %s\n", port.path, std::strerror(port.error));
        }
        return;
    }
}

int seen(const kq7_port *port, void *context) {
    Search &s = *static_cast<Search *>(context);
    ++s.tried;
    report(s, *port);
    return s.output_failed || s.stop() ? 1 : 0;
}

} // namespace

int find_ports(const std::vector<std::string> &paths, int timeout_ms, bool hex,
               const std::function<bool(const std::string &)> &print,
               const std::function<bool()> &stop) {
    Search s{!paths.empty(), timeout_ms, hex, print, stop, 0, 0, false, {}};
    std::vector<const char *> candidates;
    for (const std::string &p : paths)
        candidates.push_back(p.c_str());
    candidates.push_back(nullptr);
    if (kq7_find(paths.empty() ? nullptr : candidates.data(), timeout_ms, seen, &s) < 0) {
        std::fprintf(stderr, "kq7ctl: find: %s\n", std::strerror(errno));
        return 1;
    }
    for (const auto &[message, ports] : s.denied) {
        std::string which = ports.front();
        if (ports.size() > 1)
            which += " and " + std::to_string(ports.size() - 1) + " other port" +
                     (ports.size() > 2 ? "s" : "");
        std::fprintf(stderr, "kq7ctl: %s: %s\n", which.c_str(), message.c_str());
    }
    if (s.output_failed || s.stop())
        return 1;
    if (s.found == 0) {
        std::fprintf(stderr, "kq7ctl: find: no board answered check on the %d port%s tried\n",
                     s.tried, s.tried == 1 ? "" : "s");
        return 1;
    }
    return 0;
}

} // namespace kq7ctl
