#include "port_holder.h"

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

// The inodes of the sockets among the process's descriptors: false when they cannot be read
// (another user's process).
bool socket_inodes(int pid, std::set<unsigned long> &inodes) {
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return false;
    while (struct dirent *entry = readdir(dir)) {
        char target[64];
        ssize_t n = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1)
            inodes.insert(inode);
    }
    closedir(dir);
    return true;
}

// The path of a listening Unix socket among inodes, from /proc/net/unix:
// "Num RefCount Protocol Flags Type St Inode Path", Flags 00010000 for a listening socket.
std::string listening_path(const std::set<unsigned long> &inodes) {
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
        if (listening && path[0] == '/' && inodes.count(inode))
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

std::string file_name(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// kq7d's own socket for a port it was started on without --socket, or by its systemd unit:
// /run/kq7/NAME.sock, or $XDG_RUNTIME_DIR/kq7-NAME.sock for a user's, NAME the port's file name.
// A daemon run as another user, whose descriptors cannot be read, is found only so.
std::string usual_socket(const std::vector<std::string> &names) {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    for (const std::string &port : names) {
        std::string name = file_name(port);
        if (name.empty())
            continue;
        std::vector<std::string> places = {"/run/kq7/" + name + ".sock"};
        if (runtime && *runtime)
            places.push_back(std::string(runtime) + "/kq7-" + name + ".sock");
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
    std::set<unsigned long> sockets;
    bool seen_inside = false;
    if (holder.pid > 0) {
        holder.name = process_name(holder.pid);
        seen_inside = socket_inodes(holder.pid, sockets);
        holder.socket = listening_path(sockets);
    }
    // A holder without a socket of any kind is no daemon. One whose sockets are not listed
    // here may listen in a network namespace of its own (systemd's PrivateNetwork), its socket
    // still reachable through the file system.
    if (holder.socket.empty() && !(seen_inside && sockets.empty()))
        holder.socket = usual_socket(names);
    return holder;
}

} // namespace kq7_detail
