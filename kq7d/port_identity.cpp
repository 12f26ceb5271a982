// SPDX-License-Identifier: MIT
#include "port_identity.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kq7d {

namespace {

constexpr long devpts_magic = 0x1cd1; // DEVPTS_SUPER_MAGIC

std::string real_path(const std::string &path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : "";
}

// A sysfs attribute's value without its newline; false when the attribute is not there.
bool attribute(const std::string &folder, const char *name, std::string &value) {
    std::ifstream in(folder + "/" + name);
    if (!in || !std::getline(in, value))
        return false;
    while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
        value.pop_back();
    return true;
}

std::string number(dev_t device) {
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

} // namespace

bool operator==(const LinkIdentity &a, const LinkIdentity &b) {
    if (a.is_link != b.is_link)
        return false;
    return !a.is_link ||
           (a.dev == b.dev && a.ino == b.ino && a.changed.tv_sec == b.changed.tv_sec &&
            a.changed.tv_nsec == b.changed.tv_nsec && a.target == b.target);
}

bool link_identity(const std::string &name, LinkIdentity &link) {
    link = {};
    struct stat st;
    if (lstat(name.c_str(), &st) != 0)
        return false;
    if (!S_ISLNK(st.st_mode))
        return true;
    link.is_link = true;
    link.dev = st.st_dev;
    link.ino = st.st_ino;
    link.changed = st.st_ctim;
    char target[PATH_MAX];
    ssize_t n = readlink(name.c_str(), target, sizeof target - 1);
    if (n < 0)
        return false;
    link.target.assign(target, static_cast<std::size_t>(n));
    return true;
}

bool usb_identity(dev_t device, const std::string &sysfs, PortIdentity &identity) {
    std::string root = real_path(sysfs);
    std::string folder = real_path(sysfs + "/dev/char/" + number(device));
    if (root.empty() || folder.empty())
        return false;
    // Up from the tty's own folder to the USB device it hangs from, the first with an idVendor.
    while (folder.size() > root.size() && folder.compare(0, root.size(), root) == 0) {
        std::string vendor;
        if (attribute(folder, "idVendor", vendor)) {
            identity.vendor = vendor;
            attribute(folder, "idProduct", identity.product);
            if (!attribute(folder, "serial", identity.serial))
                identity.serial.clear();
            identity.usb_path = folder.substr(folder.rfind('/') + 1);
            return true;
        }
        folder.erase(folder.rfind('/'));
    }
    return false;
}

PortIdentity identify(int path_fd, const LinkIdentity &link, const std::string &sysfs) {
    PortIdentity identity;
    identity.link = link;
    struct stat st;
    if (fstat(path_fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return identity; // not a device: the library refuses it when it is opened
    identity.device = st.st_rdev;
    struct statfs fs;
    if (fstatfs(path_fd, &fs) == 0 && fs.f_type == devpts_magic)
        identity.kind = PortIdentity::Kind::pty;
    else if (usb_identity(st.st_rdev, sysfs, identity))
        identity.kind = PortIdentity::Kind::usb;
    return identity;
}

bool same_board(const PortIdentity &held, const PortIdentity &candidate) {
    if (candidate.kind != held.kind || candidate.device == 0)
        return false;
    switch (held.kind) {
    case PortIdentity::Kind::usb:
        return candidate.vendor == held.vendor && candidate.product == held.product &&
               candidate.serial == held.serial &&
               (!held.serial.empty() || candidate.usb_path == held.usb_path);
    case PortIdentity::Kind::pty:
        // A terminal's number is handed to the next program that asks once it is free: the
        // same number is no sign of the same board. A link made anew is: the board's simulator
        // makes one to each terminal it serves on.
        return candidate.link.is_link && candidate.link != held.link;
    case PortIdentity::Kind::fixed:
        return candidate.device == held.device;
    }
    return false;
}

std::string why_not_the_board(const PortIdentity &held, const PortIdentity &candidate) {
    std::string leads = "leads to " + describe(candidate);
    if (candidate.kind == PortIdentity::Kind::pty && held.kind == PortIdentity::Kind::pty)
        return leads + (candidate.link.is_link
                            ? " through the link the lost board left (the terminal's number may "
                              "be another program's now)"
                            : ", a terminal's own name (its number may be another program's now)");
    return leads + ", not the board kq7d served (" + describe(held) + ")";
}

std::string describe(const PortIdentity &identity) {
    switch (identity.kind) {
    case PortIdentity::Kind::pty:
        return "pseudo-terminal " + number(identity.device);
    case PortIdentity::Kind::usb:
        return "USB adapter " + identity.vendor + ":" + identity.product +
               (identity.serial.empty() ? " without a serial number"
                                        : " serial " + identity.serial) +
               " at " + identity.usb_path;
    case PortIdentity::Kind::fixed:
        break;
    }
    return identity.device ? "device " + number(identity.device) : "not a device";
}

} // namespace kq7d
