// SPDX-License-Identifier: MIT
// kq7_find: which serial ports have a board on them. Each device is opened as any board is, so
// that the lock keeps the probe off a port another program holds, and asked one check.

#include "kq7.h"
#include "port_holder.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <glob.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Where a board is usually found: a Raspberry Pi's UART by its links and its own names, a PC's
// UARTs, USB adapters.
const char *const usual_names[] = {"/dev/serial0",       "/dev/serial1", "/dev/ttyAMA*",
                                   "/dev/ttyS*",         "/dev/ttyUSB*", "/dev/ttyACM*",
                                   "/dev/serial/by-id/*"};

// The names a pattern matches, in the order of their numbers (ttyS2 before ttyS10). An explicit
// pattern that matches nothing stands for itself.
std::vector<std::string> expand(const char *pattern, bool explicit_pattern) {
    std::vector<std::string> names;
    glob_t g = {};
    int flags = GLOB_NOSORT | (explicit_pattern ? GLOB_NOCHECK : 0);
    if (glob(pattern, flags, nullptr, &g) == 0)
        for (std::size_t i = 0; i < g.gl_pathc; ++i)
            names.emplace_back(g.gl_pathv[i]);
    globfree(&g);
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        return strverscmp(a.c_str(), b.c_str()) < 0;
    });
    return names;
}

std::string resolved(const std::string &name) {
    char buffer[PATH_MAX];
    return realpath(name.c_str(), buffer) ? std::string(buffer) : name;
}

// What makes two names one port: the device's number, or the file itself for what is not a
// device.
std::pair<dev_t, ino_t> identity(const struct stat &st) {
    return S_ISCHR(st.st_mode) ? std::make_pair(st.st_rdev, ino_t(0))
                               : std::make_pair(st.st_dev, st.st_ino);
}

// The caller's own terminal: standard input, output or error on a character device. A probe
// there would set up and write to the terminal the user types on.
bool is_own_terminal(const struct stat &st) {
    if (!S_ISCHR(st.st_mode))
        return false;
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat own;
        if (fstat(fd, &own) == 0 && S_ISCHR(own.st_mode) && own.st_rdev == st.st_rdev)
            return true;
    }
    return false;
}

// A name for some other terminal rather than a port of its own: /dev/tty (the caller's
// controlling terminal), /dev/console, /dev/ptmx (which makes a new pseudo-terminal), and the
// virtual consoles /dev/tty0 to /dev/tty63, as a pattern such as /dev/tty* would list them.
bool is_alias_terminal(const struct stat &st) {
    if (!S_ISCHR(st.st_mode))
        return false;
    unsigned number = major(st.st_rdev), minor_number = minor(st.st_rdev);
    return (number == 5 && minor_number <= 2) || (number == 4 && minor_number < 64);
}

// A device's stable name: the first /dev/serial/by-id/ link that leads to it, as udev names a
// USB adapter by its maker, model and serial number.
std::map<std::string, std::string> by_id_links() {
    std::map<std::string, std::string> links;
    for (const std::string &link : expand("/dev/serial/by-id/*", false))
        links.emplace(resolved(link), link);
    return links;
}

struct Probe {
    std::string path, device;
    kq7_port_state state = KQ7_PORT_FAILED;
    int check = 0;
    int error = 0;
    kq7_detail::PortHolder holder;
};

// Opens the port as a board, asks check once, closes it.
void probe(const std::string &name, const struct stat &node, const std::vector<std::string> &names,
           int timeout_ms, Probe &p) {
    if (!S_ISCHR(node.st_mode)) {
        p.error = ENOTTY; // a board's port is a terminal device; nothing else is opened
        return;
    }
    kq7_options options{};
    options.timeout_ms = timeout_ms;
    kq7_board *board = kq7_open(name.c_str(), &options);
    if (!board) {
        p.error = errno;
        if (p.error == EBUSY) {
            p.state = KQ7_PORT_HELD;
            p.holder = kq7_detail::port_holder(node, names);
        }
        return;
    }
    int check = kq7_check(board);
    p.error = check < 0 ? errno : 0;
    kq7_close(board);
    if (check >= 0) {
        p.state = KQ7_PORT_ANSWERS;
        p.check = check;
    } else {
        p.state = KQ7_PORT_SILENT;
    }
}

} // namespace

extern "C" int kq7_find(const char *const *candidates, int timeout_ms, kq7_port_seen seen,
                        void *context) {
    if (timeout_ms < 1 || !seen) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> names;
    if (candidates) {
        for (const char *const *c = candidates; *c; ++c)
            for (std::string &name : expand(*c, true))
                names.push_back(std::move(name));
    } else {
        for (const char *pattern : usual_names)
            for (std::string &name : expand(pattern, false))
                names.push_back(std::move(name));
    }
    std::map<std::string, std::string> links = by_id_links();

    // Every name that leads to each device, so that a holder's socket may be looked for by any.
    std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> aliases;
    for (const std::string &name : names) {
        struct stat st;
        if (stat(name.c_str(), &st) == 0)
            aliases[identity(st)].push_back(name);
    }

    std::set<std::pair<dev_t, ino_t>> tried;
    int answered = 0;
    for (const std::string &name : names) {
        Probe p;
        p.path = p.device = name;
        struct stat st;
        if (stat(name.c_str(), &st) != 0) {
            p.error = errno;
        } else {
            if (!tried.insert(identity(st)).second || is_own_terminal(st) || is_alias_terminal(st))
                continue;
            p.device = resolved(name);
            auto link = links.find(p.device);
            if (link != links.end())
                p.path = link->second;
            std::vector<std::string> names_of_it = aliases[identity(st)];
            names_of_it.push_back(p.path);
            names_of_it.push_back(p.device);
            probe(name, st, names_of_it, timeout_ms, p);
        }
        if (p.state == KQ7_PORT_ANSWERS)
            ++answered;
        kq7_port port = {
            p.path.c_str(),        p.device.c_str(),       p.state, p.check, p.error, p.holder.pid,
            p.holder.name.c_str(), p.holder.socket.c_str()};
        if (seen(&port, context) != 0)
            break;
    }
    return answered;
}
