// SPDX-License-Identifier: MIT
#include "port_holder.h"

#include "daemon_socket.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace kq7_detail {

namespace {

// The first process holding a flock(2) lock on node, from /proc/locks:
// "1: FLOCK  ADVISORY  WRITE 2370 00:17:3 0 EOF", the file as MAJOR:MINOR:INODE of its file
// system (the numbers of the device in hexadecimal). Waiters ("1: -> FLOCK ...") hold nothing.
int lock_holder(const struct stat &node) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string id, type, mode, access, file;
        long pid = 0;
        if (!(words >> id >> type) || type != "FLOCK" || !(words >> mode >> access >> pid >> file))
            continue;
        unsigned fs_major = 0, fs_minor = 0;
        unsigned long inode = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%lu", &fs_major, &fs_minor, &inode) == 3 &&
            fs_major == major(node.st_dev) && fs_minor == minor(node.st_dev) &&
            inode == node.st_ino && pid > 0)
            return static_cast<int>(pid);
    }
    return 0;
}

std::string process_name(int pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// What the process holds open that tells where it serves: the inodes of its sockets, and the
// folders it holds (kq7d keeps its socket's folder open, and names the socket in it).
struct HeldOpen {
    std::set<unsigned long> sockets;
    std::vector<std::string> folders;
};

// False when the process's descriptors cannot be read (another user's process).
bool held_open(int pid, HeldOpen &held) {
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return false;
    while (struct dirent *entry = readdir(dir)) {
        std::string fd_path = folder + "/" + entry->d_name;
        char target[PATH_MAX];
        ssize_t n = readlink(fd_path.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        unsigned long inode = 0;
        struct stat st;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1)
            held.sockets.insert(inode);
        else if (target[0] == '/' && stat(fd_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            held.folders.push_back(target);
    }
    closedir(dir);
    return true;
}

// The address of a listening Unix socket among inodes, from /proc/net/unix:
// "Num RefCount Protocol Flags Type St Inode Path", Flags 00010000 for a listening socket. The
// path is as the socket was bound: relative when bound inside its folder. Abstract sockets
// ("@...") have no file and are passed over.
std::string listening_address(const std::set<unsigned long> &inodes) {
    std::ifstream unix_sockets("/proc/net/unix");
    std::string line;
    std::getline(unix_sockets, line); // the heading
    while (std::getline(unix_sockets, line)) {
        std::istringstream words(line);
        std::string num, refs, protocol, flags, type, state, path;
        unsigned long inode = 0;
        if (!(words >> num >> refs >> protocol >> flags >> type >> state >> inode >> path))
            continue;
        bool listening = (std::strtoul(flags.c_str(), nullptr, 16) & 0x10000) != 0;
        if (listening && path[0] != '@' && inodes.count(inode))
            return path;
    }
    return "";
}

bool daemon_answers(const std::string &path) {
    struct stat st;
    sockaddr_un address = {};
    if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
        path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool live = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return live;
}

// kq7d's own socket for a port it was started on without --socket, or by its systemd unit:
// root's, or this user's (common/daemon_socket.h). A daemon run as another user, whose
// descriptors cannot be read, is found only so.
std::string usual_socket(const std::vector<std::string> &names) {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    for (const std::string &port : names) {
        if (kq7util::daemon_socket_name(port).empty())
            continue;
        std::vector<std::string> places = {kq7util::system_daemon_socket(port)};
        if (runtime && *runtime)
            places.push_back(kq7util::user_daemon_socket(port, runtime));
        for (const std::string &place : places)
            if (daemon_answers(place))
                return place;
    }
    return "";
}

} // namespace

PortHolder port_holder(const struct stat &node, const std::vector<std::string> &names) {
    PortHolder holder;
    holder.pid = lock_holder(node);
    HeldOpen held;
    bool seen_inside = false;
    if (holder.pid > 0) {
        holder.name = process_name(holder.pid);
        seen_inside = held_open(holder.pid, held);
        std::string address = listening_address(held.sockets);
        if (!address.empty() && address[0] == '/')
            holder.socket = address;
        else if (!address.empty())
            for (const std::string &folder : held.folders)
                if (daemon_answers(folder + "/" + address)) {
                    holder.socket = folder + "/" + address;
                    break;
                }
    }
    // A holder without a socket of any kind is no daemon. One whose sockets are not listed
    // here may listen in a network namespace of its own (systemd's PrivateNetwork), its socket
    // still reachable through the file system.
    if (holder.socket.empty() && !(seen_inside && held.sockets.empty()))
        holder.socket = usual_socket(names);
    return holder;
}

} // namespace kq7_detail
