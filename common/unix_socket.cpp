// SPDX-License-Identifier: MIT
#include "unix_socket.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kq7util {

bool address_of(const std::string &path, sockaddr_un &address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int is_live(const sockaddr_un &address) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int r = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    int e = errno;
    close(fd);
    if (r == 0)
        return 1;
    errno = e;
    return e == ECONNREFUSED ? 0 : -1;
}

std::optional<std::string> listen_unix(const std::string &path, const std::string &server,
                                       int &listener) {
    sockaddr_un address;
    if (!address_of(path, address))
        return path + ": the path is too long for a socket";
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return path + ": exists and is not a socket; not replacing it";
        int live = is_live(address);
        if (live == 1)
            return path + ": another " + server + " is serving this socket";
        if (live < 0)
            return path + ": " + std::strerror(errno);
        unlink(path.c_str()); // stale: its server is gone
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string("socket: ") + std::strerror(errno);
    // The socket is born 0660, never wider, even for the moment before chmod.
    mode_t old_mask = umask(0117);
    int bound = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    int e = errno;
    umask(old_mask);
    if (bound != 0 || listen(fd, 64) != 0) {
        e = bound != 0 ? e : errno;
        close(fd);
        return path + ": " + std::strerror(e);
    }
    chmod(path.c_str(), 0660);
    listener = fd;
    return std::nullopt;
}

} // namespace kq7util
