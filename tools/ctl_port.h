// SPDX-License-Identifier: MIT
// Which of kq7ctl's words names the port: the first, unless it begins the commands, the port
// then being KQ7_PORT's. A word that is a command, or one slip away from one, never names the
// port: with KQ7_PORT set, "kq7ctl stled 1" is a mistyped setled, not a port named stled.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kq7ctl {

struct Target {
    std::string port;               // empty: none given, and KQ7_PORT not set
    std::vector<std::string> words; // the commands (or watches) for it
};

// The port and the commands of operands (the words after the options, neither find nor --list's
// URL); env_port is KQ7_PORT's value (nullptr or "" when it is not set). A word that holds a / or
// a : (a path, a URL, sim:) or names a file names the port; a command (or sleep, watch, -f)
// begins the commands; so does a word near a command; and with KQ7_PORT set, a word that no
// command follows (an unknown command, whose parse says so). The port taken from KQ7_PORT is
// taken off the end of the commands too when a launcher such as kq7sim appended it there.
Target split_port(const std::vector<std::string> &operands, const char *env_port);

} // namespace kq7ctl
