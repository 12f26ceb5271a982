// SPDX-License-Identifier: MIT
// What to tell a user who may not open a port: only what would mend it. Joining a group mends
// a terminal device whose group the user lacks and whose mode lets that group read and write it;
// root's group is never one to join (its members are given what root is), so a port of root's
// group, or of a group its mode gives nothing, is mended by a udev rule that gives it to a serial
// group. Nothing this hint could say mends a file that is no terminal, or a mode that shuts out a
// group the user has.

#include "kq7.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

// Whether the character device rdev belongs to a terminal driver, told without opening it
// (which the user may not): the kernel's list of terminal drivers with their numbers, or else
// the device's class in sysfs.
bool is_terminal_device(dev_t rdev) {
    unsigned major_number = major(rdev), minor_number = minor(rdev);
    std::ifstream drivers("/proc/tty/drivers");
    // "serial  /dev/ttyS  4 64-111 serial": the numbers are the third and second fields from
    // the end (a driver's name may hold spaces).
    for (std::string line; std::getline(drivers, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        if (w.size() < 4)
            continue;
        const std::string &minors = w[w.size() - 2];
        unsigned major_listed = 0, first = 0, last = 0;
        if (std::sscanf(w[w.size() - 3].c_str(), "%u", &major_listed) != 1)
            continue;
        int n = std::sscanf(minors.c_str(), "%u-%u", &first, &last);
        if (n == 1)
            last = first;
        if (n >= 1 && major_listed == major_number && minor_number >= first && minor_number <= last)
            return true;
    }
    char link[64];
    std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u/subsystem", major_number, minor_number);
    char target[256];
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    const char *base = std::strrchr(target, '/');
    return std::strcmp(base ? base + 1 : target, "tty") == 0;
}

// Whether this process has gid among its groups now.
bool session_has(gid_t gid) {
    if (getegid() == gid || getgid() == gid)
        return true;
    int count = getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    count = getgroups(count, groups.data());
    for (int i = 0; i < count; ++i)
        if (groups[static_cast<std::size_t>(i)] == gid)
            return true;
    return false;
}

// Whether the user's entry in the group database (its own group, /etc/group's member lists)
// has gid: what a new login would have.
bool database_has(const struct passwd &user, gid_t gid) {
    int count = 16;
    std::vector<gid_t> groups;
    for (;;) {
        groups.resize(static_cast<std::size_t>(count));
        int asked = count;
        if (getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count) >= 0)
            break;
        if (count <= asked) // no growth: give up rather than loop
            return false;
    }
    for (int i = 0; i < count; ++i)
        if (groups[static_cast<std::size_t>(i)] == gid)
            return true;
    return false;
}

std::string group_name(gid_t gid) {
    std::vector<char> buffer(4096);
    struct group entry, *found = nullptr;
    if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->gr_name;
    return std::to_string(gid);
}

// The group that serial ports are given to here (Debian's dialout, elsewhere uucp), or nothing.
std::optional<std::string> serial_group() {
    std::vector<char> buffer(4096);
    for (const char *name : {"dialout", "uucp"}) {
        struct group entry, *found = nullptr;
        if (getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
            return std::string(name);
    }
    return std::nullopt;
}

// The udev rule that gives the device at path to group, readable and writable by it.
std::string udev_rule(const char *path, const std::string &group) {
    std::string name = path;
    if (char *real = realpath(path, nullptr)) {
        name = real; // the device's own name, not that of a link to it
        std::free(real);
    }
    name = name.substr(name.find_last_of('/') + 1);
    return "a udev rule in /etc/udev/rules.d gives it to " + group + ": SUBSYSTEM==\"tty\", " +
           "KERNEL==\"" + name + "\", GROUP=\"" + group + "\", MODE=\"0660\"";
}

std::string hint_for(const char *path) {
    struct stat st;
    if (!path || stat(path, &st) != 0 || !S_ISCHR(st.st_mode) || !is_terminal_device(st.st_rdev))
        return "";
    if (session_has(st.st_gid))
        return ""; // the group is not what is missing
    std::string group = group_name(st.st_gid);
    if (st.st_gid == 0) {
        auto serial = serial_group();
        if (!serial)
            return "";
        return "the port's group is " + group + ", which is not a group to join; " +
               udev_rule(path, *serial);
    }
    if ((st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP))
        return "the port's mode does not let its group " + group + " read and write it; " +
               udev_rule(path, group);
    std::vector<char> buffer(4096);
    struct passwd entry, *user = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &user) != 0 || !user)
        return "the port's group is " + group + ", which this user (uid " +
               std::to_string(getuid()) + ") is not in";
    std::string name = user->pw_name;
    if (database_has(*user, st.st_gid))
        return "the port's group is " + group + ": " + name +
               " was added to it, but this session began before that: log out and in again";
    return "the port's group is " + group + ", and " + name + " is not in it: sudo usermod -aG " +
           group + " " + name + ", then log out and in again";
}

} // namespace

extern "C" int kq7_permission_hint(const char *path, char *hint, size_t size) {
    int saved = errno; // asked about a failure: its errno stays for the caller to print
    std::string text = hint_for(path);
    if (size > 0) {
        std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
        std::memcpy(hint, text.data(), n);
        hint[n] = '\0';
    }
    errno = saved;
    return static_cast<int>(text.size());
}
