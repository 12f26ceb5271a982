#include "socket_path.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kq7d {

namespace {

std::string file_name(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool address_of(const std::string &path, sockaddr_un &address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Whether a daemon answers on the socket at path: 1 live, 0 stale, -1 cannot tell (errno).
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

} // namespace

std::string default_socket_path(const std::string &port, bool root, const char *runtime_dir) {
    std::string name = file_name(port);
    if (root)
        return "/run/kq7/" + name + ".sock";
    if (!runtime_dir || !*runtime_dir)
        return "";
    return std::string(runtime_dir) + "/kq7-" + name + ".sock";
}

int listen_at(const std::string &path, gid_t group, std::string &error, std::string &warning) {
    sockaddr_un address;
    if (!address_of(path, address)) {
        error = path + ": the path is too long for a socket";
        return -1;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + ": exists and is not a socket; not replacing it";
            return -1;
        }
        int live = is_live(address);
        if (live == 1) {
            error = path + ": another kq7d is serving this socket";
            return -1;
        }
        if (live < 0) {
            error = path + ": " + std::strerror(errno);
            return -1;
        }
        unlink(path.c_str()); // stale: its daemon is gone
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // The socket is born 0660, never wider, even for the moment before chmod.
    mode_t old_mask = umask(0117);
    int bound = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    int e = errno;
    umask(old_mask);
    if (bound != 0 || listen(fd, 64) != 0) {
        e = bound != 0 ? e : errno;
        close(fd);
        error = path + ": " + std::strerror(e);
        return -1;
    }
    chmod(path.c_str(), 0660);
    if (group != static_cast<gid_t>(-1) && chown(path.c_str(), static_cast<uid_t>(-1), group) != 0)
        warning = path + ": cannot give the socket to the port's group " + std::to_string(group) +
                  ": " + std::strerror(errno);
    return fd;
}

} // namespace kq7d
