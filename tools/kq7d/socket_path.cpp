#include "socket_path.h"

#include "unix_socket.h"

#include <cerrno>
#include <cstring>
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
    int fd = kq7util::listen_unix(path, "kq7d", error);
    if (fd >= 0 && group != static_cast<gid_t>(-1) &&
        chown(path.c_str(), static_cast<uid_t>(-1), group) != 0)
        warning = path + ": cannot give the socket to the port's group " + std::to_string(group) +
                  ": " + std::strerror(errno);
    return fd;
}

} // namespace kq7d
