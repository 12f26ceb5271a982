// SPDX-License-Identifier: MIT
#include "open_refusal.h"

#include "error_detail.h"
#include "port_holder.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace kq7_detail {

namespace {

// What a file that tcgetattr refused is instead of a terminal.
std::string what_it_is(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0)
        return "not a terminal";
    if (S_ISREG(st.st_mode))
        return "a regular file";
    if (S_ISCHR(st.st_mode))
        return "a character device that is not a terminal";
    if (S_ISBLK(st.st_mode))
        return "a block device";
    if (S_ISFIFO(st.st_mode))
        return "a pipe";
    return "not a terminal";
}

// "held by kq7d (pid 812), which serves it on /run/kq7/ttyAMA0.sock: give that socket as the
// port", as kq7ctl find says it; "" when nothing is known of the holder.
std::string holder_of(const char *path) {
    struct stat node;
    if (stat(path, &node) != 0)
        return "";
    std::vector<std::string> names = {path};
    if (char *device = realpath(path, nullptr)) {
        if (names[0] != device)
            names.emplace_back(device);
        std::free(device);
    }
    PortHolder holder = port_holder(node, names);
    if (holder.pid <= 0 && holder.socket.empty())
        return "";
    std::string text = "held by " + (holder.name.empty() ? "another program" : holder.name);
    if (holder.pid > 0)
        text += " (pid " + std::to_string(holder.pid) + ")";
    if (!holder.socket.empty())
        text += ", which serves it on " + holder.socket + ": give that socket as the port";
    return text;
}

} // namespace

void explain_refusal(const char *path) {
    int error = errno;
    if (error == ENOTTY)
        set_error_detail("not a serial port: " + what_it_is(path));
    else if (error == EBUSY)
        set_error_detail(holder_of(path));
    errno = error;
}

} // namespace kq7_detail
