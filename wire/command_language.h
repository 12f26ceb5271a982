// SPDX-License-Identifier: MIT
// kq7ctl's command language: a line of commands and their operands, checked against the
// library's table of operations, and the replies as kq7ctl prints them. kq7ctl reads it from its
// command line and from scripts; a server of the same language reads it a request per line.
//
//   settris 0x0f gettris a2d 0 sleep 100   # a comment
#pragma once

#include "kq7_operations.h"

#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace kq7wire {

// The longest pause `sleep` takes, in milliseconds (a day).
constexpr long sleep_max_ms = 86400000;

// One command: an operation of the board with its operands, or a pause (op == nullptr).
struct Step {
    const kq7_operation *op = nullptr;
    std::vector<int> args;
    long sleep_ms = 0;
};

// The steps of these words, every one checked: appended to steps when all are good, else nothing
// is appended and what is wrong is said, such as "high: pin 9 is out of range 0..7".
std::optional<std::string> parse_words(const std::vector<std::string> &words,
                                       std::vector<Step> &steps);

// The steps as the language spells them, such as "settris 15 a2d 0 sleep 100" (for a log).
std::string line_of(const std::vector<Step> &steps);

// The words of a line of text, without its comment (from # to the end).
std::vector<std::string> words_of(const std::string &line);

// Every line of a script checked before any step is taken: nothing, or the first fault, as
// "NAME:LINE: message" (a NUL byte in a line is one).
std::optional<std::string> parse_script(std::istream &in, const std::string &name,
                                        std::vector<Step> &steps);

struct Style {
    bool hex = false;  // 0x.. instead of decimal
    bool json = false; // {"command":"a2d","args":[3],"reply":777}
};
// A query's reply as kq7ctl prints it (without a newline).
std::string format_reply(const Step &step, int reply, const Style &style);

// "pwm CHANNEL DUTY ARG"
std::string synopsis(const kq7_operation &op);
// The help's list of commands, a line each, `sleep` last.
std::string command_list();

} // namespace kq7wire
