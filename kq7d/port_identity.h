// SPDX-License-Identifier: MIT
// Which device a port's name leads to, told without opening it, and whether a device that
// appears under the name after the board was lost is that board again. A name can come to lead
// to an unrelated device: a pseudo-terminal's number taken by another program (a login shell's
// terminal, say) while a link still points at it, or another USB adapter plugged in where the
// board's was. kq7d opens only the same board again.
#pragma once

#include <ctime>
#include <string>
#include <sys/types.h>

namespace kq7d {

// The port's name itself when it is a symbolic link: a link made anew (as kq7sim --link makes
// one for each of its terminals) differs from the one it replaced in inode, change time or target.
struct LinkIdentity {
    bool is_link = false;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec changed = {};
    std::string target;
};

bool operator==(const LinkIdentity &a, const LinkIdentity &b);
inline bool operator!=(const LinkIdentity &a, const LinkIdentity &b) { return !(a == b); }

struct PortIdentity {
    // pty: a pseudo-terminal (devpts); usb: a USB adapter, told by its sysfs attributes; fixed:
    // any other device (a board's own UART), told by its device number alone.
    enum class Kind { pty, usb, fixed };
    Kind kind = Kind::fixed;
    dev_t device = 0;     // st_rdev of a character device; 0 for anything else
    std::string vendor;   // usb: idVendor
    std::string product;  // usb: idProduct
    std::string serial;   // usb: serial, "" when the adapter has none
    std::string usb_path; // usb: where it is plugged in ("1-1.2")
    LinkIdentity link;
};

// The link identity of name (is_link false when it is not a link); false with errno when name
// cannot be looked at.
bool link_identity(const std::string &name, LinkIdentity &link);

// The identity of the device open as an O_PATH descriptor, reached by the name whose link
// identity is link. sysfs is where sysfs is mounted (a test's own tree in the tests).
PortIdentity identify(int path_fd, const LinkIdentity &link, const std::string &sysfs = "/sys");

// The USB adapter whose character device is device, from sysfs: false when it is none.
bool usb_identity(dev_t device, const std::string &sysfs, PortIdentity &identity);

// Whether candidate, found on the port's name after the board held as held was lost, is that
// board: the same USB adapter (serial number, vendor and product; its place too when it has no
// serial number), a pseudo-terminal the name's link has been made anew for, or the same fixed
// device.
bool same_board(const PortIdentity &held, const PortIdentity &candidate);

// For the log, when same_board(held, candidate) is false: why ("leads to ..., not ...").
std::string why_not_the_board(const PortIdentity &held, const PortIdentity &candidate);

// For the log: "pseudo-terminal 136:3", "USB adapter 0403:6001 serial A1B2 at 1-1.2", ...
std::string describe(const PortIdentity &identity);

} // namespace kq7d
