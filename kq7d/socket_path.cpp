// SPDX-License-Identifier: MIT
#include "socket_path.h"

#include "unix_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kq7d {

namespace {

// The folder part of path ("." when it has none) and its last part, which must name a file.
bool split(const std::string &path, std::string &folder, std::string &name) {
    std::size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    return !name.empty() && name != "." && name != "..";
}

// What is wrong with making a socket in a folder, or nothing: another user who may write to
// it could swap the socket for a link, or put one there first. Root is trusted as the owner of
// every folder it can write anyway; a sticky folder (/tmp) lets nobody rename or remove another's
// files.
std::optional<std::string> unsafe_folder(const struct stat &folder, uid_t me) {
    bool trusted_owner = folder.st_uid == me || folder.st_uid == 0;
    if (!trusted_owner)
        return "the folder belongs to another user";
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) && !(folder.st_mode & S_ISVTX))
        return "other users may write to the folder and it is not sticky";
    return std::nullopt;
}

// Runs make with the working folder at folder_fd, so that make's socket calls name the socket
// in it alone: bind and connect take no folder descriptor. -1 with errno when the folder cannot
// be entered or left again.
template <typename Make> int in_folder(int folder_fd, Make make) {
    int here = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (here < 0)
        return -1;
    if (fchdir(folder_fd) != 0) {
        int e = errno;
        close(here);
        errno = e;
        return -1;
    }
    int result = make();
    int e = errno;
    bool back = fchdir(here) == 0;
    close(here);
    errno = back ? e : errno;
    return back ? result : -1;
}

// Whether this process may give its files to group: root may give them to any, another user only
// to a group of its own.
bool may_give_to(gid_t group) {
    if (geteuid() == 0 || getegid() == group)
        return true;
    int n = getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? n : 0);
    n = getgroups(static_cast<int>(groups.size()), groups.data());
    return n >= 0 && std::find(groups.begin(), groups.begin() + n, group) != groups.begin() + n;
}

// Whether the members of group may look up names in the folder: the socket's folder alone, as
// a folder above it closed to them is rare where sockets are served.
bool folder_open_to(int folder_fd, gid_t group) {
    struct stat st;
    if (fstat(folder_fd, &st) != 0)
        return false;
    return (st.st_mode & S_IXOTH) || (st.st_gid == group && (st.st_mode & S_IXGRP));
}

} // namespace

SocketFile::~SocketFile() {
    if (folder_fd_ >= 0)
        close(folder_fd_);
}

SocketFile::SocketFile(SocketFile &&other) noexcept
    : folder_fd_(std::exchange(other.folder_fd_, -1)), name_(std::move(other.name_)),
      dev_(other.dev_), ino_(other.ino_) {}

SocketFile &SocketFile::operator=(SocketFile &&other) noexcept {
    if (this != &other) {
        if (folder_fd_ >= 0)
            close(folder_fd_);
        folder_fd_ = std::exchange(other.folder_fd_, -1);
        name_ = std::move(other.name_);
        dev_ = other.dev_;
        ino_ = other.ino_;
    }
    return *this;
}

void SocketFile::remove() {
    struct stat now;
    if (folder_fd_ >= 0 && fstatat(folder_fd_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == dev_ && now.st_ino == ino_)
        unlinkat(folder_fd_, name_.c_str(), 0); // ours still, not a successor's
    if (folder_fd_ >= 0)
        close(folder_fd_);
    folder_fd_ = -1;
}

std::optional<std::string> listen_at(const std::string &path, gid_t group, int &listener,
                                     std::string &warning, SocketFile &file) {
    std::string folder, name;
    sockaddr_un full, address;
    if (!split(path, folder, name))
        return path + ": not a file's path";
    // Clients reach the socket by its whole path: that must fit an address.
    if (!kq7util::address_of(path, full) || !kq7util::address_of(name, address))
        return path + ": the path is too long for a socket";
    int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (folder_fd < 0 || fstat(folder_fd, &st) != 0) {
        std::string error = folder + ": " + std::strerror(errno);
        if (folder_fd >= 0)
            close(folder_fd);
        return error;
    }
    SocketFile made;
    made.folder_fd_ = folder_fd;
    made.name_ = name;
    const uid_t me = geteuid();
    if (auto unsafe = unsafe_folder(st, me))
        return folder + ": " + *unsafe + "; not serving a socket in it";

    if (fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return path + ": exists and is not a socket; not replacing it";
        // A stale socket is replaced only when it is provably a dead daemon's: this user's, and
        // nobody listening on it.
        if (st.st_uid != me)
            return path + ": a socket of another user; not replacing it";
        int live = in_folder(folder_fd, [&] { return kq7util::is_live(address); });
        if (live == 1)
            return path + ": another kq7d is serving this socket";
        struct stat again;
        if (live < 0 || fstatat(folder_fd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
            again.st_dev != st.st_dev || again.st_ino != st.st_ino)
            return path + ": " + (live < 0 ? std::strerror(errno) : "changed while looked at");
        unlinkat(folder_fd, name.c_str(), 0); // stale: its daemon is gone
    } else if (errno != ENOENT) {
        return path + ": " + std::strerror(errno);
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string("socket: ") + std::strerror(errno);
    // Born 0660 and, for root, in the port's group: bind makes the file with the umask and the
    // effective group, so nothing is changed by name afterwards.
    const bool root_group = me == 0 && group != static_cast<gid_t>(-1);
    const gid_t own_group = getegid();
    mode_t old_mask = umask(0117);
    bool as_group = root_group && setegid(group) == 0;
    int bound = in_folder(folder_fd, [&] {
        return bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    });
    int e = errno;
    if (as_group && setegid(own_group) != 0) {
        close(fd); // never go on with another group's privileges
        return std::string("setegid: ") + std::strerror(errno);
    }
    umask(old_mask);
    if (bound != 0 || listen(fd, 64) != 0) {
        e = bound != 0 ? e : errno;
        close(fd);
        return path + ": " + std::strerror(e);
    }
    if (fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) {
        close(fd);
        return path + ": the socket's file is not there after bind";
    }
    made.dev_ = st.st_dev;
    made.ino_ = st.st_ino;
    // A folder that gives its own group to new files (set-group-ID), a default ACL, or a user who
    // is not root: set what bind could not. In a folder no other user may write, the name is
    // still the socket just made.
    if ((st.st_mode & 07777) != 0660 && fchmodat(folder_fd, name.c_str(), 0660, 0) != 0) {
        int e = errno;
        close(fd);
        return path + ": cannot give the socket its mode 0660: " + std::strerror(e);
    }
    if (group != static_cast<gid_t>(-1) && st.st_gid != group) {
        if (may_give_to(group)) {
            if (fchownat(folder_fd, name.c_str(), static_cast<uid_t>(-1), group,
                         AT_SYMLINK_NOFOLLOW) != 0)
                warning = path + ": cannot give the socket to the port's group " +
                          std::to_string(group) + ": " + std::strerror(errno);
        } else if (folder_open_to(folder_fd, group)) {
            // Run by hand by a user outside the port's group (a port of their own, or one
            // reached through an ACL): the group's members could find the socket, and only
            // the group keeps them out. In a folder closed to them there is nothing to say.
            warning = path +
                      ": the socket stays in this user's group: members of the port's "
                      "group " +
                      std::to_string(group) + " cannot use it (this user is not in that group)";
        }
    }
    file = std::move(made);
    listener = fd;
    return std::nullopt;
}

} // namespace kq7d
