// SPDX-License-Identifier: MIT
// kq7_busy_hint: a port in use is often a port kq7d holds, and the program wanted the daemon's
// socket. The daemon's default places for the port are where it is looked for.

#include "daemon_protocol.h"
#include "kq7.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Whether a program listens on the Unix socket at path: a connection it takes, or would take
// once its backlog has room.
bool listening(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    bool taken = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 ||
                 errno == EAGAIN || errno == EINPROGRESS;
    close(fd);
    return taken;
}

} // namespace

extern "C" int kq7_busy_hint(const char *path, char *text, size_t size) {
    if (!path || (!text && size > 0)) {
        errno = EINVAL;
        return -1;
    }
    // The daemon's socket is named after the port as it was given to it: this path, or a name
    // on the way from it to the device (kq7d /dev/ttyAMA0, opened here as /dev/serial0, a link
    // to it), but not the other way round, which no name here can tell.
    std::vector<std::string> names = {path};
    for (int links = 0; links < 8; ++links) {
        char target[PATH_MAX];
        ssize_t n = readlink(names.back().c_str(), target, sizeof target - 1);
        if (n <= 0)
            break;
        target[n] = '\0';
        std::string next = target;
        std::size_t slash = names.back().rfind('/');
        if (next[0] != '/' && slash != std::string::npos)
            next = names.back().substr(0, slash + 1) + next;
        names.push_back(next);
    }
    const char *runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    for (const std::string &name : names)
        for (bool root : {true, false}) {
            std::string socket = kq7wire::default_socket_path(name, root, runtime_dir);
            if (socket.empty() || !listening(socket))
                continue;
            std::string hint = "kq7d has this port; give its socket " + socket + " as the port";
            return std::snprintf(text, size, "%s", hint.c_str());
        }
    if (size > 0)
        text[0] = '\0';
    return 0;
}
