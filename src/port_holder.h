// SPDX-License-Identifier: MIT
// Who holds a port another program has locked: for kq7_find to say so, and to point at kq7d's
// socket when a kq7d serves the board there.
#pragma once

#include <string>
#include <sys/stat.h>
#include <vector>

namespace kq7_detail {

struct PortHolder {
    int pid = 0;        // 0: not known
    std::string name;   // the process's name; empty when not known
    std::string socket; // where a kq7d serves the board; empty when none is known
};

// The holder of the flock(2) lock on the device node node (as stat gives it), found in
// /proc/locks; the Unix socket it listens on, when its descriptors can be read, else kq7d's
// usual socket for one of names (the names by which the port was reached) when a daemon answers
// there.
PortHolder port_holder(const struct stat &node, const std::vector<std::string> &names);

} // namespace kq7_detail
