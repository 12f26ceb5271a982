// SPDX-License-Identifier: MIT
#include "name_watch.h"

#include <cerrno>
#include <climits>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kq7d {

namespace {

// A name made, removed or moved in (or out of) a watched folder; not writes to the devices in
// it (IN_MODIFY), which come with every byte to a terminal.
constexpr std::uint32_t events =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

std::string folder_of(const std::string &path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The folders that path's resolution goes through: its own, and each link's target's, at most
// as many links as the kernel follows.
std::set<std::string> folders_along(std::string path) {
    std::set<std::string> folders;
    for (int hop = 0; hop < 40; ++hop) {
        folders.insert(folder_of(path));
        char target[PATH_MAX];
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n < 0)
            break;
        std::string next(target, static_cast<std::size_t>(n));
        path = next[0] == '/' ? next : folder_of(path) + "/" + next;
    }
    return folders;
}

} // namespace

NameWatch::~NameWatch() {
    if (fd_ >= 0)
        close(fd_);
}

bool NameWatch::watch(const std::string &name) {
    if (fd_ >= 0)
        close(fd_);
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0)
        return false;
    for (const std::string &folder : folders_along(name))
        if (inotify_add_watch(fd_, folder.c_str(), events) < 0) {
            close(fd_);
            fd_ = -1;
            return false;
        }
    return true;
}

bool NameWatch::take() {
    bool stirred = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0)
            return stirred || (n < 0 && errno != EAGAIN && errno != EINTR);
        stirred = true; // every event watched for is one (an overflow too)
    }
}

} // namespace kq7d
