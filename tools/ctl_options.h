// SPDX-License-Identifier: MIT
// kq7ctl's options: the words before PORT (or find, or the commands), read and checked.
#pragma once

#include "command_language.h"
#include "seconds.h"

#include <optional>
#include <string>
#include <vector>

namespace kq7ctl {

struct Options {
    bool help = false;    // -h, --help: the rest is not read
    bool version = false; // --version: the same
    kq7wire::Style style;
    std::string timeout_text = "2"; // as given, for the messages: "0.5"
    Seconds timeout;                // --timeout, or its default (0.25 s for find)
    std::string every_text;
    std::optional<Seconds> every; // --every
    bool list = false;            // --list
    std::string password_file;    // --mqtt-password-file
    std::string cafile;           // --mqtt-cafile
    // -f FILE before PORT, in order: scripts that come before the commands on the line.
    std::vector<std::string> scripts;
    // The words after the options: [PORT] COMMAND..., find [PATH...], or --list's URL.
    std::vector<std::string> operands;
};

// The longest --timeout and --every, in seconds (a day).
constexpr long most_seconds = 86400;

// Reads argv (argv[0] the program's name) into options: nothing, or what is wrong, in the
// words of a usage error ("unknown option '--loud'"). Options end at the first word that is
// none, so that a negative operand such as pwm's -1 is no option; --help and --version end
// them too. Uses getopt_long's state, reset first.
std::optional<std::string> parse_options(int argc, char *const *argv, Options &options);

} // namespace kq7ctl
