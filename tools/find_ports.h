// SPDX-License-Identifier: MIT
// kq7ctl find: the serial ports with a board on them, each by the name to use, and those another
// program holds, printed as the library finds them (kq7_find).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kq7ctl {

// Tries paths (glob patterns too; none: the usual names) with a timeout of timeout_ms each.
// Each board and each held port is a line given to print (false: standard output refused it,
// already reported: the search ends); what kept the user from a port, and what was not found,
// go to standard error. stop() true ends the search after the port under way. The exit status:
// 0 when a board answered or a held port was found, else 1.
int find_ports(const std::vector<std::string> &paths, int timeout_ms, bool hex,
               const std::function<bool(const std::string &)> &print,
               const std::function<bool()> &stop);

} // namespace kq7ctl
